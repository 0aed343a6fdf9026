/*
 * Checks path recording, folder walks and the background index against small trees built in a
 * scratch folder. The walks are tested against each other: a serial walk supplies the expected
 * list for the parallel one and for the index table, and a fresh full walk supplies it for each
 * rewalk. The index works on its own thread, so a test waits for it to end before reading its
 * table, and also waits for the store before reading content the index asked it to keep. The
 * workspace is a subfolder of the scratch folder, which keeps git's home folder and the store's
 * temporary files out of the walked tree.
 */
#include "changes/touched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/duration.h"
#include "changes/scan.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Scratch;
using testing::Write;

TEST(Touched, RecordsOncePerPathWithTheFirstStateAndKind) {
  Scratch s;
  const std::string w = s.Path("ws");
  Write(w + "/top.txt", "x\n");
  Write(w + "/src/a.c", "int a;\n");
  PreimageOptions o;
  o.temp_parent = s.dir();
  auto store = PreimageStore::New(1 << 20, w, o);
  TouchedSet t(w, store);
  // A late note still records the file's current size and time, but requests no snapshot: the
  // content may already be the changed one.
  t.NoteLate("src/a.c", kKindAdded);
  // Cleans to "src/a.c" and finds the entry above. The kind already set stays 'A', and the late
  // counter does not move.
  t.NoteLate("./src//a.c", kKindModified);  // the same path
  t.NoteEarly("top.txt");
  t.NoteEarly("later.txt");  // announced before it exists
  // Absolute, climbing and empty paths are refused, and so is anything inside bookkeeping or
  // version-control folders, at the top or deeper. Each returns before the map is touched, so no
  // counter or watched folder changes either.
  for (const char* ignored : {"/etc/passwd", ".marrowbay/x", ".git/config", "sub/.svn/x", "../outside", ""}) {
    t.NoteEarly(ignored);
  }
  auto snap = t.Snapshot();
  // The size is asserted before the lookups below, because operator[] on the copied map would add
  // a default entry for a missing path.
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap["src/a.c"].lateKind, kKindAdded);
  EXPECT_TRUE(snap["src/a.c"].firstSeenLate);
  EXPECT_TRUE(snap["src/a.c"].existed);
  EXPECT_FALSE(snap["later.txt"].existed);
  EXPECT_EQ(snap["later.txt"].at0.Size, 0);
  // Two early (top.txt and later.txt) and one late (src/a.c); the repeat and the ignored paths add
  // nothing.
  EXPECT_EQ(t.Counts(), (std::pair<int64_t, int64_t>{2, 1}));
  // Only the announced, existing file was snapshotted at once.
  EXPECT_TRUE(store->Get("top.txt").ok());
  EXPECT_FALSE(store->Get("src/a.c").ok());
  EXPECT_FALSE(store->Get("later.txt").ok());
  auto dirs = t.WatchDirs();
  std::sort(dirs.begin(), dirs.end());
  // A path without a slash belongs to ".", so both top-level files share one entry.
  EXPECT_EQ(dirs, (std::vector<std::string>{".", "src"}));
}

