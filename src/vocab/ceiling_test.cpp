/*
 * Pins the ceiling rules with literal inputs: how a list is cleaned, which lines count as markers,
 * how they are removed and parsed, and how a ceiling divides the grants. Several cases set an
 * absent ceiling against an empty one, because the first leaves the grants alone and the second
 * removes them all.
 */
#include "vocab/ceiling.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

using V = std::vector<std::string>;

TEST(Ceiling, Normalize) {
  // " write" and "write" become one after trimming, while "exec]" and "a,b" are dropped rather
  // than repaired.
  EXPECT_EQ(NormalizeCeiling(V{" write", "read", "write", "", "exec]", "a,b"}), (V{"read", "write"}));
  EXPECT_EQ(NormalizeCeiling(V{"x\ny", "web", " web "}), (V{"web"}));
  Ceiling absent;
  EXPECT_EQ(NormalizeCeiling(absent), V{});
}

TEST(Ceiling, MarkerLines) {
  // The trailing "\r" is trimmed, so markers in text with CRLF line ends are still recognised.
  EXPECT_TRUE(IsChildMarkerLine("   [marrowbay:parent=7f3a perms=read]\r"));
  EXPECT_TRUE(IsChildMarkerLine("[marrowbay:parent=]"));
  EXPECT_FALSE(IsChildMarkerLine("see [marrowbay:parent=7f3a]"));
  EXPECT_FALSE(IsChildMarkerLine("[marrowbay:parent=7f3a"));
  EXPECT_FALSE(IsChildMarkerLine("[Marrowbay:parent=7f3a]"));
}

TEST(Ceiling, StripChildTaskMeta) {
  EXPECT_EQ(StripChildTaskMeta("add a login page\n[marrowbay:parent=7f3a9c1e perms=read,write]\n\n"), "add a login page");
  // The marker goes together with its own "\r"; the one after "a" belongs to a kept line and
  // stays.
  EXPECT_EQ(StripChildTaskMeta("a\r\n[marrowbay:parent=p]\r\nb"), "a\r\nb");
  // Without a marker the text comes back early, so its final line breaks survive, unlike in the
  // first case.
  EXPECT_EQ(StripChildTaskMeta("no marker here\n\n"), "no marker here\n\n");
}

TEST(Ceiling, ParseChildTaskMeta) {
  struct Case {
    const char* text;
    const char* parent;
    // nullopt stands for text without a perms part, V{} for a perms part that lists nothing.
    std::optional<V> ceiling;
  } cases[] = {
      {"x\n[marrowbay:parent=7f3a9c1e perms=read,write]", "7f3a9c1e", V{"read", "write"}},
      {"[marrowbay:parent=old perms=exec]\ny\n  [marrowbay:parent=new perms=write, read ]  ", "new", V{"read", "write"}},
      {"[marrowbay:parent=p perms=]", "p", V{}},
      {"[marrowbay:parent= p ]", "p", std::nullopt},
      {"[marrowbay:parent=]", "", std::nullopt},
      {"plain text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ChildTaskMeta m = ParseChildTaskMeta(c.text);
    EXPECT_EQ(m.parent, c.parent) << c.text;
    EXPECT_EQ(m.ceiling, c.ceiling) << c.text;
  }
}

TEST(Ceiling, NarrowAndOutside) {
  // exec is in the ceiling below but not granted, so it appears in neither result.
  TierGrants granted{{"read", true}, {"write", true}, {"exec", false}};
  Ceiling ceiling = V{"write", "exec"};
  EXPECT_EQ(NarrowByCeiling(granted, ceiling), (TierGrants{{"write", true}}));
  EXPECT_EQ(TiersOutsideCeiling(granted, ceiling), V{"read"});

  // Absent: grants unchanged, nothing outside. Empty: nothing allowed.
  EXPECT_EQ(NarrowByCeiling(granted, std::nullopt), granted);
  EXPECT_EQ(TiersOutsideCeiling(granted, std::nullopt), V{});
  EXPECT_EQ(NarrowByCeiling(granted, V{}), TierGrants{});
  EXPECT_EQ(TiersOutsideCeiling(granted, V{}), (V{"read", "write"}));
  // The raw entry " read " still matches, as comparison trims it.
  EXPECT_EQ(NarrowByCeiling(granted, V{" read ", ""}), (TierGrants{{"read", true}}));
}

}  // namespace
}  // namespace vocab
