/*
 * A table of task records runs through JudgeLostClaim with the device fixed at cli-me; the
 * function works on its arguments alone, so no gateway or claim files are set up.
 */
#include "executor/lost_claim.h"

#include <gtest/gtest.h>

namespace executor {
namespace {

TEST(LostClaimTest, OnlyAClaimOfThisDeviceThatNoExecutorHereRunsIsOurs) {
  struct Case {
    const char* name;
    const char* status;
    const char* claimed_by;
    Claimer claimer;
    // Matters only where the claimer has not already settled the case: the first and last rows
    // differ in this flag alone, and it turns kOurs into kUnsure.
    bool other_executor;
    LostClaim want;
  } cases[] = {
      {"ours, nobody recorded it", "claimed", "cli-me", Claimer::kUnknown, false, LostClaim::kOurs},
      {"ours, its recorder is gone", "claimed", "cli-me", Claimer::kDead, false, LostClaim::kOurs},
      {"another device won", "claimed", "cli-other", Claimer::kUnknown, false, LostClaim::kNotOurs},
      {"still pending", "pending", "", Claimer::kUnknown, false, LostClaim::kNotOurs},
      {"already concluded", "done", "cli-me", Claimer::kUnknown, false, LostClaim::kNotOurs},
      {"this process runs it", "claimed", "cli-me", Claimer::kThisProcess, false, LostClaim::kNotOurs},
      {"another executor here recorded it", "claimed", "cli-me", Claimer::kAlive, true, LostClaim::kNotOurs},
      {"another executor here, no record yet", "claimed", "cli-me", Claimer::kUnknown, true, LostClaim::kUnsure},
  };
  for (const auto& c : cases) {
    vocab::CommandPayload rec;
    rec.status = c.status;
    rec.claimed_by = c.claimed_by;
    EXPECT_EQ(JudgeLostClaim(rec, "cli-me", c.claimer, c.other_executor), c.want) << c.name;
  }
  // Here claimed_by and the device are both empty and so compare equal; only the explicit test for
  // an empty device makes the answer kNotOurs.
  vocab::CommandPayload unnamed;
  unnamed.status = "claimed";
  EXPECT_EQ(JudgeLostClaim(unnamed, "", Claimer::kUnknown, false), LostClaim::kNotOurs) << "no device, no claim";
}

}  // namespace
}  // namespace executor
