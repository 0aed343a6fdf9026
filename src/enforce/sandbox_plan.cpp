/*
 * Builds a SandboxPlan: the folders one run may write to, read or run programs from, and those it
 * is denied. SandboxPlanForScope takes a request and a PlanEnv (HostPlanEnv fills one from this
 * machine), asks one function per topic for its list, and filters later lists against earlier
 * ones, so the order of its steps matters. UnderAnyRoot is the shared containment test; it
 * compares text and follows no links, which is why many lists hold RealPath results. The last two
 * functions turn the outcome into one status line for display.
 */
#include "enforce/sandbox_plan.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "enforce/resolve_scope.h"
#include "platform/paths.h"
#include "selection/kinds.h"
#include "vocab/command_env.h"
#include "vocab/credentials.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"
#include "vocab/toolchain_roots.h"

namespace enforce {
namespace {

using vocab::text::TrimSpace;

// A null getenv reads as if every variable were unset, since calling an empty std::function would
// throw.
std::string Env(const vocab::GetenvFn& getenv, const std::string& name) {
  return getenv ? getenv(name) : std::string();
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string Join(platform::Os os, std::vector<std::string> parts) { return vocab::JoinForOS(os, parts); }

// Appends `p` unless it is empty or already listed.
void AddOnce(std::vector<std::string>& list, const std::string& p) {
  // The first occurrence keeps its place in the list. The comparison is exact, so two spellings
  // that differ in case or in a trailing separator both stay.
  if (p.empty() || std::find(list.begin(), list.end(), p) != list.end()) return;
  list.push_back(p);
}

// Accepts POSIX, UNC and drive forms whatever the host is: "/srv", "\\host\share" and "C:\x" pass,
// while "C:" and "C:x" fail because a separator must follow the colon.
bool IsAbsoluteTarget(std::string_view t) {
  if (t.starts_with("/") || t.starts_with("\\\\")) return true;
  return t.size() >= 3 && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
}

std::string TrimSeparators(std::string_view s) { return std::string(vocab::text::TrimRightChars(s, "/\\")); }

}  // namespace

// A failed home lookup leaves `home` empty, and the state, toolchain and own-state lists then
// leave out their home-based entries.
PlanEnv HostPlanEnv() {
  PlanEnv e;
  e.os = platform::HostOs();
  auto home = platform::HomeDir();
  e.home = home.ok() ? *home : "";
  e.getenv = vocab::ProcessGetenv;
  e.configRoot = vocab::MarrowBayConfigRoot();
  const BoundaryAvailability a = HostBoundaryAvailability();
  e.boundaryAvailable = a.available;
  e.unavailableWhy = a.why;
  return e;
}

// DefaultStateDirsFor opens each of these under the home folder for writing, whatever the Runtime
// kind, so a name added here widens every plan that has a home. A folder whose programs are also
// run outside the boundary belongs in ToolchainTreeNames instead.
const std::vector<std::string>& WritableStateDirNames() {
  static const std::vector<std::string> v = {
      ".claude", ".codex",  ".gemini", ".qwen",  ".kimi",        ".mimocode", ".kimi-code", ".opencode", ".codebuddy",
      ".pi",     ".omp",    ".agy",    ".antigravity", ".config", ".cache",   ".npm",      ".local/state", ".gradle",
      ".m2",     ".sbt",    ".ivy2",   ".android", ".yarn",      ".nuget",    ".cocoapods", ".pub-cache", "go/pkg/mod"};
  return v;
}

// These names serve three purposes: DefaultExecAllowFor lets a run read and execute them,
// KindStateDirsFor looks inside them for a kind's own folders, and SandboxPlanForScope denies
// writing to those that fall within a state folder.
const std::vector<std::string>& ToolchainTreeNames() {
  // Toolchains, and the roots of the version managers whose shims lead to
  // the real program (fnm's and mise's own lie under .local/share).
  static const std::vector<std::string> v = {".cargo", ".rustup",  ".bun",  ".deno",   ".local/share", ".pyenv",
                                             ".nvm",   ".asdf",    ".rbenv", ".nodenv", ".goenv",       ".jenv",
                                             ".plenv", ".sdkman",  ".volta", ".fnm",    ".rvm"};
  return v;
}

// The order here is the order of the resulting roots; two variables that name the same folder
// yield one entry.
const std::vector<std::string>& VersionManagerRootVariables() {
  static const std::vector<std::string> v = {"PYENV_ROOT", "PYENV",        "ASDF_DATA_DIR", "ASDF_DIR",   "RBENV_ROOT",
                                             "NODENV_ROOT", "GOENV_ROOT",  "JENV_ROOT",     "PLENV_ROOT", "NVM_DIR",
                                             "NVM_HOME",    "VOLTA_HOME",  "SDKMAN_DIR",    "FNM_DIR",    "MISE_DATA_DIR"};
  return v;
}

// Keeps the roots these variables name, unless one is too wide or touches an excluded folder. With
// home "/home/a", PYENV_ROOT="/opt/pyenv" is kept, "/home" is refused because the home folder lies
// under it, and "pyenv" is skipped as relative.
std::vector<std::string> VersionManagerRootsFor(platform::Os os, const std::string& home, const vocab::GetenvFn& getenv,
                                                const std::string& workspace, const std::vector<std::string>& excluded) {
  std::vector<std::string> out;
  // The home folder is resolved like the roots are; otherwise a home reached through a link would
  // not be recognised as lying under a root.
  const std::string h = Blank(home) ? std::string() : RealPath(vocab::CleanPath(TrimSpace(home), os));
  for (const auto& var : VersionManagerRootVariables()) {
    const std::string set(TrimSpace(Env(getenv, var)));
    if (!IsAbsoluteTarget(set)) continue;
    // Trimming turns "/" into an empty string and "C:\" into "C:", the two forms the next check
    // rejects. UnderAnyRoot could not catch "/" itself, since it skips roots that trim to nothing.
    const std::string root = TrimSeparators(RealPath(vocab::CleanPath(set, os)));
    // A root that would open more than the manager's own tree: the whole
    // system or drive, the home folder or above it, the workspace's
    // neighbours, the credentials or the agent's own state.
    if (root.empty() || (root.size() == 2 && root[1] == ':')) continue;
    if (!h.empty() && UnderAnyRoot(h, {root})) continue;
    if (!workspace.empty() && UnderAnyRoot(workspace, {root})) continue;
    if (UnderAnyRoot(root, excluded)) continue;
    // The check above refuses a root inside an excluded folder; this one refuses the reverse, a
    // root with an excluded folder somewhere below it.
    if (std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return UnderAnyRoot(e, {root}); })) {
      continue;
    }
    AddOnce(out, root);
  }
  return out;
}

