#include "changes/walk_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "changes/scan.h"
#include "changes/test_util_test.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/file_map.h"

namespace changes {
namespace {

namespace fs = std::filesystem;
using testing::Numbered;
using testing::Scratch;
using testing::Write;

// Every field of a walk's result, the memory's against a walk without one.
void ExpectSame(const std::string& dir, WalkMemory* memory, const std::string& step) {
  SCOPED_TRACE(step);
  auto remembered = ScanDirBoth(dir, 0, memory);
  auto fresh = ScanDirBoth(dir, 0);
  ASSERT_TRUE(remembered.ok());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(remembered->tree_is_artifacts, fresh->tree_is_artifacts);
  EXPECT_EQ(remembered->artifacts, fresh->artifacts);
  EXPECT_EQ(remembered->tree, fresh->tree);
  EXPECT_EQ(remembered->left_out, fresh->left_out);
  // Handed back as the agent does once a turn is done with them: their
  // entries make the next walk's tables.
  if (memory) {
    memory->Recycle(std::move(remembered->tree));
    memory->Recycle(std::move(remembered->artifacts));
  }
}

void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// A workspace with what the rules treat apart: build output (the tables
// part), a dependency folder, version-control internals, our bookkeeping,
// a credential file, a link and a pipe.
void MakeWorkspace(const std::string& w) {
  for (int i = 0; i < 30; ++i) Write(w + Numbered("/src/d", i % 5) + Numbered("/f", i) + ".c", Numbered("x", i));
  Write(w + "/README.md", "readme");
  Write(w + "/build/out.bin", "out");
  Write(w + "/node_modules/m/index.js", "dep");
  Write(w + "/.git/HEAD", "ref: refs/heads/main\n");
  Write(w + "/.git/refs/heads/main", "abc\n");
  Write(w + "/.git/objects/ab/cdef", "obj");
  Write(w + "/.marrowbay/state.json", "{}");
  Write(w + "/.env", "SECRET=1");
  fs::create_symlink("README.md", w + "/readme-link");
  ASSERT_TRUE(platform::MakeFifo(w + "/pipe").ok());
}

TEST(WalkMemory, RandomChangesGiveWhatAFreshWalkGives) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Scratch s;
    const std::string w = s.Path("ws");
    MakeWorkspace(w);
    // A second name outside the tree, a folder waiting outside, and a file
    // written through a map. (A map that stays open across walks is the
    // one gap: AMappingHeldOpenIsSeenOnceItIsGone.)
    fs::create_hard_link(w + "/src/d1/f1.c", s.Path("outside-name"));
    Write(s.Path("away/x/y.c"), "away");
    Write(w + "/src/d2/mapped.c", std::string(4096, 'm'));

