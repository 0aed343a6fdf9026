#include "base/text_set.h"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace base {
namespace {

// Against a plain set, through several growths: texts that differ only in
// length or in their last byte, the empty text, bytes past ASCII and NULs.
TEST(TextSet, AgreesWithAPlainSet) {
  TextSet set;
  std::unordered_set<std::string> want;
  auto both = [&](const std::string& s) {
    ASSERT_EQ(set.Insert(s), want.insert(s).second) << s;
    ASSERT_EQ(set.size(), want.size());
  };
  both("");
  both("");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) {
      both("prt_" + std::to_string(i));
      both("prt_" + std::to_string(i) + std::string(1, '\0'));
      both(std::string(static_cast<std::size_t>(i % 40), 'x'));
      both("\xe4\xb8\xad" + std::to_string(i * 7919 % 3001));
    }
  }
  for (const auto& s : want) EXPECT_TRUE(set.Contains(s)) << s;
  for (const char* s : {"prt_", "prt_5000", "x\0", "\xe4\xb8"}) EXPECT_EQ(set.Contains(s), want.count(s) == 1) << s;
  EXPECT_FALSE(TextSet().Contains(""));
}

}  // namespace
}  // namespace base
