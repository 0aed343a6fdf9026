// The environment of every child process started for a Runtime (the
// Runtime itself, its status and health commands): the agent's own
// MARROWBAY_* settings are removed except the few that the exec guard and
// the tool server need, so the workspace token never reaches a Runtime.
// Also the bounded run of a probe command with its output captured.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "runtimes/probe_wrap.h"

namespace runtimes {

// The MARROWBAY_* names a Runtime child keeps.
const std::vector<std::string>& ChildEnvAllowList();

// True when `name` has at least 10 characters whose first 10 are
// "MARROWBAY_" (compared without case when `fold`).
bool IsMarrowBayEnvName(std::string_view name, bool fold);

// Keeps, in order, entries without "=", entries that are not MARROWBAY_
// names, and MARROWBAY_ entries on the allow-list.
std::vector<std::string> ScrubSecretsIn(const std::vector<std::string>& env,
                                        const std::vector<std::string>& allow, bool fold);

// ScrubSecretsIn with the allow-list, without case, of `env` or of this
// process's environment.
std::vector<std::string> RuntimeProcEnv(const std::optional<std::vector<std::string>>& env = std::nullopt);

struct ProbeRun {
  std::string output;       // standard output and error together
  int exitCode = -1;        // -1 when unknown
  bool timedOut = false;    // the time limit (or the caller's context) ended it
  std::string startError;   // not empty: the command could not be run at all
};

// What a probe keeps of its output (the first and the last bytes, with a
// note of what was left out between them), the grace of its stop at the
// limit, and how long its output is still read once its tree is gone.
inline constexpr std::size_t kProbeCaptureHead = 1024 * 1024;
inline constexpr std::size_t kProbeCaptureTail = 256 * 1024;
inline constexpr std::chrono::milliseconds kProbeStopGrace{200};
inline constexpr std::chrono::milliseconds kProbeReadMargin{500};

// Runs `bin` with `args` in RuntimeProcEnv(env) for at most `limit`, started
// through `wrap` (probe_wrap.h: without one, refused where the host confines
// probes); the whole process tree is stopped on the limit or when `ctx` is
// cancelled, and what the program leaves running is stopped when it exits,
// so the answer comes within the limit plus a small margin.
ProbeRun RunProbeCommand(const platform::CancelToken& ctx, const ProbeWrap& wrap, const std::string& bin,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::optional<std::vector<std::string>>& env = std::nullopt);

// Base name of `bin`, a blank and the arguments joined by blanks.
std::string ProbeText(std::string_view bin, const std::vector<std::string>& args);

}  // namespace runtimes