    WalkMemory memory;
    ASSERT_TRUE(memory.watcher()->running());
    ExpectSame(w, &memory, "first walk");
    ExpectSame(w, &memory, "nothing changed");
    EXPECT_EQ(memory.Last().listed, 0);
    EXPECT_EQ(memory.Last().reused, memory.Last().folders);

    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    bool awayIn = false, linked = false;
    int64_t stamp = 1000000000;
    // A regular file of folder `d` (not the mapped one), or "".
    auto someFile = [&](const std::string& d) -> std::string {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, fs::directory_options::skip_permission_denied, ec)) {
        if (e.is_regular_file() && !e.is_symlink() && e.path().filename() != "mapped.c") return e.path().string();
      }
      return "";
    };
    for (int step = 0; step < 90; ++step) {
      const std::string d = w + Numbered("/src/d", pick(5));
      std::string what;
      switch (pick(22)) {
        case 0: what = "create a file"; Write(d + Numbered("/new", step) + ".c", "new"); break;
        case 1:
          what = "delete a file";
          for (const auto& e : fs::directory_iterator(d, fs::directory_options::skip_permission_denied)) {
            if (e.is_regular_file() && e.path().filename() != "mapped.c") {
              fs::remove(e.path());
              break;
            }
          }
          break;
        case 2:
          what = "rename a file to another folder";
          for (const auto& e : fs::directory_iterator(d)) {
            if (e.is_regular_file() && e.path().filename() != "mapped.c") {
              std::error_code ec;
              fs::create_directories(w + "/src/d0", ec);
              fs::rename(e.path(), w + Numbered("/src/d0/moved", step) + ".c", ec);
              break;
            }
          }
          break;
        case 3:
          what = "move a folder in from outside, or out again";
          if (!awayIn) fs::rename(s.Path("away"), w + "/src/away");
          else fs::rename(w + "/src/away", s.Path("away"));
          awayIn = !awayIn;
          break;
        case 4:
          what = "replace a folder by a link, or back";
          if (!linked) {
            fs::rename(w + "/src/d3", s.Path(Numbered("d3-", step)));
            fs::create_directory_symlink(s.Path(Numbered("d3-", step)), w + "/src/d3");
          } else {
            fs::remove(w + "/src/d3");
            Write(w + "/src/d3/again.c", "again");
          }
          linked = !linked;
          break;
        case 5: what = "grow a file"; Append(w + "/src/d1/f1.c", "more"); break;
        case 6:
          what = "change only the modification time";
          if (!fs::exists(w + "/src/d4/f4.c")) Write(w + "/src/d4/f4.c", "x4");
          testing::SetMTime(w + "/src/d4/f4.c", ++stamp * 1000000000 + 123);  // a second no write gives
          break;
        case 7: {
          what = "map, write through the map, unmap and close";
          if (!fs::is_regular_file(w + "/src/d2/mapped.c")) break;  // the folder is a link now
          auto map = platform::FileMapping::Open(w + "/src/d2/mapped.c", 4096);
          ASSERT_TRUE(map.ok()) << map.error().message();
          map->data()[step % 4096] = static_cast<char>('a' + step % 26);
          map->Close();
          break;
        }
        case 8: what = "write through the name outside"; Append(s.Path("outside-name"), "x"); break;
        case 9:
          what = "chmod a file";
          if (!fs::exists(w + "/src/d0/f0.c")) Write(w + "/src/d0/f0.c", "x0");
          fs::permissions(w + "/src/d0/f0.c", step % 2 ? fs::perms::owner_all : fs::perms::owner_read);
          break;
        case 10:
          what = "add or remove an ignore file";
          if (fs::exists(w + "/src/.gitignore")) fs::remove(w + "/src/.gitignore");
          else Write(w + "/src/.gitignore", "*.c\n");
          break;
        case 11: what = "a left-out folder gains a file"; Write(w + Numbered("/node_modules/m/x", step) + ".js", "x"); break;
        case 12: what = "build output changes"; Write(w + Numbered("/build/o", step % 3), Numbered("o", step)); break;
        case 13:
          what = "a log grows past the size the rules keep";
          Write(w + "/src/d2/run.jsonl", "{}\n");
          fs::resize_file(w + "/src/d2/run.jsonl", step % 2 ? (2 << 20) : 10);
          break;
        case 14:
          what = "a commit and an object";
          Write(w + "/.git/refs/heads/main", Numbered("c", step));
          Write(w + Numbered("/.git/objects/cd/o", step), "obj");
          break;
        case 15:
          what = "a new folder with files, then a folder removed";
          Write(w + Numbered("/src/n", step) + "/a.c", "a");
          if (step % 3 == 0) fs::remove_all(w + Numbered("/src/n", step - 3));
          break;
        case 16:
          what = "a file becomes a folder";
          fs::remove_all(w + "/src/d4/flip");
          if (step % 2) Write(w + "/src/d4/flip/inside.c", "in");
          else Write(w + "/src/d4/flip", "file");
          break;
        case 17: {
          what = "a name made outside, then written through";
          const std::string f = someFile(d);
          if (f.empty()) break;
          const std::string late = s.Path(Numbered("late-name-", step));
          fs::create_hard_link(f, late);
          Append(late, "late");
          break;
        }
        case 18: {
          what = "truncate";
          const std::string f = someFile(d);
          if (!f.empty()) fs::resize_file(f, static_cast<uintmax_t>(step % 3));
          break;
        }
        case 19: {
          what = "set both times, nothing else";
          const std::string f = someFile(d);
          if (f.empty()) break;
          const int64_t accessed = ++stamp, modified = ++stamp;
          ASSERT_TRUE(platform::SetPathTimes(f, accessed * 1000000000 + 7, modified * 1000000000 + 9,
                                             platform::Follow::kNoLinks)
                          .ok());
          break;
        }
        case 20: {
          what = "a file replaced by a rename over it";
          const std::string f = someFile(d);
          if (f.empty()) break;
          Write(d + "/.replacing", Numbered("replaced ", step));
          fs::rename(d + "/.replacing", f);
          break;
        }
        case 21: {
          what = "open for reading and writing, write in place, close";
          const std::string f = someFile(d);
          if (f.empty()) break;
          auto file = platform::File::Open(f, platform::OpenMode::kReadWrite);
          ASSERT_TRUE(file.ok()) << file.error().message();
          ASSERT_TRUE(file->Write("Z").ok());
          ASSERT_TRUE(file->Close().ok());
          break;
        }
      }
      ExpectSame(w, &memory, Numbered("step ", step) + ": " + what);
      if (::testing::Test::HasFailure()) break;
    }
    if (linked) fs::remove(w + "/src/d3");
  }
}

