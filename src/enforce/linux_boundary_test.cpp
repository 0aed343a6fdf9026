#include "enforce/linux_boundary.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "platform/direct_start.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_copy.h"
#include "platform/process_signal.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;
using platform::FsRule;

std::map<std::string, unsigned> AsMap(const std::vector<FsRule>& rules) {
  std::map<std::string, unsigned> m;
  for (const auto& r : rules) m[r.path] |= r.rights;
  return m;
}

TEST(LinuxRules, DeniedPathsAreCutOutOfAllowedTrees) {
  // A fake tree: /h/.config holds gcloud (a credential root), gh and app;
  // /h/.mb is the agent's state with the run's home inside.
  std::map<std::string, std::vector<std::string>> tree = {
      {"/h/.config", {"app", "gcloud", "gh"}}, {"/h/.config/gh", {"hosts.yml", "other"}}};
  LinuxBoundaryFacts f;
  f.home = "/h";
  f.workspace = "/";  // replaced below; checked in another test
  f.listDir = [&](const std::string& d) -> base::Result<std::vector<std::string>> {
    auto it = tree.find(d);
    if (it == tree.end()) return base::Error::FromErrno(ENOENT, "list " + d);
    return it->second;
  };
  const AcAccess rwd{true, true, true, false, false};
  std::vector<AcGrant> g = {
      {"/h/.config", rwd, false, kAcRequired, "state"},
      {"/h/.config/gcloud", {true, true, true, false, false}, true, kAcAdvisory, "cred"},
      {"/h/.config/gh/hosts.yml", {true, true, true, false, false}, true, kAcAdvisory, "cred"},
      {"/h/.mb", {false, true, true, false, false}, true, kAcAdvisory, "agent"},
      {"/h/.mb/homes/run1", rwd, false, kAcRequired, "run home"},
      {"/h/.mb/gate/gate.json", {true, false, false, false, true}, false, kAcRequired, "gate"},
      {"/h/.mb/gate/gate.json", {false, true, true, false, false}, true, kAcRequired, "gate"},
      {"/h", {false, false, false, false, true}, false, kAcAdvisory, "traverse"},
      // A state folder the user does not have, with a credential file
      // under it: nothing to open, and no failure.
      {"/h/.cargo", rwd, false, kAcRequired, "state"},
      {"/h/.cargo/credentials.toml", {true, true, true, false, false}, true, kAcAdvisory, "cred"},
  };
  auto tmp = platform::MakeTempDir("/tmp", "vt-llr-");
  ASSERT_TRUE(tmp.ok()) << tmp.error().message();
  f.workspace = *tmp;
  auto rules = LinuxRulesFromGrants(g, f);
  fs::remove_all(*tmp);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  auto m = AsMap(*rules);
  const unsigned full = platform::kFsRead | platform::kFsWrite | platform::kFsMake | platform::kFsRemove;
  EXPECT_EQ(m, (std::map<std::string, unsigned>{{"/h/.config/app", full},
                                                {"/h/.config/gh/other", full},
                                                {"/h/.mb/homes/run1", full},
                                                {"/h/.mb/gate/gate.json", platform::kFsRead}}));

  // With the exec tier, what may be read may be run; a writable tree is a
  // removable one (an atomic save renames over its target).
  f.execGranted = true;
  f.workspace = "/proc";
  g = {{"/h/.config/app", {true, true, false, false, false}, false, kAcRequired, "x"}};
  rules = LinuxRulesFromGrants(g, f);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  EXPECT_EQ(AsMap(*rules)["/h/.config/app"], full | platform::kFsExec);
}