// The system is passed in, so both separator rules run on one host: a backslash is part of a name
// on Linux and a separator on Windows. "a/.." and "." stay inside the workspace but name the
// folder itself, and are refused as well.
TEST(Touched, CleanRelativePaths) {
  struct Case {
    const char* in;
    platform::Os os;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"./src//a.c", platform::Os::kLinux, "src/a.c"},
      {"src\\a.c", platform::Os::kLinux, "src\\a.c"},
      {"src\\a.c", platform::Os::kWindows, "src/a.c"},
      {".\\x", platform::Os::kWindows, "x"},
      {"C:\\x", platform::Os::kWindows, nullptr},
      {"/etc/passwd", platform::Os::kLinux, nullptr},
      {"\\\\server\\share", platform::Os::kWindows, nullptr},
      {"a/../../b", platform::Os::kLinux, nullptr},
      {"a/..", platform::Os::kLinux, nullptr},
      {".", platform::Os::kLinux, nullptr},
      {"", platform::Os::kLinux, nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = CleanRel(c.in, &out, c.os);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    // A refused case has a null expected value, which must not be compared with a string.
    if (ok && c.out) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(Touched, RewalkLimitIsInclusive) {
  EXPECT_TRUE(WorthRewalking(std::chrono::milliseconds(2500), std::chrono::milliseconds(2500)));
  EXPECT_FALSE(WorthRewalking(std::chrono::milliseconds(2500) + std::chrono::nanoseconds(1), std::chrono::milliseconds(2500)));
}

TEST(Touched, ParallelWalkFindsWhatTheWalkFinds) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (int i = 0; i < 60; ++i) Write(w + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 2) + "/f" + std::to_string(i), "x");
  // '-' sorts before '/', so "a-b" comes before "a/b" in path order although the folder name "a"
  // is the shorter one.
  Write(w + "/a-b", "name sorting before the folder a");
  Write(w + "/a/b", "in a folder");
  Write(w + "/node_modules/m/i.js", "dep");
  Write(w + "/.marrowbay/s", "ours");
  Write(w + "/.git/config", "vcs");
  std::filesystem::create_symlink(w + "/d0", w + "/link-to-d0");
  ::mkfifo((w + "/fifo").c_str(), 0600);
  ExcludeSet rules = ArtifactScanExcludes();
  std::vector<std::pair<std::string, int64_t>> serial, parallel;
  ASSERT_TRUE(FsWalk(w, &rules, true, [&](const WalkFile& f) {
    serial.emplace_back(std::string(f.rel), f.entry.Size);
    return true;
  }));
  // Batches arrive in an order that depends on the threads, so both lists are sorted before they
  // are compared.
  for (int threads : {1, 4}) {
    parallel.clear();
    ASSERT_TRUE(FsWalkParallel(w, &rules, true, threads, [&](std::vector<WalkedFile>& files) {
      for (const auto& f : files) parallel.emplace_back(f.rel, f.entry.Size);
      return true;
    }));
    std::sort(parallel.begin(), parallel.end());
    std::vector<std::pair<std::string, int64_t>> want = serial;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(parallel, want) << threads;
  }
  // The 60 numbered files plus "a-b" and "a/b". The link, the fifo and the files under excluded
  // folders are not counted.
  EXPECT_EQ(serial.size(), 62u);

  // Stopping: no folder is listed after the callback says so.
  int calls = 0;
  // The first call returns true (1 < 2) and the second false. Being stopped by the callback still
  // counts as success; only the missing root below gives false.
  ASSERT_TRUE(FsWalkParallel(w, &rules, true, 4, [&](std::vector<WalkedFile>&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(FsWalkParallel(s.Path("missing"), &rules, true, 4, [](std::vector<WalkedFile>&) { return true; }));
}

// A rewalk from the folders of an earlier walk finds what a full walk
// finds, after every kind of change, and lists only the folders whose
// names changed.
TEST(Touched, RewalkListsOnlyFoldersThatChanged) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (int i = 0; i < 42; ++i) Write(w + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 2) + "/f" + std::to_string(i), "x");
  Write(w + "/top.txt", "top");
  Write(w + "/node_modules/m/i.js", "dep");
  ExcludeSet rules = ArtifactScanExcludes();
  // Walks afresh without a folder table, so it neither uses nor changes the state that the rewalks
  // carry from step to step.
  auto full = [&] {
    std::vector<std::pair<std::string, int64_t>> got;
    FsWalkParallel(w, &rules, true, 2, [&](std::vector<WalkedFile>& files) {
      for (const auto& f : files) got.emplace_back(f.rel, f.entry.Size);
      return true;
    });
    std::sort(got.begin(), got.end());
    return got;
  };
  // No folder counts as racy: every change below is made after the walk
  // at a later file-system tick (the sleep), so its stamp shows it.
  const auto noRacy = std::chrono::nanoseconds(0);
  FolderTable folders;
  ASSERT_TRUE(FsWalkParallel(w, &rules, true, 3, [](std::vector<WalkedFile>&) { return true; }, &folders, noRacy));
  EXPECT_EQ(folders.size(), 1u + 7u + 14u) << "the root, d0..d6 and their e0/e1; node_modules not entered";

  struct Step {
    std::string name;
    std::function<void()> change;
    int64_t listed;  // -1: not checked
  };
  // The steps build on each other and must keep their order. The counts follow from which folders'
  // names change: removing d3 changes only the root, while d7/x/y/z.txt needs the root, d7, d7/x
  // and d7/x/y, so 4. Rewriting a file changes no names, so 0, yet its new size must be seen. The
  // log must therefore drop out and come back without any listing, which means the size rule is
  // applied again on each pass.
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, 0},
      {"a file rewritten in place", [&] { Write(w + "/d1/e1/f1", "longer now"); }, 0},
      {"a file added", [&] { Write(w + "/d2/e0/new", "n"); }, 1},
      {"a file removed", [&] { std::filesystem::remove(w + "/d2/e0/f2"); }, 1},
      {"a folder removed", [&] { std::filesystem::remove_all(w + "/d3"); }, 1},
      {"a folder renamed", [&] { std::filesystem::rename(w + "/d4", w + "/d4x"); }, -1},
      {"a folder replaced by a link", [&] {
         std::filesystem::remove_all(w + "/d5");
         std::filesystem::create_directory_symlink(w + "/d0", w + "/d5");
       }, 1},
      {"new nested folders", [&] { Write(w + "/d7/x/y/z.txt", "deep"); }, 4},
      {"a small log added", [&] { Write(w + "/d6/e0/s.jsonl", "{}\n"); }, 1},
      {"the log grows past the size rule", [&] { Write(w + "/d6/e0/s.jsonl", std::string(2 << 20, 'x')); }, 0},
      {"and shrinks again", [&] { Write(w + "/d6/e0/s.jsonl", "{}\n"); }, 0},
  };
  for (const auto& step : steps) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    step.change();
    std::vector<WalkedFile> out;
    // Starts at -1 so that a count left unwritten cannot pass for 0.
    int64_t listed = -1;
    ASSERT_TRUE(FsRewalk(w, &rules, true, 3, &folders, &out, noRacy, &listed)) << step.name;
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& f : out) got.emplace_back(f.rel, f.entry.Size);
    // Unlike the parallel walk, a rewalk promises path order, so its result is compared without
    // sorting it first.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << step.name;
    EXPECT_EQ(got, full()) << step.name;
    if (step.listed >= 0) {
      EXPECT_EQ(listed, step.listed) << step.name;
    }
  }
  EXPECT_FALSE(folders.contains("d3")) << "folders gone are forgotten";
  EXPECT_FALSE(folders.contains("d4"));
  EXPECT_TRUE(folders.contains("d4x/e0"));

  // A folder listed too close to its last change is listed again on the
  // next pass even when nothing moved, until a listing finds its stamp old
  // enough to trust.
  Write(w + "/d0/e0/fresh", "f");
  std::vector<WalkedFile> out;
  int64_t listed = 0;
  // Pass 1 lists d0/e0 for its new name, and the one-hour window marks it as too recent. Pass 2
  // lists it again for that reason alone. Pass 3 has no window but must still list once to clear
  // the mark, and pass 4 can then skip it.
  for (auto [racy, want] : std::vector<std::pair<std::chrono::nanoseconds, int64_t>>{
           {std::chrono::hours(1), 1}, {std::chrono::hours(1), 1}, {noRacy, 1}, {noRacy, 0}}) {
    ASSERT_TRUE(FsRewalk(w, &rules, true, 3, &folders, &out, racy, &listed));
    EXPECT_EQ(listed, want);
  }

  // An empty table lists everything; a root that is gone empties it.
  FolderTable empty;
  ASSERT_TRUE(FsRewalk(w, &rules, true, 3, &empty, &out, noRacy));
  EXPECT_EQ(out.size(), full().size());
  std::filesystem::rename(w, s.Path("moved"));
  // `out` still holds the previous result here, so finding it empty shows that a failed rewalk
  // clears it.
  EXPECT_FALSE(FsRewalk(w, &rules, true, 3, &folders, &out, noRacy));
  EXPECT_TRUE(folders.empty());
  EXPECT_TRUE(out.empty());
}