// Writes that no folder's watch reports are seen all the same: the file's
// own watch reports them, so that only that file is examined again and no
// folder is listed again.
TEST(WalkMemory, WritesNoWatchReportsAreSeenWithoutListing) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  fs::create_hard_link(w + "/src/d1/f1.c", s.Path("outside-name"));
  WalkMemory memory;
  ExpectSame(w, &memory, "first walk");
  memory.ArmWaitingFiles();
  auto before = ScanDirBoth(w, 0, &memory);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(memory.Last().examined, 0) << "nothing changed: every file vouched for by its watch";
  Append(s.Path("outside-name"), "written elsewhere");
  auto after = ScanDirBoth(w, 0, &memory);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(memory.Last().listed, 0);
  EXPECT_EQ(memory.Last().examined, 1) << "of " << memory.Last().files;
  EXPECT_EQ(memory.Last().reused, memory.Last().folders - 1);  // all but the file's folder
  EXPECT_NE(after->artifacts.at("src/d1/f1.c"), before->artifacts.at("src/d1/f1.c"));
  EXPECT_NE(after->tree_table(), before->tree_table());
  ExpectSame(w, &memory, "after the write");
}

// An ordinary edit examines the files of its folder again, without listing
// the folder again.
TEST(WalkMemory, AnEditExaminesItsFolderWithoutListingIt) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  WalkMemory memory;
  ExpectSame(w, &memory, "first walk");
  memory.ArmWaitingFiles();
  ExpectSame(w, &memory, "nothing changed");
  Append(w + "/src/d1/f6.c", "edited");
  ExpectSame(w, &memory, "after the edit");
  EXPECT_EQ(memory.Last().listed, 0);
  EXPECT_EQ(memory.Last().examined, 6);  // the files of src/d1
  ExpectSame(w, &memory, "nothing changed since");
  EXPECT_EQ(memory.Last().examined, 0);
}

// The gap that stays: a write through a shared writable mapping raises no
// notification while the mapping lives, so a walk through the memory keeps
// the file's remembered state (a walk that examines the file sees the
// write only when the system moved its modification time, which it does
// at the first write to a clean page). Once the mapping and its descriptor
// are gone the end of the writable open is reported, and the next walk
// gives what a fresh one gives.
TEST(WalkMemory, AMappingHeldOpenIsSeenOnceItIsGone) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  Write(w + "/src/d2/mapped.c", std::string(4096, 'm'));
  auto map = platform::FileMapping::Open(w + "/src/d2/mapped.c", 4096);
  ASSERT_TRUE(map.ok()) << map.error().message();
  WalkMemory memory;
  ExpectSame(w, &memory, "first walk");
  memory.ArmWaitingFiles();
  auto before = ScanDirBoth(w, 0, &memory);
  ASSERT_TRUE(before.ok());
  // A later modification time than any the file had.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  map->data()[0] = 'z';
  auto during = ScanDirBoth(w, 0, &memory);
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(memory.Last().examined, 0);
  EXPECT_EQ(during->artifacts.at("src/d2/mapped.c"), before->artifacts.at("src/d2/mapped.c"))
      << "the write through the live mapping was reported: the gap is closed, say so here";
  map->Close();
  ExpectSame(w, &memory, "the mapping gone");
  EXPECT_GE(memory.Last().examined, 1);
}