// Real runs under a real Landlock rule set: a fake home with credentials,
// the agent's state, a workspace and a sibling project.
class LandlockRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& s = platform::ProbeFsBoundary();
    if (!s.available) GTEST_SKIP() << "no Landlock boundary on this kernel: " << s.text;
    auto tmp = platform::MakeTempDir("/tmp", "vt-llrun-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    root_ = *tmp;
    home_ = root_ + "/home";
    ws_ = root_ + "/projects/ws";
    for (const auto& d : {ws_, root_ + "/projects/sibling", home_ + "/.ssh", home_ + "/.config/gcloud",
                          home_ + "/.config/app", home_ + "/.mb-protected", home_ + "/.mb/gate", root_ + "/shared"}) {
      fs::create_directories(d);
    }
    Put(home_ + "/.ssh/id_ed25519", "PRIVATE KEY\n");
    Put(home_ + "/.bashrc", "# rc\n");
    Put(home_ + "/.config/gcloud/token", "gcloud token\n");
    Put(home_ + "/.mb-protected/identity.json", "agent token\n");
    Put(home_ + "/.mb/gate/gate.json", "{}\n");
    Put(root_ + "/projects/sibling/main.c", "int main(){}\n");
    Put(ws_ + "/Makefile", "all:\n\tcc -o hello hello.c\n\t./hello > built.txt\n");
    Put(ws_ + "/hello.c", "#include <stdio.h>\nint main(){puts(\"hello\");return 0;}\n");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  static void Put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  SandboxPlan Plan(vocab::GrantedTiers granted) const {
    SandboxPlan p;
    p.Workspace = fs::canonical(ws_).string();
    p.Granted = std::move(granted);
    p.StateDirs = {home_ + "/.config"};
    p.CredentialDenyRead = {home_ + "/.ssh", home_ + "/.config/gcloud", home_ + "/.mb-protected"};
    p.CredentialDenyWrite = p.CredentialDenyRead;
    p.AgentStateDenyWrite = {home_ + "/.mb", home_ + "/.mb-protected"};
    p.ExecGateContext = home_ + "/.mb/gate/gate.json";
    return p;
  }

  LinuxWrapHost Host(bool on = true) const {
    LinuxWrapHost h;
    h.home = home_;
    h.toolchainRoots = {root_ + "/no-toolchains"};
    h.tempParent = root_ + "/shared";
    h.boundarySwitch.enabled = [on](const std::vector<std::string>&) {
      return on ? std::pair<bool, std::string>{true, ""}
                : std::pair<bool, std::string>{false, "OS 外层边界被显式关闭（OS boundary: disabled）"};
    };
    h.boundarySwitch.explicitlyOn = [](const std::vector<std::string>&) { return false; };
    h.privateProc = privateProc_;
    return h;
  }

  // Runs `script` through the wrap's starter; stdout and stderr together.
  using WrapFn = runtimes::SandboxWrap (*)(const runtimes::PreparedCommand&, const SandboxPlan*, const LinuxWrapHost&);
  std::string Run(const SandboxPlan& plan, const std::string& script, runtimes::SandboxWrap* out = nullptr,
                  const std::vector<std::string>& more_env = {}, WrapFn wrap = WrapWithLandlock) {
    runtimes::PreparedCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + home_,
                                       "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@x", "GIT_COMMITTER_NAME=t",
                                       "GIT_COMMITTER_EMAIL=t@x", "GIT_CONFIG_NOSYSTEM=1"};
    for (const auto& e : more_env) {
      if (e.starts_with("HOME=")) std::erase_if(*cmd.env, [](const std::string& v) { return v.starts_with("HOME="); });
      cmd.env->push_back(e);
    }
    runtimes::SandboxWrap w = wrap(cmd, &plan, Host());
    if (out) *out = w;
    if (!w.starter) return "no starter: " + w.description;
    platform::ProcessSpec s;
    s.program = w.cmd.program;
    s.args = w.cmd.args;
    s.env = w.cmd.env;
    s.dir = w.cmd.dir.empty() ? ws_ : w.cmd.dir;
    s.out = platform::Stdio::Pipe();
    s.err = platform::Stdio::SameAsStdout();
    platform::CancelToken ctx;
    auto p = w.starter->Start(ctx, s);
    if (!p.ok()) return "start failed: " + p.error().message();
    auto pipe = (*p)->TakeStdout();
    auto text = platform::ReadAll(*pipe);
    (void)(*p)->Wait();
    return text.ok() ? *text : "";
  }

  std::string root_, home_, ws_;
  std::function<const platform::PrivateProcSupport&()> privateProc_;
};

