// The login probe with the built program: `vantrel auth-probe` on its own,
// and the preflight that runs it inside a real Landlock rule set made from
// a run's plan, against a fake home folder with the Runtimes' login files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "enforce/auth_probe.h"
#include "enforce/linux_boundary.h"
#include "enforce/sandbox_plan.h"
#include "platform/fs_boundary.h"
#include "tests/e2e/run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using enforce::AuthProbeReport;

class BoundaryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-bnd-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    home_ = root_ + "/home";
    ws_ = root_ + "/projects/ws";
    for (const auto& d : {ws_, home_ + "/.claude", home_ + "/.codex", home_ + "/.ssh", root_ + "/shared"}) {
      fs::create_directories(d);
    }
    Put(home_ + "/.claude/.credentials.json", "{\"token\":\"t\"}\n");
    Put(home_ + "/.codex/auth.json", "{}\n");
    Put(home_ + "/.ssh/id_ed25519", "KEY\n");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  static void Put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  AuthProbeReport Probe(const std::string& args) {
    e2e::Outcome o = e2e::RunVantrel(home_, "", "auth-probe " + args);
    EXPECT_EQ(o.code, 0) << o.err;
    auto r = enforce::ParseAuthProbeReport(enforce::LastJsonLine(o.out));
    EXPECT_TRUE(r.ok()) << o.out;
    return r.ok() ? *r : AuthProbeReport{};
  }

  // The run's plan for `kind` on the fake home, as the executor makes it.
  enforce::SandboxPlan Plan(const std::string& kind) const {
    enforce::PlanEnv env;
    env.os = platform::Os::kLinux;
    env.home = home_;
    env.getenv = [](const std::string&) { return std::string(); };
    env.configRoot = home_ + "/.config/marrowbay";
    env.boundaryAvailable = true;
    enforce::PlanRequest req;
    req.workspace = ws_;
    req.granted = {{"read", true}, {"write", true}};
    req.kind = kind;
    auto p = enforce::SandboxPlanForScope(req, env);
    EXPECT_TRUE(p.has_value());
    return p.value_or(enforce::SandboxPlan{});
  }

  enforce::PreflightHost Host(std::map<std::string, std::string> vars = {}) {
    enforce::PreflightHost h;
    h.os = platform::Os::kLinux;
    h.home = home_;
    h.lookup = [vars](const std::string& n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
    h.availability = [] { return enforce::BoundaryAvailability{true, "test"}; };
    h.probeProgram = VANTREL_BIN;
    h.healthTest = [](const std::string&) { return runtimes::HealthTest{}; };
    h.wrap = [this](const runtimes::PreparedCommand& cmd, const enforce::SandboxPlan* plan) {
      ++wraps_;
      enforce::LinuxWrapHost lh;
      lh.home = home_;
      lh.toolchainRoots = {root_ + "/no-toolchains"};
      lh.tempParent = root_ + "/shared";
      lh.boundarySwitch.enabled = [](const std::vector<std::string>&) {
        return std::pair<bool, std::string>{true, ""};
      };
      lh.boundarySwitch.explicitlyOn = [](const std::vector<std::string>&) { return true; };
      return enforce::WrapWithLandlock(cmd, plan, lh);
    };
    return h;
  }

  std::vector<std::string> ChildEnv() const { return e2e::WithSanitizerEnv({"PATH=/usr/bin:/bin", "HOME=" + home_}); }

  std::string root_, home_, ws_;
  int wraps_ = 0;
};

TEST_F(BoundaryE2E, AuthProbeWordReportsEveryStep) {
  // The kind's own login paths when none are given.
  AuthProbeReport codex = Probe("--kind codex --json");
  EXPECT_EQ(codex.Kind, "codex");
  EXPECT_EQ(codex.Home, home_);
  ASSERT_EQ(codex.Paths.size(), 1u);
  EXPECT_EQ(codex.Paths[0].Path, home_ + "/.codex/auth.json");
  EXPECT_TRUE(codex.Paths[0].AtomicWrite);
  std::vector<std::string> names;
  for (const auto& s : codex.Paths[0].Steps) {
    names.push_back(s.Name);
    EXPECT_TRUE(s.OK) << s.Name << ": " << s.Err;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write_open", "make_reg", "rename", "make_dir"}));

  // Given paths only: read-only first, then rewritable; a missing one has no
  // steps; nothing of the probe is left behind.
  AuthProbeReport given = Probe("--kind claude --path-rw " + home_ + "/.claude --path " + home_ + "/missing");
  ASSERT_EQ(given.Paths.size(), 2u);
  EXPECT_EQ(given.Paths[0].Path, home_ + "/missing");
  EXPECT_FALSE(given.Paths[0].Exists);
  EXPECT_TRUE(given.Paths[0].Steps.empty());
  EXPECT_EQ(given.Paths[1].Dir, home_ + "/.claude");
  EXPECT_EQ(given.Paths[1].Steps.size(), 4u);
  for (const auto& e : fs::directory_iterator(home_ + "/.claude")) {
    EXPECT_EQ(e.path().filename().string().find(".marrowbay-authprobe"), std::string::npos) << e.path();
  }

  e2e::Outcome bad = e2e::RunVantrel(home_, "", "auth-probe --kind claude --path");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("认不出的参数 \"--path\""), std::string::npos) << bad.err;
}