// The first walk arms no file watch, nor does a walk before they are armed
// afterwards: those walks examine every file. A file written meanwhile
// where no folder's watch sees it (through a name outside the tree) keeps
// no watch, since its state read after the arming is not the one
// remembered: the next walk examines it and shows the write.
TEST(WalkMemory, FileWatchesArmedAfterwardsTrustOnlyAnUnchangedState) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  fs::create_hard_link(w + "/src/d1/f1.c", s.Path("outside-name"));
  WalkMemory memory(nullptr, 0, false);
  ExpectSame(w, &memory, "first walk");
  const int64_t files = memory.Last().examined;
  EXPECT_GE(files, 30);
  EXPECT_EQ(memory.watcher()->Counts().file_watches, 0);
  ExpectSame(w, &memory, "before the arming");
  EXPECT_EQ(memory.Last().examined, files);
  EXPECT_EQ(memory.Last().listed, 0);
  EXPECT_EQ(memory.watcher()->Counts().file_watches, 0);

  Append(s.Path("outside-name"), "written elsewhere");
  memory.ArmWaitingFiles();
  EXPECT_EQ(memory.Last().armed_later, files - 1) << "every file but the one written";
  ExpectSame(w, &memory, "after the arming");
  EXPECT_EQ(memory.Last().examined, 1);
  ExpectSame(w, &memory, "nothing changed");
  EXPECT_EQ(memory.Last().examined, 0);

  // After a loss of events the walk starts a new epoch: again no file watch
  // is armed until afterwards.
  memory.watcher()->Reset();
  ExpectSame(w, &memory, "after a reset");
  EXPECT_EQ(memory.Last().listed, memory.Last().folders);
  EXPECT_EQ(memory.watcher()->Counts().file_watches, 0);
  memory.ArmWaitingFiles();
  ExpectSame(w, &memory, "armed again");
  EXPECT_EQ(memory.Last().examined, 0);
}

// A walk that is the same as the last one hands back that walk's tables
// themselves once their holder returned them, but only tables that hold
// exactly its files: one a holder changed is not used as it is.
TEST(WalkMemory, TheLastWalksTablesServeAgainOnlyWhenTheyHoldExactlyItsFiles) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  WalkMemory memory(nullptr, 0, false);
  ExpectSame(w, &memory, "first walk");
  memory.ArmWaitingFiles();
  auto a = ScanDirBoth(w, 0, &memory);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(a->tree_is_artifacts);  // the build output keeps the tree table apart
  const void* artNode = &*a->artifacts.begin();
  const void* treeNode = &*a->tree.begin();
  memory.Recycle(std::move(a->tree));
  memory.Recycle(std::move(a->artifacts));
  auto b = ScanDirBoth(w, 0, &memory);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(&*b->artifacts.begin(), artNode);
  EXPECT_EQ(&*b->tree.begin(), treeNode);
  auto fresh = ScanDirBoth(w, 0);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(b->artifacts, fresh->artifacts);
  EXPECT_EQ(b->tree, fresh->tree);

  // Handed back changed: the same size, one stamp off.
  std::prev(b->artifacts.end())->second.mtime += 1;
  b->tree.begin()->second.size += 1;
  memory.Recycle(std::move(b->tree));
  memory.Recycle(std::move(b->artifacts));
  ExpectSame(w, &memory, "tables handed back changed");
}

// Notifications a test controls: the system's, or none at all ("deaf"),
// with a limit on folders watched and a loss of events reported on demand.
class ControlledWatch : public platform::DirWatch {
 public:
  struct Control {
    std::atomic<bool> deaf{false};
    std::atomic<bool> lose{false};
    std::atomic<int64_t> limit{1 << 20};
    std::atomic<int64_t> fileLimit{1 << 20};
    std::atomic<bool> noFiles{false};
  };
  ControlledWatch(std::unique_ptr<platform::DirWatch> real, Control* c) : real_(std::move(real)), c_(c) {}
  base::Result<int> Add(const platform::DirRef& dir) override {
    if (real_->watches() >= c_->limit) return base::Error::New("limit", "watch_limit");
    return real_->Add(dir);
  }
  base::Result<int> AddFile(const platform::DirRef& dir, const char* name) override {
    if (c_->noFiles) return base::Error::New("none here", "not_available");
    std::lock_guard<std::mutex> lock(filesMu_);  // the walk's threads arm files at once
    if (files_ >= c_->fileLimit) return base::Error::New("limit", "watch_limit");
    auto id = real_->AddFile(dir, name);
    if (id.ok()) ++files_;  // (each time: a few files watched twice make the limit come sooner)
    return id;
  }
  std::vector<platform::DirWatchEvent> Drain() override {
    auto ev = real_->Drain();
    if (c_->deaf) ev.clear();
    if (c_->lose.exchange(false)) ev.push_back({-1, platform::DirWatchEvent::kLost});
    return ev;
  }
  int64_t watches() const override { return real_->watches(); }
  int64_t limit() const override { return c_->limit; }

