// Installing a missing Runtime for a task, for real: the auto-install asks
// for the task's tiers, installs the program with the real npm from the
// registry into a prefix of the test's own behind the gate made from those
// tiers, and the scheduler's probe then finds and starts the installed
// program. Skipped with the reason when the registry cannot be reached.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/client.h"
#include "peer_env.h"
#include "provision/bootstrap.h"
#include "provision/granted_gate.h"
#include "provision/machine.h"
#include "provision/runtime_installs.h"
#include "provision/test_util.h"
#include "selection/auto_install.h"
#include "selection/availability.h"

namespace {

using ::testing::HasSubstr;

// The services the program registers, against the test's machine: its
// prefix is the only place a Runtime can be found.
selection::AutoInstallServices Services(const std::string& bin, const vocab::GrantedTiers& granted, int* cards,
                                        std::vector<std::string>* lines) {
  selection::AutoInstallServices s;
  s.recipe = [](std::string_view kind) -> std::optional<selection::RuntimeInstallRecipe> {
    auto row = provision::RuntimeInstallFor(kind);
    if (!row) return std::nullopt;
    return selection::RuntimeInstallRecipe{row->NPMPackage, row->Bins, row->AutoInstall, row->Why};
  };
  s.missingTiers = [](const vocab::GrantedTiers& eff) {
    provision::InstallAction a;
    a.Method = "package_manager";
    a.Network = true;
    a.Level = "userspace";
    return provision::MissingInstallTiers(eff, a);
  };
  s.installNeeds = [](const std::string& kind, const vocab::GrantedTiers& eff) {
    return provision::InstallNeeds({kind}, eff);
  };
  s.install = [](const std::string& kind, const vocab::GrantedTiers& eff) {
    const provision::BootstrapResult r = provision::Bootstrap(kind, provision::GrantedInstallGate(eff));
    return selection::InstallResult{r.Success, r.Err, r.Why};
  };
  s.onPath = [bin](const std::string& name) { return std::filesystem::exists(bin + "/" + name); };
  s.npmGlobalBin = [bin] { return bin; };
  s.permissions = [granted](const platform::CancelToken&, gateway::Client&, const std::string&) {
    gateway::PermsResult r;
    r.perms.effective.insert(granted.begin(), granted.end());
    return r;
  };
  s.requestPermissions = [cards](const platform::CancelToken&, gateway::Client&, const std::string&,
                                 const std::vector<vocab::CapabilityNeed>&) -> base::Result<bool> {
    ++*cards;
    return true;
  };
  s.print = [lines](const std::string& line) { lines->push_back(line); };
  return s;
}

TEST(AutoInstallPeer, MissingRuntimeIsInstalledBehindTheGrantedTiersAndThenStarts) {
  VT_PEER_REQUIRE_NPM();
  provision::testing::TempDir tmp;
  const std::string prefix = tmp / "npm-global";
  const std::string bin = prefix + "/bin";
  provision::Machine m = provision::testing::FakeMachine(bin, tmp / "home", tmp / "log");
  peer::AddNpmInstallEnv(m.env, prefix);
  provision::ScopedMachine machine(m);

  front::Config cfg;
  cfg.api = "http://127.0.0.1:9";
  cfg.ws = "ws-peer";
  gateway::Client client(cfg);
  const platform::CancelToken ctx;

  // Without exec and web granted nothing is installed: the phone is asked.
  int cards = 0;
  std::vector<std::string> lines;
  auto [asked, replanAsked] = selection::AutoInstallRuntime(
      ctx, &client, "task-peer-1", {"codex"}, Services(bin, {{"read", true}, {"write", true}}, &cards, &lines));
  EXPECT_FALSE(asked.Installed);
  EXPECT_FALSE(replanAsked);
  EXPECT_TRUE(asked.CardRaised) << asked.Note;
  EXPECT_EQ(cards, 1);
  EXPECT_FALSE(std::filesystem::exists(bin + "/codex"));

  // Granted: npm installs it into the prefix.
  auto [done, replan] = selection::AutoInstallRuntime(
      ctx, &client, "task-peer-1", {"codex"},
      Services(bin, {{"read", true}, {"write", true}, {"exec", true}, {"web", true}}, &cards, &lines));
  for (const char* offline : {"ENOTFOUND", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT", "EAI_AGAIN"}) {
    if (!done.Installed && done.Note.find(offline) != std::string::npos) {
      GTEST_SKIP() << "the npm registry cannot be reached: " << offline;
    }
  }
  ASSERT_TRUE(done.Installed) << done.Note;
  EXPECT_TRUE(replan);
  EXPECT_EQ(done.Kind, "codex");
  ASSERT_TRUE(std::filesystem::exists(bin + "/codex"));

  // The scheduler's probe now finds the program and starts it for its
  // version.
  selection::Availability a = selection::ProbeAvailability(ctx, runtimes::ProbeWrap::Unconfined(), "codex", bin + "/codex");
  EXPECT_FALSE(a.Hard) << a.Why;
  EXPECT_TRUE(a.CanStart());
  EXPECT_EQ(a.Bin, bin + "/codex");
  EXPECT_THAT(a.Why, HasSubstr("装着"));
}

}  // namespace
