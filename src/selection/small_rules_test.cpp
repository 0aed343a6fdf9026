// The provider catalog, the verdict records and the capability contract.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtimes/registry.h"
#include "selection/capability_contract.h"
#include "selection/kinds.h"
#include "selection/provider_catalog.h"
#include "selection/verdict.h"

namespace selection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ProviderCatalogTest, Entries) {
  // Lookup ignores case and outer spaces, but an unknown name comes back exactly as given, spaces
  // included.
  EXPECT_EQ(ProviderDisplayName(" DashScope "), "阿里云百炼 / DashScope");
  EXPECT_EQ(ProviderDisplayName(" Unknown Co "), " Unknown Co ");
  auto google = ProviderCatalogLookup("google");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->KeyPrefix, "");
  EXPECT_EQ(google->KeyHint, "AIza… 或项目密钥");
  for (const char* open : {"openrouter", "groq", "xiaomi"}) EXPECT_TRUE(ProviderCatalogLookup(open)->Models.empty());
  auto xiaomi = ProviderCatalogLookup("xiaomi");
  EXPECT_EQ(xiaomi->DefaultBaseURL, "");
  EXPECT_EQ(xiaomi->KeyHint, "");
  EXPECT_EQ(ProviderCatalogKeys().size(), 9u);
  for (const auto& key : ProviderCatalogKeys()) {
    auto e = *ProviderCatalogLookup(key);
    if (!e.DefaultBaseURL.empty()) {
      EXPECT_TRUE(e.DefaultBaseURL.starts_with("https://")) << key;
      EXPECT_EQ(e.DefaultBaseURL.find('/', 8), std::string::npos) << key << ": no path";
    }
    if (!e.KeyPrefix.empty()) {
      EXPECT_TRUE(e.KeyPrefix.back() == '-' || e.KeyPrefix.back() == '_') << key;
      // A provider with a key prefix shows that prefix plus an ellipsis as its hint; only those
      // without one may word the hint freely.
      EXPECT_EQ(e.KeyHint, e.KeyPrefix + "…") << key;
    }
  }
  EXPECT_EQ(ProviderCatalogLookup("openrouter")->KeyPrefix.size(), 6u);
  EXPECT_EQ(ProviderCatalogLookup("anthropic")->KeyPrefix.size(), 7u);
}

TEST(VerdictTest, ClaimableAndSelfHealing) {
  LocalVerdict v;
  // A default verdict has no pick and no blocked login, so pinnedOnly alone flips the answer
  // below.
  EXPECT_FALSE(v.Claimable());
  v.pinnedOnly = true;
  EXPECT_TRUE(v.Claimable());
  LocalVerdict quota;
  // The set retry time is what makes this skip heal by itself; its class and detail text play no
  // part.
  quota.skips.push_back({"codex", "eligibility", "quota", "额度冷却中", base::Time::NowUTC(), ""});
  EXPECT_TRUE(quota.SelfHealing());
  LocalVerdict missing;
  // Neither skip carries a retry time, and a filled Recovery field doesn't stand in for one.
  missing.skips.push_back({"codex", "eligibility", "missing", "没装", std::nullopt, "runtime_installed"});
  missing.skips.push_back({"gemini", "eligibility", "missing", "没装", std::nullopt, ""});
  EXPECT_FALSE(missing.SelfHealing());
}

TEST(KindsTest, Canonical) {
  EXPECT_EQ(CanonicalRuntimeKind(" Claude "), "claude");
  // Unknown kinds are still trimmed and lower-cased rather than rejected or emptied.
  EXPECT_EQ(CanonicalRuntimeKind("NoSuchKind"), "nosuchkind");
  EXPECT_EQ(CanonicalRuntimeKind(""), "");
  for (const auto& d : *runtimes::RuntimeRegistry()) {
    for (const auto& alias : d.Aliases) EXPECT_EQ(CanonicalRuntimeKind(alias), d.Kind) << alias;
  }
}

// Builds a registered contract; the inner braces fill the capabilities in the order read-only,
// exec, deny.
CapabilityContract Contract(bool ro, bool exec, bool deny) { return {{ro, exec, deny}, true}; }

