#include "changes/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "platform/file_map.h"

#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "changes/folder_diff.h"
#include "changes/fs_baseline.h"
#include "changes/scan.h"
#include "changes/test_util_test.h"
#include "vocab/change_set.h"

namespace changes {
namespace {

namespace fs = std::filesystem;
using testing::Numbered;
using testing::Scratch;
using testing::Write;

// The system's notifications, with a loss of events reported on demand.
class LosingWatch : public platform::DirWatch {
 public:
  LosingWatch(std::unique_ptr<platform::DirWatch> real, std::atomic<bool>* lose) : real_(std::move(real)), lose_(lose) {}
  base::Result<int> Add(const platform::DirRef& dir) override { return real_->Add(dir); }
  std::vector<platform::DirWatchEvent> Drain() override {
    auto ev = real_->Drain();
    if (lose_->exchange(false)) ev.push_back({-1, platform::DirWatchEvent::kLost});
    return ev;
  }
  int64_t watches() const override { return real_->watches(); }
  int64_t limit() const override { return real_->limit(); }

 private:
  std::unique_ptr<platform::DirWatch> real_;
  std::atomic<bool>* lose_;
};

using Seen = std::vector<std::tuple<std::string, int64_t, int64_t>>;

class WatchedRewalk : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = s_.Path("ws");
    for (int i = 0; i < 42; ++i) Write(w_ + Numbered("/d", i % 7) + Numbered("/e", i % 2) + Numbered("/f", i), "x");
    Write(w_ + "/top.txt", "top");
    Write(w_ + "/node_modules/m/i.js", "dep");
    // A file with a second name outside the workspace: a write through that
    // name is not reported to the workspace folder's watch.
    fs::create_hard_link(w_ + "/d6/e1/f13", s_.Path("outside-name"));
  }
  std::shared_ptr<FolderWatcher> StartWatcher(int64_t max = 0) {
    auto watcher = FolderWatcher::Start(max, [this](int64_t m) -> base::Result<std::unique_ptr<platform::DirWatch>> {
      auto real = platform::DirWatch::Start({m});
      if (!real.ok()) return real.error();
      return std::unique_ptr<platform::DirWatch>(new LosingWatch(std::move(*real), &lose_));
    });
    return watcher;
  }
  // The first walk, watching every folder before it is listed.
  void Index(FolderWatcher* watcher) {
    ASSERT_TRUE(FsWalkParallel(w_, &rules_, true, 3, [](std::vector<WalkedFile>&) { return true; }, &folders_, kNoRacy,
                               watcher));
  }
  Seen Full() {
    Seen got;
    FsWalkParallel(w_, &rules_, true, 2, [&](std::vector<WalkedFile>& files) {
      for (const auto& f : files) got.emplace_back(f.rel, f.entry.Size, f.entry.MTime);
      return true;
    });
    std::sort(got.begin(), got.end());
    return got;
  }
  // One tick: what it found, with the folders it opened and listed.
  Seen Tick(FolderWatcher* watcher, int64_t* examined, int64_t* listed = nullptr, bool check_all = false) {
    std::vector<WalkedFile> out;
    RewalkWatch watch{watcher, check_all, examined};
    EXPECT_TRUE(FsRewalk(w_, &rules_, true, 3, &folders_, &out, kNoRacy, listed, watch));
    Seen got;
    for (const auto& f : out) got.emplace_back(f.rel, f.entry.Size, f.entry.MTime);
    return got;
  }

  struct Step {
    std::string name;
    std::function<void()> change;
    int64_t examined;  // -1: not checked
  };
  // Every kind of change, with the number of folders a watched tick opens.
  std::vector<Step> Steps() {
    return {
      {"nothing changed", [] {}, 1 /* the folder holding a file with a second name */},
      {"a file rewritten in place, same size", [&] { Write(w_ + "/d1/e1/f1", "y"); }, 2},
      {"a file's time set", [&] { fs::last_write_time(w_ + "/d1/e0/f8", fs::file_time_type::clock::now()); }, 2},
      {"a file written through its name outside", [&] { Write(s_.Path("outside-name"), "from outside"); }, 1},
      {"a file added", [&] { Write(w_ + "/d2/e0/new", "n"); }, 2},
      {"a file removed", [&] { fs::remove(w_ + "/d2/e0/f2"); }, 2},
      {"a file saved by renaming over it", [&] {
         Write(w_ + "/d2/e1/.tmp", "saved");
         fs::rename(w_ + "/d2/e1/.tmp", w_ + "/d2/e1/f9");
       }, 2},
      {"a folder removed", [&] { fs::remove_all(w_ + "/d3"); }, 5},
      {"a folder renamed: the watches no longer name paths", [&] { fs::rename(w_ + "/d4", w_ + "/d4x"); }, -1},
      {"nothing changed after that", [] {}, 1},
      {"a folder replaced by a link", [&] {
         fs::remove_all(w_ + "/d5");
         fs::create_directory_symlink(w_ + "/d0", w_ + "/d5");
       }, 5},
      {"new nested folders", [&] { Write(w_ + "/d7/x/y/z.txt", "deep"); }, 5},
      {"a file in the new folder", [&] { Write(w_ + "/d7/x/y/z.txt", "deeper"); }, 2},
      {"a log grows past the size rule", [&] { Write(w_ + "/d6/e0/s.jsonl", std::string(2 << 20, 'x')); }, 2},
      {"and shrinks again", [&] { Write(w_ + "/d6/e0/s.jsonl", "{}\n"); }, 2},
      {"events lost", [&] {
         Write(w_ + "/d0/e0/f0", "lost");
         lose_ = true;
       }, -1},
      {"nothing changed after the loss", [] {}, 1},
    };
  }

