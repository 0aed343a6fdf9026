// The inputs of the OS boundary for one run of a Runtime: the workspace,
// the granted tiers, what the Runtime may read and write (its state
// folders, its login files, its own kept home and build bucket), what it
// may only read and run (program and toolchain trees), what it must never
// read or write (credential roots, the agent's own state), the system
// trees a granted sysops tier opens, and the run's exec-gate files.
//
// A plan is pure data, computed the same way on every system from the
// platform, home folder and environment it is given; the boundary of the
// host applies it. Where two entries overlap, the more specific one wins:
// the run's home and build bucket stay writable although they lie under the
// configuration root, and the gate files named here stay usable although
// they lie under the gate root.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/auth_paths.h"
#include "platform/os.h"
#include "vocab/config_roots.h"
#include "vocab/perm.h"

namespace enforce {

struct SandboxPlan {
  std::string Workspace;  // symbolic links resolved
  vocab::GrantedTiers Granted;
  std::vector<std::string> StateDirs;          // read and write
  std::vector<std::string> StateFilePrefixes;  // single state files in the home folder: read and write
  std::vector<std::string> ExecAllow;          // read and run, never write
  std::string ExecGateContext;                 // set by the launcher
  std::string ExecGateJournal;
  std::string ToolJournal;  // set by the executor
  std::string McpConfig;    // set by the executor: the run's MCP configuration, read only
  // Set by the executor: folders the run's MCP registration made for the
  // Runtime (a home of its own in the temporary folder): read and write.
  std::vector<std::string> McpDirs;
  std::string ExecGateRequest;
  std::string ExecGateVerdict;
  std::string PermRulesFile;
  std::vector<std::string> CredentialDenyRead;
  std::vector<std::string> AuthAllowRead;
  std::vector<std::string> CredentialDenyWrite;
  std::vector<std::string> SystemTargets;  // empty unless sysops is granted
  std::vector<RuntimeForeignAuthRead> AuthAllowReadForeign;
  std::vector<std::string> AuthAllowExec;     // always empty
  std::vector<std::string> ExecAllowLiteral;  // set by the launcher
  // Set by the launcher: the run's own temporary folder, made by its exec
  // gate and named in the gate's context. Empty: each start makes one.
  std::string RunTemp;
  std::string RuntimeKind;
  std::string BuildDaemonRoot;    // not writable itself
  std::string BuildDaemonBucket;  // read and write
  std::string RunHome;            // the run's own kept Runtime home: read and write (may be empty)
  // The Runtime's own state folders, in the home folder `Home` the plan was
  // made for (OwnStateDirsFor): made by the boundary before it is built,
  // since the Runtime could not make them inside it; read and write like
  // StateDirs.
  std::string Home;
  std::vector<std::string> OwnStateDirs;
  // The agent's own state (configuration, identity store, gate folders):
  // never written by the Runtime, apart from RunHome, BuildDaemonBucket and
  // the gate files above.
  std::vector<std::string> AgentStateDenyWrite;
  // Toolchain and version-manager roots that lie in a writable folder
  // above (a root the environment put in .config): never written.
  std::vector<std::string> ToolRootsDenyWrite;
};

// The machine a plan is made for.
struct PlanEnv {
  platform::Os os = platform::HostOs();
  std::string home;            // blank: unknown
  vocab::GetenvFn getenv;      // the environment; empty reads nothing
  std::string configRoot;      // blank: none
  bool boundaryAvailable = false;
  std::string unavailableWhy;  // why the host cannot confine a Runtime
};

// Whether this host can confine a Runtime, as the boundary implementation
// answers.
struct BoundaryAvailability {
  bool available = false;
  std::string why;  // the implementation's note, or why it cannot
};
using BoundaryAvailabilityProbe = std::function<BoundaryAvailability()>;
// What this host's boundary implementation answers about itself: the
// Landlock probe on Linux; on Windows the AppContainer profile probe
// (boundary_services.cpp).
BoundaryAvailability HostBoundaryAvailability();
// This host: its system, home folder, environment, configuration root and
// boundary availability.
PlanEnv HostPlanEnv();

struct PlanRequest {
  std::string workspace;
  vocab::GrantedTiers granted;
  std::string kind;
  std::vector<std::string> requestedTargets;
  std::string runHome;  // the kept home of this run, when the kind has one
};

// None when the host cannot confine a Runtime or the workspace is empty.
std::optional<SandboxPlan> SandboxPlanForScope(const PlanRequest& req, const PlanEnv& env);

// Home-relative folders the Runtime may write: state and caches of
// Runtimes and build tools.
const std::vector<std::string>& WritableStateDirNames();
// Home-relative trees that hold programs the agent runs outside the
// boundary too (toolchains, and the version managers whose shims lead to
// the real program): readable and runnable, never writable.
const std::vector<std::string>& ToolchainTreeNames();
// The variables that move a version manager's root (PYENV_ROOT, NVM_DIR,
// ASDF_DATA_DIR, ...).
const std::vector<std::string>& VersionManagerRootVariables();
// The roots those variables name, links resolved: absolute ones only, and
// none that is the system's root, the home folder or above it, the
// workspace or above it, or in or above one of `excluded` (credential
// roots, the agent's own state).
std::vector<std::string> VersionManagerRootsFor(platform::Os os, const std::string& home, const vocab::GetenvFn& getenv,
                                                const std::string& workspace, const std::vector<std::string>& excluded);

// The kind's own state folders that lie inside one of the toolchain trees
// (OpenCode's and MiMo Code's under .local/share, beside keyrings and shell
// histories): writable for that kind's run only. A folder in or above one
// of `credentialRoots` is left out.
std::vector<std::string> KindStateDirsFor(platform::Os os, const std::string& home, std::string_view kind,
                                          const std::vector<std::string>& credentialRoots);
// The folders a Runtime of `kind` keeps its settings, sessions, caches and
// logs in and makes on its first start: its folder in the home folder, or
// its folders in the XDG configuration, cache, data and state folders (as
// `getenv` names them when they lie in the home folder, else their usual
// places there). Lexical paths, none outside the home folder nor the home
// folder itself, none in one of `excluded`.
std::vector<std::string> OwnStateDirsFor(platform::Os os, const std::string& home, std::string_view kind,
                                         const vocab::GetenvFn& getenv, const std::vector<std::string>& excluded);
std::vector<std::string> DefaultStateDirsFor(platform::Os os, const std::string& home, const vocab::GetenvFn& getenv);
std::vector<std::string> DefaultStateFilePrefixesFor(platform::Os os, const std::string& home);
std::vector<std::string> DefaultExecAllowFor(platform::Os os, const std::string& home, const vocab::GetenvFn& getenv);
// `roots` as the credential table writes them ("~/" for the home folder).
std::vector<std::string> DefaultCredentialDenyReadFor(platform::Os os, const std::string& home,
                                                      const std::vector<std::string>& roots);
// The configuration root and its "-protected" and "-gate" siblings.
std::vector<std::string> AgentStateRootsFor(const std::string& configRoot);

// System trees a granted sysops tier opens: the absolute requested ones,
// else the defaults; none under an excluded root; sorted.
std::vector<std::string> SystemTargetsFor(const vocab::GrantedTiers& granted, const std::vector<std::string>& requested,
                                          const std::vector<std::string>& defaults,
                                          const std::vector<std::string>& exclusions);
// The path equals a root or lies under it (case-insensitive, at a "/" or
// "\" boundary).
bool UnderAnyRoot(std::string_view path, const std::vector<std::string>& roots);

// The description of the run's boundary printed for every run; every line
// saying there is none begins with "无 —— ".
std::string OuterBoundaryLine(const SandboxPlan* plan, std::string_view wrapperLine, std::string_view noBoundaryWhy,
                              const BoundaryAvailability& availability);
std::string SeatbeltProfileSummary(std::string_view profile);

}  // namespace enforce
