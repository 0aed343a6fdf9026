/*
 * Checks that system words convert back to the same value, and how a suffix list is split,
 * lower-cased and given its dots. The host check expects "linux", so these tests pass only on a
 * Linux build.
 */
#include "platform/os.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Os, WordsRoundTripAndHostFacts) {
  for (Os os : {Os::kLinux, Os::kWindows, Os::kDarwin}) EXPECT_EQ(OsFromWord(OsWord(os)), os);
  EXPECT_EQ(HostOsWord(), "linux");
  EXPECT_EQ(PathListSeparator(Os::kWindows), ';');
  EXPECT_EQ(PathListSeparator(Os::kLinux), ':');
}

TEST(Os, ExecutableSuffixes) {
  EXPECT_EQ(ExecutableSuffixes(Os::kLinux), std::vector<std::string>{""});
  EXPECT_EQ(ExecutableSuffixes(Os::kWindows), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  EXPECT_EQ(ExecutableSuffixes(Os::kWindows, ".EXE;;CMD"), (std::vector<std::string>{".exe", ".cmd"}));
}

}  // namespace
}  // namespace platform
