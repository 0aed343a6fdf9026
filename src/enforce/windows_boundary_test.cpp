// The AppContainer wrap with the system's calls replaced by recording
// fakes: the profile, the capabilities, the access entries and the start it
// asks for, and every way its preparation fails closed.
#include "enforce/windows_boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "enforce/enforce_test_util.h"

namespace enforce {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lambdas handed out by Calls() hold a pointer to this object, so a Fakes must outlive the
// wraps, starters and processes made from it; that is why the tests declare it before the Scene.
// The fields are read when a call happens, not when Calls() runs, so a test may set failGrant or
// createError after the Scene is built.
struct Fakes {
  std::vector<std::pair<std::string, std::vector<std::string>>> created;  // name, capabilities
  std::map<std::string, std::vector<AcAceEntry>> granted;                   // path -> entries
  std::vector<std::string> revoked;
  std::vector<platform::AppContainerStart> started;
  std::vector<std::optional<std::vector<std::string>>> envs;  // the environment of each start
  std::map<std::string, base::Error> failGrant;  // path -> error
  base::Error createError;
  bool available = true;

  // isDir and exists are left empty, so the platform's own answers are used and the folders have
  // to be really present or absent on disk.
  AppContainerCalls Calls() {
    AppContainerCalls c;
    c.probe = [this] { return platform::AppContainerSupport{available, available ? "ok" : "没有 AppContainer"}; };
    // The attempt is recorded before createError is looked at, so a refused creation still shows
    // in created.
    c.createProfile = [this](const std::string& name, const std::vector<std::string>& caps) -> base::Result<std::string> {
      created.emplace_back(name, caps);
      if (createError) return createError;
      return std::string("S-1-15-2-11-22");
    };
    // A different SID from the one createProfile gives, so that a test can tell from the started
    // container which of the two calls supplied it.
    c.deriveSid = [](const std::string&) -> base::Result<std::string> { return std::string("S-1-15-2-33-44"); };
    // rfind with position 0 can match only at the start of the text, which makes this a plain
    // prefix check: "S-1-15-3-1" passes and "x S-1-15" does not.
    c.checkSids = [](const std::vector<std::string>& sids) {
      for (const auto& s : sids) {
        if (s.rfind("S-1-", 0) != 0) return base::Error::New("bad " + s);
      }
      return base::Error();
    };
    // A refused path returns before it is recorded, so it never appears in granted. Entries of
    // repeated calls on one path pile up in call order; a test that compares the whole list should
    // therefore wrap only once.
    c.grant = [this](const std::string& path, const std::string&, const std::vector<AcAceEntry>& entries) {
      auto f = failGrant.find(path);
      if (f != failGrant.end()) return f->second;
      auto& e = granted[path];
      e.insert(e.end(), entries.begin(), entries.end());
      return base::Error();
    };
    c.revoke = [this](const std::string& path, const std::string& sid) {
      revoked.push_back(path + " " + sid);
      return base::Error();
    };
    // The process is started plainly, with no container, which lets the tests run on any system
    // and still wait for a real child. The environment is noted as the starter passed it on, after
    // whatever filtering it did.
    c.start = [this](const platform::ProcessSpec& spec, const platform::AppContainerStart& container) {
      started.push_back(container);
      envs.push_back(spec.env);
      return platform::StartProcess(spec);
    };
    return c;
  }
};

// A workspace, a Runtime folder and a system folder that exist, next to home, temp and toolchain
// paths that do not. The missing ones are deliberate: the counts of skipped paths in the tests
// depend on them.
struct Scene {
  testing::TempDir dir;
  SandboxPlan plan;
  runtimes::PreparedCommand cmd;
  WindowsWrapHost host;
  explicit Scene(Fakes& f) {
    std::filesystem::create_directories(dir / "ws");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "sys");
    // The file is empty and is not what gets run; the wrap needs it for the folder it lies in,
    // while the process started is the one from Spec().
    testing::WriteText(dir / "bin/claude", "", 0755);
    plan.Workspace = dir / "ws";
    plan.Granted = {{"read", true}, {"write", true}};
    plan.RuntimeKind = "claude";
    cmd.program = dir / "bin/claude";
    cmd.env = std::vector<std::string>{"PATH=" + dir.path()};
    host.boundarySwitch.enabled = [](const std::vector<std::string>&) { return std::make_pair(true, std::string()); };
    host.calls = f.Calls();
    // These four members are set because empty ones would be read from the machine, and the grant
    // set would then differ from host to host.
    host.userProfile = dir / "home";
    host.systemTemp = dir / "no-temp";
    host.toolchainRoots = {dir / "no-toolchains"};
    host.lookPath = [](const std::string&) -> base::Result<std::string> { return base::Error::New("none"); };
  }
  // The environment stays unset here, which is the case where the starter has to supply one
  // itself.
  platform::ProcessSpec Spec() const {
    platform::ProcessSpec s;
    s.program = "/bin/true";
    return s;
  }
};