 private:
  std::unique_ptr<platform::DirWatch> real_;
  Control* c_;
  std::mutex filesMu_;
  int64_t files_ = 0;
};

FolderWatcher::MakeFn Controlled(ControlledWatch::Control* c) {
  return [c](int64_t m) -> base::Result<std::unique_ptr<platform::DirWatch>> {
    auto real = platform::DirWatch::Start({m});
    if (!real.ok()) return real.error();
    return std::unique_ptr<platform::DirWatch>(new ControlledWatch(std::move(*real), c));
  };
}

TEST(WalkMemory, LostEventsListEverythingAgain) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  ControlledWatch::Control c;
  WalkMemory memory(Controlled(&c));
  ExpectSame(w, &memory, "first walk");
  memory.ArmWaitingFiles();
  fs::create_hard_link(w + "/src/d1/f1.c", s.Path("outside-name"));
  ExpectSame(w, &memory, "a second name");
  ExpectSame(w, &memory, "nothing changed");
  const int64_t files = memory.Last().files;
  EXPECT_EQ(memory.Last().examined, 0);
  // Changes whose notices are lost: only the loss is reported.
  c.deaf = true;
  Write(w + "/src/d2/unseen.c", "unseen");
  fs::remove(w + "/src/d3/f3.c");
  Append(w + "/src/d0/f0.c", "unseen");
  Append(s.Path("outside-name"), "unseen");
  c.lose = true;
  ExpectSame(w, &memory, "after the loss");
  EXPECT_EQ(memory.Last().listed, memory.Last().folders);
  EXPECT_GE(memory.Last().examined, files) << "every file examined again";
  EXPECT_EQ(memory.watcher()->Counts().resets, 1);
}

// Files beyond the limit of file watches have no watch: they are examined
// on every walk, and what is written to them is seen; the others are not.
TEST(WalkMemory, FilesBeyondTheFileWatchLimitAreExaminedEveryTime) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  ControlledWatch::Control c;
  c.fileLimit = 10;
  WalkMemory memory(Controlled(&c));
  ExpectSame(w, &memory, "first walk");
  memory.ArmWaitingFiles();
  const int64_t first = memory.Last().examined;
  ExpectSame(w, &memory, "nothing changed");
  EXPECT_EQ(memory.Last().examined, first - 10);
  EXPECT_GT(memory.Last().examined, 0);
  EXPECT_GE(memory.watcher()->Counts().files_refused, 1);
  // No notice reaches the memory: only the files it watches can keep a
  // stale state; every other one is read again and shows the write.
  auto before = ScanDirBoth(w, 0);
  ASSERT_TRUE(before.ok());
  c.deaf = true;
  for (const auto& e : fs::recursive_directory_iterator(w + "/src")) {
    if (e.is_regular_file()) Append(e.path().string(), "x");
  }
  auto remembered = ScanDirBoth(w, 0, &memory);
  auto fresh = ScanDirBoth(w, 0);
  ASSERT_TRUE(remembered.ok() && fresh.ok());
  int stale = 0, seen = 0;
  for (const auto& [path, stamp] : fresh->artifacts) {
    if (!path.starts_with("src/")) continue;
    if (remembered->artifacts.at(path) == stamp) ++seen;
    else if (remembered->artifacts.at(path) == before->artifacts.at(path)) ++stale;
    else ADD_FAILURE() << path;
  }
  EXPECT_LE(stale, 10);
  EXPECT_EQ(seen + stale, 30);
  // Notices heard again, after a loss: everything is read again.
  c.deaf = false;
  c.lose = true;
  ExpectSame(w, &memory, "after the loss");
}