  // No folder counts as racy: the changes below are made at a later
  // file-system tick than the listing (the sleep between steps).
  static constexpr std::chrono::nanoseconds kNoRacy{0};
  Scratch s_;
  std::string w_;
  ExcludeSet rules_ = ArtifactScanExcludes();
  FolderTable folders_;
  std::atomic<bool> lose_{false};
};

// A tick with the watcher finds exactly what a full walk finds, after every
// kind of change, and opens only the folders that changed.
TEST_F(WatchedRewalk, FindsWhatAFullWalkFindsOpeningOnlyChangedFolders) {
  auto watcher = StartWatcher();
  if (!watcher->running()) GTEST_SKIP() << "no folder notifications: " << watcher->Counts().why_off;
  Index(watcher.get());
  ASSERT_EQ(folders_.size(), 22u) << "the root, d0..d6 and their e0/e1; node_modules not entered";
  EXPECT_EQ(watcher->Counts().watches, 22);

  for (const auto& step : Steps()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    step.change();
    int64_t examined = -1;
    EXPECT_EQ(Tick(watcher.get(), &examined), Full()) << step.name;
    if (step.examined >= 0) {
      EXPECT_EQ(examined, step.examined) << step.name;
    }
  }
  EXPECT_EQ(watcher->Counts().resets, 2) << "the rename and the loss";
  EXPECT_TRUE(folders_.contains("d4x/e0"));
  EXPECT_FALSE(folders_.contains("d3"));

  // A full check examines everything and stays right.
  int64_t examined = 0;
  EXPECT_EQ(Tick(watcher.get(), &examined, nullptr, true), Full());
  EXPECT_EQ(examined, static_cast<int64_t>(folders_.size()));

  // Stopped: nothing is vouched for any more, every folder is examined.
  watcher->Stop();
  EXPECT_FALSE(watcher->running());
  Write(w_ + "/d0/e1/f7", "after the stop");
  EXPECT_EQ(Tick(watcher.get(), &examined), Full());
  EXPECT_EQ(examined, static_cast<int64_t>(folders_.size()));
}

// What differs from the baseline, kept folder by folder and compared again
// only for the folders a tick examined, is what comparing a full walk with
// the baseline gives, after every kind of change.
TEST_F(WatchedRewalk, DifferencesKeptByFolderMatchAFullComparison) {
  auto watcher = StartWatcher();
  if (!watcher->running()) GTEST_SKIP() << "no folder notifications: " << watcher->Counts().why_off;
  auto base = std::make_shared<EntryTable>();
  std::mutex mu;
  ASSERT_TRUE(FsWalkParallel(w_, &rules_, true, 3, [&](std::vector<WalkedFile>& files) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& f : files) (*base)[f.rel] = f.entry;
    return true;
  }, &folders_, kNoRacy, watcher.get()));
  FolderDiff diff(base);
  diff.Update(folders_, nullptr);
  using Paths = std::vector<std::string>;
  auto expected = [&](Paths* modified, Paths* added, Paths* gone) {
    Seen now = Full();
    std::map<std::string, std::pair<int64_t, int64_t>> cur;
    for (const auto& [rel, size, mtime] : now) cur[rel] = {size, mtime};
    for (const auto& [rel, e] : *base) {
      auto it = cur.find(rel);
      if (it == cur.end()) gone->push_back(rel);
      else if (it->second != std::make_pair(e.Size, e.MTime)) modified->push_back(rel);
    }
    for (const auto& [rel, st] : cur) {
      if (!base->contains(rel)) added->push_back(rel);
    }
  };
  int64_t examinedTotal = 0;
  for (const auto& step : Steps()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    step.change();
    std::vector<std::string> changed;
    int64_t examined = 0;
    RewalkWatch watch{watcher.get(), false, &examined, &changed};
    ASSERT_TRUE(FsRewalk(w_, &rules_, true, 3, &folders_, nullptr, kNoRacy, nullptr, watch)) << step.name;
    examinedTotal += examined;
    diff.Update(folders_, &changed);
    FolderDiff::Found got = diff.Collect();
    Paths modified, added, gone, gotAdded;
    expected(&modified, &added, &gone);
    for (const auto& f : got.added) gotAdded.push_back(f.rel);
    EXPECT_EQ(got.modified, modified) << step.name;
    EXPECT_EQ(gotAdded, added) << step.name;
    EXPECT_EQ(got.gone, gone) << step.name;
  }
  EXPECT_LT(examinedTotal, 17 * 22) << "most ticks compared only the folders that changed";
}