TEST(WindowsBoundary, PreparesTheProfileAndEntriesThenStartsInsideTheContainer) {
  Fakes f;
  Scene s(f);
  s.plan.Granted["web"] = true;
  runtimes::SandboxWrap w = WrapWithAppContainer(s.cmd, &s.plan, s.host);
  ASSERT_NE(w.starter, nullptr) << w.description;
  EXPECT_THAT(w.description, StartsWith("Windows AppContainer profile=" + AppContainerProfileName(s.plan) +
                                        " capabilities=[internetClient internetClientServer] 目录授权="));
  EXPECT_THAT(w.description, HasSubstr("不存在跳过 2 条"));  // the temp and toolchain folders that are not there
  ASSERT_EQ(f.created.size(), 1u);
  EXPECT_EQ(f.created[0].first, AppContainerProfileName(s.plan));
  // The single "web" tier turns into two capabilities, and their SIDs stand in the same order as
  // the names in the description above.
  EXPECT_EQ(f.created[0].second, (std::vector<std::string>{"S-1-15-3-1", "S-1-15-3-2"}));
  // The workspace: read and write, inherited below it, and passable itself.
  EXPECT_EQ(f.granted[s.plan.Workspace],
            (std::vector<AcAceEntry>{{kFileGenericRead | kFileGenericWrite, 1, 3}, {kFileTraverse, 1, 0}}));
  // The Runtime's own folder: read and run.
  EXPECT_EQ(f.granted[s.dir / "bin"], (std::vector<AcAceEntry>{{kFileGenericRead | kFileGenericReadExecute, 1, 3},
                                                                {kFileTraverse, 1, 0}}));
  EXPECT_TRUE(f.started.empty()) << "nothing starts before the launcher asks";

  auto p = w.starter->Start({}, s.Spec());
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].sid, "S-1-15-2-11-22");
  // The container is started with the capabilities the profile was created with; a mismatch would
  // give the run other network rights than the description states.
  EXPECT_EQ(f.started[0].capabilitySids, (std::vector<std::string>{"S-1-15-3-1", "S-1-15-3-2"}));
  EXPECT_TRUE((*p)->Wait().ok());
  EXPECT_TRUE(f.revoked.empty()) << "a run without system folders takes nothing back";
}

