// Readers of the Runtimes' JSON tool streams: each output line of a run
// becomes the activity events of the tool calls it names. Commands show when
// they start and again with their result; writes show once their result is
// known; reads show at once. Four stream formats serve the Runtime kinds of
// the parser table.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "changes/activity_event.h"

namespace changes {

class ToolStreamReader;
using StreamParseFn = std::vector<ActivityEvent> (*)(ToolStreamReader&, std::string_view line);

struct StreamParserRow {
  std::string_view key;
  StreamParseFn parse;
  bool writes;       // the stream reports the Runtime's file writes
  bool exit_status;  // the stream carries each command's outcome
  std::string_view reason;
};
// The row of a Runtime kind (trimmed, lower-cased); null when it has none.
const StreamParserRow* StreamParserFor(std::string_view runtime_kind);

// A call that waits for its result.
struct PendingTool {
  std::string kind;
  std::string path;    // a write's file; empty for a command
  std::string detail;  // the clipped command line, or the path
  std::string ref;
  bool wait = false;  // a write: its event waits for the result
  bool denied = false;
  base::Time at;
};

// Lines longer than this are not parsed.
inline constexpr std::size_t kMaxStreamLine = 16u << 20;
// Calls and ids a reader remembers at most; beyond, new calls are not held.
inline constexpr std::size_t kMaxHeldCalls = 20000;

class ToolStreamReader {
 public:
  // `dir`: the folder relative paths of the stream are taken against.
  explicit ToolStreamReader(std::string_view runtime_kind, std::string dir = {});

  std::vector<ActivityEvent> Read(std::string_view line);

  // Hooks, set by the collector. `on_will_write`: just before the Runtime
  // writes the path. `preimage_of`: the bytes of the path before this run's
  // write. `read_current`: the bytes of a file the Runtime just changed,
  // for a diff; unset or nullopt where the file may not be read.
  std::function<void(const std::string& path)> on_will_write;
  std::function<std::optional<std::string>(const std::string& path)> preimage_of;
  std::function<std::optional<std::string>(const std::string& path)> read_current;

  // The calls still waiting, in the order they were seen; the reader
  // forgets them.
  std::vector<PendingTool> TakeWaiting();
  const std::string& runtime() const { return runtime_; }
  const StreamParserRow* row() const { return row_; }

  // Shared by the parsers.
  void Hold(const std::string& id, PendingTool call);
  std::optional<PendingTool> Drop(const std::string& id);
  PendingTool* Held(const std::string& id);
  std::string WillWrite(const std::string& path);
  // WillWrite, then a held write call whose event waits for its result.
  void HoldWrite(const std::string& id, const std::string& path);
  bool Seen(const std::string& id);  // marks it seen; true when it was already
  bool FileExists(const std::string& path) const;
  ActivityEvent CommandStart(const std::string& id, std::string_view command);
  std::string CodexChangeKind(std::string_view change_kind, const std::string& path);
  void HoldCodexChange(const std::string& item, std::string path, std::string kind);
  std::vector<ActivityEvent> CodexFinishChanges(const std::string& item, std::string_view status, base::Time ts);

 private:
  std::string runtime_;
  std::string dir_;
  const StreamParserRow* row_;
  std::map<std::string, PendingTool> pending_;
  std::vector<std::string> order_;
  std::set<std::string> created_;
  std::set<std::string> seen_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> codex_changes_;
};

// The result event of a call.
std::vector<ActivityEvent> FinishCall(const PendingTool& call, bool failed, std::string_view result, base::Time ts);

std::vector<ActivityEvent> ReadClaude(ToolStreamReader& r, std::string_view line);
std::vector<ActivityEvent> ReadCodex(ToolStreamReader& r, std::string_view line);
std::vector<ActivityEvent> ReadOpenCode(ToolStreamReader& r, std::string_view line);
std::vector<ActivityEvent> ReadKimi(ToolStreamReader& r, std::string_view line);

// TEST, BUILD or COMMAND.
std::string_view CommandKind(std::string_view command);
bool LooksLikeBuild(std::string_view command);
// "read", "write", "exec" or empty.
std::string_view StreamToolAction(std::string_view name);

}  // namespace changes