TEST_F(BoundaryE2E, PreflightInsideLandlockBlocksOnlyWhatTheBoundaryBreaks) {
  const auto& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "no Landlock boundary on this kernel: " << support.text;
  std::chrono::steady_clock::time_point now{};
  enforce::AuthPreflightCache cache([&] { return now; });

  // The plan as made: the login folder is the Runtime's state, writable.
  enforce::SandboxPlan plan = Plan("claude");
  auto [note, err] = enforce::RuntimeAuthPreflight({}, "claude", &plan, ChildEnv(), "/usr/bin/claude", Host(), cache);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(note, "");
  EXPECT_EQ(wraps_, 1);

  // A boundary that lets the login folder be read but not rewritten: the
  // run is stopped, naming the folder and the step; the same run is refused
  // again from the cache without a new probe, until ten minutes passed.
  enforce::SandboxPlan broken = plan;
  std::erase(broken.StateDirs, home_ + "/.claude");
  broken.ExecAllow.push_back(home_ + "/.claude");  // read and run, never write
  broken.Granted["danger"] = true;  // another grant set: another cache entry
  auto [note2, blocked] =
      enforce::RuntimeAuthPreflight({}, "claude", &broken, ChildEnv(), "/usr/bin/claude", Host(), cache);
  ASSERT_TRUE(blocked.Is("auth_boundary_blocked")) << note2;
  const std::string login = home_ + "/.claude/.credentials.json";
  EXPECT_NE(blocked.message().find("    " + login + " · make_reg 失败："), std::string::npos) << blocked.message();
  EXPECT_EQ(blocked.message().find(login + " · read 失败"), std::string::npos) << blocked.message();
  EXPECT_NE(blocked.message().find("**不是你的账号问题**"), std::string::npos);
  EXPECT_EQ(wraps_, 2);
  auto [note3, again] =
      enforce::RuntimeAuthPreflight({}, "claude", &broken, ChildEnv(), "/usr/bin/claude", Host(), cache);
  EXPECT_EQ(again.message(), blocked.message());
  EXPECT_EQ(wraps_, 2) << "a cached verdict probes nothing";
  now += std::chrono::minutes(11);
  (void)enforce::RuntimeAuthPreflight({}, "claude", &broken, ChildEnv(), "/usr/bin/claude", Host(), cache);
  EXPECT_EQ(wraps_, 3);
  for (const auto& e : fs::directory_iterator(home_ + "/.claude")) {
    EXPECT_EQ(e.path().filename().string().find(".marrowbay-authprobe"), std::string::npos) << e.path();
  }
}

TEST_F(BoundaryE2E, PreflightSkipsWhatItCannotJudge) {
  enforce::AuthPreflightCache cache;
  enforce::SandboxPlan plan = Plan("claude");
  // Switched off: a note, no probe.
  auto [off, err] = enforce::RuntimeAuthPreflight({}, "claude", &plan, ChildEnv(), "/usr/bin/claude",
                                                  Host({{"MARROWBAY_OS_BOUNDARY", "off"}}), cache);
  EXPECT_EQ(off, "OS 边界已关闭，探针不适用（OS boundary: disabled）");
  EXPECT_FALSE(err);
  // No login paths and no health command: nothing at all.
  enforce::SandboxPlan acp = Plan("acp");
  auto [none, err2] = enforce::RuntimeAuthPreflight({}, "acp", &acp, ChildEnv(), "/usr/bin/x", Host(), cache);
  EXPECT_EQ(none, "");
  EXPECT_FALSE(err2);
  // A probe program that prints no report: a note, and the run goes on.
  enforce::PreflightHost h = Host();
  h.probeProgram = "/bin/true";
  auto [why, err3] = enforce::RuntimeAuthPreflight({}, "codex", &plan, ChildEnv(), "/usr/bin/codex", h, cache);
  EXPECT_FALSE(err3);
  EXPECT_EQ(why.rfind("鉴权探针没跑成，这一趟没验到边界内的登录态：", 0), 0u) << why;
  EXPECT_EQ(wraps_, 1) << "only the codex probe was wrapped";
}

}  // namespace