// Where single files cannot be watched, every file is examined on every
// walk, as when the memory only knew folders.
TEST(WalkMemory, WithoutFileWatchesEveryFileIsExamined) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  fs::create_hard_link(w + "/src/d1/f1.c", s.Path("outside-name"));
  ControlledWatch::Control c;
  c.noFiles = true;
  WalkMemory memory(Controlled(&c));
  ExpectSame(w, &memory, "first walk");
  const int64_t first = memory.Last().examined;
  ExpectSame(w, &memory, "nothing changed");
  EXPECT_EQ(memory.Last().examined, first);
  EXPECT_EQ(memory.Last().listed, 0);
  Append(s.Path("outside-name"), "written elsewhere");
  ExpectSame(w, &memory, "a write through the name outside");
  EXPECT_EQ(memory.Last().examined, first);
  EXPECT_EQ(memory.watcher()->Counts().file_watches, 0);
}

TEST(WalkMemory, FoldersBeyondTheWatchLimitAreListedEveryTime) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  ControlledWatch::Control c;
  c.limit = 1;  // the root only: it is listed first
  WalkMemory memory(Controlled(&c));
  ExpectSame(w, &memory, "first walk");
  // No notice reaches the memory: only the unwatched folders may show the
  // new names.
  c.deaf = true;
  for (int i = 0; i < 5; ++i) Write(w + Numbered("/src/d", i) + "/late.c", "late");
  Write(w + "/src/d0/deeper/new.c", "new");
  ExpectSame(w, &memory, "after the changes");
  EXPECT_EQ(memory.Last().listed, memory.Last().folders - 1);
  EXPECT_GE(memory.watcher()->Counts().refused, 1);
}

TEST(WalkMemory, AnotherFolderAtAWatchedPathIsListed) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  ControlledWatch::Control c;
  WalkMemory memory(Controlled(&c));
  ExpectSame(w, &memory, "first walk");
  // The folder is replaced by another and no notice tells (as when one is
  // mounted over it): the new folder is made before the old one goes, so
  // it cannot take the old one's number.
  c.deaf = true;
  Write(w + "/src/d1.new/other.c", "other");
  fs::remove_all(w + "/src/d1");
  fs::rename(w + "/src/d1.new", w + "/src/d1");
  ExpectSame(w, &memory, "after the swap");
}

TEST(WalkMemory, WithoutNotificationsEveryFolderIsListed) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeWorkspace(w);
  WalkMemory memory([](int64_t) -> base::Result<std::unique_ptr<platform::DirWatch>> {
    return base::Error::New("none here", "not_available");
  });
  EXPECT_FALSE(memory.watcher()->running());
  ExpectSame(w, &memory, "first walk");
  Write(w + "/src/d0/more.c", "more");
  ExpectSame(w, &memory, "second walk");
  EXPECT_EQ(memory.Last().listed, memory.Last().folders);
}

TEST(WalkMemory, AnotherTreeOrRootStartsAfresh) {
  Scratch s;
  const std::string a = s.Path("a"), b = s.Path("b");
  MakeWorkspace(a);
  Write(b + "/only.c", "b");
  WalkMemory memory;
  ExpectSame(a, &memory, "tree a");
  ExpectSame(b, &memory, "tree b");
  EXPECT_EQ(memory.Last().forgotten, 1);
  ExpectSame(a, &memory, "tree a again");
  // The root replaced by another folder with the same names.
  MakeWorkspace(s.Path("a2"));
  Write(s.Path("a2/src/d0/only-here.c"), "new");
  fs::rename(a, s.Path("a-old"));
  fs::rename(s.Path("a2"), a);
  ExpectSame(a, &memory, "root replaced");
  EXPECT_EQ(memory.Last().listed, memory.Last().folders);
  // Each switch dropped the watches of the tree before (and the move of
  // the old root was reported as well).
  EXPECT_EQ(memory.watcher()->Counts().resets, 4);
  ExpectSame(a, &memory, "root replaced, again");
  EXPECT_EQ(memory.Last().listed, 0);
}

TEST(WalkMemory, MemoriesAreKeptPerFolderUpToALimit) {
  WalkMemories memories(2);
  auto a = memories.For("/w/a");
  EXPECT_EQ(memories.For("/w/a"), a);
  auto b = memories.For("/w/b");
  EXPECT_NE(a, b);
  (void)memories.For("/w/a");  // a used last: b goes first
  (void)memories.For("/w/c");
  EXPECT_EQ(memories.For("/w/a"), a);
  EXPECT_NE(memories.For("/w/b"), b);
}

}  // namespace
}  // namespace changes
