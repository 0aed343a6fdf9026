/*
 * Builds small folder trees on disk, scans them, and checks the resulting stamp tables against
 * expected paths or against a second scan by another route. The two single-rule scans serve as the
 * reference for the combined walk, which must agree with them at several thread counts and when
 * several walks run at once. Further checks cover the time budget around a scan, the ordering and
 * capping of changed files, and the JSON built from them. The comparison of changes is mostly fed
 * hand-made tables, so those cases need no disk. Trees must stay still between the scans being
 * compared, since modification times are part of what is compared.
 */
#include "changes/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Scratch;
using testing::SetMTime;
using testing::Write;

// Every field of every stamp, not only what == compares.
bool SameStamps(const StampTable& a, const StampTable& b) {
  // Copies the fields into a tuple so that two stamps can be compared whole with one ==.
  auto fields = [](const FileStamp& f) { return std::tuple(f.size, f.mtime, f.ctime, f.ino, f.mode); };
  // The form of std::equal that takes both ends returns false for tables of different length
  // instead of reading past the shorter one. The zero checks look only at x, which is enough
  // because the fields of y were just found equal; without them, two scans that both failed to
  // fill in ino or mode would still pass.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const auto& x, const auto& y) {
    return x.first == y.first && fields(x.second) == fields(y.second) && x.second.ino != 0 && x.second.mode != 0;
  });
}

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
  // The comparison is also one of order: paths come in byte order, so "HEAD" stands before
  // "index". The rule for .git applies to the top folder only, which is why sub/.git/config stays
  // in both tables.
  EXPECT_EQ(keys(*tree), (std::vector<std::string>{".git/HEAD", ".git/index", ".git/refs/heads/main", "src/main.c",
                                                   "sub/.git/config"}));
  EXPECT_EQ(keys(*art), (std::vector<std::string>{".git/HEAD", ".git/index", ".git/refs/heads/main", "dist/app.js",
                                                  "pkg/app.apk", "src/main.c", "sub/.git/config"}));

  // Objects and logs do not move the table; HEAD does; our own
  // bookkeeping never does.
  const StampTable was = *tree;
  Write(w + "/.git/objects/ab/new", "y");
  Write(w + "/.git/logs/HEAD", "more");
  Write(w + "/.marrowbay/state.json", "changed");
  EXPECT_EQ(*ScanDir(w), was);
  // The content of HEAD is not rewritten, so a difference here has to come from its time and not
  // from its size.
  SetMTime(w + "/.git/HEAD", 1000000000);
  EXPECT_NE(*ScanDir(w), was);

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
                          "__pycache__/m.pyc", "logs/run.log", "dist.txt", "dist-x/a.js", "dist.d/b.js",
                          "build.x/c", "sp ace/q\"uote", "nl\nname/f", "tab\tname", "back\\slash/d", "-lead",
                          "\xff\xfe/bytes"}) {
    // Each file holds its own path, so sizes differ with the length of the path (10 bytes for
    // src/main.c) and a stamp put under the wrong name is likely to show.
    Write(w + "/" + rel, rel);
  }
  // A folder big enough to be shared out among the walk's threads, with
  // packages and build output the fingerprint rules leave out among its
  // files and below it.
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i);
    // Of the 600 numbers, the 12 divisible by 50 become packages and the other 588 plain files;
    // the 6 divisible by 100 also put a file into big/build.
    Write(w + "/big/" + (i % 50 == 0 ? "p" + n + ".apk" : "f" + n), n);
    if (i % 100 == 0) Write(w + "/big/build/o" + n, n);
  }
  std::filesystem::create_symlink(w + "/src/main.c", w + "/src/link.c");
  std::filesystem::create_directory_symlink(w + "/dist", w + "/dist-link");
  std::filesystem::create_directory_symlink("/etc", w + "/big/etc");
  auto tree = ScanDir(w);
  auto art = ArtifactScanDir(w);
  // The reference tables are taken once, before the loop, so every thread count is held against
  // the same stamps.
  for (int threads : {1, 2, 4, 8}) {
    SCOPED_TRACE(threads);
    auto both = ScanDirBoth(w, threads);
    ASSERT_TRUE(tree.ok() && art.ok() && both.ok());
    EXPECT_FALSE(both->tree_is_artifacts);
    EXPECT_TRUE(SameStamps(both->tree_table(), *tree));
    EXPECT_TRUE(SameStamps(both->artifacts, *art));
    EXPECT_NE(*tree, *art) << "the fixture holds files only the artifact rules keep";
  }
  // Nothing only the artifact rules keep: one table stands for both.
  for (const char* rel : {"src/app.apk", "src/dist/x.js", "dist/app.js", "dist/sub/app.ipa", "build/out/z.bin",
                          "target/release/app", "pkg/app.apk", "x.xcarchive/y", "build-sim/z", "DerivedData/x",
                          "src/build/deep/y.o"}) {
    // Only the files go; folders such as dist/sub remain, now empty. The single-table result
    // expected below therefore also shows that an empty folder under a fingerprint-only rule does
    // not force a second table.
    std::filesystem::remove(w + "/" + rel);
  }
  std::filesystem::remove(w + "/dist-link");
  // remove_all deletes the link big/etc itself and does not follow it, so the folder it points to
  // is untouched.
  std::filesystem::remove_all(w + "/big");
  auto plain = ScanDirBoth(w);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->tree_is_artifacts);
  // With one table standing for both, the tree member is left empty; a reader has to go through
  // tree_table() to get the fingerprint view.
  EXPECT_TRUE(plain->tree.empty());
  EXPECT_TRUE(SameStamps(plain->tree_table(), *ScanDir(w)));
  EXPECT_TRUE(SameStamps(plain->artifacts, *ArtifactScanDir(w)));

  auto missing = ScanDirBoth(s.Path("nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->tree.empty() && missing->artifacts.empty());

  BudgetedScans inTime = ScanBothWithBudget(w, std::chrono::seconds(30));
  ASSERT_TRUE(inTime.tables.has_value());
  EXPECT_EQ(inTime.tables->artifacts, plain->artifacts);
  EXPECT_TRUE(inTime.note.empty());
}

// Walks taken at once share the threads kept between walks, more of them
// than are kept: each still gives the tables of a walk of its own.
TEST(Scan, WalksAtOnceEachGiveTheirOwnTables) {
  Scratch s;
  const std::string a = s.Path("a"), b = s.Path("b");
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    Write(a + "/d" + std::to_string(i / 300) + "/f" + n, n);
    // Tree b gets 500 files, one for each multiple of 3, and the 167 multiples of 9 among them are
    // packages. Its fingerprint table is thus smaller than its artifact table, while tree a has
    // 1500 plain files, so a mix-up between walks or rule sets changes the result.
    if (i % 3 == 0) Write(b + "/e" + std::to_string(i / 200) + "/g" + n + (i % 9 == 0 ? ".apk" : ""), n);
  }
  const StampTable treeA = *ScanDir(a), artA = *ArtifactScanDir(a), treeB = *ScanDir(b), artB = *ArtifactScanDir(b);
  ASSERT_EQ(artA.size(), 1500u);
  ASSERT_NE(treeB.size(), artB.size());
  for (int round = 0; round < 3; ++round) {
    // Every slot starts as an error, so a walk that never stored its result fails the ok() check.
    // The vector has its full size before any thread starts, so each thread writes its own element
    // without a lock.
    std::vector<base::Result<StampTables>> got(12, base::Error::New("not walked"));
    std::vector<std::thread> walkers;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The index is captured by value because the loop moves on while the thread runs; a
      // reference would let threads read a changing i.
      walkers.emplace_back([&, i] { got[i] = ScanDirBoth(i % 2 ? b : a, 8); });
    }
    // All threads are joined before any result is read or any assertion can leave the test.
    for (auto& t : walkers) t.join();
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i].ok());
      const StampTable& tree = i % 2 ? treeB : treeA;
      const StampTable& art = i % 2 ? artB : artA;
      EXPECT_TRUE(SameStamps(got[i]->tree_table(), tree));
      EXPECT_TRUE(SameStamps(got[i]->artifacts, art));
    }
  }
}

