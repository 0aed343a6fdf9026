#include "vocab/scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vocab/credential_roots.h"
#include "vocab/scope_each.h"
#include "vocab/decision_fixture_test.h"

namespace vocab {
namespace {

using platform::Os;
namespace fs = std::filesystem;

TEST(ScopeWindowsRules, ContainsFoldsCase) {
  Scope s = NewScope("C:\\work\\app", "t", Os::kWindows);
  EXPECT_EQ(s.root, "C:\\work\\app");
  EXPECT_TRUE(s.Contains("C:\\WORK\\APP\\src\\x.go"));
  EXPECT_FALSE(s.Contains("C:\\work\\application"));
  EXPECT_TRUE(s.Contains("C:\\work\\app"));
  EXPECT_TRUE(s.Contains("c:/work/app/x"));
  // The host folds case only where its rules say so.
  EXPECT_FALSE(PathUnder("/work/App", "/work/app/x", Os::kLinux));
  EXPECT_TRUE(PathUnder("/work/App", "/work/app/x", Os::kDarwin));
}

TEST(ScopeWindowsRules, PathTokensAndSwitches) {
  auto toks = ShellPathTokens("dir /c /s /usr/bin/env ..\\secret C:/tmp/x /", Os::kWindows);
  EXPECT_EQ(toks, (std::vector<std::string>{"/usr/bin/env", "..\\secret", "C:/tmp/x"}));
  EXPECT_TRUE(WinSwitchToken(Os::kWindows, "/T:on"));
  EXPECT_FALSE(WinSwitchToken(Os::kWindows, "/tmp"));
  EXPECT_FALSE(WinSwitchToken(Os::kLinux, "/c"));
  // On a POSIX host /c is a path.
  EXPECT_EQ(ShellPathTokens("ls /c", Os::kLinux), (std::vector<std::string>{"/c"}));
}

TEST(ScopeWindowsRules, NullDevicesAndSystemTrees) {
  for (const char* p : {"NUL", "\\\\.\\nul", "/dev/null", "C:\\dev\\null", "com1", "LPT9"}) {
    EXPECT_TRUE(IsNullDevicePath(p)) << p;
  }
  for (const char* p : {"C:\\nul", "com0", "", "null"}) EXPECT_FALSE(IsNullDevicePath(p)) << p;
  EXPECT_TRUE(IsNeutralWindowsPath("C:/Windows/System32/drivers"));
  Scope s = NewScope("C:\\work\\app", "t", Os::kWindows);
  EXPECT_EQ(s.OutOfScopePaths("type C:\\Windows\\System32\\drivers\\x \\\\.\\nul D:\\other\\f.txt D:\\other\\f.txt"),
            (std::vector<std::string>{"D:\\other\\f.txt"}));
}

TEST(HomeSpellings, Rewritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"type %USERPROFILE%\\.ssh\\id_rsa", "type ~/.ssh/id_rsa"},
      {"cat $env:HOME\\x", "cat ~/x"},
      {"cat ${HOME}/x", "cat ~/x"},
      {"cat \"$HOME\"/x", "cat \"~\"/x"},
      {"cat ~\\x", "cat ~/x"},
      {"cat a~/x", "cat a~/x"},
      {"echo $HOMEPATH", "echo $HOMEPATH"},
      {"cat ~/x", "cat ~/x"},
      {"ls ~bob", "ls ~bob"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHomeSpellings(c.in), c.out) << c.in;
}

TEST(DefaultSystemPaths, PerSystem) {
  auto env = [](const std::string& k) -> std::string {
    if (k == "ProgramData") return "C:\\ProgramData";
    if (k == "ProgramFiles") return "C:\\Program Files\\";
    return "";
  };
  EXPECT_EQ(DefaultSystemPaths(Os::kWindows, "", env),
            (std::vector<std::string>{"C:\\Program Files\\nginx", "C:\\ProgramData"}));
  EXPECT_TRUE(DefaultSystemPaths(Os::kWindows, "", nullptr).empty());
  EXPECT_EQ(DefaultSystemPaths(Os::kDarwin, "", nullptr),
            (std::vector<std::string>{"/opt/homebrew", "/private/etc", "/private/var/log", "/private/var/run",
                                      "/usr/local"}));
  auto linux_paths = DefaultSystemPaths(Os::kLinux, "/home/ana", nullptr);
  EXPECT_NE(std::find(linux_paths.begin(), linux_paths.end(), "/home/ana/.config/systemd/user"), linux_paths.end());
}

using ScopeHost = testing::TempHome;

TEST_F(ScopeHost, CanonicalPathsAndDecisions) {
  // Missing tail elements are kept after the resolved ancestor, links resolved.
  EXPECT_EQ(CanonicalPath(ws_ + "/a/b"), ws_ + "/a/b");
  fs::create_directory_symlink(sibling_, ws_ + "/link");
  EXPECT_EQ(CanonicalPath(ws_ + "/link/x"), sibling_ + "/x");
  EXPECT_EQ(CanonicalPath("~/proj"), home_ + "/proj");
  EXPECT_EQ(CanonicalPathIn("../sibling", ws_), sibling_);
  // ".." after a link applies to where the link leads, as in the kernel.
  fs::create_directories(sibling_ + "/deep");
  fs::create_directory_symlink(sibling_ + "/deep", ws_ + "/src-deep");
  EXPECT_EQ(CanonicalPath(ws_ + "/src-deep/../x"), sibling_ + "/x");
  // Deletions act on a link itself, not on where it leads.
  EXPECT_EQ(ResolveRealPath(ws_ + "/link", false), ws_ + "/link");
  EXPECT_EQ(ResolveRealPath(ws_ + "/link", true), sibling_);
  fs::create_symlink("loop", ws_ + "/loop");
  EXPECT_EQ(ResolveRealPath(ws_ + "/loop/x", true), ws_ + "/loop/x");

  Scope s = NewScope(ws_, "t");
  EXPECT_FALSE(s.Contains(ws_ + "/link/x"));  // a link out of the workspace is outside
  EXPECT_EQ(DecidePathInScope(ws_ + "/src/a.go", s).verdict, "allow");
  Decision out = DecidePathInScope(sibling_ + "/x", s);
  EXPECT_EQ(out.verdict, "never_granted");
  EXPECT_TRUE(out.scope_violation);
  EXPECT_EQ(DecidePathInScope("/dev/null", s).why, "空设备，不属于任何工作区");
  EXPECT_EQ(DecidePathInScope(scratch_ + "/x", s).why, "临时目录，不属于任何工作区");

  Scope blank = NewScope("  ", "t");
  EXPECT_FALSE(blank.Contains(ws_));
  EXPECT_TRUE(blank.OutOfScopePaths("cat /etc/x " + sibling_).empty());
  EXPECT_EQ(DecidePathInScope(ws_, blank).why, "这一趟不知道自己的工作区边界在哪 —— 不知道边界时什么都不放行");

  // Declared system trees open to sysops only, never over credentials.
  Scope sys = NewScopeWith(ws_, "t", {}, {sibling_, home_});
  EXPECT_EQ(DecidePathInScopeGranted(sibling_ + "/x", {{"sysops", true}}, sys).verdict, "allow");
  EXPECT_EQ(DecidePathInScopeGranted(sibling_ + "/x", {{"write", true}}, sys).verdict, "never_granted");
  Decision cred = DecidePathInScopeGranted(home_ + "/.ssh/id_rsa", {{"sysops", true}}, sys);
  EXPECT_EQ(cred.verdict, "never_granted");
  EXPECT_EQ(cred.capability.str(), "CREDENTIAL");
}

// Many paths at once give what one path at a time gives: links to folders
// in and out of the workspace, a file that is a link out, a dangling link,
// a loop, missing folders, ".." after a link, paths outside the root.
TEST_F(ScopeHost, ContainsEachAnswersAsContains) {
  fs::create_directories(ws_ + "/src/deep");
  fs::create_directories(sibling_ + "/deep");
  for (const char* f : {"/src/a.c", "/src/deep/b.c", "/top.txt"}) std::ofstream(ws_ + f) << "x";
  std::ofstream(sibling_ + "/secret") << "s";
  fs::create_directory_symlink(sibling_, ws_ + "/out");
  fs::create_directory_symlink(ws_ + "/src/deep", ws_ + "/in");
  fs::create_directory_symlink(sibling_ + "/deep", ws_ + "/src/back");
  fs::create_symlink(sibling_ + "/secret", ws_ + "/src/leak");
  fs::create_symlink("../top.txt", ws_ + "/src/up");
  fs::create_symlink(ws_ + "/nowhere", ws_ + "/src/dangling");
  fs::create_symlink("loop", ws_ + "/src/loop");
  std::vector<std::string> paths;
  for (const char* rel : {"src/a.c", "src/deep/b.c", "top.txt", "out/secret", "out/deep/x", "in/b.c",
                          "src/back/../secret", "src/leak", "src/up", "src/dangling", "src/loop", "src/loop/x",
                          "gone/a/b", "src/./a.c", "src/..", "src/../../x", "src/deep/"}) {
    paths.push_back(ws_ + "/" + rel);
  }
  paths.push_back(sibling_ + "/secret");
  paths.push_back("relative/x");
  paths.push_back("  " + ws_ + "/top.txt  ");
  paths.push_back("/");
  Scope s = NewScope(ws_, "t");
  const std::vector<bool> each = ContainsEach(s, paths);
  ASSERT_EQ(each.size(), paths.size());
  RealPathCache real;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(each[i], s.Contains(paths[i])) << paths[i];
    if (!paths[i].empty() && paths[i][0] == '/') {
      EXPECT_EQ(real.Resolve(paths[i]), ResolveRealPath(paths[i], true)) << paths[i];
    }
  }
  // The answers themselves: links out are outside, links within are inside.
  EXPECT_TRUE(each[0] && each[1] && each[5] && each[8]);
  EXPECT_FALSE(each[3] || each[4] || each[6] || each[7]);
  EXPECT_TRUE(ContainsEach(NewScope("  ", "t"), paths) == std::vector<bool>(paths.size(), false));
}