// A command without an environment of its own starts in this process's,
// less the agent's own MARROWBAY_* settings (names without case); one with
// its own keeps it as it is.
TEST(WindowsBoundary, ACommandWithoutItsOwnEnvironmentGetsTheFilteredProcessEnvironment) {
  Fakes f;
  Scene s(f);
  // Of these eight entries five come through, in their old order. The prefix is matched without
  // case, so the token, the mixed-case key and the bare "MARROWBAY_" go, while the exec gate and
  // the lower-case tool task stay in spite of the prefix. An entry with an empty name ("=C:=...")
  // or with no equals sign passes unchanged.
  s.host.processEnv = [] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin",     "MARROWBAY_TOKEN=secret",
                                    "Marrowbay_Api_Key=k",    "MARROWBAY_EXEC_GATE=/g/gate.json",
                                    "marrowbay_tool_task=t1", "=C:=C:\\work",
                                    "NO_EQUALS_SIGN",         "MARROWBAY_=x"};
  };
  runtimes::SandboxWrap w = WrapWithAppContainer(s.cmd, &s.plan, s.host);
  ASSERT_NE(w.starter, nullptr) << w.description;
  auto p = w.starter->Start({}, s.Spec());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE((*p)->Wait().ok());
  ASSERT_EQ(f.envs.size(), 1u);
  ASSERT_TRUE(f.envs[0].has_value()) << "never the unfiltered environment of the agent";
  EXPECT_EQ(*f.envs[0], (std::vector<std::string>{"PATH=/usr/bin:/bin", "MARROWBAY_EXEC_GATE=/g/gate.json",
                                                  "marrowbay_tool_task=t1", "=C:=C:\\work", "NO_EQUALS_SIGN"}));

  Fakes g;
  Scene own(g);
  // This variable must not leak in: a command that brings its own environment gets nothing merged
  // from the process's, as the comparison of the whole list at the end shows.
  own.host.processEnv = [] { return std::vector<std::string>{"MARROWBAY_TOKEN=secret"}; };
  runtimes::SandboxWrap w2 = WrapWithAppContainer(own.cmd, &own.plan, own.host);
  ASSERT_NE(w2.starter, nullptr) << w2.description;
  platform::ProcessSpec spec = own.Spec();
  spec.env = std::vector<std::string>{"PATH=/bin", "HOME=/h"};
  auto p2 = w2.starter->Start({}, spec);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_TRUE((*p2)->Wait().ok());
  ASSERT_EQ(g.envs.size(), 1u);
  EXPECT_EQ(g.envs[0], spec.env);
}

TEST(WindowsBoundary, AnExistingProfileIsReusedThroughItsDerivedSid) {
  Fakes f;
  // The already-exists code is the one that leads on to deriveSid; another failure, like the
  // refusal in the next test, ends the preparation.
  f.createError = HresultError("CreateAppContainerProfile", kHresultAlreadyExists);
  Scene s(f);
  runtimes::SandboxWrap w = WrapWithAppContainer(s.cmd, &s.plan, s.host);
  ASSERT_NE(w.starter, nullptr);
  auto p = w.starter->Start({}, s.Spec());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(f.started.at(0).sid, "S-1-15-2-33-44");
  (void)(*p)->Wait();
}

// Each case breaks a different step: the profile, a required entry, the capability check. They
// share one expectation, because each must end in a starter that refuses and in no process.
TEST(WindowsBoundary, APreparationThatFailsFailsTheStart) {
  struct Case {
    const char* name;
    std::function<void(Fakes&, Scene&)> arrange;
    std::string wantLine;
  } cases[] = {
      {"profile refused",
       [](Fakes& f, Scene&) { f.createError = HresultError("CreateAppContainerProfile", 0x80070005); },
       "的 SID：CreateAppContainerProfile 返回 HRESULT 0x80070005——这一趟不许退化成不套边界地跑，直接失败"},
      {"required entry refused",
       [](Fakes& f, Scene& s) { f.failGrant[s.plan.Workspace] = base::Error::New("拒绝访问"); },
       "授权目录/文件给 AppContainer 失败：授权 "},
      {"capability SID unreadable",
       [](Fakes&, Scene& s) {
         // Fakes has no switch for this failure, so the call is replaced in the host's own copy;
         // this has to happen before the wrap.
         s.host.calls.checkSids = [](const std::vector<std::string>&) { return base::Error::New("坏 SID"); };
       },
       "算 capability SID 失败：坏 SID（这一趟会直接失败，不退化）"},
  };
  for (const auto& c : cases) {
    Fakes f;
    Scene s(f);
    c.arrange(f, s);
    runtimes::SandboxWrap w = WrapWithAppContainer(s.cmd, &s.plan, s.host);
    EXPECT_THAT(w.description, StartsWith("Windows AppContainer **没套上**：")) << c.name;
    EXPECT_THAT(w.description, HasSubstr(c.wantLine)) << c.name;
    // The starter must be present even after a failure, since its failing Start is what stops the
    // run. The error kind tells this refusal from an ordinary start error.
    ASSERT_NE(w.starter, nullptr) << c.name;
    auto p = w.starter->Start({}, s.Spec());
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_TRUE(p.error().Is(kBoundaryRefused)) << c.name;
    EXPECT_TRUE(f.started.empty()) << c.name << ": never started unconfined";
  }
}

