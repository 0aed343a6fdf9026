#include "vocab/agent_uuid.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace vocab {
namespace {

TEST(StableUUID, ShapeAndStability) {
  std::string a = StableUUID("marrowbay-agent:ws1:cli-host/claude");
  EXPECT_EQ(a, StableUUID("marrowbay-agent:ws1:cli-host/claude"));
  EXPECT_NE(a, StableUUID("marrowbay-agent:ws1:cli-host/codex"));
  ASSERT_EQ(a.size(), 36u);
  for (int pos : {8, 13, 18, 23}) EXPECT_EQ(a[pos], '-');
  EXPECT_EQ(a[14], '5');  // 13th hex digit
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);  // 17th hex digit
}

TEST(StableUUID, KeepsTheOtherDigitsOfTheDigest) {
  // SHA-256("") = e3b0c442 98fc 1c14 9afb f4c8996fb924...
  EXPECT_EQ(StableUUID(""), "e3b0c442-98fc-5c14-9afb-f4c8996fb924");
  // SHA-256("abc") = ba7816bf 8f01 cfea 4141 40de5dae2223...: 4 -> 4 & 3 | 8 = 8.
  EXPECT_EQ(StableUUID("abc"), "ba7816bf-8f01-5fea-8141-40de5dae2223");
}

}  // namespace
}  // namespace vocab
