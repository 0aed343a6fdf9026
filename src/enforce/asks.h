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

struct RoundTrip {
  std::string reason;                  // empty on success
  std::optional<GateVerdict> verdict;  // the final verdict (also on "denied")
};
// Sends `ask` (its id is made here; a zero `at` becomes now) and waits for
// its final verdict. `on_pending` hears the first "pending" verdict only.
RoundTrip ExecGuardRoundTrip(const GateContext& ctx, const std::function<void(const GateVerdict&)>& on_pending,
                             GateAsk ask);

struct GrantWait {
  bool granted = false;
  std::string reason;
};
// Asks for the decision's tier and waits. On "granted" the tier is set in
// `ctx.granted` (this process's copy only). Card notices go to `err`.
GrantWait ExecGuardAwaitGrant(GateContext& ctx, std::string_view command, const vocab::Decision& d,
                              std::ostream& err);
// The shim's form: prints the reason of a refusal to `err`.
bool ExecGuardWaitForApproval(GateContext& ctx, std::string_view command, const vocab::Decision& d,
                              std::ostream& err);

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
