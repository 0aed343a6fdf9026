// The asking side of the exec guard: shims and the tool server append an
// ask to the gate's request file and poll its verdict file (protocol in
// gate_files.h). Also the small command helpers both sides use.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enforce/gate_files.h"
#include "platform/os.h"
#include "vocab/perm.h"

namespace enforce {

// Polling period of a waiting asker, and how soon the receipt must come.
struct AskTiming {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds receipt{5000};
};
// Replaces the timing for tests; nullopt restores the defaults.
void SetAskTimingForTest(std::optional<AskTiming> t);

// How long the asker's own caller waits for it: until a deadline the caller
// set (a timeout wrapped around the command), and while the caller is
// there. An empty member never ends the wait.
struct CallerWait {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> gone;
};

// Why a round trip ended without a final verdict because of the caller.
enum class CallerEnd { kNone, kDeadline, kGone };

struct RoundTrip {
  std::string reason;                  // empty on success
  std::optional<GateVerdict> verdict;  // the final verdict (also on "denied")
  CallerEnd caller = CallerEnd::kNone;
};
// Sends `ask` (its id is made here, its pid is this process's; a zero `at`
// becomes now) and waits for its final verdict, no longer than `caller`
// waits: ending then, the broker sees this process gone and withdraws the
// card. `on_pending` hears the first "pending" verdict only.
RoundTrip ExecGuardRoundTrip(const GateContext& ctx, const std::function<void(const GateVerdict&)>& on_pending,
                             GateAsk ask, const CallerWait& caller = {});

struct GrantWait {
  bool granted = false;
  std::string reason;
  CallerEnd caller = CallerEnd::kNone;  // the caller stopped waiting first
};
// Asks for the decision's tier and waits. On "granted" the tier is set in
// `ctx.granted` (this process's copy only). Card notices go to `err`.
GrantWait ExecGuardAwaitGrant(GateContext& ctx, std::string_view command, const vocab::Decision& d,
                              std::ostream& err, const CallerWait& caller = {});

// The time limit a timeout program wrapped around a command gives it
// ("timeout 6 git push", "timeout -s KILL 6 ...", after nice, nohup, env or
// setsid), with the exit code that program ends with when the limit passes
// (124; 137 for KILL; 128 and the signal's number with
// --preserve-status). nullopt for other commands, a limit of 0 and words
// that cannot be read.
struct WrapperLimit {
  std::chrono::milliseconds after{0};
  int exit_code = 124;
};
std::optional<WrapperLimit> TimeoutWrapperLimit(const std::vector<std::string>& argv);
// The shim's form: prints the reason of a refusal, or of the caller's
// giving up, to `err`.
GrantWait ExecGuardWaitForApproval(GateContext& ctx, std::string_view command, const vocab::Decision& d,
                                   std::ostream& err, const CallerWait& caller = {});

struct OutsideRun {
  std::string reason;   // empty on success
  GateVerdict verdict;  // the "done" verdict on success
};
OutsideRun ExecGuardRequestSudo(const GateContext& ctx, std::string_view command, std::string_view cwd,
                                int64_t timeout_sec);
OutsideRun ExecGuardRequestSysops(const GateContext& ctx, std::string_view command, std::string_view cwd,
                                  int64_t timeout_sec);

// A service command that must run outside the boundary on `os` (macOS
// launchctl and brew services only).
bool SysopsOutsideSandboxFor(platform::Os os, std::string_view command);
// The base name of the command's first real word (sudo, doas, env, nohup,
// time, their options and variable assignments skipped).
std::string CommandHeadWord(std::string_view command);
// For "sudo [-n] cmd ...": the command after them, and whether that applies.
std::pair<std::string, bool> SudoCommandRest(std::string_view command);
// The sudoers hint for a failed `sudo -n` run; empty when none applies.
std::string SudoNoPasswordHint(std::string_view output, int64_t exit_code, std::string_view user);

}  // namespace enforce
