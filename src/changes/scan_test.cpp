#include "changes/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/hash.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Scratch;
using testing::SetMTime;
using testing::Write;

TEST(Scan, FingerprintAndArtifactRules) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (const char* rel : {"src/main.c", ".git/HEAD", ".git/refs/heads/main", ".git/objects/ab/cdef", ".git/index",
                          ".git/logs/HEAD", "dist/app.js", "pkg/app.apk", ".marrowbay/state.json", "node_modules/x/y.js",
                          "sub/.git/config"}) {
    Write(w + "/" + rel, "x");
  }
  auto tree = ScanDir(w);
  auto art = ArtifactScanDir(w);
  ASSERT_TRUE(tree.ok() && art.ok());
  auto keys = [](const StampTable& t) {
    std::vector<std::string> k;
    for (const auto& [p, st] : t) k.push_back(p);
    return k;
  };
  EXPECT_EQ(keys(*tree), (std::vector<std::string>{".git/HEAD", ".git/index", ".git/refs/heads/main", "src/main.c",
                                                   "sub/.git/config"}));
  EXPECT_EQ(keys(*art), (std::vector<std::string>{".git/HEAD", ".git/index", ".git/refs/heads/main", "dist/app.js",
                                                  "pkg/app.apk", "src/main.c", "sub/.git/config"}));

  // Objects and logs do not move the fingerprint; HEAD does; our own
  // bookkeeping never does.
  std::string fp = FingerprintOf(*tree);
  Write(w + "/.git/objects/ab/new", "y");
  Write(w + "/.git/logs/HEAD", "more");
  Write(w + "/.marrowbay/state.json", "changed");
  EXPECT_EQ(FingerprintOf(*ScanDir(w)), fp);
  SetMTime(w + "/.git/HEAD", 1000000000);
  EXPECT_NE(FingerprintOf(*ScanDir(w)), fp);
  EXPECT_EQ(FingerprintOf({}), base::Sha256Hex(""));

  auto missing = ScanDir(s.Path("nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// One walk under both rule sets gives what the two walks give, byte for
// byte: build outputs and packages (left out of the tree table only),
// version-control internals, our bookkeeping, dependencies, nested
// repositories, links, and files whose own name a rule matches.
TEST(Scan, BothTablesFromOneWalkMatchTwoWalks) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (const char* rel : {"src/main.c", "src/app.apk", "src/dist/x.js", "src/build/deep/y.o", ".git/HEAD",
                          ".git/refs/tags/v1", ".git/objects/ab/cd", ".git/packed-refs", ".git/config", "dist/app.js",
                          "dist/sub/app.ipa", "build/out/z.bin", "target/release/app", "pkg/app.apk", "pkg/readme.md",
                          ".marrowbay/state.json", "node_modules/x/y.js", "sub/.git/config", "sub/.hg/store",
                          ".env", ".env.example", "a b/ü.txt", "DerivedData/x", "x.xcarchive/y", "build-sim/z",
                          "__pycache__/m.pyc", "logs/run.log", "dist.txt"}) {
    Write(w + "/" + rel, rel);
  }
  std::filesystem::create_symlink(w + "/src/main.c", w + "/src/link.c");
  std::filesystem::create_directory_symlink(w + "/dist", w + "/dist-link");
  auto tree = ScanDir(w);
  auto art = ArtifactScanDir(w);
  auto both = ScanDirBoth(w);
  ASSERT_TRUE(tree.ok() && art.ok() && both.ok());
  EXPECT_EQ(both->tree, *tree);
  EXPECT_EQ(both->artifacts, *art);
  EXPECT_NE(*tree, *art) << "the fixture holds files only the artifact rules keep";
  EXPECT_EQ(FingerprintOf(both->tree), FingerprintOf(*tree));

  auto missing = ScanDirBoth(s.Path("nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->tree.empty() && missing->artifacts.empty());

  BudgetedScans inTime = ScanBothWithBudget(w, std::chrono::seconds(30));
  ASSERT_TRUE(inTime.tables.has_value());
  EXPECT_EQ(inTime.tables->artifacts, *art);
  EXPECT_TRUE(inTime.note.empty());
}

TEST(Scan, ObserveTouched) {
  base::Error err = base::Error::New("x");
  EXPECT_EQ(ObserveTouched("a", "b", {}, {}), Touched::kYes);
  EXPECT_EQ(ObserveTouched("a", "a", {}, {}), Touched::kNo);
  EXPECT_EQ(ObserveTouched("", "a", {}, {}), Touched::kUnknown);
  EXPECT_EQ(ObserveTouched("a", "b", err, {}), Touched::kUnknown);
}

TEST(Scan, BudgetGivesUpWithANote) {
  ScanFn slow = [](const std::string&) -> base::Result<StampTable> {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return StampTable{{"a", {1, 2}}};
  };
  BudgetedScan late = ScanWithBudget(slow, "/x", std::chrono::milliseconds(20));
  EXPECT_FALSE(late.table);
  EXPECT_EQ(late.note, "工作区太大，开工前的全目录快照没能在 20ms 内扫完 —— 已经跳过它直接开工（Diff 走 touched-file 那条路，不受影响）");
  BudgetedScan inTime = ScanWithBudget([](const std::string&) -> base::Result<StampTable> { return StampTable{{"a", {1, 2}}}; },
                                       "/x", std::chrono::seconds(30));
  ASSERT_TRUE(inTime.table);
  EXPECT_EQ(inTime.table->size(), 1u);
  EXPECT_TRUE(inTime.note.empty());
  BudgetedScan failed = ScanWithBudget([](const std::string&) -> base::Result<StampTable> { return base::Error::New("no"); },
                                       "/x", std::chrono::seconds(30));
  EXPECT_FALSE(failed.table);
  EXPECT_TRUE(failed.note.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the late scan ends before the test does
}

TEST(Scan, ChangedFilesArtifactsFirstCappedAt40) {
  StampTable before, after;
  for (int i = 0; i < 45; ++i) after[testing::Numbered("doc", 100 + i, ".pdf")] = {10, 1};
  ScannedChanges sc = ScanChanges(&before, &after);
  EXPECT_EQ(sc.files.size(), 40u);
  EXPECT_TRUE(sc.more);
  EXPECT_EQ(sc.files[0].path, "doc100.pdf");
  EXPECT_EQ(sc.files[0].size, 10);

  after.clear();
  for (int i = 0; i < 30; ++i) after[testing::Numbered("d", 100 + i, ".pdf")] = {1, 1};
  for (int i = 0; i < 15; ++i) after[testing::Numbered("a", 100 + i, ".c")] = {1, 1};
  after["same.c"] = {5, 5};
  before["same.c"] = {5, 5};
  before["gone.c"] = {1, 1};
  sc = ScanChanges(&before, &after);
  EXPECT_EQ(sc.files.size(), 40u);
  EXPECT_FALSE(sc.more);
  EXPECT_EQ(sc.files[0].path, "d100.pdf");
  EXPECT_EQ(sc.files[30].path, "a100.c");
  EXPECT_TRUE(ScanChanges(&before, nullptr).files.empty());

  SetArtifactKindFn([](std::string_view p) { return p.substr(0, 3) == "a10" ? std::string("code") : std::string(); });
  sc = ScanChanges(&before, &after);
  EXPECT_EQ(sc.files[0].path, "a100.c");
  SetArtifactKindFn(nullptr);
}

TEST(Scan, InterruptedChangesListsWhatChanged) {
  Scratch s;
  Write(s.Path("ws/a.txt"), "1");
  auto before = ArtifactScanDir(s.Path("ws"));
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(InterruptedChanges(s.Path("ws"), nullptr));
  EXPECT_FALSE(InterruptedChanges(s.Path("ws"), &*before));
  Write(s.Path("ws/b.txt"), "22");
  auto json = InterruptedChanges(s.Path("ws"), &*before);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"files":[{"path":"b.txt","added":0,"deleted":0,"size":2}],"added":0,"deleted":0})");
}

}  // namespace
}  // namespace changes
