/*
 * Tests the hand-over texts: the shortening of an error, the class that a release reason must
 * keep, and the wording for the next Runtime. The class is compared through ClassifyExclusion
 * itself, so the test does not repeat its rules.
 */
#include "turn/runtime_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vocab/runtime_exclusion.h"

namespace turn {
namespace {

using ::testing::HasSubstr;

TEST(SwitchEvidenceDetail, TrimsCollapsesAndCutsOnACharacter) {
  // Covers the outer blanks, the dropped prefix, and a newline and a tab each folded into one
  // blank.
  EXPECT_EQ(SwitchEvidenceDetail("  runtime_spawn_failed: no\n  such\tfile  "), "no such file");
  EXPECT_EQ(SwitchEvidenceDetail(""), "");
  // 499 bytes and two three-byte characters make 505. Byte 500 is the second byte of the first of
  // them, so the whole character goes and 499 remain.
  std::string long_text(499, 'a');
  long_text += "额度";  // the 500-byte cut falls inside the first character
  std::string d = SwitchEvidenceDetail(long_text);
  EXPECT_EQ(d, std::string(499, 'a') + "…");
}

TEST(SwitchReleaseReason, KeepsTheDetailOnlyWhenTheClassStays) {
  EXPECT_EQ(SwitchReleaseReason("auth_required", ""), "runtime_switch_auth_required");
  const std::string kept = SwitchReleaseReason("quota_exhausted", "You've hit your usage limit");
  EXPECT_EQ(kept, "runtime_switch_quota_exhausted: You've hit your usage limit");
  // A detail that names another class would move the release into it.
  const std::string base = "runtime_switch_rate_limit";
  // The detail speaks of a quota while the class is a rate limit, so it has to be replaced by the
  // pointer.
  const std::string moved = SwitchReleaseReason("rate_limit", "insufficient_quota: you hit your usage limit");
  EXPECT_EQ(vocab::ClassifyExclusion(moved), vocab::ClassifyExclusion(base)) << moved;
  EXPECT_THAT(moved, HasSubstr("全文见执行体终端"));
}

TEST(SwitchModelReason, NamesThePreviousRuntimeAndItsWords) {
  std::string t = SwitchModelReason(" claude ", "quota_exhausted", "hit your usage limit");
  EXPECT_THAT(t, HasSubstr("上一趟这条任务交给了 claude，它没能做完 —— 那一家的额度用完了"));
  EXPECT_THAT(t, HasSubstr("上一家留下的底层原话：hit your usage limit"));
  // An empty kind gets the general name, and an unknown class is quoted as it stands.
  EXPECT_THAT(SwitchModelReason("", "odd", ""), HasSubstr("上一家 Runtime，它没能做完 —— 换家短名是「odd」"));
  EXPECT_THAT(SwitchModelReason("x", "odd", ""), ::testing::Not(HasSubstr("底层原话")));
}

}  // namespace
}  // namespace turn
