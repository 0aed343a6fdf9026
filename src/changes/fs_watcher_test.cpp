/*
 * Checks how differences between two stamp tables turn into activity events. PairFSChanges is
 * tried on hand-made tables, then the watcher's Poll on a scratch folder, on tables handed to it
 * and on a limited set of folders. A poll compares against the base an earlier one left, so the
 * order of file edits and polls matters in these tests.
 */
#include "changes/fs_watcher.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

// Gives "KIND path", or "KIND from>to" when there is a second path. Detail, evidence and outcome
// are not part of it and need their own checks.
std::vector<std::string> Shape(const std::vector<ActivityEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.kind + " " + e.path + (e.to_path.empty() ? "" : ">" + e.to_path));
  return out;
}

TEST(PairFSChanges, PairsOnlyUniqueKeys) {
  // The stamp {5, 1} occurs once on each side, so a.txt pairs with b.txt. {7, 2} belongs to two
  // deleted and two created files; no pairing would be certain, so all four stay apart.
  StampTable prev = {{"a.txt", {5, 1}}, {"d1/x", {7, 2}}, {"d1/y", {7, 2}}, {"m", {1, 1}}};
  StampTable cur = {{"b.txt", {5, 1}}, {"d2/x", {7, 2}}, {"d2/y", {7, 2}}, {"m", {2, 1}}};
  auto evs = PairFSChanges(prev, cur, {"a.txt", "d1/x", "d1/y"}, {"b.txt", "d2/x", "d2/y"}, {"m"});
  EXPECT_EQ(Shape(evs), (std::vector<std::string>{"RENAME a.txt>b.txt", "DELETE d1/x", "DELETE d1/y", "CREATE d2/x",
                                                  "CREATE d2/y", "SAVE m"}));
  EXPECT_EQ(evs[0].detail, "a.txt → b.txt");
  for (const auto& e : evs) {
    EXPECT_EQ(e.evidence, "fs_watch");
    EXPECT_EQ(e.outcome, "ok");
  }
  // The file keeps its last name and changes folder, which makes it a MOVE; a new name in the same
  // folder was a RENAME above.
  auto move = PairFSChanges({{"a.txt", {5, 1}}}, {{"sub/a.txt", {5, 1}}}, {"a.txt"}, {"sub/a.txt"}, {});
  EXPECT_EQ(Shape(move), (std::vector<std::string>{"MOVE a.txt>sub/a.txt"}));
}

TEST(FsWatcher, TicksOnARealFolder) {
  Scratch s;
  std::string w = s.Path("w");
  fs::create_directories(w + "/.git");
  testing::Write(w + "/a.txt", "aaa");
  testing::Write(w + "/same.txt", "123");
  testing::SetMTime(w + "/same.txt", 1000);
  FsActivityWatcher none(w, std::nullopt);
  EXPECT_TRUE(none.Poll().empty());  // no base: the first tick only sets it

  auto start = ArtifactScanDir(w);
  ASSERT_TRUE(start.ok());
  // With a base given, the first poll already reports differences. The 200 caps the events of one
  // poll.
  FsActivityWatcher watch(w, *start, 200);
  std::vector<std::pair<std::string, char>> saw;
  watch.on_saw = [&](const std::string& p, char l) { saw.push_back({p, l}); };
  fs::rename(w + "/a.txt", w + "/b.txt");
  testing::Write(w + "/same.txt", "456");  // same size, time put back
  // Size and time are as in the base, so the rewrite goes unseen: same.txt appears neither in the
  // events nor in saw.
  testing::SetMTime(w + "/same.txt", 1000);
  testing::Write(w + "/.git/index", "x");
  testing::Write(w + "/.marrowbay/state.json", "{}");
  auto evs = watch.Poll();
  EXPECT_EQ(Shape(evs), (std::vector<std::string>{"RENAME a.txt>b.txt"}));
  // on_saw gets the plain differences: the rename arrives as one deletion and one addition.
  EXPECT_EQ(saw, (std::vector<std::pair<std::string, char>>{{"a.txt", 'D'}, {"b.txt", 'A'}}));

  // 150 new and 100 changed files: creations first, the changes cut.
  for (int i = 0; i < 100; ++i) testing::Write(w + "/m" + std::to_string(1000 + i), "x");
  // Takes the m files into the base, so that writing them again counts as a change and not as a
  // creation.
  watch.Poll();
  for (int i = 0; i < 150; ++i) testing::Write(w + "/c" + std::to_string(1000 + i), "new");
  for (int i = 0; i < 100; ++i) testing::Write(w + "/m" + std::to_string(1000 + i), "changed");
  int64_t cut = 0;
  evs = watch.Poll(&cut);
  // 150 creations and 100 changes make 250 events; the cap leaves 150 creations and the changes
  // m1000 to m1049, and 50 are cut.
  ASSERT_EQ(evs.size(), 200u);
  EXPECT_EQ(evs[149].kind, "CREATE");
  EXPECT_EQ(evs[150].kind, "SAVE");
  EXPECT_EQ(evs[150].path, "m1000");
  EXPECT_EQ(evs[199].path, "m1049");
  EXPECT_EQ(cut, 50);
  EXPECT_EQ(watch.dropped(), 50);

  // A failing scan reports nothing and keeps the base.
  watch.full_scan = [](const std::string&) -> base::Result<StampTable> { return base::Error::New("no"); };
  fs::remove(w + "/b.txt");
  EXPECT_TRUE(watch.Poll().empty());
  watch.full_scan = nullptr;
  // The deletion still shows because the failed poll kept the base. The 50 changes cut earlier do
  // not come back.
  EXPECT_EQ(Shape(watch.Poll()), (std::vector<std::string>{"DELETE b.txt"}));
}