TEST(Touched, IndexFinishesOrGivesUp) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (int i = 0; i < 20; ++i) Write(w + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "data\n");
  Write(w + "/dist/out.js", "built");
  Write(w + "/node_modules/m/i.js", "dep");
  Write(w + "/.marrowbay/s", "ours");
  PreimageOptions o;
  o.temp_parent = s.dir();
  auto store = PreimageStore::New(1 << 20, w, o);
  auto idx = BgIndex::Start(w, store, Limits{});
  idx->WaitEnded();
  ASSERT_TRUE(idx->Ready());
  auto tables = idx->Snapshot();
  ASSERT_TRUE(tables);
  // The 20 numbered files plus dist/out.js.
  EXPECT_EQ(tables->table->size(), 21u);  // build output is kept, dependencies and bookkeeping are not
  EXPECT_TRUE(tables->table->count("dist/out.js"));
  // Equal to the table size because no file here has a second name; hard links would share one
  // entry.
  EXPECT_EQ(idx->ByID()->size(), 21u);
  EXPECT_EQ(idx->Counts().files, 21);
  EXPECT_TRUE(idx->Note().empty());
  // The end of the index only means that the snapshot requests were handed over, so the store has
  // to finish before Get.
  store->Seal();
  store->Wait();
  EXPECT_TRUE(store->Get("d0/f0").ok());

  Limits tight;
  // With a zero limit the first batch already finds the time used up, and the walk gives up.
  tight.index_limit = std::chrono::nanoseconds(0);
  auto late = BgIndex::Start(w, store, tight);
  late->WaitEnded();
  EXPECT_FALSE(late->Ready());
  EXPECT_FALSE(late->Snapshot());
  // False because the walk never finished, however short it was.
  EXPECT_FALSE(late->WorthRewalking());
  EXPECT_EQ(late->Note(), "工作区太大，后台全树索引没跑完（0s 上限）；这份清单来自这条任务真正碰过的文件");
  EXPECT_EQ(base::FormatDuration(Limits{}.index_limit), "1m30s");
}