// Collects the folders open for writing in every run: home state folders first, then the
// platform's caches and temporary folders. Results are resolved before AddOnce, so two names that
// link to one folder give one entry.
std::vector<std::string> DefaultStateDirsFor(platform::Os os, const std::string& home, const vocab::GetenvFn& getenv) {
  std::vector<std::string> out;
  if (!Blank(home)) {
    for (const auto& n : WritableStateDirNames()) AddOnce(out, RealPath(Join(os, {home, n})));
  }
  if (os == platform::Os::kWindows) {
    const std::string local(TrimSpace(Env(getenv, "LOCALAPPDATA")));
    if (!local.empty()) AddOnce(out, RealPath(Join(os, {local, "npm-cache"})));
    // Windows ends here, so TMPDIR is not consulted there.
    return out;
  }
  if (os == platform::Os::kDarwin && !Blank(home)) {
    for (const char* n : {"Library/Caches", "Library/Application Support", "Library/Developer/Xcode/DerivedData"}) {
      AddOnce(out, RealPath(Join(os, {home, n})));
    }
  }
  const std::string tmp = Env(getenv, "TMPDIR");
  if (!tmp.empty()) AddOnce(out, RealPath(tmp));
  if (os == platform::Os::kDarwin) {
    // On macOS /tmp and /var/tmp are reached through links into /private, so the resolved names
    // are listed, whether or not TMPDIR is set.
    AddOnce(out, "/private/tmp");
    AddOnce(out, "/private/var/tmp");
  }
  return out;
}

