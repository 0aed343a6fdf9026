// A task's path boundaries: its workspace root, the system targets and
// system trees it declared, the canonical form every boundary check
// compares, and the decision for one path.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "vocab/perm.h"

namespace vocab {

struct Scope {
  std::string root;  // canonical workspace root; empty: boundary unknown
  std::string task_id;
  std::vector<std::string> system_targets;  // services, containers, hosts
  std::vector<std::string> system_paths;    // empty: the default system trees
  // The system whose path rules apply (case folding, separators).
  platform::Os os = platform::HostOs();
  // The run's temporary folder, judged as a temporary tree beside the fixed
  // ones (/tmp, /private/tmp, /var/folders, /private/var/folders). nullopt:
  // the system's temporary folder of this process. A process the Runtime
  // started (a shim, the tool server) takes it from the run's gate context:
  // its own environment is the Runtime's to set. Empty: no folder besides
  // the fixed trees.
  std::optional<std::string> temp_dir;
  // The gate root whose run folders are the agent's own (IsOwnAccountingPath,
  // IsAgentStatePath). nullopt: the one this process's environment names
  // (MARROWBAY_CONFIG_DIR); a shim takes the root its own gate lies in.
  std::optional<std::string> gate_root;

  bool Known() const;
  // The path lies in the workspace. A relative path is taken against the
  // current folder.
  bool Contains(std::string_view path) const;
  bool SystemTargetAllowed(std::string_view target) const;
  bool SystemPathAllowed(std::string_view path) const;
  // The path-like words of a command line that lie outside the workspace,
  // once per canonical form, as written. Relative words are taken against
  // `work_dir` (the current folder when empty). System trees count as
  // neutral only when `writes` is false; temporary folders, null devices,
  // Runtime state trees and the agent's own run folders are neutral always.
  // A temporary path (canonical) outside the workspace that is no
  // workspace's: it lies in a temporary tree that does not hold this
  // workspace too. Beside or above a workspace in the same tree other
  // workspaces may lie, so such a path is judged as any path outside.
  bool TempOpen(std::string_view canonical) const;
  // A path that counts as outside no workspace in a command line: with
  // `writes`, only what a command may also write (open temporary folders,
  // null devices, the state folders of the Runtime of kind `runtime_kind`
  // itself, the agent's own run folders); else the system trees and every
  // Runtime state tree as well.
  bool NeutralPath(std::string_view p, bool writes, std::string_view runtime_kind = {}) const;
  std::vector<std::string> OutOfScopePaths(std::string_view command, std::string_view work_dir = {},
                                           bool writes = false, std::string_view runtime_kind = {}) const;
};

Scope NewScope(std::string_view root, std::string_view task_id, platform::Os os = platform::HostOs());
Scope NewScopeWith(std::string_view root, std::string_view task_id, std::vector<std::string> system_targets,
                   std::vector<std::string> system_paths, platform::Os os = platform::HostOs());

// Absolute, cleaned, symbolic links resolved through the deepest existing
// ancestor; a leading "~" is the home folder. "" for a blank path. Relative
// paths are taken against `base` (the current folder when empty). For
// another system than the host the form is lexical only.
std::string CanonicalPath(std::string_view path);
std::string CanonicalPathIn(std::string_view path, std::string_view base, platform::Os os = platform::HostOs());
// The Windows form of CanonicalPathIn: made absolute and cleaned by the
// system's rules (win_path.h), then, on Windows itself, its real place. The
// last element is left as it is when `follow_last` is false. A path that
// cannot be placed (a drive-relative path of another drive) stays relative
// and so lies in no folder.
std::string CanonicalWindowsPath(std::string_view path, std::string_view base, platform::Os os, bool follow_last);

// The real place of an absolute path of this system: symbolic links
// replaced element by element (a ".." after a link applies to the link's
// target; on Windows ".." is taken first, as the system does), the part
// past the first missing element joined as written. The
// last element is left as it is when `follow_last` is false (what rm, mv
// and ln act on).
std::string ResolveRealPath(std::string_view absolute, bool follow_last);
// The non-empty elements of a "/"-separated path.
std::vector<std::string_view> PathElements(std::string_view path);

// `path` equals `root` or lies below it; case folded on Windows and macOS and
// for Windows-style paths.
bool PathUnder(std::string_view root, std::string_view path, platform::Os os = platform::HostOs());
bool PathUnderFold(std::string_view root, std::string_view path, bool fold, platform::Os os = platform::HostOs());

// Home-folder spellings (%USERPROFILE%, $HOME, ${env:HOME}, ~\ ...) rewritten
// as "~/...".
std::string NormalizeHomeSpellings(std::string_view command);
// The words of a command line that look like paths.
std::vector<std::string> ShellPathTokens(std::string_view command, platform::Os os = platform::HostOs());

bool WinSwitchToken(platform::Os os, std::string_view token);
bool WinPathTokenish(std::string_view s);
bool WinAbsPathShaped(std::string_view s);
bool WinStylePath(platform::Os os, std::string_view a, std::string_view b);

bool IsNullDevicePath(std::string_view p);
bool IsNeutralWindowsPath(std::string_view p);
// System trees, temporary folders, Runtime state trees, the agent's own run
// folders and the null devices.
bool IsNeutralSystemPath(std::string_view p, platform::Os os = platform::HostOs());
bool IsTempPath(std::string_view canonical);
// Replaces the temporary trees (/tmp, /private/tmp, /var/folders,
// /private/var/folders and the system's temporary folder) for tests whose
// scratch folders lie in them; nullopt restores them.
void SetTemporaryTreesForTest(std::optional<std::vector<std::string>> trees);
bool IsLaunchdRegistryPath(std::string_view canonical);
bool IsDockerClientStatePath(std::string_view canonical);
// In one of the trees Runtimes and developer tools write (RuntimeStateTrees),
// and no credential root: a path any command may read.
bool IsRuntimeStateDirPath(std::string_view canonical);
// In one of the state folders of the Runtime of kind `kind` itself
// (RuntimeOwnStateFolders), and no credential root: the only place under
// the home folder that a command the Runtime runs may write outside its
// workspace. Other applications' settings and data, other Runtimes' state,
// the caches and toolchains of developer tools are not.
bool IsOwnRuntimeStatePath(std::string_view canonical, std::string_view kind);
// A run folder of the gate root `gate_root` (Scope::gate_root; nullopt:
// the one this process's environment names).
bool IsOwnAccountingPath(std::string_view canonical, const std::optional<std::string>& gate_root);
// Under the agent's configuration root, its -protected or -gate sibling, or
// `gate_root` (Scope::gate_root): the agent's own state, never written by a
// Runtime (a canonical path).
bool IsAgentStatePath(std::string_view canonical, const std::optional<std::string>& gate_root);

// The folders under the home folder that Runtimes and developer tools write.
std::span<const std::string_view> RuntimeStateTrees();

Decision DecidePathInScopeGranted(std::string_view path, const GrantedTiers& granted, const Scope& scope);
Decision DecidePathInScope(std::string_view path, const Scope& scope);

// The user's home folder, trimmed ("" when unknown).
std::string OsUserHome();
// `rel` below `base` (an absolute `rel` as it stands), cleaned by the rules
// of `os` (win_path.h on Windows).
std::string JoinFor(platform::Os os, std::string_view base, std::string_view rel);
std::vector<std::string> DefaultSystemPaths(platform::Os os, std::string_view home,
                                            const std::function<std::string(const std::string&)>& getenv);

}  // namespace vocab