TEST(Scan, BudgetGivesUpWithANote) {
  ScanFn slow = [](const std::string&) -> base::Result<StampTable> {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return StampTable{{"a", {1, 2}}};
  };
  BudgetedScan late = ScanWithBudget(slow, "/x", std::chrono::milliseconds(20));
  EXPECT_FALSE(late.table);
  // The budget appears in the note in milliseconds, and the text is compared whole, so a change of
  // wording has to be made here as well.
  EXPECT_EQ(late.note, "工作区太大，开工前的全目录快照没能在 20ms 内扫完 —— 已经跳过它直接开工（Diff 走 touched-file 那条路，不受影响）");
  BudgetedScan inTime = ScanWithBudget([](const std::string&) -> base::Result<StampTable> { return StampTable{{"a", {1, 2}}}; },
                                       "/x", std::chrono::seconds(30));
  ASSERT_TRUE(inTime.table);
  EXPECT_EQ(inTime.table->size(), 1u);
  EXPECT_TRUE(inTime.note.empty());
  // A scan that fails in time gives neither table nor note: the note is kept for running over the
  // budget.
  BudgetedScan failed = ScanWithBudget([](const std::string&) -> base::Result<StampTable> { return base::Error::New("no"); },
                                       "/x", std::chrono::seconds(30));
  EXPECT_FALSE(failed.table);
  EXPECT_TRUE(failed.note.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the late scan ends before the test does
}

TEST(Scan, ChangedFilesArtifactsFirstCappedAt40) {
  StampTable before, after;
  // The first number of a stamp is its size. These 45 new documents are all of an artifact kind,
  // so the list stops at 40 and more is set.
  for (int i = 0; i < 45; ++i) after[testing::Numbered("doc", 100 + i, ".pdf")] = {10, 1};
  ScannedChanges sc = ScanChanges(&before, &after);
  EXPECT_EQ(sc.files.size(), 40u);
  EXPECT_TRUE(sc.more);
  EXPECT_EQ(sc.files[0].path, "doc100.pdf");
  EXPECT_EQ(sc.files[0].size, 10);

  after.clear();
  for (int i = 0; i < 30; ++i) after[testing::Numbered("d", 100 + i, ".pdf")] = {1, 1};
  // Again 45 new files, but only 30 are artifacts, so more stays false although the cap cuts the
  // list. The .pdf files fill places 0 to 29 and the .c files follow from place 30, even though
  // "a" sorts before "d".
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
  // New and changed paths, whatever lies between them before.
  const StampTable was{{"a.c", {1, 1}}, {"b.c", {1, 1}}, {"m.c", {1, 1}}, {"z.c", {1, 1}}};
  // Against the earlier table, aa.c and n.c are new and m.c grew from 1 to 2, while z.c is equal.
  // The vanished a.c and b.c are not listed, as deletions are not reported.
  const StampTable now{{"aa.c", {1, 1}}, {"m.c", {2, 1}}, {"n.c", {1, 1}}, {"z.c", {1, 1}}};
  std::vector<std::string> listed;
  for (const auto& f : ScanChanges(&was, &now).files) listed.push_back(f.path);
  EXPECT_EQ(listed, (std::vector<std::string>{"aa.c", "m.c", "n.c"}));

  // Files of an artifact kind come before the other viewable files.
  const StampTable shown{{"a.png", {1, 1}}, {"b.txt", {1, 1}}, {"c.c", {1, 1}}, {"z.md", {1, 1}}};
  listed.clear();
  // Without an earlier table every file counts as new.
  for (const auto& f : ScanChanges(nullptr, &shown).files) listed.push_back(f.path);
  EXPECT_EQ(listed, (std::vector<std::string>{"z.md", "a.png", "b.txt", "c.c"}));
}

TEST(Scan, InterruptedChangesListsWhatChanged) {
  Scratch s;
  Write(s.Path("ws/a.txt"), "1");
  auto before = ArtifactScanDir(s.Path("ws"));
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(InterruptedChanges(s.Path("ws"), nullptr));
  // An unchanged folder gives no value at all, not JSON with an empty list.
  EXPECT_FALSE(InterruptedChanges(s.Path("ws"), &*before));
  Write(s.Path("ws/b.txt"), "22");
  auto json = InterruptedChanges(s.Path("ws"), &*before);
  ASSERT_TRUE(json);
  // The size is the 2 bytes just written, and a.txt is missing because its stamp did not change.
  // Both line counts are 0 even for a new file, since stamps carry only file data and no text
  // comparison.
  EXPECT_EQ(*json, R"({"files":[{"path":"b.txt","added":0,"deleted":0,"size":2}],"added":0,"deleted":0})");
}

}  // namespace
}  // namespace changes