// A folder with many of the paths is read once: the links among its names
// (out, in, dangling, a loop) and names that are not there answer as one
// path at a time does.
TEST_F(ScopeHost, ContainsEachReadsABusyFolderOnce) {
  fs::create_directories(ws_ + "/many");
  std::ofstream(sibling_ + "/secret") << "s";
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    std::ofstream(ws_ + "/many/f" + std::to_string(i)) << "x";
    paths.push_back(ws_ + "/many/f" + std::to_string(i));
  }
  fs::create_symlink(sibling_ + "/secret", ws_ + "/many/leak");
  fs::create_directory_symlink(sibling_, ws_ + "/many/out");
  fs::create_symlink("f1", ws_ + "/many/in");
  fs::create_symlink(ws_ + "/nowhere", ws_ + "/many/dangling");
  fs::create_symlink("loop", ws_ + "/many/loop");
  for (const char* rel : {"leak", "out", "in", "dangling", "loop", "not-there"}) {
    paths.push_back(ws_ + "/many/" + rel);
  }
  Scope s = NewScope(ws_, "t");
  const std::vector<bool> each = ContainsEach(s, paths);
  ASSERT_EQ(each.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(each[i], s.Contains(paths[i])) << paths[i];
  EXPECT_TRUE(each[0] && each[11] && each[14]);
  EXPECT_FALSE(each[12] || each[13]) << "the links out of the workspace are outside";
}

