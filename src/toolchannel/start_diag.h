// What the registration check of the tool-channel preflight saw while it
// started the registered tool server and talked to it: one record per check,
// printed as one summary line when it worked and as a block when it did
// not, so that a failed start, a complaint on standard error, a slow server
// and a cancelled task can be told apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"

namespace toolchannel {

// "<nil ctx>" without a context, the text of its error when it has ended,
// else empty.
std::string CtxErrString(const platform::CancelToken* ctx);

// The names of NAME=VALUE entries, sorted; entries without "=" or with an
// empty name are left out. Values never appear.
std::vector<std::string> EnvKeyNames(const std::vector<std::string>& env);

// The text unchanged when it has at most `limit` code points, else its first
// and last limit/2 code points around a note counting what was left out.
std::string ClipDiag(std::string_view text, std::size_t limit);

struct ToolServerStartDiag {
  std::vector<std::string> command;
  std::string dir;
  std::string tier;
  std::string tool;
  std::vector<std::string> env_names;
  std::chrono::milliseconds limit{30000};
  // Samples (CtxErrString) of the task's context and of the check's own
  // time-limited context at the named moments.
  std::string at_entry, after_pipes, after_start, at_end;
  std::string probe_before, probe_after;
  int64_t pid = 0;
  std::string start_err;
  std::string wait_err;
  int exit_code = 0;
  std::string stderr_text;
  int64_t handshake_ms = 0;
  int64_t list_ms = 0;
  std::chrono::steady_clock::time_point start{}, end{};
  bool ok = false;
  std::string conclusion;

  // Which context ended first, as a sentence.
  std::string CancelSource() const;
  // The summary line (ok) or the block (failure).
  void Emit(std::ostream& out) const;
};

}  // namespace toolchannel
