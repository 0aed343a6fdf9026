/*
 * Checks the comparison-based answer against ChangedBeyondRuntimeScaffold, which reads the two
 * tables directly and serves as the reference. A fixed login-path function stands in for the real
 * one, so the results do not depend on the machine. The last two checks state their expected
 * answers outright, which guards against both functions being wrong in the same way.
 */
#include "turn/walk_evidence.h"

#include <memory>

#include <gtest/gtest.h>

namespace turn {
namespace {

std::vector<LoginPath> LoginPaths(std::string_view kind, std::string_view home) {
  const std::string h(home);
  if (kind == "claude") return {{h + "/.claude/.credentials.json", false}, {h + "/.claude.json", false}};
  if (kind == "agy") return {{h + "/.gemini", true}, {h + "/.agy", true}};
  return {};
}

const LoginPathsFn kPaths = LoginPaths;

bool FromComparison(const executor::Scan& before, const executor::Scan& after, std::string_view kind) {
  const auto c = vocab::StampComparison::Make(std::make_shared<const executor::Scan>(before),
                                              std::make_shared<const executor::Scan>(after));
  return MovedBeyondRuntimeScaffold(*c, kind, &kPaths);
}

// The comparison answers as the two tables walked side by side do: one path
// gone, new or changed, in and out of the scaffold folders, spelled plainly
// and oddly, names that sort around "/" and an empty table on either side.
TEST(WalkEvidence, MovedBeyondTheScaffoldAsTheTablesSay) {
  // "a-b", "a.b", "a/b" and "a0" sort in just that order, since "-" and "." come before "/" and
  // "0" after it.
  const std::vector<std::string> paths = {
      ".claude/settings.json", ".claude", "./.claude/x", " .claude/x", ".claude\\a\\b", ".CLAUDE/x", ".claude.json",
      ".claude-x/y",           ".claude/b-c", ".claude-b", "docs/.claude/x", "a-b", "a/b", "a.b", "a0",
      ".gemini/s",             "/abs/.claude/x", ""};
  executor::Scan base;
  for (const auto& p : paths) base[p] = {1, 1};
  const executor::Scan empty;
  for (const char* kind : {"claude", "agy", ""}) {
    EXPECT_EQ(FromComparison(empty, base, kind), ChangedBeyondRuntimeScaffold(empty, base, kind, &kPaths)) << kind;
    EXPECT_EQ(FromComparison(base, empty, kind), ChangedBeyondRuntimeScaffold(base, empty, kind, &kPaths)) << kind;
    EXPECT_FALSE(FromComparison(empty, empty, kind));
    for (const auto& p : paths) {
      // Each variant differs from the base in one path only, so a mismatch points at that path.
      // Three kinds, 18 paths and five cases make 270 comparisons.
      executor::Scan gone = base, changed = base, ctime = base;
      gone.erase(p);
      changed[p] = {2, 1};
      // Only the change time differs here, so both functions must treat it alike.
      ctime[p].ctime = 5;
      struct Case {
        const char* what;
        const executor::Scan& before;
        const executor::Scan& after;
      } cases[] = {{"gone", base, gone}, {"changed", base, changed}, {"new", gone, base},
                   {"change time only", base, ctime}, {"same", base, base}};
      for (const Case& c : cases) {
        EXPECT_EQ(FromComparison(c.before, c.after, kind),
                  ChangedBeyondRuntimeScaffold(c.before, c.after, kind, &kPaths))
            << c.what << " [" << p << "] " << kind;
      }
    }
  }
  const executor::Scan before = {{".claude/a", {1, 1}}, {"a.txt", {1, 1}}};
  const executor::Scan after = {{".claude/a", {2, 2}}, {".claude/b", {1, 1}}, {"a.txt", {1, 1}}};
  // The moved paths are .claude/a and .claude/b, both inside the folder of "claude"; a.txt is
  // unchanged. For "codex" the same moves lie outside.
  EXPECT_FALSE(FromComparison(before, after, "claude"));
  EXPECT_TRUE(FromComparison(before, after, "codex"));
}

}  // namespace
}  // namespace turn