TEST(CapabilityContractTest, PlanFallback) {
  const std::vector<std::string> cands = {"claude", "codex", "qwen"};
  auto strongQwen = [](std::string_view k) {
    if (k == "codex") return Contract(true, true, false);
    if (k == "qwen") return Contract(true, true, true);
    return Contract(true, false, false);  // claude weaker than codex
  };
  // The lost codex had read-only and exec. Qwen covers both and moves to the front, claude lacks
  // exec and follows, and codex goes last as already tried. The odd spelling of the tried kind
  // must still match.
  EXPECT_THAT(PlanFallback(cands, {" CODEX "}, strongQwen), ElementsAre("qwen", "claude", "codex"));
  auto allStrong = [](std::string_view) { return Contract(true, true, true); };
  // When every kind is equally strong, the untried ones keep their candidate order and the tried
  // one moves behind them.
  EXPECT_THAT(PlanFallback(cands, {"codex"}, allStrong), ElementsAre("claude", "qwen", "codex"));
  // With all kinds tried, or none as in the next check, there is nothing to move and the input
  // order stays.
  EXPECT_THAT(PlanFallback(cands, {"claude", "codex", "qwen"}, allStrong), ElementsAre("claude", "codex", "qwen"));
  EXPECT_THAT(PlanFallback(cands, {}, allStrong), ElementsAre("claude", "codex", "qwen"));
  // An unknown lost kind: every registered untried kind takes over, the
  // unregistered ones follow.
  auto unknownLost = [](std::string_view k) {
    if (k == "mystery" || k == "homebrew") return CapabilityContract{};
    return Contract(false, false, false);
  };
  EXPECT_THAT(PlanFallback({"homebrew", "mystery", "codex", "claude"}, {"mystery"}, unknownLost),
              ElementsAre("codex", "claude", "homebrew", "mystery"));
  auto noTaker = [](std::string_view k) { return k == "codex" ? Contract(true, true, true) : Contract(false, false, false); };
  // No other kind matches what codex could do, so the list stays as it was and codex isn't even
  // moved to the end.
  EXPECT_THAT(PlanFallback(cands, {"codex"}, noTaker), ElementsAre("claude", "codex", "qwen"));
}

TEST(CapabilityContractTest, RegisteredAdapters) {
  // A fixed probe keeps the results independent of the machine the test runs on.
  const OsBoundaryFn no_boundary = [] { return OsBoundaryState{false, "测试里没有边界"}; };
  auto claude = CapabilityContractOf(" Claude ", no_boundary);
  ASSERT_TRUE(claude.registered);
  EXPECT_TRUE(claude.caps.readOnly);
  EXPECT_TRUE(claude.caps.execEnforceable);
  EXPECT_FALSE(claude.caps.denyEnforceable);
  EXPECT_FALSE(CapabilityContractOf("no-such-kind", no_boundary).registered);
  EXPECT_FALSE(CapabilityContractOf("", no_boundary).registered);
  EXPECT_FALSE(ExecEnforceableFor(*runtimes::NewGenericAdapter()));
  EXPECT_TRUE(ReadRequiresExecFor(" CODEX "));
  EXPECT_FALSE(ReadRequiresExecFor("claude"));
  EXPECT_TRUE(CredentialBoundaryClosedFor(" OpenCode ").closed);
  EXPECT_THAT(CredentialBoundaryClosedFor("codex").reason, HasSubstr("没有禁用读工具的配置键"));
  EXPECT_THAT(CredentialBoundaryClosedFor("homebrew").reason, HasSubstr("没有实拍验过"));

  // With no adapter given, the boundary probe decides alone: false here gives an incompatible
  // verdict with mechanism "none", true below gives a capable one. The probe's own words are
  // carried into the reason.
  auto none = CredentialDenyVerdictFor(nullptr, no_boundary, {});
  EXPECT_EQ(none.verdict, "CAPABILITY_INCOMPATIBLE");
  EXPECT_EQ(none.mechanism, "none");
  EXPECT_THAT(none.reason, HasSubstr("（测试里没有边界）"));

  auto boxed = CredentialDenyVerdictFor(nullptr, [] { return OsBoundaryState{true, "外层边界在"}; }, {});
  EXPECT_EQ(boxed.verdict, "CAPABLE");
  EXPECT_EQ(boxed.mechanism, "os_boundary");
  EXPECT_EQ(boxed.reason, "外层边界在");
  // Without a probe handed in there is no boundary, and the reason says so.
  auto unwired = CredentialDenyVerdictFor(nullptr, {}, {});
  EXPECT_EQ(unwired.verdict, "CAPABILITY_INCOMPATIBLE");
  EXPECT_THAT(unwired.reason, HasSubstr("没有接上"));
}

}  // namespace
}  // namespace selection