// The index's table, made from the folders the walk saw, holds what a plain
// walk of the tree finds, entry for entry, with names that sort around a
// folder's "/" and files the rules leave out.
TEST(Touched, IndexTableIsWhatTheWalkFinds) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (int i = 0; i < 40; ++i) Write(w + "/d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
  // Space, '-' and '.' sort before '/', and '0' after it. The contents of folder "a" therefore
  // belong between "a.txt" and "a0/x", an order that listing a folder's files first and its
  // subfolders second would get wrong.
  for (const char* rel : {"a-b", "a/b", "a/b.c/d", "a/b-c", "a.txt", "a0/x", "ab", "a b/c", "z/a/b/c", "z/a-", "\xc3\xa9/x",
                          "dist/out.js", "node_modules/m/i.js", ".marrowbay/s", "big.jsonl"}) {
    Write(w + "/" + rel, std::string(rel) == "big.jsonl" ? std::string(2 << 20, 'j') : "y");
  }
  std::filesystem::create_symlink(w + "/d0", w + "/link-to-d0");
  ExcludeSet rules = ArtifactScanExcludes();
  EntryTable want;
  ASSERT_TRUE(FsWalk(w, &rules, true, [&](const WalkFile& f) {
    want.emplace(std::string(f.rel), f.entry);
    return true;
  }));
  // Without a store the index makes its table and requests no snapshots.
  auto idx = BgIndex::Start(w, nullptr, Limits{});
  idx->WaitEnded();
  auto tables = idx->Snapshot();
  ASSERT_TRUE(tables);
  // Must stop the test on a mismatch: the loop below advances `it` in step with the table and
  // could run past the end.
  ASSERT_EQ(tables->table->size(), want.size());
  auto it = want.begin();
  for (const auto& [rel, e] : *tables->table) {
    EXPECT_EQ(rel, it->first);
    // Device and inode are compared too, since ByID builds its keys from them.
    EXPECT_TRUE(e.SameStamp(it->second) && e.Dev == it->second.Dev && e.Ino == it->second.Ino) << rel;
    ++it;
  }
  EXPECT_TRUE(want.contains("dist/out.js"));
  EXPECT_FALSE(want.contains("big.jsonl"));
}

TEST(Touched, ScopedScanIsOneLevel) {
  Scratch s;
  const std::string w = s.Path("ws");
  Write(w + "/a.txt", "1");
  Write(w + "/sub/b.txt", "2");
  Write(w + "/sub/deeper/c.txt", "3");
  Write(w + "/.marrowbay/x", "4");
  // The target is a regular file in the same folder, yet the link is left out: entries are judged
  // without following them.
  std::filesystem::create_symlink("a.txt", w + "/link");
  // "." adds no prefix, so the key is "a.txt" rather than "./a.txt".
  auto top = ScopedScan(w, {"."});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_TRUE(top.count("a.txt"));
  // A folder that does not exist adds nothing and does not spoil the results of the others.
  auto sub = ScopedScan(w, {"sub", "missing"});
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub["sub/b.txt"].Size, 1);
  // ScopedScan clears the identity of each entry, so its results cannot be matched by device and
  // inode.
  EXPECT_FALSE(sub["sub/b.txt"].HasID);
}

}  // namespace
}  // namespace changes