// Finds the kind's own folders that sit inside a toolchain tree. Those trees are not opened for
// writing as a whole, so such a folder needs an entry of its own in StateDirs.
std::vector<std::string> KindStateDirsFor(platform::Os os, const std::string& home, std::string_view kind,
                                          const std::vector<std::string>& credentialRoots) {
  if (Blank(home)) return {};
  std::vector<std::string> trees;
  for (const auto& n : ToolchainTreeNames()) trees.push_back(RealPath(Join(os, {home, n})));
  std::vector<std::string> out;
  for (const auto& own : RuntimeOwnAuthPathSpecs(kind, home, os)) {
    // The entry must be a folder strictly inside a tree. One equal to a tree is skipped, since it
    // would open the whole toolchain for writing.
    if (!own.IsDir || !UnderAnyRoot(own.Path, trees) || std::find(trees.begin(), trees.end(), own.Path) != trees.end()) {
      continue;
    }
    // Neither in nor above a credential root: the folder opens for
    // writing with everything below it.
    if (UnderAnyRoot(own.Path, credentialRoots)) continue;
    const bool holdsCredentials = std::any_of(credentialRoots.begin(), credentialRoots.end(),
                                              [&](const std::string& c) { return UnderAnyRoot(c, {own.Path}); });
    if (!holdsCredentials) AddOnce(out, own.Path);
  }
  return out;
}

