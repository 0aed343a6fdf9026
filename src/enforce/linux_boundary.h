// The OS boundary on Linux: a Runtime started inside a Landlock rule set
// made from the run's grant set. Landlock only allows, so what the grant
// set denies is cut out of the trees it allows (their other entries keep
// the tree's rights); a plan that would open more than it says is refused
// instead of applied wider. Without the web tier TCP connections go only to
// the ports of the Runtime's own model traffic (model_ports.h), and without
// exec or sysops nothing may listen on a TCP port; other network traffic is
// not restricted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/boundary_grants.h"
#include "enforce/sandbox_plan.h"
#include "platform/cancel.h"
#include "platform/fs_boundary.h"
#include "runtimes/launch.h"

namespace enforce {

// The entries of a folder that are not symbolic links, by name; an error
// when it cannot be listed.
using ListDirFn = std::function<base::Result<std::vector<std::string>>(const std::string& dir)>;

struct LinuxBoundaryFacts {
  std::string home;          // blank: unknown
  std::string workspace;     // the plan's workspace
  bool execGranted = false;  // everything readable may also be run
  // The roots no allowed tree may contain or lie in (credential roots, the
  // agent's own state); checked against the workspace.
  std::vector<std::string> protectedRoots;
  ListDirFn listDir;  // empty: the real file system
};

// Trees every confined program needs: system programs and libraries (read
// and run), configuration and kernel views (read), the few devices
// programs open, shared memory, and the home folder's plain configuration
// files (read only; credential files are not among them).
std::vector<platform::FsRule> LinuxSystemRules(const std::string& home);

// The Landlock rules of a grant set, or a refusal when the grant set would
// open the root, the home folder or an ancestor of it, a workspace that
// holds or lies in a protected root, or a path that holds a line break.
base::Result<std::vector<platform::FsRule>> LinuxRulesFromGrants(const std::vector<AcGrant>& grants,
                                                                  const LinuxBoundaryFacts& facts);

// What the wrap needs of the boundary switch (MARROWBAY_OS_BOUNDARY):
// whether it is on for a child environment (and why not), and whether it was
// set on explicitly.
struct BoundarySwitch {
  std::function<std::pair<bool, std::string>(const std::vector<std::string>& childEnv)> enabled;
  std::function<bool(const std::vector<std::string>& childEnv)> explicitlyOn;

  // `enabled`, on when no answer is wired.
  std::pair<bool, std::string> On(const std::vector<std::string>& childEnv) const {
    return enabled ? enabled(childEnv) : std::pair<bool, std::string>{true, std::string()};
  }
};

// Whether a boundary wrap goes on for `cmd`, whose child environment is
// `env`: false when the switch is off for it (`w` then says why), when
// there is no plan or nothing to start.
bool BoundaryWanted(const runtimes::PreparedCommand& cmd, const std::vector<std::string>& env,
                    const SandboxPlan* plan, const BoundarySwitch& sw, runtimes::SandboxWrap& w);

// The error kind of a start refused because its boundary cannot be built:
// a fact of the workspace and the machine, the same for every Runtime.
inline constexpr const char* kBoundaryRefused = "boundary_refused";

// The starter of a boundary that was wanted but could not be set up: it
// starts nothing and fails with the reason.
class FailedBoundaryStarter final : public runtimes::SandboxStarter {
 public:
  explicit FailedBoundaryStarter(base::Error err) : err_(std::move(err)) {}
  base::Result<std::unique_ptr<platform::Process>> Start(const platform::CancelToken&,
                                                         const platform::ProcessSpec&) override {
    return err_;
  }

 private:
  base::Error err_;
};

// Host facts of a wrap; empty members read this machine.
struct LinuxWrapHost {
  BoundarySwitch boundarySwitch;  // required
  std::string home;
  std::vector<std::string> toolchainRoots;
  std::string tempParent = "/tmp";  // where the run's own temporary folder is made
  // Paths are resolved once per wrap and remembered for its length; false
  // looks every one up each time it is asked for (the same rules, slower).
  bool rememberResolved = true;
  // Whether the Runtime may get a /proc of its own (its tree's processes
  // only, each reading its own entries); null: the system's answer
  // (platform::ProbePrivateProc). Without one only the Runtime's first
  // process reads its own entry.
  std::function<const platform::PrivateProcSupport&()> privateProc;
};

// Makes the Runtime's own state folders `dirs` (a plan's OwnStateDirs) that
// are missing, below the home folder `home` only and one name at a time:
// never through a symbolic link, never in a folder of another user; each
// one made belongs to the user, mode 0700. What could not be made, with
// why (the Runtime then starts without it, as it would have anyway).
std::vector<std::pair<std::string, base::Error>> MakeOwnStateDirs(const std::vector<std::string>& dirs,
                                                                   const std::string& home);

// What a confined run gets, built for the run's own temporary folder `tmp`
// (made by the caller): the child's environment (TMPDIR, TMP and TEMP name
// `tmp`), the Runtime's resolved program, and every rule (the system's,
// then the plan's). The Runtime's missing state folders are made first
// (MakeOwnStateDirs).
struct LinuxRunRules {
  std::vector<std::string> childEnv;
  std::string runtimeBin;
  std::vector<platform::FsRule> rules;
  // The TCP ports the child may connect to and listen on; null: open.
  std::optional<std::vector<std::uint16_t>> tcpConnect, tcpBind;
};
base::Result<LinuxRunRules> LinuxRulesForRun(const runtimes::PreparedCommand& cmd, const SandboxPlan& plan,
                                             const std::vector<std::string>& env,
                                             const std::vector<std::string>& agentEnv, const std::string& home,
                                             const std::string& tmp, const LinuxWrapHost& host);

// Wraps one Runtime start: with the switch off, "无 —— " and the reason;
// without a plan, nothing; otherwise a starter that confines the child, with
// the run's own temporary folder as TMPDIR, TMP and TEMP (the plan's
// RunTemp, else one made for this start and removed after it), and
// the line describing the boundary. A boundary that is switched on but
// cannot be built gives a starter that fails with the reason: the run never
// goes on unconfined.
runtimes::SandboxWrap WrapWithLandlock(const runtimes::PreparedCommand& cmd, const SandboxPlan* plan,
                                       const LinuxWrapHost& host);

// The read-only form, for a probe of a Runtime's program (its version, its
// login status, its help): what the boundary of `readPlan` (a run granted
// read alone) lets the program read and run, with every write taken away
// but a temporary folder of its own, made for the probe and gone with its
// tree, which is also its working folder (no workspace is opened), and no
// TCP port to listen on. The Runtime can rewrite its own settings from
// inside its boundary; what they name runs at the next probe no wider than
// this. The switch and a boundary that cannot be built act as for a run.
runtimes::SandboxWrap WrapProbeWithLandlock(const runtimes::PreparedCommand& cmd, const SandboxPlan* readPlan,
                                            const LinuxWrapHost& host);

}  // namespace enforce