// A plain-folder baseline whose ticks examine only the folders that changed
// reports the same change set, byte for byte, as one that examines every
// folder on every tick.
TEST(FolderWatch, WatchedBaselineReportsWhatAFullRewalkReports) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (int i = 0; i < 30; ++i) Write(w + Numbered("/d", i % 5) + Numbered("/e", i % 2) + Numbered("/f", i), Numbered("line ", i, "\n"));
  Write(w + "/top.txt", "top\n");
  GitSetup git;
  git.env = s.Env();
  PreimageOptions po;
  po.temp_parent = s.dir();
  Limits watched, full;
  watched.folder_racy = full.folder_racy = std::chrono::nanoseconds(0);
  full.folder_watches = -1;
  full.watch_recheck = std::chrono::nanoseconds(0);
  auto a = FsBaseline::New(w, watched, git, po);
  auto b = FsBaseline::New(w, full, git, po);
  for (auto* x : {&a, &b}) {
    ASSERT_TRUE((*x)->ok());
    (*x)->index()->WaitEnded();
    (*x)->store()->WaitIdle();
  }
  if (!a->watcher()->running()) GTEST_SKIP() << "no folder notifications: " << a->watcher()->Counts().why_off;
  auto json = [](const FsDelta& d) {
    std::string out = d.note + "|" + d.unavailable + (d.truncated ? "|truncated" : "");
    for (const auto& f : d.files) out += "\n" + base::WriteJson(vocab::ToJson(f));
    return out;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}},
      {"a file edited", [&] { Write(w + "/d1/e1/f1", "line 1\nmore\n"); }},
      {"a file added", [&] { Write(w + "/d2/e0/new.txt", "n\n"); }},
      {"a file removed", [&] { fs::remove(w + "/d2/e0/f2"); }},
      {"a file moved to another folder", [&] { fs::rename(w + "/d3/e1/f3", w + "/d0/e0/moved"); }},
      {"the edited file edited back", [&] { Write(w + "/d1/e1/f1", "line 1\n"); }},
      {"a folder removed", [&] { fs::remove_all(w + "/d4/e0"); }},
      {"a folder renamed", [&] { fs::rename(w + "/d0", w + "/d0x"); }},
      {"nothing more", [] {}},
      {"the root's file edited", [&] { Write(w + "/top.txt", "top\ntop\n"); }},
  };
  for (const auto& step : steps) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    step.change();
    std::string got = json(a->Delta(Ctx{}, {}));
    EXPECT_EQ(got, json(b->Delta(Ctx{}, {}))) << step.name;
    if (&step != &steps.front()) {
      EXPECT_NE(got.find('\n'), std::string::npos) << step.name << ": changes listed";
    }
  }
}

// A write through a shared memory map reaches no folder notification; the
// round's final set reads every folder all the same and lists it.
TEST(FolderWatch, TheFinalSetFindsWhatNoNotificationReports) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (int i = 0; i < 12; ++i) Write(w + Numbered("/d", i % 3) + Numbered("/f", i), "line one\n");
  GitSetup git;
  git.env = s.Env();
  PreimageOptions po;
  po.temp_parent = s.dir();
  Limits limits;
  limits.folder_racy = std::chrono::nanoseconds(0);
  auto b = FsBaseline::New(w, limits, git, po);
  ASSERT_TRUE(b->ok());
  b->index()->WaitEnded();
  b->store()->WaitIdle();
  if (!b->watcher()->running()) GTEST_SKIP() << "no folder notifications: " << b->watcher()->Counts().why_off;
  EXPECT_TRUE(b->Delta(Ctx{}, {}).files.empty());

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const FileState before = StateOf(w + "/d1/f4");
  {
    auto map = platform::FileMapping::Open(w + "/d1/f4", 9);
    ASSERT_TRUE(map.ok()) << map.error().message();
    std::memcpy(map->data(), "LINE", 4);
    ASSERT_TRUE(map->Flush().ok());
  }
  if (StateOf(w + "/d1/f4").entry.SameStamp(before.entry)) {
    GTEST_SKIP() << "this file system keeps the file's time for writes through a map: no walk could tell";
  }
  b->Delta(Ctx{}, {});  // a live tick may or may not see it
  b->ExamineAllNext();
  FsDelta d = b->Delta(Ctx{}, {});
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files[0].path, "d1/f4");
  EXPECT_EQ(d.files[0].added, 1);
  EXPECT_EQ(d.files[0].deleted, 1);
}

