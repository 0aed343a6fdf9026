// How a turn's system text reaches the Runtime without being taken for the
// user's words: through its system-prompt option (inline, or a temporary
// file when the text is long or cannot survive a batch-file entry), or as a
// marked block in front of the user turn.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "executor/printer.h"
#include "platform/file.h"
#include "runtimes/adapter.h"

namespace turn {

struct ContextRoute {
  std::string mode;  // "argv", "file", "prompt" or empty (nothing to deliver)
  std::string note;  // with "prompt": why the channel the Runtime has was not used
};

class TempFile;

struct ContextDelivery {
  ContextRoute route;
  std::vector<std::string> args;  // appended to the Runtime's arguments
  std::string prefix;             // put directly in front of the user turn
  // Removes the temporary file; it is also removed when the last copy of
  // this record goes away, so no way out of a turn leaves it behind.
  std::shared_ptr<TempFile> file;
  void Cleanup() { file.reset(); }
};

// The temporary file's folder and the writer can be replaced for tests.
struct ContextFileOps {
  std::string dir;  // empty: the system's temporary folder
  // Writes the text into the new file; empty: File::Write.
  std::function<base::Error(platform::File& file, const std::string& text)> write;
};

ContextDelivery DeliverOrchestratorContext(const runtimes::RuntimeAdapter* adapter, std::string_view version,
                                           std::string_view entry, const std::string& system_text,
                                           executor::Printer& out, const ContextFileOps& ops = {});

// One line for the terminal, empty for the empty mode.
std::string ContextTerminalLine(const ContextRoute& route, std::string_view kind,
                                const std::vector<std::string>& args);

bool FileFlagUsable(const runtimes::SystemPromptChannel& ch, std::string_view version);
std::optional<std::vector<long long>> ParseDottedVersion(std::string_view text);

// The marked block that carries the system text in front of the user turn.
std::string MarkedContextBlock(const std::string& system_text);

// The path of a delivery's file; empty when there is none.
std::string ContextFilePath(const ContextDelivery& d);

}  // namespace turn