TEST_F(ScopeHost, NeutralTreesForReadingOnly) {
  Scope s = NewScope(ws_, "t");
  std::string cmd = "cat /etc/hosts ~/.cache/x " + scratch_ + "/y /dev/null";
  EXPECT_TRUE(s.OutOfScopePaths(cmd).empty());
  EXPECT_EQ(s.OutOfScopePaths(cmd, {}, true), (std::vector<std::string>{"/etc/hosts", "~/.cache/x"}));
  // Written, a path under the home folder is neutral only in the running
  // Runtime's own state folders: not in another application's settings,
  // another Runtime's state, nor a shared parent of them.
  struct Case {
    const char* path;
    const char* kind;
    bool open;
  } cases[] = {
      {"~/.claude/projects/x", "claude", true},
      {"~/.claude/projects/x", "codex", false},
      {"~/.local/share/opencode/x", "opencode", true},
      {"~/.local/share/opencode/x", "claude", false},
      {"~/.cache/opencode/x", "opencode", true},
      {"~/.local/share/x", "opencode", false},
      {"~/.config/Code/User/settings.json", "claude", false},
      {"~/Library/Application Support/Code/User/settings.json", "claude", false},
      {"~/.marrowbay/sessions/x", "claude", false},
      {"~/.npm/_npx/x", "claude", false},
      {"~/.claude/x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.kind);
    EXPECT_EQ(s.NeutralPath(CanonicalPath(c.path), true, c.kind), c.open);
    EXPECT_TRUE(s.NeutralPath(c.path, false, c.kind)) << "read anywhere in the state trees";
  }
  // Relative words are taken in the folder the command runs in.
  EXPECT_TRUE(s.OutOfScopePaths("cat ../app/x", ws_ + "/src").empty());
  EXPECT_EQ(s.OutOfScopePaths("cat ../x", ws_).size(), 1u);
}

// A workspace inside a temporary tree (every scratch workspace is): the
// tree around it is not open, since other workspaces lie there too; a
// temporary tree that does not hold the workspace stays open.
TEST_F(ScopeHost, ATemporaryTreeThatHoldsTheWorkspaceIsNotOpenBesideIt) {
  SetTemporaryTreesForTest(std::vector<std::string>{tmp_, scratch_});
  Scope s = NewScope(ws_, "t");
  const std::string beside = home_ + "/proj/outside.txt";
  struct Case {
    std::string path;
    bool open;
  } cases[] = {
      {beside, false},                     // beside the workspace
      {home_ + "/proj", false},            // above it
      {tmp_, false},                       // the tree itself
      {tmp_ + "/another-ws/src/a.c", false},  // elsewhere in the same tree
      {scratch_ + "/x", true},             // a tree of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(s.TempOpen(c.path), c.open);
    EXPECT_EQ(DecidePathInScope(c.path, s).Allowed(), c.open);
    EXPECT_EQ(s.NeutralPath(c.path, true), c.open);
    EXPECT_EQ(s.NeutralPath(c.path, false), c.open);
  }
  EXPECT_EQ(s.OutOfScopePaths("echo x > ../outside.txt", ws_, true), (std::vector<std::string>{"../outside.txt"}));
  EXPECT_TRUE(s.OutOfScopePaths("echo x > " + scratch_ + "/y", ws_, true).empty());
  // The workspace's own files stay inside, and a scope without a workspace
  // judges nothing here.
  EXPECT_EQ(DecidePathInScope(ws_ + "/src/a.go", s).why, "在本任务的工作区内");
  EXPECT_TRUE(NewScope("", "t").OutOfScopePaths("echo x > " + beside, {}, true).empty());
}

// A scope that names the run's temporary folder opens that one beside the
// fixed trees, and never the one this process's environment names (in a
// shim or the tool server, the Runtime's).
TEST_F(ScopeHost, TheRunsTemporaryFolderIsTheOneTheScopeNames) {
  SetTemporaryTreesForTest(std::vector<std::string>{scratch_});
  const std::string run_tmp = home_ + "/run-tmp", sibling = home_ + "/proj/other";
  struct Case {
    std::optional<std::string> temp_dir;
    std::string path;
    bool open;
  } cases[] = {
      {run_tmp, run_tmp + "/x", true},
      {run_tmp, scratch_ + "/x", true},   // the fixed trees stay open
      {run_tmp, sibling + "/x", false},
      {sibling, sibling + "/x", true},    // whatever the scope names
      {home_ + "/proj", sibling + "/x", false},  // a tree holding the workspace opens nothing beside it
      {"", run_tmp + "/x", false},
      {"", scratch_ + "/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temp_dir.value_or("(process)") + " " + c.path);
    Scope s = NewScope(ws_, "t");
    s.temp_dir = c.temp_dir;
    EXPECT_EQ(s.TempOpen(CanonicalPath(c.path)), c.open);
    EXPECT_EQ(s.OutOfScopePaths("echo x > " + c.path, ws_, true).empty(), c.open);
  }
}

TEST_F(ScopeHost, CredentialRoots) {
  EXPECT_TRUE(UnderCredentialDenyRoot("~/.ssh/id_rsa"));
  EXPECT_TRUE(UnderCredentialDenyRoot(home_ + "/.aws/../.aws/credentials"));
  EXPECT_TRUE(UnderCredentialDenyRoot("/etc/shadow"));
  EXPECT_FALSE(UnderCredentialDenyRoot("~/.docker/config.json"));  // stays readable to docker
  EXPECT_TRUE(UnderCredentialWriteDenyRoot("~/.docker/config.json"));
  // ... but no command line reads it, nor host keys, other processes'
  // environments or .env files anywhere.
  struct Case {
    std::string path;
    bool credential, holds;
  } cases[] = {
      {CanonicalPath("~/.docker/config.json"), true, true},
      {"/etc/ssh/ssh_host_ed25519_key", true, true},
      {"/etc/ssh/ssh_config", false, false},
      {"/etc/ssh", false, true},
      {"/proc/1/environ", true, true},
      {"/proc/1/task/1/mem", true, true},
      {"/proc/cpuinfo", false, false},
      {ws_ + "/src/.env.local", true, true},
      {ws_ + "/.env.example", false, false},
      {ws_, false, false},
      {CanonicalPath("~"), false, true},
      {CanonicalPath("~/.config"), false, true},
      {"/", false, true},
      {"/usr/include", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCredentialPath(c.path), c.credential) << c.path;
    EXPECT_EQ(HoldsCredentials(c.path), c.holds) << c.path;
  }
  EXPECT_FALSE(UnderCredentialDenyRoot("~/.sshx/id"));
  // A link into a credential folder is the folder.
  fs::create_directories(home_ + "/.ssh");
  fs::create_directory_symlink(home_ + "/.ssh", ws_ + "/keys");
  EXPECT_TRUE(UnderCredentialDenyRoot(ws_ + "/keys/id_rsa"));
  EXPECT_FALSE(IsRuntimeStateDirPath(CanonicalPath("~/.marrowbay/config.json")));
  EXPECT_TRUE(IsRuntimeStateDirPath(CanonicalPath("~/.marrowbay/locks/x")));
}

}  // namespace
}  // namespace vocab
