// The exec-guard shim: vantrel started under a guarded command's name from
// a gate's shim folder (or as `exec-guard --name NAME -- ARGS`). It judges
// the command against the run's grants and scope, may ask the executor for
// a missing tier, records its decision in the journal, and then refuses
// (exit 77) or replaces itself by the real command found behind the shim
// folder (its exit code; 127 when there is none, 126 when it cannot start).
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/gate_files.h"
#include "platform/os.h"

namespace enforce {

inline constexpr int kShimRefused = 77;
inline constexpr int kShimNotFound = 127;
inline constexpr int kShimCannotRun = 126;

// --- start-up test ---------------------------------------------------------

// The command name of a shim candidate: the lower-cased base name of `exe`
// without ".exe", unless the gate is not set or the name is one of the
// program's own (vantrel, vtrl, a legacy name).
std::pair<std::string, bool> ShimDispatchName(std::string_view exe, bool gate_set);
// Whether a base name (".exe" dropped, any case) is one of the program's
// own names: vantrel, vtrl, a name beginning with either, or a legacy name.
bool IsOwnProgramName(std::string_view base);
// The refusal of a program started under a name that is not its own and
// that is not a shim of a gate; empty when `exe` and `argv0` are own names.
std::string ForeignNameRefusal(std::string_view exe, std::string_view argv0);

using LookPathFn =
    std::function<base::Result<std::string>(std::string_view name, std::string_view list, std::string_view exclude)>;
using SameFileFn = std::function<bool(const std::string&, const std::string&)>;
// Running `name` through `path_list` (skipping `shim_dir`) would reach this
// very program, or nothing while the program lies outside the shim folder.
bool ShimForwardVerdict(const std::string& exe, const std::string& name, const std::string& path_list,
                        const std::string& shim_dir, const LookPathFn& look, const SameFileFn& same, bool fold,
                        platform::Os os);

// The process facts a shim reads and the one thing it does at the end;
// tests replace them. Empty members mean this process.
struct ShimHost {
  platform::Os os = platform::HostOs();
  std::function<std::string(const std::string&)> getenv;
  std::string cwd;
  // The running program file as the system names it (links resolved, the
  // hard link it was started through kept); empty: this process's.
  std::string exe;
  // Replaces the process by the program; returns only when that failed.
  std::function<base::Error(const std::string& path, const std::vector<std::string>& argv)> exec;
};

bool ShimForwardsToSelf(const std::string& exe, const std::string& name, const ShimHost& host = {});

// The context of the gate whose shim folder holds the program file `exe`
// (<gate folder>/bin/<name>, the gate folder named t-*): <gate
// folder>/gate.json; empty for a program anywhere else. A shim judges by
// this context, whatever its environment says: the Runtime that starts the
// shims sets their environment (MARROWBAY_EXEC_GATE and MARROWBAY_CONFIG_DIR
// among it) and could point them at another gate. A context there that
// cannot be read, or that names another shim folder, refuses the command.
std::string OwnGateContextPath(const std::string& exe, platform::Os os = platform::HostOs());

// --- the shim body ---------------------------------------------------------

struct ShimResult {
  int code = 0;       // the exit code when `error` is not set
  base::Error error;  // a usage error for the command front (exit 1)
};
// `args`: "--name NAME [--]" then the command's arguments. Returns only when
// the real command was not started (refusal, not found, failure), or when
// the host's exec returns.
ShimResult RunExecGuard(const std::vector<std::string>& args, std::ostream& err, const ShimHost& host = {});

// The exec guard's own program (vantrel-guard; every shim is a link to a
// copy of it): `argv` as the process received it. Under a guarded command's
// name, with the gate set and the name not leading back to this program,
// it is that command's shim; under its own name it takes the words of
// `vantrel exec-guard` ("--name NAME [--] ARGS"). Under any other name it
// refuses (126) and runs nothing. Returns the exit code (unless the real
// command replaced the process).
int RunGuardProgram(const std::vector<std::string>& argv, std::ostream& err, const ShimHost& host = {});

// The gate context and the program lookups a shim remembers for its short
// life; tests that change them between calls forget them here.
void ResetShimCachesForTest();

}  // namespace enforce
