// The Runtime CLI install through the real npm: `npm install -g` into a
// prefix of the test's own, from the peer tests' npm cache, then the probe
// finds the installed program and reads its version.
#include <gtest/gtest.h>

#include "peer/peer_env.h"
#include "provision/bootstrap.h"
#include "provision/machine.h"
#include "provision/test_util.h"

namespace {

using namespace provision::testing;

TEST(ProvisionPeer, NpmInstallsARuntimeCliBehindTheGate) {
  VT_PEER_REQUIRE_NPM();
  TempDir tmp;
  const std::string prefix = tmp / "npm-global";
  provision::Machine m = FakeMachine(prefix + "/bin", tmp / "home", tmp / "log");
  peer::AddNpmInstallEnv(m.env, prefix);
  provision::ScopedMachine machine(m);

  // Without a gate npm never runs and nothing lands in the prefix.
  provision::BootstrapResult refused = provision::Bootstrap("codex", nullptr);
  EXPECT_TRUE(refused.Err.Is("no_gate"));
  EXPECT_FALSE(std::filesystem::exists(prefix + "/bin/codex"));

  provision::BootstrapResult r = provision::Bootstrap("codex", provision::HumanConsentGate());
  for (const char* offline : {"ENOTFOUND", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT", "EAI_AGAIN"}) {
    if (!r.Success && r.Err.message().find(offline) != std::string::npos)
      GTEST_SKIP() << "the npm registry cannot be reached: " << offline;
  }
  ASSERT_TRUE(r.Success) << r.Err.message() << r.Why;
  EXPECT_EQ(r.Why.rfind("npm install -g @openai/codex → " + prefix + "/bin/codex（", 0), 0u) << r.Why;
  EXPECT_EQ(provision::ResultMarker(r), "✓");
}

}  // namespace
