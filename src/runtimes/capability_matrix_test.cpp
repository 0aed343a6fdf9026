/*
 * Checks the matrix from its text helpers up to the full registry. Hand-made rows pin the exact
 * layout and the cell list without depending on real adapters, while the registry test runs the
 * real ones under two system profiles. The golden text depends on column order, labels, widths and
 * marks, so a change to any of them has to be made here as well.
 */
#include "runtimes/capability_matrix.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/packages.h"
#include "runtimes/registry.h"

namespace runtimes {
namespace {

TEST(CapabilityMatrix, PadRight) {
  EXPECT_EQ(PadRight("abc", 6), "abc   ");
  EXPECT_EQ(PadRight("✓", 3), "✓  ");  // characters, not bytes
  // A text exactly as wide as the column still loses its last character, since the closing blank
  // must fit.
  EXPECT_EQ(PadRight("abcdef", 6), "abcde ");
  EXPECT_EQ(PadRight("abcdefgh", 6), "abcde ");
  EXPECT_EQ(PadRight("", 2), "  ");
}

// The adapter name is a fixed filler: neither the table nor the cell list prints it.
MatrixRow Row(std::string kind, CapabilitySet caps) { return {std::move(kind), "a", std::move(caps)}; }

TEST(CapabilityMatrix, RenderGolden) {
  // One fact for each of the five levels, so each mark appears. The eleven names left out must
  // show "?", just like `session`, which is present at kUnknown.
  CapabilitySet caps = {{"detect", {CapLevel::kYes, "d"}},
                        {"version", {CapLevel::kAuthRequired, "v"}},
                        {"stream", {CapLevel::kNo, "s"}},
                        {"permission", {CapLevel::kUnenforceable, "p"}},
                        {"session", {CapLevel::kUnknown, "u"}}};
  std::string text = RenderCapabilityMatrix({Row("claude", caps), Row("averyverylongkind", {})});
  const std::string expect =
      "Runtime Capability Matrix  ✓=支持 ~=名义上有但约束不住 !=取证时卡在鉴权、没能实采 ×=不支持 ?=没验过\n"
      "\n"
      "runtime     det    ver    cap    start  stop   health exec   strm   perm   appr   cancel resume result diff   sess   logs   \n"
      "claude      ✓      !      ?      ?      ?      ?      ?      ×      ~      ?      ?      ?      ?      ?      ?      ?      \n"
      "averyverylo ?      ?      ?      ?      ?      ?      ?      ?      ?      ?      ?      ?      ?      ?      ?      ?      \n";
  // A kind of twelve characters or more keeps eleven and one blank.
  EXPECT_EQ(text, expect);
}

// Rows go in as b, then a, and come out sorted by the whole string. The kYes fact of `diff` must
// stay out of the "unknown" list, and a level text that does not exist yields nothing instead of
// failing.
TEST(CapabilityMatrix, CellsAtLevel) {
  std::vector<MatrixRow> rows = {Row("b", {{"stream", {CapLevel::kUnknown, "z"}}, {"detect", {CapLevel::kUnknown, "y"}}}),
                                 Row("a", {{"logs", {CapLevel::kUnknown, "x"}}, {"diff", {CapLevel::kYes, "w"}}})};
  EXPECT_EQ(CapabilityCellsAt(rows, "unknown"),
            (std::vector<std::string>{"a.logs: x", "b.detect: y", "b.stream: z"}));
  EXPECT_EQ(CapabilityCellsAt(rows, "yes"), std::vector<std::string>{"a.diff: w"});
  EXPECT_TRUE(CapabilityCellsAt(rows, "bogus").empty());
}

TEST(CapabilityMatrix, RegistryRowsThenGenericWithTheProfileCancel) {
  // The blanks and the capital letter show that the system word is normalised before it is looked
  // up.
  auto windows = PlatformProfileFor(" Windows ");
  EXPECT_EQ(windows.first, "windows");
  std::vector<MatrixRow> rows = CapabilityMatrixOn(windows.second);
  // One more than the registry, for the generic row at the end. Being an ASSERT, it stops the test
  // before back() and front() could be called on an empty list.
  ASSERT_EQ(rows.size(), RuntimeRegistry()->size() + 1);
  EXPECT_EQ(rows.back().Kind, "generic");
  EXPECT_EQ(rows.back().Adapter, "generic");
  EXPECT_EQ(rows.front().Kind, "claude");
  for (const auto& r : rows) {
    // Has to stop the test on failure, because at() in the next check throws when the name is
    // missing.
    ASSERT_TRUE(r.Capabilities.count("cancel")) << r.Kind;
    EXPECT_EQ(r.Capabilities.at("cancel").level, CapLevel::kUnenforceable) << r.Kind;
  }
  std::string text = RenderCapabilityMatrix(rows);
  // The header names no capability in full where a short label exists.
  EXPECT_EQ(text.find("capabilities"), std::string::npos);

  // An unfamiliar system word is passed through unchanged, and its profile must leave `cancel` at
  // kUnknown in every row, whatever host runs the test.
  auto other = PlatformProfileFor("freebsd");
  EXPECT_EQ(other.first, "freebsd");
  for (const auto& r : CapabilityMatrixOn(other.second)) {
    EXPECT_EQ(r.Capabilities.at("cancel").level, CapLevel::kUnknown) << r.Kind;
  }
  // `rows` still holds the Windows matrix, hence "unenforceable" and not the level checked in the
  // loop above.
  EXPECT_EQ(MatrixRowToJson(rows.back())["capabilities"]["cancel"]["level"], "unenforceable");
}

// `x` exists only in the base and survives, `y` is in both and takes the overlay's fact, and the
// last check shows that the base itself was not written to.
TEST(CapabilityMatrix, WithReplacesWithoutChangingInputs) {
  CapabilitySet a = {{"x", {CapLevel::kYes, "a"}}, {"y", {CapLevel::kNo, "a"}}};
  CapabilitySet b = {{"y", {CapLevel::kYes, "b"}}};
  CapabilitySet c = CapabilitySetWith(a, b);
  EXPECT_EQ(c.at("x").why, "a");
  EXPECT_EQ(c.at("y").why, "b");
  EXPECT_EQ(a.at("y").why, "a");
}

}  // namespace
}  // namespace runtimes
