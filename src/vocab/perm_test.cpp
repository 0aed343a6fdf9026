/*
 * Pins down the permission vocabulary with literal expectations: the seven keys and their ranks,
 * how capabilities and command classes map to tiers, how a grant map is fingerprinted, and when a
 * Decision counts as allowed. The tests share no state. Most expectations are exact strings or
 * ranks, so renaming a key or reordering the tiers fails here.
 */
#include "vocab/perm.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace vocab {
namespace {

TEST(PermKey, LabelsValidityAndOrder) {
  EXPECT_EQ(PermKey("web").Label(), "访问互联网");
  // Keys are case-sensitive: an unknown spelling is echoed back as its own label and is not valid.
  EXPECT_EQ(PermKey("WEB").Label(), "WEB");
  EXPECT_FALSE(PermKey("WEB").Valid());
  EXPECT_TRUE(PermKey("danger").Valid());
  EXPECT_TRUE(PermKey("danger").Dangerous());
  EXPECT_FALSE(PermKey("sysops").Dangerous());

  auto all = AllPermKeys();
  ASSERT_EQ(all.size(), 7u);
  const char* want[] = {"read", "write", "exec", "web", "push", "sysops", "danger"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(all[i].str(), want[i]);
    EXPECT_EQ(PermRank(want[i]), i);
  }
  // Unknown keys rank -1, which keeps them apart from rank 0, "read".
  EXPECT_EQ(PermRank("Read"), -1);
  all[0] = PermKey("x");  // callers own the list
  EXPECT_EQ(AllPermKeys()[0].str(), "read");
}

TEST(Capability, TiersAndLabels) {
  EXPECT_EQ(TierOf("NETWORK").str(), "web");
  // CREDENTIAL has a label below but maps to no tier, so the key comes back empty.
  EXPECT_TRUE(TierOf("CREDENTIAL").empty());
  EXPECT_TRUE(TierOf("network").empty());
  EXPECT_EQ(CapabilityLabel("NETWORK"), "访问互联网");
  EXPECT_EQ(CapabilityLabel("CREDENTIAL"), "读取 / 导出凭据");
  EXPECT_EQ(CapabilityLabel("SOMETHING"), "SOMETHING");
}

TEST(CommandClass, CapabilityTierAndRank) {
  struct Row {
    const char* cls;
    const char* cap;
    const char* tier;
    int rank;
  } rows[] = {
      {"read_only", "READ", "read", 0},
      {"file_write", "WRITE", "write", 1},
      {"network_read", "NETWORK", "web", 2},
      {"build_test", "EXEC", "exec", 3},
      {"unknown", "EXEC", "exec", 3},
      {"bogus", "EXEC", "exec", 3},
      {"network_access", "PUSH", "push", 4},
      {"sysops", "SYSOPS", "sysops", 5},
      {"destructive", "DANGEROUS", "danger", 6},
      {"system_modification", "DANGEROUS", "danger", 6},
      // A credential command needs the danger tier but no tier grants it.
      {"credential_access", "CREDENTIAL", "danger", 6},
  };
  // "bogus" gets the same EXEC capability and rank 3 as "unknown", so an unlisted class is not
  // treated as harmless.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cls);
    EXPECT_EQ(ClassCapability(r.cls).str(), r.cap);
    EXPECT_EQ(CommandClass(r.cls).NeededPermission().str(), r.tier);
    EXPECT_EQ(ClassRank(r.cls), r.rank);
  }
  EXPECT_EQ(CommandClass("bogus").Label(), "认不出来的命令");
  EXPECT_EQ(CommandClass("sysops").Label(), "系统运维");
}

TEST(PermFingerprint, StableOverGrantSpelling) {
  // A key set to false hashes like a missing key.
  EXPECT_EQ(PermFingerprint({{"read", true}, {"write", false}}), PermFingerprint({{"read", true}}));
  EXPECT_EQ(PermFingerprint({}), base::Sha256Hex("mb-perm-v1|").substr(0, 16));
  // Granted keys are joined in alphabetical order, not rank order, whatever order the map was
  // written in.
  EXPECT_EQ(PermFingerprint({{"write", true}, {"exec", true}, {"read", true}}),
            base::Sha256Hex("mb-perm-v1|exec,read,write").substr(0, 16));
  std::string fp = PermFingerprint({{"web", true}});
  ASSERT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Decision, AllowedOnlyForAllow) {
  // A default-constructed Decision has no allowing verdict, so a verdict left unset denies.
  Decision d;
  EXPECT_FALSE(d.Allowed());
  d.verdict = "allow";
  EXPECT_TRUE(d.Allowed());
  d.verdict = "need_grant";
  EXPECT_FALSE(d.Allowed());
  EXPECT_TRUE(IsGranted({{"read", true}}, "read"));
  EXPECT_FALSE(IsGranted({{"read", false}}, "read"));
  EXPECT_FALSE(IsGranted({}, "read"));
}

}  // namespace
}  // namespace vocab