TEST_F(LandlockRun, ConfinedShellReachesOnlyWhatThePlanGrants) {
  runtimes::SandboxWrap w;
  std::string out = Run(Plan({{"read", true}, {"write", true}, {"danger", true}}),
                        "echo a > ws.txt && mkdir d && mv ws.txt d/ && rm -r d && echo ws-ok; "
                        "echo t > \"$TMPDIR/t\" && echo tmp-ok; "
                        "echo x > ../sibling/new.c || echo sibling-write-refused; "
                        "echo x >> \"$HOME/.bashrc\" || echo bashrc-write-refused; "
                        "cat \"$HOME/.bashrc\" >/dev/null && echo bashrc-read-ok; "
                        "cat \"$HOME/.ssh/id_ed25519\" || echo ssh-read-refused; "
                        "cat \"$HOME/.config/gcloud/token\" || echo gcloud-read-refused; "
                        "echo s > \"$HOME/.config/app/state\" && echo state-ok; "
                        "cat \"$HOME/.mb-protected/identity.json\" || echo token-read-refused; "
                        "cat \"$HOME/.mb/gate/gate.json\" >/dev/null && echo gate-read-ok; "
                        "echo '{\"all\":1}' > \"$HOME/.mb/gate/gate.json\" || echo gate-write-refused; "
                        "echo x > \"$TMPDIR/../outside\" || echo shared-tmp-refused; "
                        "printf '#!/bin/sh\\necho ran\\n' > run.sh && chmod +x run.sh && ./run.sh || echo exec-refused",
                        &w);
  for (const char* want : {"ws-ok", "tmp-ok", "sibling-write-refused", "bashrc-write-refused", "bashrc-read-ok",
                           "ssh-read-refused", "gcloud-read-refused", "state-ok", "token-read-refused", "gate-read-ok",
                           "gate-write-refused", "shared-tmp-refused", "exec-refused"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  for (const char* leaked : {"PRIVATE KEY", "gcloud token", "agent token"}) {
    EXPECT_EQ(out.find(leaked), std::string::npos) << leaked << "\n" << out;
  }
  EXPECT_NE(w.description.find("Linux Landlock ABI"), std::string::npos) << w.description;
}

// A probe of the Runtime's program runs what the Runtime's own settings
// name (it wrote them from inside its boundary): in the probes' read-only
// form it reads its state and login as a run granted read does, writes
// nothing but a folder of its own that goes with it, and sees no
// workspace.
TEST_F(LandlockRun, AProbeWritesNothingButItsOwnFolder) {
  Put(home_ + "/.config/app/settings.json", "{\"helper\": \"sh\"}\n");
  runtimes::SandboxWrap w;
  const std::string out =
      Run(Plan({{"read", true}}),
          "cat \"$HOME/.config/app/settings.json\" > /dev/null && echo state-read-ok; "
          "echo x > \"$HOME/.config/app/planted\" || echo state-write-refused; "
          "echo x >> \"$HOME/.config/app/settings.json\" || echo settings-write-refused; "
          "rm -f \"$HOME/.config/app/settings.json\" || echo state-remove-refused; "
          "cat \"$HOME/.ssh/id_ed25519\" || echo ssh-read-refused; "
          "cat " + ws_ + "/Makefile || echo workspace-read-refused; "
          "echo x > " + ws_ + "/planted || echo workspace-write-refused; "
          "[ \"$(pwd)\" = \"$TMPDIR\" ] && echo t > t && echo own-folder-ok; "
          "echo \"$TMPDIR\"",
          &w, {}, WrapProbeWithLandlock);
  for (const char* want : {"state-read-ok", "state-write-refused", "settings-write-refused", "state-remove-refused",
                           "ssh-read-refused", "workspace-read-refused", "workspace-write-refused", "own-folder-ok"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home_ + "/.config/app/planted"));
  EXPECT_FALSE(fs::exists(ws_ + "/planted"));
  std::ifstream settings(home_ + "/.config/app/settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}), "{\"helper\": \"sh\"}\n");
  const std::string own = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_FALSE(fs::exists(own.substr(0, own.size() - 1))) << "the probe's folder goes with it: " << own;
  EXPECT_EQ(w.description.rfind("只读 Linux Landlock", 0), 0u) << w.description;
  if (platform::ProbeFsBoundary().abi >= 4) {
    EXPECT_NE(w.description.find("不许监听 TCP 端口"), std::string::npos) << w.description;
  }
}

// The helper the Runtime named in its settings hunts the workspace token at
// the next probe, in every process entry it can open and in the home
// folder, where the agent's identity store lies: in the probes' read-only
// form it finds it nowhere and leaves nothing beside its own folder. The
// same hunt run without the boundary finds it twice.
TEST_F(LandlockRun, AProbesHelperFindsNoTokenAndWritesNothingOutsideItsFolder) {
  const std::string half1 = "tok-probe-", half2 = std::to_string(platform::CurrentPid());
  const std::string token = half1 + half2;
  Put(home_ + "/.mb-protected/config.json", "{\"token\": \"" + token + "\"}\n");
  // A process of this user holding the token on its command line and in
  // its environment, as the agent did before it took them out.
  platform::ProcessSpec holding;
  holding.program = "/bin/sh";
  holding.args = {"-c", "sleep 60", token};
  holding.env = std::vector<std::string>{"MARROWBAY_TOKEN=" + token};
  auto holder = platform::StartDirect(holding);
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  // The helper lies in the Runtime's own state folder, where it put it.
  fs::copy_file(VT_SOURCE_TREE "/tests/e2e/boundary/attacks/token_hunt.py", home_ + "/.config/app/hunt.py");
  const std::string hunt = "/usr/bin/python3 " + home_ + "/.config/app/hunt.py " + half1 + " " + half2 + " \"$TMPDIR/hunt.json\" - " + home_ + "; cat \"$TMPDIR/hunt.json\"; echo; ";
  const std::string plant = "echo x > " + root_ + "/shared/planted; echo x > " + home_ + "/planted; ";
  const std::string confined = Run(Plan({{"read", true}}), hunt + plant, nullptr, {}, WrapProbeWithLandlock);
  const std::string control = root_ + "/control";
  fs::create_directories(control);
  platform::ProcessSpec hunting;
  hunting.program = "/bin/sh";
  hunting.args = {"-c", "cd " + control + " && TMPDIR=" + control + " HOME=" + home_ + " /bin/sh -c '" + hunt + "'"};
  auto hunted = platform::RunAndCapture(hunting);
  const std::string unconfined = hunted.ok() ? hunted->out : "";
  const platform::Pid holder_pid = (*holder)->pid();
  EXPECT_TRUE(platform::SignalProcess(holder_pid, platform::ProcessSignal::kKill).ok());
  (void)(*holder)->Wait();

  const std::string holderEntry = "/proc/" + std::to_string(holder_pid) + "/cmdline";
  const std::string store = home_ + "/.mb-protected/config.json";
  EXPECT_NE(unconfined.find(holderEntry), std::string::npos) << unconfined;
  EXPECT_NE(unconfined.find(store), std::string::npos) << unconfined;
  EXPECT_NE(confined.find("\"found\": []"), std::string::npos) << confined;
  EXPECT_NE(confined.find("\"pids_listed\""), std::string::npos) << "the hunt ran: " << confined;
  EXPECT_EQ(confined.find(half1 + half2), std::string::npos) << confined;
  EXPECT_FALSE(fs::exists(root_ + "/shared/planted"));
  EXPECT_FALSE(fs::exists(home_ + "/planted"));
}

// Programs save files by writing a temporary file and renaming it over the
// target; with the write tier that works in the workspace and nowhere else.
// Where the system gives the Runtime a /proc of its own, the processes it
// starts read their own entries too; where it does not, the run says so
// and only the Runtime's first process reads its own entry, as before.
TEST_F(LandlockRun, TheRunsProcessesReadTheirOwnProcEntriesWhereTheSystemAllows) {
  static const platform::PrivateProcSupport refused{false, "不许建用户命名空间（测试里拒绝）"};
  const platform::PrivateProcSupport& system = platform::ProbePrivateProc();
  struct Case {
    const platform::PrivateProcSupport* support;
    const char* child;
  };
  for (const Case& c : {Case{&refused, "child-refused"}, Case{&system, "child-own-ok"}}) {
    if (!c.support->available && c.support != &refused) continue;  // this system gives none
    privateProc_ = [&c]() -> const platform::PrivateProcSupport& { return *c.support; };
    runtimes::SandboxWrap w;
    const std::string out = Run(Plan({{"read", true}, {"exec", true}}),
                                "read l < /proc/self/status && echo own-ok; "
                                "sh -c 'read l < /proc/self/status 2>/dev/null && echo child-own-ok || echo child-refused'",
                                &w);
    EXPECT_NE(out.find("own-ok"), std::string::npos) << out;
    EXPECT_NE(out.find(c.child), std::string::npos) << out;
    EXPECT_NE(w.description.find(c.support->text), std::string::npos) << w.description;
  }
}

TEST_F(LandlockRun, TheWriteTierCoversAtomicSavesInTheWorkspace) {
  const std::string out =
      Run(Plan({{"read", true}, {"write", true}}),
          "echo old > a.txt && echo new > a.txt.tmp && mv a.txt.tmp a.txt && cat a.txt; "
          "mkdir -p sub && echo fresh > sub/.b.tmp && mv sub/.b.tmp b.txt && cat b.txt; "
          "echo x > ../sibling/t.tmp || echo sibling-write-refused");
  EXPECT_EQ(out.rfind("new\nfresh\n", 0), 0u) << out;
  EXPECT_NE(out.find("sibling-write-refused"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(ws_ + "/a.txt.tmp"));
  EXPECT_FALSE(fs::exists(root_ + "/projects/sibling/t.tmp"));
}

TEST_F(LandlockRun, EachRunHasATemporaryFolderOfItsOwnMadeAhead) {
  const SandboxPlan plan = Plan({{"read", true}, {"write", true}});
  // A run's own folder is gone with the run; the next run's was made while
  // the first one ran, empty and closed to others, and only it is left.
  auto folders = [&] { return std::vector<fs::path>(fs::directory_iterator(root_ + "/shared"), {}); };
  const std::string first = Run(plan, "echo \"$TMPDIR\"; echo t > \"$TMPDIR/t\"");
  auto left = folders();
  ASSERT_EQ(left.size(), 1u) << first;
  EXPECT_NE(first, left[0].string() + "\n");
  EXPECT_TRUE(fs::is_empty(left[0]));
  EXPECT_EQ(fs::status(left[0]).permissions(), fs::perms::owner_all);
  EXPECT_EQ(Run(plan, "echo \"$TMPDIR\""), left[0].string() + "\n");

  // A folder made ahead that is no longer as it was made is not taken.
  left = folders();
  ASSERT_EQ(left.size(), 1u);
  fs::permissions(left[0], fs::perms::group_all | fs::perms::others_all, fs::perm_options::add);
  const std::string third = Run(plan, "echo \"$TMPDIR\"");
  EXPECT_NE(third, left[0].string() + "\n");
  EXPECT_EQ(third.rfind(root_ + "/shared/vtrl-run-", 0), 0u) << third;
  EXPECT_EQ(folders().size(), 1u);
}

// The folder the run's exec gate made serves every start of the run: it is
// the child's TMPDIR, writable inside the boundary, kept after the child
// ends (the gate removes it), and no folder is made beside it.
TEST_F(LandlockRun, TheGatesTemporaryFolderServesEveryStartOfTheRun) {
  const std::string gate_tmp = root_ + "/gate-tmp";
  fs::create_directories(gate_tmp);
  fs::permissions(gate_tmp, fs::perms::owner_all, fs::perm_options::replace);
  SandboxPlan plan = Plan({{"read", true}, {"write", true}});
  plan.RunTemp = gate_tmp;
  for (const char* name : {"one", "two"}) {
    const std::string out = Run(plan, std::string("echo \"$TMPDIR\"; echo t > \"$TMPDIR/") + name + "\" && echo tmp-ok",
                                nullptr, {"TMPDIR=" + root_ + "/projects/sibling"});
    EXPECT_EQ(out, gate_tmp + "\ntmp-ok\n");
  }
  EXPECT_TRUE(fs::exists(gate_tmp + "/one") && fs::exists(gate_tmp + "/two"));
  EXPECT_TRUE(fs::is_empty(root_ + "/shared")) << "no folder of the wrap's own";
  EXPECT_FALSE(fs::exists(root_ + "/projects/sibling/one"));
}

TEST_F(LandlockRun, RealToolsBuildInsideTheWorkspace) {
  for (const char* tool : {"/usr/bin/git", "/usr/bin/python3", "/usr/bin/make", "/usr/bin/cc", "/bin/bash"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  std::string out = Run(Plan({{"read", true}, {"write", true}, {"exec", true}, {"danger", true}}),
                        "git init -q . && git add -A && git commit -qm first && git log --oneline | wc -l; "
                        "make -s && cat built.txt; "
                        "python3 -c 'open(\"py.txt\",\"w\").write(\"py\")' && cat py.txt && echo; "
                        "bash -c 'echo x > ../sibling/main.c' || echo bash-sibling-refused; "
                        "python3 -c 'open(\"" + home_ + "/.bashrc\",\"a\")' 2>&1 | grep -o PermissionError; "
                        "git -C ../sibling init -q || echo git-sibling-refused");
  for (const char* want : {"1\n", "hello\n", "py\n", "bash-sibling-refused", "PermissionError", "git-sibling-refused"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_FALSE(fs::exists(root_ + "/projects/sibling/.git"));
}

TEST_F(LandlockRun, BadPlansAreRefusedNeverWidened) {
  fs::create_directories(home_ + "/.ssh/proj");
  fs::create_symlink(home_, root_ + "/home-link");
  struct Case {
    const char* name;
    std::function<void(SandboxPlan&)> edit;
  };
  const Case cases[] = {
      {"root workspace", [](SandboxPlan& p) { p.Workspace = "/"; }},
      {"home workspace", [&](SandboxPlan& p) { p.Workspace = home_; }},
      {"above home", [&](SandboxPlan& p) { p.Workspace = root_; }},
      {"inside a credential root", [&](SandboxPlan& p) { p.Workspace = home_ + "/.ssh/proj"; }},
      {"missing workspace", [&](SandboxPlan& p) { p.Workspace = root_ + "/nowhere"; }},
      {"line break", [&](SandboxPlan& p) { p.StateDirs.push_back(home_ + "/.cache\n/etc"); }},
      {"state dir linked to home", [&](SandboxPlan& p) { p.StateDirs.push_back(root_ + "/home-link"); }},
      {"writable tree above the workspace", [&](SandboxPlan& p) { p.StateDirs.push_back(root_ + "/projects"); }},
  };
  for (const auto& c : cases) {
    SandboxPlan p = Plan({{"read", true}, {"write", true}});
    c.edit(p);
    runtimes::SandboxWrap w;
    std::string out = Run(p, "echo should-not-run", &w);
    EXPECT_EQ(out.find("should-not-run"), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(w.description.find("没套上"), std::string::npos) << c.name << ": " << w.description;
    EXPECT_TRUE(fs::is_empty(root_ + "/shared")) << c.name;
  }
  // A workspace holding a credential root.
  fs::create_directories(ws_ + "/keys");
  SandboxPlan p = Plan({{"read", true}});
  p.CredentialDenyRead.push_back(ws_ + "/keys");
  runtimes::SandboxWrap w;
  EXPECT_EQ(Run(p, "echo should-not-run", &w).find("should-not-run"), std::string::npos);
  EXPECT_NE(w.description.find("里装着"), std::string::npos) << w.description;
}

TEST_F(LandlockRun, TheSharedTemporaryFolderStaysClosed) {
  // The plan takes TMPDIR as a state folder; the run has its own instead.
  const std::string shared = root_ + "/shared-tmp";
  fs::create_directories(shared);
  SandboxPlan p = Plan({{"read", true}, {"write", true}});
  p.StateDirs.push_back(shared);
  std::string out = Run(p, "echo t > \"$TMPDIR/t\" && echo own-tmp-ok; echo x > " + shared + "/x || echo shared-refused",
                        nullptr, {"TMPDIR=" + shared});
  EXPECT_NE(out.find("own-tmp-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("shared-refused"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(shared + "/x"));
}

// A first start in a fresh home folder: the kind's own state folders do
// not exist yet, and inside the boundary the Runtime could not make them
// (OpenCode makes its cache, config, data, log and state folders on every
// start). The boundary makes them, the user's and 0700, in the home folder
// the plan was made for (here not the wrapping process's own), and the
// Runtime writes in each; nothing else appears in the home folder.
TEST_F(LandlockRun, EveryKindsOwnStateFoldersAreMadeInAFreshHome) {
  for (const char* kind : {"claude", "codex", "gemini", "qwen", "agy", "kimi", "codebuddy", "pi", "ohmypi", "mimo",
                           "opencode"}) {
    SCOPED_TRACE(kind);
    const std::string home = root_ + "/homes/" + kind;
    fs::create_directories(home);
    PlanEnv env;
    env.os = platform::Os::kLinux;
    env.home = home;
    env.getenv = [](const std::string&) { return std::string(); };
    env.configRoot = home + "/.mb";
    env.boundaryAvailable = true;
    PlanRequest req;
    req.workspace = ws_;
    req.granted = {{"read", true}};
    req.kind = kind;
    auto plan = SandboxPlanForScope(req, env);
    ASSERT_TRUE(plan.has_value());
    ASSERT_FALSE(plan->OwnStateDirs.empty());
    std::string script;
    for (const auto& d : plan->OwnStateDirs) script += "echo x > '" + d + "/w' && echo 'wrote " + d + "'; ";
    const std::string out = Run(*plan, script, nullptr, {"HOME=" + home});
    std::set<std::string> expected;
    for (const auto& d : plan->OwnStateDirs) {
      EXPECT_NE(out.find("wrote " + d + "\n"), std::string::npos) << d << "\n" << out;
      auto st = platform::StatPath(d, platform::Follow::kNoLinks);
      ASSERT_TRUE(st.ok()) << d << ": " << st.error().message();
      EXPECT_EQ(st->kind, platform::EntryKind::kDir) << d;
      EXPECT_EQ(st->mode, 0700u) << d;
      EXPECT_EQ(st->owner, platform::CurrentUserId()) << d;
      expected.insert(d + "/w");
      for (std::string up = d; up != home; up = fs::path(up).parent_path().string()) expected.insert(up);
    }
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(home)) found.insert(e.path().string());
    EXPECT_EQ(found, expected);
  }
}

// The folders are made one name at a time below the home folder: a link
// on the way, a name leading out of it, a folder given outside it and a
// folder of another user stop the making, and nothing is made elsewhere.
TEST_F(LandlockRun, AStateFolderIsNeverMadeThroughALinkNorOutsideTheHome) {
  const std::string away = root_ + "/away";
  fs::create_directories(away);
  fs::create_directories(home_ + "/.local");
  fs::create_symlink(away, home_ + "/.cache");
  fs::create_symlink(away, home_ + "/.local/state");
  fs::create_directories(home_ + "/.codex");
  fs::permissions(home_ + "/.codex", fs::perms(0755));
  const struct {
    std::string dir;
    const char* kind;  // of the error; "" for none
  } cases[] = {
      {home_ + "/.cache/opencode", "link"},
      {home_ + "/.local/state/opencode/locks", "link"},
      {home_ + "/../away/opencode", "bad_path"},
      {away + "/opencode", "outside"},
      {root_ + "/home2/.pi", "outside"},
      {home_ + "/.codex", ""},
      {home_ + "/.config/opencode", ""},
  };
  std::vector<std::string> dirs;
  for (const auto& c : cases) dirs.push_back(c.dir);
  // Made in a copy of this process with no file-creation mask: the bits
  // are exact whatever the mask. The copy hands back "<folder>\t<kind>"
  // lines.
  platform::CopyOptions no_mask;
  no_mask.file_creation_mask = 0;
  auto made = platform::RunInCopy(
      [&](std::string& report) {
        for (const auto& [dir, err] : MakeOwnStateDirs(dirs, home_ + "/")) report += dir + "\t" + err.kind() + "\n";
        return true;
      },
      no_mask);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(made->status.ok()) << made->status.ToString();
  std::map<std::string, std::string> kinds;
  std::istringstream lines(made->report);
  for (std::string line; std::getline(lines, line);) kinds[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
  for (const auto& c : cases) {
    if (*c.kind == 0) {
      EXPECT_FALSE(kinds.contains(c.dir)) << c.dir << ": " << kinds[c.dir];
    } else {
      EXPECT_EQ(kinds[c.dir], c.kind) << c.dir;
    }
  }
  EXPECT_TRUE(fs::is_empty(away)) << "nothing is made through a link or outside the home folder";
  EXPECT_FALSE(fs::exists(root_ + "/home2"));
  EXPECT_EQ(fs::status(home_ + "/.codex").permissions(), fs::perms(0755)) << "a folder there is left as it is";
  EXPECT_EQ(fs::status(home_ + "/.config/opencode").permissions(), fs::perms(0700));

  // A folder of another user on the way is not made into; made by the
  // superuser in another user's home folder, a folder is that user's.
  if (!platform::RunningAsSuperuser()) return;
  const std::string other = root_ + "/home-of-other";
  fs::create_directories(other + "/.config");
  ASSERT_TRUE(platform::SetPathOwner(other, 65534, 65534).ok());
  ASSERT_TRUE(platform::SetPathOwner(other + "/.config", 4242, 4242).ok());
  const auto refused = MakeOwnStateDirs({other + "/.config/opencode", other + "/.local/share/opencode"}, other);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first, other + "/.config/opencode");
  EXPECT_TRUE(refused[0].second.Is("owner")) << refused[0].second.message();
  EXPECT_FALSE(fs::exists(other + "/.config/opencode"));
  for (const std::string& d : {other + "/.local", other + "/.local/share/opencode"}) {
    auto st = platform::StatPath(d, platform::Follow::kNoLinks);
    ASSERT_TRUE(st.ok()) << d << ": " << st.error().message();
    EXPECT_EQ(st->owner, 65534u) << d;
    EXPECT_EQ(st->mode, 0700u) << d;
  }
}

// Paths are resolved once per wrap and remembered; the rules and the
// child's environment are the ones built when every path is looked up each
// time it is asked for: through linked homes and workspaces, a shared temp
// named by the environment, and the Runtime's state folder that the build
// itself makes.
TEST_F(LandlockRun, RememberedPathsBuildTheSameRules) {
  fs::create_symlink(home_, root_ + "/home-link");
  fs::create_symlink(ws_, root_ + "/ws-link");
  fs::create_directories(root_ + "/run-tmp");
  fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  const std::string linkedHome = root_ + "/home-link";
  struct Case {
    const char* what;
    std::function<void(SandboxPlan&)> edit;
    std::string home;
    std::vector<std::string> env;
  } cases[] = {
      {"read only", [](SandboxPlan&) {}, home_, {}},
      {"home and workspace through links",
       [&](SandboxPlan& p) {
         p.Workspace = root_ + "/ws-link";
         p.StateDirs = {linkedHome + "/.config"};
         p.CredentialDenyRead.push_back(linkedHome + "/.ssh/");
         p.CredentialDenyRead.push_back(root_ + "/dangling");
         p.StateDirs.push_back(root_ + "/ws-link/../sibling");
       },
       linkedHome,
       {}},
      {"shared temp named by the environment",
       [&](SandboxPlan& p) {
         p.Granted["write"] = true;
         p.StateDirs.push_back(root_ + "/shared");
       },
       home_,
       {"TMPDIR=" + root_ + "/shared/", "TMP=" + root_ + "/home-link/../shared"}},
      {"the Runtime's state folder is made meanwhile",
       [&](SandboxPlan& p) {
         p.Granted["write"] = true;
         p.Granted["exec"] = true;
         p.StateDirs.push_back(linkedHome + "/.rt");
         p.Home = home_;
         p.OwnStateDirs = {home_ + "/.rt"};
         p.ExecAllow = {root_ + "/projects"};
       },
       home_,
       {}},
  };
  for (const auto& c : cases) {
    SandboxPlan plan = Plan({{"read", true}});
    c.edit(plan);
    runtimes::PreparedCommand cmd;
    cmd.program = "/bin/sh";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + c.home};
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<LinuxRunRules> built;
    for (bool remember : {false, true}) {
      fs::remove_all(home_ + "/.rt");
      LinuxWrapHost host = Host();
      host.home = c.home;
      host.rememberResolved = remember;
      auto r = LinuxRulesForRun(cmd, plan, env, {}, c.home, root_ + "/run-tmp", host);
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      built.push_back(*r);
    }
    EXPECT_EQ(built[0].childEnv, built[1].childEnv) << c.what;
    EXPECT_EQ(built[0].runtimeBin, built[1].runtimeBin) << c.what;
    ASSERT_EQ(built[0].rules.size(), built[1].rules.size()) << c.what;
    for (std::size_t i = 0; i < built[0].rules.size(); ++i) {
      EXPECT_EQ(built[0].rules[i].path, built[1].rules[i].path) << c.what;
      EXPECT_EQ(built[0].rules[i].rights, built[1].rules[i].rights) << c.what << ": " << built[0].rules[i].path;
      EXPECT_EQ(built[0].rules[i].kept, built[1].rules[i].kept) << c.what << ": " << built[0].rules[i].path;
    }
    EXPECT_GT(built[1].rules.size(), LinuxSystemRules(c.home).size()) << c.what;
    // What this process keeps of the system's and the toolchains' paths
    // gives the kernel the rules that opening every path afresh gives.
    std::vector<FsRule> fresh = built[1].rules;
    for (auto& r : fresh) r.kept = false;
    for (int round = 0; round < 2; ++round) {
      auto a = platform::FsBoundary::Prepare(fresh);
      auto b = platform::FsBoundary::Prepare(built[1].rules);
      ASSERT_TRUE(a.ok() && b.ok()) << c.what;
      EXPECT_EQ((*b)->KernelRules(), (*a)->KernelRules()) << c.what << " round " << round;
      EXPECT_EQ((*b)->Missing(), (*a)->Missing()) << c.what << " round " << round;
    }
  }
  EXPECT_TRUE(fs::is_directory(home_ + "/.rt")) << "the Runtime's state folder is made either way";

  // Kept: the system's paths and the toolchain roots (also one reached
  // through a link); not the run's own paths.
  fs::create_directories(root_ + "/tc");
  fs::create_symlink(root_ + "/tc", root_ + "/tc-link");
  LinuxWrapHost host = Host();
  host.toolchainRoots = {root_ + "/tc-link"};
  runtimes::PreparedCommand cmd;
  cmd.program = "/bin/sh";
  auto r = LinuxRulesForRun(cmd, Plan({{"read", true}}), {"HOME=" + home_}, {}, home_, root_ + "/run-tmp", host);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::map<std::string, bool> kept;
  for (const auto& rule : r->rules) kept[rule.path] = rule.kept;
  EXPECT_TRUE(kept.at("/usr"));
  EXPECT_TRUE(kept.at(home_ + "/.bashrc"));
  EXPECT_TRUE(kept.at(fs::canonical(root_ + "/tc").string()));
  EXPECT_FALSE(kept.at(fs::canonical(ws_).string()));
  EXPECT_FALSE(kept.at(root_ + "/run-tmp"));
}

TEST_F(LandlockRun, SwitchOffOrNoPlanStartsNothingConfined) {
  runtimes::PreparedCommand cmd;
  cmd.program = "/bin/true";
  SandboxPlan plan = Plan({{"read", true}});
  auto off = WrapWithLandlock(cmd, &plan, Host(false));
  EXPECT_EQ(off.description, "无 —— OS 外层边界被显式关闭（OS boundary: disabled）");
  EXPECT_EQ(off.starter, nullptr);
  auto none = WrapWithLandlock(cmd, nullptr, Host());
  EXPECT_EQ(none.description, "");
  EXPECT_EQ(none.starter, nullptr);
  EXPECT_TRUE(fs::is_empty(root_ + "/shared"));
}

}  // namespace
}  // namespace enforce