// More folders than the watch limit: the folders past it are examined on
// every tick, and nothing is missed.
TEST_F(WatchedRewalk, FoldersPastTheWatchLimitAreExaminedEveryTick) {
  auto watcher = StartWatcher(5);
  if (!watcher->running()) GTEST_SKIP() << "no folder notifications: " << watcher->Counts().why_off;
  Index(watcher.get());
  ASSERT_EQ(folders_.size(), 22u);
  EXPECT_EQ(watcher->Counts().watches, 5);
  EXPECT_EQ(watcher->Counts().refused, 17);
  int64_t examined = 0;
  EXPECT_EQ(Tick(watcher.get(), &examined), Full());
  EXPECT_GE(examined, 17);
  EXPECT_LE(examined, 18) << "the one with a second name may be among the watched";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 42; ++i) Write(w_ + Numbered("/d", i % 7) + Numbered("/e", i % 2) + Numbered("/f", i), "z");
  Write(w_ + "/top.txt", "t");
  EXPECT_EQ(Tick(watcher.get(), &examined), Full());
}

// The workspace's parent renamed and a copy put in its place: no watch of
// the tree sees that, yet the folder at the workspace's path is another
// one, so nothing the watches vouched for holds; the tick reads it all.
TEST_F(WatchedRewalk, AnotherFolderAtTheWorkspacePathIsReadWhole) {
  auto watcher = StartWatcher();
  if (!watcher->running()) GTEST_SKIP() << "no folder notifications: " << watcher->Counts().why_off;
  const std::string parent = s_.Path("p");
  fs::create_directories(parent);
  fs::rename(w_, parent + "/ws");
  w_ = parent + "/ws";
  Index(watcher.get());
  int64_t examined = 0;
  ASSERT_EQ(Tick(watcher.get(), &examined), Full());

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::rename(parent, s_.Path("p-old"));
  fs::copy(s_.Path("p-old"), parent, fs::copy_options::recursive);
  Write(w_ + "/d1/e1/f1", "changed in the copy");
  EXPECT_EQ(Tick(watcher.get(), &examined), Full());
  EXPECT_EQ(examined, static_cast<int64_t>(folders_.size()));

  // Watched again from here on.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(w_ + "/d2/e0/f2", "and again");
  EXPECT_EQ(Tick(watcher.get(), &examined), Full());
  EXPECT_LT(examined, static_cast<int64_t>(folders_.size()));
}

// The rewalk's list comes in path order without sorting it whole: names
// that sort around the "/" of a folder's path come out where they belong.
TEST_F(WatchedRewalk, ListsFilesInPathOrder) {
  for (const char* rel : {"a-b", "a/b", "a/b.c/d", "a/b-c", "a.txt", "a0/x", "ab", "a b/c", "z/a/b/c", "z/a-"}) {
    Write(w_ + "/" + rel, "x");
  }
  Index(nullptr);
  int64_t examined = 0;
  Seen got = Tick(nullptr, &examined);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got, Full());
}

// A plain-folder baseline watches its folders from the start and stops
// watching with the task.
TEST(FolderWatch, BaselineWatchesUntilClosed) {
  Scratch s;
  const std::string w = s.Path("ws");
  for (int i = 0; i < 20; ++i) Write(w + Numbered("/d", i % 4) + Numbered("/f", i), "x\n");
  Limits limits;
  GitSetup git;
  git.env = s.Env();
  PreimageOptions po;
  po.temp_parent = s.dir();
  auto b = FsBaseline::New(w, limits, git, po);
  ASSERT_TRUE(b->ok());
  b->index()->WaitEnded();
  b->store()->WaitIdle();
  auto watcher = b->watcher();
  ASSERT_TRUE(watcher);
  if (!watcher->running()) GTEST_SKIP() << "no folder notifications: " << watcher->Counts().why_off;
  EXPECT_EQ(watcher->Counts().watches, 5);
  Write(w + "/d1/f1", "x\ny\n");
  FsDelta d = b->Delta(Ctx{}, {});
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files[0].path, "d1/f1");
  EXPECT_EQ(d.files[0].added, 1);
  b->Close();
  EXPECT_FALSE(watcher->running());
  EXPECT_EQ(watcher->Counts().watches, 0);

  Limits off;
  off.folder_watches = -1;
  auto unwatched = FsBaseline::New(w, off, git, po);
  EXPECT_FALSE(unwatched->watcher());
}

}  // namespace
}  // namespace changes
