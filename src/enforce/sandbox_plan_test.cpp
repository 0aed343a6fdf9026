/*
 * Builds plans for a fictional machine and pins down which list each path lands in: writable, read
 * and run, denied, or left out. A test fills a request and an environment, calls the planner or
 * one of its helpers, and compares plain strings. The environment is injected through a lookup
 * function, so the variables of the host running the tests play no part. Many expectations are
 * exact lists, so a path added, dropped or reordered by the planner fails here, not only a missing
 * one. The last tests cover Windows path forms, the sysops trees and the wording of the boundary
 * line.
 */
#include "enforce/sandbox_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "vocab/command_env.h"

namespace enforce {
namespace {

using platform::Os;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// A name not in the map reads as an empty string, so code under test cannot tell an unset variable
// from an empty one.
vocab::GetenvFn Vars(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The configuration root lies inside the home folder and TMPDIR outside it, so both relations are
// exercised. `boundaryAvailable` has to be set because its default is false, which yields no plan
// at all. Each call returns a fresh value that a test may alter freely.
PlanEnv LinuxEnv() {
  PlanEnv e;
  e.os = Os::kLinux;
  e.home = "/home/ann";
  e.getenv = Vars({{"TMPDIR", "/tmp/ann"}});
  e.configRoot = "/home/ann/.marrowbay";
  e.boundaryAvailable = true;
  return e;
}

// Appending "/" before the prefix check keeps siblings apart: "/home/ann/.marrowbay-gate" is not
// under "/home/ann/.marrowbay". `root` must come without a trailing slash, since nothing is
// cleaned here.
bool UnderOrEqual(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

// The Runtime may write its own state and caches, but nothing the agent
// runs or reads back outside the boundary.
TEST(SandboxPlanTest, NoWriteOnWhatTheAgentRunsLater) {
  PlanRequest req;
  req.workspace = "/work/proj";
  req.granted = {{"read", true}, {"write", true}};
  // Padding and capitals are deliberate: the plan must carry the kind as "claude".
  req.kind = " Claude ";
  req.runHome = "/home/ann/.marrowbay/runtime-homes/claude-0123456789abcdef";
  auto plan = SandboxPlanForScope(req, LinuxEnv());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->RuntimeKind, "claude");
  EXPECT_EQ(plan->Workspace, "/work/proj");
  // The run's home lies under the configuration root, yet this loop passes because the plan keeps
  // it in `RunHome` and not among the state folders. Listing it in `StateDirs` as well would fail
  // the first check.
  for (const auto& dir : plan->StateDirs) {
    EXPECT_FALSE(UnderOrEqual(dir, "/home/ann/.marrowbay")) << dir;
    for (const auto& tree : ToolchainTreeNames()) EXPECT_FALSE(UnderOrEqual(dir, "/home/ann/" + tree)) << dir;
  }
  EXPECT_THAT(plan->StateDirs, Contains("/home/ann/.claude"));
  EXPECT_THAT(plan->StateDirs, Contains("/home/ann/.local/state"));
  EXPECT_THAT(plan->StateDirs, Contains("/tmp/ann"));
  for (const auto& tree : {".cargo", ".rustup", ".nvm", ".pyenv", ".bun", ".deno", ".local/share", ".marrowbay/toolchains"}) {
    EXPECT_THAT(plan->ExecAllow, Contains("/home/ann/" + std::string(tree)));
  }
  EXPECT_THAT(plan->AgentStateDenyWrite,
              ElementsAre("/home/ann/.marrowbay", "/home/ann/.marrowbay-protected", "/home/ann/.marrowbay-gate"));
  EXPECT_EQ(plan->RunHome, req.runHome);
  EXPECT_EQ(plan->BuildDaemonRoot, "/home/ann/.marrowbay/build");
  // The bucket's folder name is the fingerprint of the granted tiers, so the expected path is
  // computed from the same grant instead of being written out.
  EXPECT_EQ(plan->BuildDaemonBucket, "/home/ann/.marrowbay/build/" + vocab::PermFingerprint(req.granted));
  EXPECT_THAT(plan->AuthAllowRead, ElementsAre("/home/ann/.claude/.credentials.json", "/home/ann/.claude/.claude.json",
                                               "/home/ann/.claude.json"));
  // The same file is also in `AuthAllowRead` above: it holds login data and is a state file the
  // Runtime rewrites, so it needs both entries.
  EXPECT_EQ(plan->StateFilePrefixes, (std::vector<std::string>{"/home/ann/.claude.json"}));
  EXPECT_THAT(plan->CredentialDenyRead, Contains("/home/ann/.ssh"));
  EXPECT_THAT(plan->CredentialDenyWrite, Contains("/home/ann/.ssh"));
  EXPECT_TRUE(plan->SystemTargets.empty());
  EXPECT_TRUE(plan->AuthAllowExec.empty());

  // The two refusals are tried one at a time, first a valid workspace without a boundary, then a
  // boundary without a workspace, so neither can hide the other.
  PlanEnv off = LinuxEnv();
  off.boundaryAvailable = false;
  EXPECT_FALSE(SandboxPlanForScope(req, off).has_value());
  req.workspace.clear();
  EXPECT_FALSE(SandboxPlanForScope(req, LinuxEnv()).has_value());
}

// OpenCode and MiMo Code keep their logins and sessions under .local/share,
// which is otherwise only read and run: keyrings and shell histories lie
// beside them. Only the running kind's own folder opens for writing.
TEST(SandboxPlanTest, AKindsOwnFolderUnderLocalShareIsWritableForThatKindOnly) {
  // The folder need not be named after the kind: " MiMo " leads to "mimocode". An empty list means
  // that nothing under .local/share may be writable for that kind.
  const struct {
    const char* kind;
    std::vector<std::string> writable;  // under .local/share
  } cases[] = {
      {"opencode", {"/home/ann/.local/share/opencode"}},
      {" MiMo ", {"/home/ann/.local/share/mimocode"}},
      {"codex", {}},
      {"claude", {}},
  };
  for (const auto& c : cases) {
    PlanRequest req;
    req.workspace = "/work/proj";
    req.granted = {{"read", true}, {"write", true}};
    req.kind = c.kind;
    auto plan = SandboxPlanForScope(req, LinuxEnv());
    ASSERT_TRUE(plan.has_value());
    // Gathers every writable path under the tree, so that a second folder opened by mistake fails
    // the comparison too.
    std::vector<std::string> underShare;
    for (const auto& d : plan->StateDirs) {
      if (UnderOrEqual(d, "/home/ann/.local/share")) underShare.push_back(d);
    }
    EXPECT_EQ(underShare, c.writable) << c.kind;
    EXPECT_THAT(plan->ExecAllow, Contains("/home/ann/.local/share")) << c.kind;
    EXPECT_THAT(plan->CredentialDenyRead, Contains("/home/ann/.local/share/keyrings")) << c.kind;
    EXPECT_THAT(plan->CredentialDenyWrite, Contains("/home/ann/.local/share/keyrings")) << c.kind;
  }
  // A folder in, at or above a credential root stays closed.
  for (const std::string root : {"/home/ann/.local/share/opencode/auth.json", "/home/ann/.local/share/opencode",
                                 "/home/ann/.local/share"}) {
    // The unrelated .ssh root comes first, so a check that looked only at the first root would
    // wrongly return the folder.
    EXPECT_TRUE(KindStateDirsFor(Os::kLinux, "/home/ann", "opencode", {"/home/ann/.ssh", root}).empty()) << root;
  }
  EXPECT_THAT(KindStateDirsFor(Os::kWindows, R"(C:\Users\ann)", "opencode", {R"(C:\Users\ann\.local\share\keyrings)"}),
              ElementsAre(R"(C:\Users\ann\.local\share\opencode)"));
  EXPECT_TRUE(KindStateDirsFor(Os::kLinux, "  ", "opencode", {}).empty());
}

// The folders a kind makes on its first start are in its plan, so that the
// boundary makes them: in the home folder only, where the XDG variables
// put them (their usual places otherwise), never in or above a credential
// root or the agent's own state.
TEST(SandboxPlanTest, AKindsOwnStateFoldersFollowTheXdgFoldersInsideTheHomeFolderOnly) {
  // The order matters, as the lists are compared whole: configuration, cache, data, state, with
  // each parent before its subfolders.
  const std::vector<std::string> openCodeUsual = {
      "/home/ann/.config/opencode",      "/home/ann/.cache/opencode",           "/home/ann/.cache/opencode/bin",
      "/home/ann/.local/share/opencode", "/home/ann/.local/share/opencode/log", "/home/ann/.local/share/opencode/repos",
      "/home/ann/.local/state/opencode", "/home/ann/.local/state/opencode/locks"};
  // A relative or empty XDG value falls back to the usual place, but an absolute one outside the
  // home folder drops those folders: with XDG_CACHE_HOME at /var/cache/ann no cache folder is
  // expected. Values are cleaned before they are judged, so /home/ann/../bob/state becomes
  // /home/bob/state and falls out. A folder in an excluded root goes, while one above it stays:
  // excluding .cache/opencode/bin still leaves .cache/opencode.
  const struct {
    const char* what;
    const char* kind;
    std::map<std::string, std::string> vars;
    std::vector<std::string> excluded;
    std::vector<std::string> want;
  } cases[] = {
      {"usual places", "opencode", {}, {}, openCodeUsual},
      {"relative XDG values are ignored", "OpenCode", {{"XDG_CACHE_HOME", "cache"}, {"XDG_DATA_HOME", ""}}, {},
       openCodeUsual},
      {"moved inside the home folder, or out of it",
       "opencode",
       {{"XDG_CONFIG_HOME", "/home/ann/cfg/"},
        {"XDG_CACHE_HOME", "/var/cache/ann"},
        {"XDG_DATA_HOME", "/home/ann/x/../data"},
        {"XDG_STATE_HOME", "/home/ann/../bob/state"}},
       {},
       {"/home/ann/cfg/opencode", "/home/ann/data/opencode", "/home/ann/data/opencode/log",
        "/home/ann/data/opencode/repos"}},
      {"the home folder itself is no base", "opencode", {{"XDG_CONFIG_HOME", "/home/ann"}, {"XDG_CACHE_HOME", "/home/ann/.."},
        {"XDG_DATA_HOME", "/"}, {"XDG_STATE_HOME", "/home/annex"}}, {}, {}},
      {"in an excluded root",
       "opencode",
       {{"XDG_DATA_HOME", "/home/ann/.ssh"}, {"XDG_STATE_HOME", "/home/ann/.marrowbay"}},
       {"/home/ann/.ssh", "/home/ann/.marrowbay", "/home/ann/.cache/opencode/bin"},
       {"/home/ann/.config/opencode", "/home/ann/.cache/opencode"}},
      {"a home-folder kind", "claude", {{"XDG_CONFIG_HOME", "/home/ann/cfg"}}, {}, {"/home/ann/.claude"}},
      {"another", " Codex ", {}, {}, {"/home/ann/.codex"}},
      {"unknown kind", "nope", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The home folder is passed with a trailing slash, which must not show up as a double slash in
    // the results.
    EXPECT_EQ(OwnStateDirsFor(Os::kLinux, "/home/ann/", c.kind, Vars(c.vars), c.excluded), c.want) << c.what;
  }
  EXPECT_TRUE(OwnStateDirsFor(Os::kLinux, " ", "opencode", Vars({}), {}).empty());

  // In the plan: writable for the kind's run, also where the XDG variables
  // moved them.
  PlanEnv env = LinuxEnv();
  // Replaces the whole environment, TMPDIR included. Only the data folder moves; the state folder
  // keeps its usual place.
  env.getenv = Vars({{"XDG_DATA_HOME", "/home/ann/data"}});
  PlanRequest req;
  req.workspace = "/work/proj";
  req.granted = {{"read", true}};
  req.kind = "opencode";
  auto plan = SandboxPlanForScope(req, env);
  ASSERT_TRUE(plan.has_value());
  EXPECT_THAT(plan->OwnStateDirs, Contains("/home/ann/data/opencode/log"));
  EXPECT_THAT(plan->OwnStateDirs, Contains("/home/ann/.local/state/opencode"));
  EXPECT_THAT(plan->StateDirs, Contains("/home/ann/data/opencode"));
  EXPECT_THAT(plan->StateDirs, Not(Contains("/home/ann/data/opencode/log")));  // inside the one above
  EXPECT_THAT(plan->StateDirs, Not(Contains("/home/ann/.local/state/opencode")));  // .local/state is open
}

// A version manager's root that the environment moved is read and run like
// the ones in the home folder, and never written, also inside a writable
// state folder; a value that would open more than the manager's own tree
// opens nothing.
TEST(SandboxPlanTest, VersionManagerRootsFromTheEnvironmentAreReadAndRunOnly) {
  const struct {
    const char* value;
    bool taken;
  } cases[] = {
      {"/home/ann/.config/nvm", true},
      {"/srv/tools/pyenv/", true},
      {"/home/ann/x/../tools/asdf", true},
      {"relative/pyenv", false},
      {"/", false},
      {"/home/ann", false},
      {"/home", false},
      {"/work", false},                      // holds the workspace
      {"/work/proj", false},                 // the workspace itself
      {"/home/ann/.ssh/pyenv", false},       // in a credential root
      {"/home/ann/.marrowbay/pyenv", false},  // in the agent's own state
      {"/home/ann/.local", false},           // holds a credential root (keyrings)
  };
  for (const auto& c : cases) {
    PlanEnv env = LinuxEnv();
    env.getenv = Vars({{"NVM_DIR", c.value}});
    PlanRequest req;
    req.workspace = "/work/proj";
    req.granted = {{"read", true}, {"write", true}, {"exec", true}};
    req.kind = "claude";
    auto plan = SandboxPlanForScope(req, env);
    ASSERT_TRUE(plan.has_value());
    // The plan holds cleaned paths, so the raw value would not match: "/srv/tools/pyenv/" is
    // listed as "/srv/tools/pyenv", and "/home/ann/x/../tools/asdf" as "/home/ann/tools/asdf".
    const std::string root = vocab::CleanPath(c.value, Os::kLinux);
    EXPECT_EQ(std::find(plan->ExecAllow.begin(), plan->ExecAllow.end(), root) != plan->ExecAllow.end(), c.taken)
        << c.value;
    // Holds for refused values as well: a root that is not accepted for running must not turn up
    // as a writable folder instead.
    EXPECT_THAT(plan->StateDirs, Not(Contains(root))) << c.value;
  }
  // Every variable is read; one inside a writable folder is denied writing.
  std::map<std::string, std::string> vars;
  // Each variable gets a folder of its own, so the size comparison shows that none was skipped.
  for (const auto& v : VersionManagerRootVariables()) vars[v] = "/home/ann/.cache/" + v;
  EXPECT_EQ(VersionManagerRootsFor(Os::kLinux, "/home/ann", Vars(vars), "/work/proj", {}).size(),
            VersionManagerRootVariables().size());
  PlanEnv env = LinuxEnv();
  // The first root lies in the writable .cache and therefore needs an explicit write denial; the
  // second lies in no writable folder, so only the first is expected in `ToolRootsDenyWrite`.
  env.getenv = Vars({{"PYENV_ROOT", "/home/ann/.cache/pyenv"}, {"RBENV_ROOT", "/srv/rbenv"}});
  PlanRequest req;
  req.workspace = "/work/proj";
  req.granted = {{"read", true}};
  auto plan = SandboxPlanForScope(req, env);
  ASSERT_TRUE(plan.has_value());
  EXPECT_THAT(plan->ExecAllow, Contains("/home/ann/.cache/pyenv"));
  EXPECT_THAT(plan->ExecAllow, Contains("/srv/rbenv"));
  EXPECT_THAT(plan->ExecAllow, Contains("/home/ann/.asdf"));
  EXPECT_THAT(plan->ToolRootsDenyWrite, ElementsAre("/home/ann/.cache/pyenv"));
  // Windows: a drive's root and the home folder in other letters are no
  // manager's root.
  EXPECT_THAT(VersionManagerRootsFor(Os::kWindows, R"(C:\Users\ann)",
                                     Vars({{"NVM_HOME", R"(C:\Users\ann\AppData\Roaming\nvm)"},
                                           {"PYENV", R"(C:\)"},
                                           {"VOLTA_HOME", R"(c:\users\ANN\)"}}),
                                     R"(D:\work\proj)", {}),
              ElementsAre(R"(C:\Users\ann\AppData\Roaming\nvm)"));
}

TEST(SandboxPlanTest, WindowsDefaults) {
  const std::string home = R"(C:\Users\ann)";
  // A LOCALAPPDATA of spaces counts as unset, so the result has exactly one folder per name and no
  // npm cache.
  auto dirs = DefaultStateDirsFor(Os::kWindows, home, Vars({{"LOCALAPPDATA", "  "}}));
  EXPECT_EQ(dirs.size(), WritableStateDirNames().size());
  EXPECT_THAT(dirs, Contains(R"(C:\Users\ann\.local\state)"));
  EXPECT_THAT(dirs, Contains(R"(C:\Users\ann\go\pkg\mod)"));
  EXPECT_THAT(DefaultStateDirsFor(Os::kWindows, home, Vars({{"LOCALAPPDATA", R"(C:\Users\ann\AppData\Local)"}})),
              Contains(R"(C:\Users\ann\AppData\Local\npm-cache)"));
  auto exec = DefaultExecAllowFor(Os::kWindows, home, Vars({{"APPDATA", R"(C:\Users\ann\AppData\Roaming)"}}));
  EXPECT_EQ(exec.front(), R"(C:\Users\ann\AppData\Roaming\npm)");
  for (const auto& p : exec) EXPECT_EQ(p.find("Programs"), std::string::npos) << p;
  EXPECT_THAT(exec, Contains(R"(C:\Users\ann\.cargo)"));
  // The "~/" entry is expanded with backslashes, the macOS keychain folder is left out on Windows,
  // and the absolute path passes through as written.
  auto deny = DefaultCredentialDenyReadFor(Os::kWindows, home, {"~/.ssh", "~/Library/Keychains", "/etc/shadow"});
  EXPECT_THAT(deny, ElementsAre(R"(C:\Users\ann\.ssh)", "/etc/shadow"));
}

TEST(SandboxPlanTest, SystemTargets) {
  // `C:\Data\keys` lies under the excluded root, while `C:\Data2` merely shares its first letters
  // and must survive.
  const std::vector<std::string> defaults = {R"(C:\ProgramData\nginx)", R"(C:\Data\keys)", R"(C:\Data2)"};
  const std::vector<std::string> excl = {R"(C:\Data)"};
  EXPECT_TRUE(SystemTargetsFor({{"write", true}}, {R"(C:\Tools)"}, defaults, excl).empty());
  const vocab::GrantedTiers ops = {{"sysops", true}};
  // Neither "tools" nor a bare "C:" counts as an absolute path, so the request is treated as empty
  // and the defaults apply.
  EXPECT_THAT(SystemTargetsFor(ops, {"tools", "C:"}, defaults, excl), ElementsAre(R"(C:\Data2)", R"(C:\ProgramData\nginx)"));
  // Trailing separators are cut, but slash styles are not unified, so both spellings of the folder
  // remain; "/" sorts before "\". The bare root "/" is dropped.
  EXPECT_THAT(SystemTargetsFor(ops, {R"(C:\Tools\)", "C:/Tools", "/"}, defaults, excl), ElementsAre("C:/Tools", R"(C:\Tools)"));
  EXPECT_THAT(SystemTargetsFor(ops, {"/srv/app/", "/srv/app"}, defaults, excl), ElementsAre("/srv/app"));
  EXPECT_TRUE(UnderAnyRoot(R"(c:\data\keys\)", {R"(C:\Data)"}));
  EXPECT_FALSE(UnderAnyRoot(R"(C:\Data2)", {R"(C:\Data)"}));
  // A blank root or a bare "/" matches nothing; otherwise one such entry would cover every path.
  EXPECT_FALSE(UnderAnyRoot("/x", {"  ", "/"}));
}

TEST(SandboxPlanTest, BoundaryLines) {
  SandboxPlan plan;
  const BoundaryAvailability yes{true, "Landlock ABI 4"};
  const BoundaryAvailability no{false, "这台机器的内核不支持 Landlock"};
  // Three rules count here: the version line, `(allow default)` and the ";;" notes do not, while
  // the indented rule does. The withheld tier comes from the note marked 未授权, so exec is named and
  // write is not.
  const std::string profile =
      "(version 1)\n(allow default)\n(deny file-write*)\n  (allow file-read* (subpath \"/w\"))\n(deny process-exec)\n"
      ";; ⑤ exec 未授权：进程创建收紧\n;; ② write 已授权\n";
  EXPECT_EQ(OuterBoundaryLine(&plan, profile, "", yes), "macOS seatbelt · 3 条规则 · 收了 exec");
  EXPECT_EQ(SeatbeltProfileSummary("(version 1)\n(allow default)"), "macOS seatbelt · 0 条规则 · 收了 0 档（六档全批，只剩凭据隔离）");
  EXPECT_EQ(OuterBoundaryLine(&plan, "Landlock · 12 条规则", "", yes), "Landlock · 12 条规则");
  // A plan and a working boundary with a blank wrapper line is reported as a bug in the code, not
  // as a limit of the machine.
  EXPECT_EQ(OuterBoundaryLine(&plan, " ", "", yes), "无 —— 有边界实现，wrapWithSandbox 却没套上（这是代码 bug，不是环境问题）");
  EXPECT_EQ(OuterBoundaryLine(&plan, "", "", no), "无 —— 这台机器的内核不支持 Landlock");
  EXPECT_EQ(OuterBoundaryLine(nullptr, "", "  用户关掉了  ", yes), "无 —— 用户关掉了");
  EXPECT_EQ(OuterBoundaryLine(nullptr, "", "", yes), "无 —— 这一趟没有边界计划（调用方没说为什么，原因没记下来）");
  // When the host has no boundary, its own reason wins over the one the caller gives.
  EXPECT_EQ(OuterBoundaryLine(nullptr, "", "reason", no), "无 —— 这台机器的内核不支持 Landlock");
}

}  // namespace
}  // namespace enforce