TEST(WindowsBoundary, MissingAndAdvisoryEntriesAreCountedNotFatal) {
  Fakes f;
  Scene s(f);
  s.cmd.program = s.dir / "gone/claude";  // the Runtime's folder is not there
  s.plan.CredentialDenyRead = {s.dir / "home/.ssh"};
  // The folder has to exist, because a path that is not there is counted as missing and not as an
  // advisory rule that was skipped.
  std::filesystem::create_directories(s.dir / "home/.ssh");
  f.failGrant[s.dir / "home/.ssh"] = base::Error::New("拒绝访问");  // advisory: skipped
  runtimes::SandboxWrap w = WrapWithAppContainer(s.cmd, &s.plan, s.host);
  EXPECT_THAT(w.description, HasSubstr("advisory 跳过 1 条"));
  // The Runtime's own missing folder gets a warning by name besides being counted, yet the run
  // still starts.
  EXPECT_THAT(w.description, HasSubstr("⚠️ Runtime 可执行文件所在目录 " + s.dir / "gone" + " 被判成「路径不存在」"));
  ASSERT_NE(w.starter, nullptr);
  auto p = w.starter->Start({}, s.Spec());
  EXPECT_TRUE(p.ok());
  if (p.ok()) (void)(*p)->Wait();
}

TEST(WindowsBoundary, SystemFolderEntriesGoWhenTheLastRunHoldingThemEnds) {
  Fakes f;
  Scene s(f);
  s.plan.Granted["sysops"] = true;
  s.plan.SystemTargets = {s.dir / "sys"};
  // Both wraps name the same folder and receive the same SID, so they share one access entry that
  // neither may remove alone.
  runtimes::SandboxWrap a = WrapWithAppContainer(s.cmd, &s.plan, s.host);
  runtimes::SandboxWrap b = WrapWithAppContainer(s.cmd, &s.plan, s.host);
  ASSERT_NE(a.starter, nullptr);
  ASSERT_NE(b.starter, nullptr);
  EXPECT_FALSE(f.granted[s.dir / "sys"].empty());
  auto pa = a.starter->Start({}, s.Spec());
  auto pb = b.starter->Start({}, s.Spec());
  ASSERT_TRUE(pa.ok() && pb.ok());
  // The starters go while both processes are still held. The claim on the folder must therefore
  // live on with the process objects, or the entry would vanish under a running process.
  a.starter.reset();
  b.starter.reset();
  (void)(*pa)->Wait();
  // The arrow reaches the unique_ptr inside the Result, so this destroys the process object and
  // with it that run's claim.
  pa->reset();
  EXPECT_TRUE(f.revoked.empty()) << "the other run still holds them";
  (void)(*pb)->Wait();
  pb->reset();
  // Exactly one revocation is expected although the folder was granted by two wraps.
  EXPECT_EQ(f.revoked, (std::vector<std::string>{s.dir / "sys" + " S-1-15-2-11-22"}));

  // A run whose preparation failed takes back what it wrote there.
  Fakes g;
  Scene t(g);
  t.plan.Granted["sysops"] = true;
  t.plan.SystemTargets = {t.dir / "sys"};
  g.failGrant[t.plan.Workspace] = base::Error::New("拒绝访问");
  runtimes::SandboxWrap failed = WrapWithAppContainer(t.cmd, &t.plan, t.host);
  // Nothing was started and the failed wrap is still in scope, so the entry must have been taken
  // back inside the wrap call itself.
  EXPECT_EQ(g.revoked, (std::vector<std::string>{t.dir / "sys" + " S-1-15-2-11-22"}));
}

}  // namespace
}  // namespace enforce