// A tick given a table and its comparison with the watcher's base reports
// what the two tables walked side by side report: a rename, a change, our
// own bookkeeping left out, names that sort around "/"; a comparison of
// other tables is not read.
TEST(FsWatcher, AGivenComparisonReportsWhatTheTablesDo) {
  // "-" and "." sort before "/" and "0" sorts after it, so these names surround a/b in the table
  // order.
  const auto before = std::make_shared<const StampTable>(StampTable{
      {"a-b", {5, 1}}, {"a/b", {6, 1}}, {"a0", {7, 1}}, {"keep", {1, 1}}, {"gone", {2, 2}}, {"m", {3, 3}}});
  const auto after = std::make_shared<const StampTable>(StampTable{{"a.b", {5, 1}},
                                                                   {"a/b", {6, 2}},
                                                                   {"a/b-c", {9, 9}},
                                                                   {"a0", {7, 1}},
                                                                   {"keep", {1, 1}},
                                                                   {"m", {4, 3}},
                                                                   {".marrowbay/x", {1, 1}}});
  // Each run gets a new watcher, since a poll moves the base.
  auto tick = [&](std::shared_ptr<const vocab::StampComparison> compared) {
    FsActivityWatcher w("/nonexistent-s14a", before);
    std::vector<std::pair<std::string, char>> saw;
    w.on_saw = [&](const std::string& p, char l) { saw.push_back({p, l}); };
    w.given_scan = [&] { return after; };
    w.given_compared = [&] { return compared; };
    std::vector<std::string> out = Shape(w.Poll());
    for (const auto& [p, l] : saw) out.push_back(std::string(1, l) + " " + p);
    return out;
  };
  const std::vector<std::string> walked = tick(nullptr);
  EXPECT_EQ(walked, (std::vector<std::string>{"RENAME a-b>a.b", "DELETE gone", "CREATE a/b-c", "SAVE a/b", "SAVE m",
                                              "D a-b", "D gone", "A a.b", "A a/b-c", "M a/b", "M m"}));
  EXPECT_EQ(tick(vocab::StampComparison::Make(before, after)), walked);
  // Held side by side with another table: the tables are walked.
  const auto other = std::make_shared<const StampTable>(*before);
  EXPECT_EQ(tick(vocab::StampComparison::Make(other, after)), walked);
  // A table compared with itself has no differences, so reading this comparison would lose the
  // events.
  EXPECT_EQ(tick(vocab::StampComparison::Make(after, after)), walked);
}

TEST(FsWatcher, ScopedFoldersOnly) {
  Scratch s;
  std::string w = s.Path("w");
  testing::Write(w + "/top.txt", "1");
  testing::Write(w + "/src/a.txt", "1");
  testing::Write(w + "/other/b.txt", "1");
  testing::Write(w + "/src/deep/c.txt", "1");
  auto start = ArtifactScanDir(w);
  ASSERT_TRUE(start.ok());
  std::vector<std::string> dirs = {"src"};
  FsActivityWatcher watch(w, *start);
  // The list is captured by reference, so assigning dirs changes the scope of the next poll.
  watch.scoped_dirs = [&] { return dirs; };
  fs::remove(w + "/src/a.txt");
  testing::Write(w + "/src/n.txt", "22");
  // Not listed: other/, the top and src/deep are neither scanned nor deleted.
  EXPECT_EQ(Shape(watch.Poll()), (std::vector<std::string>{"DELETE src/a.txt", "CREATE src/n.txt"}));
  // "." adds the files at the top but not other/. top.txt counts as created because the scoped
  // poll before left it out of the base.
  dirs = {"src", "."};
  EXPECT_EQ(Shape(watch.Poll()), (std::vector<std::string>{"CREATE top.txt"}));
}

}  // namespace
}  // namespace changes