namespace {

// kHome means directly under the home folder; the other four follow an XDG variable, or its usual
// place when the variable does not apply.
enum class StateBase { kHome, kConfig, kCache, kData, kState };

// `kind` is compared with the result of selection::FoldKind, so a row must use the folded spelling
// or it never matches. One kind may have several rows.
struct OwnStateRow {
  std::string_view kind;
  StateBase base;
  std::string_view rel;  // "/"-separated, under the base
};

// Where each kind keeps its state; the subfolders listed are the ones it
// makes on start beside the files it writes there.
const std::vector<OwnStateRow>& OwnStateRows() {
  static const std::vector<OwnStateRow> rows = {
      {"claude", StateBase::kHome, ".claude"},
      {"codex", StateBase::kHome, ".codex"},
      {"gemini", StateBase::kHome, ".gemini"},
      {"qwen", StateBase::kHome, ".qwen"},
      {"agy", StateBase::kHome, ".gemini"},
      {"agy", StateBase::kHome, ".antigravity"},
      {"agy", StateBase::kHome, ".agy"},
      {"kimi", StateBase::kHome, ".kimi-code"},
      {"codebuddy", StateBase::kHome, ".codebuddy"},
      {"pi", StateBase::kHome, ".pi"},
      {"ohmypi", StateBase::kHome, ".omp"},
      {"mimo", StateBase::kConfig, "mimocode"},
      {"mimo", StateBase::kData, "mimocode"},
      {"mimo", StateBase::kState, "mimocode"},
      {"opencode", StateBase::kConfig, "opencode"},
      {"opencode", StateBase::kCache, "opencode"},
      {"opencode", StateBase::kCache, "opencode/bin"},
      {"opencode", StateBase::kData, "opencode"},
      {"opencode", StateBase::kData, "opencode/log"},
      {"opencode", StateBase::kData, "opencode/repos"},
      {"opencode", StateBase::kState, "opencode"},
      {"opencode", StateBase::kState, "opencode/locks"},
  };
  return rows;
}

// The base folder of a row relative to the home folder `home` (cleaned):
// the XDG variable's folder when it is absolute and lies in the home
// folder, else the usual place; none for a variable naming a folder
// elsewhere, whose state the boundary does not open.
std::optional<std::string> StateBaseRel(platform::Os os, const std::string& home, StateBase base,
                                        const vocab::GetenvFn& getenv) {
  struct Xdg {
    const char* var;
    const char* usual;
  };
  static const std::map<StateBase, Xdg> xdg = {{StateBase::kConfig, {"XDG_CONFIG_HOME", ".config"}},
                                               {StateBase::kCache, {"XDG_CACHE_HOME", ".cache"}},
                                               {StateBase::kData, {"XDG_DATA_HOME", ".local/share"}},
                                               {StateBase::kState, {"XDG_STATE_HOME", ".local/state"}}};
  if (base == StateBase::kHome) return std::string();
  const Xdg& x = xdg.at(base);
  // With home "/home/a", XDG_CONFIG_HOME="/home/a/cfg" gives "cfg", "/srv/cfg" gives none, and an
  // unset or relative value gives ".config". On Windows the variable is ignored.
  const std::string set(TrimSpace(Env(getenv, x.var)));
  if (os == platform::Os::kWindows || set.empty() || set.front() != '/') return std::string(x.usual);
  const std::string clean = vocab::CleanPath(set, os);
  // The separator test keeps "/home/ab" from passing as a folder inside "/home/a". A value equal
  // to the home folder fails the length test and gives none.
  if (clean.size() > home.size() + 1 && clean.starts_with(home) && clean[home.size()] == '/') {
    return clean.substr(home.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

// Lists the kind's state folders as written under the cleaned home path, not resolved, in row
// order. For "opencode" with no XDG variable set, the kState rows give ".local/state/opencode" and
// ".local/state/opencode/locks" under the home folder.
std::vector<std::string> OwnStateDirsFor(platform::Os os, const std::string& home, std::string_view kind,
                                         const vocab::GetenvFn& getenv, const std::vector<std::string>& excluded) {
  if (Blank(home)) return {};
  const std::string h = vocab::CleanPath(TrimSpace(home), os);
  // The excluded roots are resolved: each folder is checked as written
  // and through the home folder's real path.
  const std::string real = RealPath(h);
  const std::string k = selection::FoldKind(kind);
  std::vector<std::string> out;
  for (const auto& row : OwnStateRows()) {
    if (row.kind != k) continue;
    const std::optional<std::string> base = StateBaseRel(os, h, row.base, getenv);
    if (!base) continue;
    const std::string rel = vocab::CleanPath(Join(os, {*base, std::string(row.rel)}), os);
    // A result that is the home folder itself or climbs out of it is dropped, so each folder
    // returned lies below the home folder.
    if (rel.empty() || rel == "." || rel.starts_with("..")) continue;
    const std::string dir = Join(os, {h, rel});
    if (!UnderAnyRoot(dir, excluded) && !UnderAnyRoot(Join(os, {real, rel}), excluded)) AddOnce(out, dir);
  }
  return out;
}

// Covers files beside the state folder rather than in it: home "/home/a", with no links involved,
// gives the prefix "/home/a/.claude.json".
std::vector<std::string> DefaultStateFilePrefixesFor(platform::Os os, const std::string& home) {
  if (Blank(home)) return {};
  return {RealPath(Join(os, {home, ".claude"})) + ".json"};
}

// Lists where programs and their libraries may be read and run from: system places, package
// managers' folders, toolchain trees and managed toolchain roots. Nothing here grants writing;
// that comes from StateDirs.
std::vector<std::string> DefaultExecAllowFor(platform::Os os, const std::string& home, const vocab::GetenvFn& getenv) {
  std::vector<std::string> out;
  std::vector<std::string> homeTrees;
  if (os == platform::Os::kWindows) {
    const std::string appdata(TrimSpace(Env(getenv, "APPDATA")));
    const std::string local(TrimSpace(Env(getenv, "LOCALAPPDATA")));
    if (!appdata.empty()) AddOnce(out, RealPath(Join(os, {appdata, "npm"})));
    if (!local.empty()) AddOnce(out, RealPath(Join(os, {local, "Programs"})));
    homeTrees = {"scoop", ".npm-global", ".local/bin", ".volta", ".bun"};
  } else {
    const std::vector<std::string> system =
        os == platform::Os::kLinux
            ? std::vector<std::string>{"/usr/lib",       "/usr/lib64",     "/lib",           "/lib64",
                                       "/usr/libexec",   "/usr/bin/env",   "/usr/local/bin", "/usr/local/lib",
                                       "/snap",          "/nix",           "/home/linuxbrew/.linuxbrew"}
            : std::vector<std::string>{"/usr/lib", "/System", "/usr/bin/env", "/opt/homebrew", "/usr/local/bin",
                                       "/usr/local/lib"};
    // Resolving first merges linked folders: where /lib is a link to /usr/lib, both names give one
    // entry.
    for (const auto& p : system) AddOnce(out, RealPath(p));
    homeTrees = {".npm-global", ".local/bin", ".nvm", ".volta", ".bun"};
  }
  if (!Blank(home)) {
    for (const auto& n : homeTrees) AddOnce(out, RealPath(Join(os, {home, n})));
    // Toolchain trees run outside the boundary too: readable and runnable
    // here, never writable.
    for (const auto& n : ToolchainTreeNames()) AddOnce(out, RealPath(Join(os, {home, n})));
  }
  // The lookup is handed a callable that answers empty when getenv is null, so it can call its
  // argument without a check.
  for (const auto& root : vocab::ManagedToolchainRootsForLookupFor(os, home, getenv ? getenv : vocab::GetenvFn(
                                                                                           [](const std::string&) {
                                                                                             return std::string();
                                                                                           }))) {
    AddOnce(out, RealPath(root));
  }
  return out;
}

// Turns the shared list of credential roots into resolved paths for this home folder. It serves
// both the read and the write list, depending on the roots passed in. For home "/home/a", "~/.x"
// becomes "/home/a/.x" before links are followed.
std::vector<std::string> DefaultCredentialDenyReadFor(platform::Os os, const std::string& home,
                                                      const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    // The ~/Library roots are macOS places and have no meaning on Windows.
    if (os == platform::Os::kWindows && r.starts_with("~/Library/")) continue;
    std::string p = r;
    if (r.starts_with("~/") && !Blank(home)) p = Join(os, {home, r.substr(2)});
    p = RealPath(p);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// The agent's state is three sibling folders: for "/home/a/cfg" they are that folder,
// "/home/a/cfg-protected" and "/home/a/cfg-gate". A blank root gives none.
std::vector<std::string> AgentStateRootsFor(const std::string& configRoot) {
  const std::string root(TrimSpace(configRoot));
  if (root.empty()) return {};
  return {RealPath(root), RealPath(root + "-protected"), RealPath(root + "-gate")};
}

// True when `path` equals a root or lies below one. ASCII case is ignored and both separators
// count, on every platform. Roots that are blank or consist only of separators match nothing.
bool UnderAnyRoot(std::string_view path, const std::vector<std::string>& roots) {
  const std::string p = vocab::text::AsciiLower(TrimSeparators(path));
  for (const auto& r : roots) {
    const std::string root = vocab::text::AsciiLower(TrimSeparators(TrimSpace(r)));
    if (root.empty()) continue;
    if (p == root) return true;
    // The character after the root must be a separator: "/a/b/c" is under "/a/b", but "/a/bc" is
    // not.
    if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
        (p[root.size()] == '/' || p[root.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

// Gives nothing without the sysops tier. Otherwise the requested absolute targets replace the
// defaults, and whatever lies in an exclusion is removed.
std::vector<std::string> SystemTargetsFor(const vocab::GrantedTiers& granted, const std::vector<std::string>& requested,
                                          const std::vector<std::string>& defaults,
                                          const std::vector<std::string>& exclusions) {
  if (!vocab::IsGranted(granted, vocab::tier::kSysops)) return {};
  std::vector<std::string> kept;
  for (const auto& r : requested) {
    const std::string t(TrimSpace(r));
    if (IsAbsoluteTarget(t)) kept.push_back(RealPath(t));
  }
  // The choice is made before the exclusions apply: if each requested target is then excluded, the
  // result is empty and does not fall back to the defaults.
  const std::vector<std::string>& source = kept.empty() ? defaults : kept;
  // A set makes the result sorted and free of duplicates, so the same targets in another order
  // give the same plan.
  std::set<std::string> out;
  for (const auto& s : source) {
    const std::string t = TrimSeparators(TrimSpace(s));
    if (t.empty() || out.contains(t) || UnderAnyRoot(t, exclusions)) continue;
    out.insert(t);
  }
  return {out.begin(), out.end()};
}

// Gives no plan when the host has no boundary or the request names no workspace; OuterBoundaryLine
// words the reason for display. The steps below depend on one another: SystemTargets needs
// CredentialDenyWrite, and ToolRootsDenyWrite needs the final StateDirs.
std::optional<SandboxPlan> SandboxPlanForScope(const PlanRequest& req, const PlanEnv& env) {
  if (!env.boundaryAvailable || req.workspace.empty()) return std::nullopt;
  // The plan's paths share their first folders: each is looked up once.
  ResolveScope resolving;
  const platform::Os os = env.os;
  SandboxPlan p;
  p.Granted = req.granted;
  p.CredentialDenyWrite = DefaultCredentialDenyReadFor(os, env.home, vocab::CredentialDenyWriteRoots());
  p.Workspace = RealPath(req.workspace);
  p.StateDirs = DefaultStateDirsFor(os, env.home, env.getenv);
  p.StateFilePrefixes = DefaultStateFilePrefixesFor(os, env.home);
  p.ExecAllow = DefaultExecAllowFor(os, env.home, env.getenv);
  p.CredentialDenyRead = DefaultCredentialDenyReadFor(os, env.home, vocab::CredentialDenyRoots());
  const std::vector<std::string> defaults =
      vocab::DefaultSystemPaths(os, env.home, env.getenv ? env.getenv : vocab::GetenvFn([](const std::string&) {
        return std::string();
      }));
  p.SystemTargets = SystemTargetsFor(p.Granted, req.requestedTargets, defaults, p.CredentialDenyWrite);
  for (const auto& a : RuntimeOwnAuthPathSpecs(req.kind, env.home, os)) p.AuthAllowRead.push_back(a.Path);
  p.AuthAllowReadForeign = RuntimeForeignAuthReadSpecs(req.kind, env.home, os);
  // Folders that must not be read and folders that must not be written count alike here: neither
  // sort may be opened through a state folder.
  std::vector<std::string> credentialRoots = p.CredentialDenyRead;
  credentialRoots.insert(credentialRoots.end(), p.CredentialDenyWrite.begin(), p.CredentialDenyWrite.end());
  for (const auto& d : KindStateDirsFor(os, env.home, req.kind, credentialRoots)) AddOnce(p.StateDirs, d);
  std::vector<std::string> excluded = credentialRoots;
  for (const auto& r : AgentStateRootsFor(env.configRoot)) excluded.push_back(r);
  // Cleaned but not resolved, in the same form OwnStateDirsFor builds on, so the entries of
  // OwnStateDirs start with this path.
  p.Home = Blank(env.home) ? std::string() : vocab::CleanPath(TrimSpace(env.home), os);
  p.OwnStateDirs = OwnStateDirsFor(os, env.home, req.kind, env.getenv, excluded);
  // Most lie in a state folder already; one the XDG variables moved
  // elsewhere in the home folder opens for this kind's run, unless a
  // credential root lies in it.
  for (const auto& d : p.OwnStateDirs) {
    const bool holdsExcluded =
        std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return UnderAnyRoot(e, {d}); });
    // Checked as written and resolved, because StateDirs holds mostly resolved paths: with a
    // linked home folder the written form alone would look uncovered and be added needlessly.
    if (!holdsExcluded && !UnderAnyRoot(d, p.StateDirs) && !UnderAnyRoot(RealPath(d), p.StateDirs)) {
      AddOnce(p.StateDirs, d);
    }
  }
  // The version managers' roots the environment names: read and run like
  // the toolchain trees in the home folder, and, like them, never written,
  // also where one lies in a writable state folder (a shim planted there
  // would run outside the boundary later).
  std::vector<std::string> toolRoots = VersionManagerRootsFor(os, env.home, env.getenv, p.Workspace, excluded);
  for (const auto& r : toolRoots) AddOnce(p.ExecAllow, r);
  if (!Blank(env.home)) {
    for (const auto& n : ToolchainTreeNames()) toolRoots.push_back(RealPath(Join(os, {env.home, n})));
  }
  // Must come after the last addition to StateDirs, or a tool root inside a folder opened late
  // would stay writable. Roots outside the state folders need no entry here.
  for (const auto& r : toolRoots) {
    if (UnderAnyRoot(r, p.StateDirs)) AddOnce(p.ToolRootsDenyWrite, r);
  }
  p.RuntimeKind = selection::FoldKind(req.kind);
  const std::string root(TrimSpace(env.configRoot));
  if (!root.empty()) {
    p.BuildDaemonRoot = Join(os, {root, "build"});
    // The bucket is named after the granted tiers' fingerprint, so runs whose fingerprints differ
    // get separate folders under the same root.
    p.BuildDaemonBucket = Join(os, {root, "build", vocab::PermFingerprint(p.Granted)});
  }
  p.RunHome = req.runHome;
  p.AgentStateDenyWrite = AgentStateRootsFor(root);
  return p;
}

// Condenses a seatbelt profile into one line by reading its text. A profile with one deny rule
// under a ";; ② write" heading that says 未授权 gives 1 rule and the tier "write".
std::string SeatbeltProfileSummary(std::string_view profile) {
  int rules = 0;
  std::vector<std::string> tiers;
  for (auto raw : vocab::text::Split(profile, '\n')) {
    const std::string_view line = TrimSpace(raw);
    // Only the line that opens a rule at its start is counted. The version line and the
    // default-allow line are in the frame, not restrictions, so they are left out.
    if (line.starts_with("(") && line != "(version 1)" && line != "(allow default)") ++rules;
    // A tier counts as withheld only when its heading comment also says it is not granted. The
    // first matching marker ends the search, so one heading adds one tier at most.
    if (line.starts_with(";;") && line.find("未授权") != std::string_view::npos) {
      static const std::vector<std::pair<std::string_view, std::string_view>> markers = {
          {"② write", "write"}, {"③ danger", "danger"}, {"④ read", "read"}, {"⑤ exec", "exec"}, {"⑥ web / push", "web+push"}};
      for (const auto& [marker, tier] : markers) {
        if (line.find(marker) != std::string_view::npos) {
          tiers.emplace_back(tier);
          break;
        }
      }
    }
  }
  const std::string tierText = tiers.empty() ? "收了 0 档（六档全批，只剩凭据隔离）" : "收了 " + vocab::text::Join(tiers, "/");
  return "macOS seatbelt · " + std::to_string(rules) + " 条规则 · " + tierText;
}

// Picks the status line by priority. With a plan, the wrapper's own line wins, and a seatbelt
// profile is summarised instead of printed whole. Without a plan, an unavailable boundary explains
// more than the caller's reason, which comes next.
std::string OuterBoundaryLine(const SandboxPlan* plan, std::string_view wrapperLine, std::string_view noBoundaryWhy,
                              const BoundaryAvailability& availability) {
  if (plan) {
    if (!Blank(wrapperLine)) {
      if (wrapperLine.starts_with("(version 1)")) return SeatbeltProfileSummary(wrapperLine);
      return std::string(wrapperLine);
    }
    // A plan with a blank wrapper line while the boundary is available means the wrapping step did
    // not take effect, so the text points at the program, not the host.
    if (availability.available) return "无 —— 有边界实现，wrapWithSandbox 却没套上（这是代码 bug，不是环境问题）";
    return "无 —— " + availability.why;
  }
  if (!availability.available) return "无 —— " + availability.why;
  if (!Blank(noBoundaryWhy)) return "无 —— " + std::string(TrimSpace(noBoundaryWhy));
  return "无 —— 这一趟没有边界计划（调用方没说为什么，原因没记下来）";
}

}  // namespace enforce
