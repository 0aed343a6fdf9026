/*
 * Exercises DirWatch against real folders in a temporary directory: a test adds watches, changes
 * something through the file system and then inspects what Drain returns. Drain empties the queue,
 * so a check covers only what happened since the previous Drain, and a call whose result is thrown
 * away clears the noise of the setup. The fixture owns the opened folder descriptors until
 * TearDown. When no watch can be started the tests skip, and those about single files, room left
 * for folders and queue overflow are built on Linux only.
 */
#include "platform/dir_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

class DirWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vt-dirwatch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    // With an error code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Makes the folder if it is missing and opens it anew on each call, so two calls with one name
  // give two descriptors of the same folder. The fixture closes them, not the caller.
  int Open(const std::string& rel) {
    fs::create_directories(dir_ + "/" + rel);
    int fd = ::open((dir_ + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fds_.push_back(fd);
    return fd;
  }
  DirRef Ref(const std::string& rel) { return DirRef::Open(Open(rel)); }
  // Gives null when no watch could be started, which the tests turn into a skip. On Linux a
  // failure that does not carry the EMFILE text also fails the test, so that a real setup error
  // cannot hide behind the skip.
  std::unique_ptr<DirWatch> Started(int64_t max = 0) {
    auto w = DirWatch::Start({max});
#ifdef __linux__
    // Every process of the user shares a small number of notification
    // instances; only running out of those excuses a failure here.
    if (!w.ok()) {
      EXPECT_NE(w.error().message().find(std::strerror(EMFILE)), std::string::npos) << w.error().message();
    }
#endif
    return w.ok() ? std::move(*w) : nullptr;
  }
  // One matching event is enough; duplicates and further events are ignored. What must not happen
  // therefore needs its own check.
  static bool Has(const std::vector<DirWatchEvent>& ev, int id, DirWatchEvent::Kind kind) {
    return std::any_of(ev.begin(), ev.end(), [&](const DirWatchEvent& e) { return e.id == id && e.kind == kind; });
  }
  std::string dir_;
  std::vector<int> fds_;
};

TEST_F(DirWatchTest, ReportsWhatHappensAmongAFoldersEntries) {
  auto w = Started();
  if (!w) GTEST_SKIP() << "no folder notifications here";
  auto a = w->Add(Ref("a"));
  // Kept in a variable because the test has to close this descriptor itself before TearDown.
  int bfd = Open("b");
  auto b = w->Add(DirRef::Open(bfd));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Ref opens a second descriptor here, so the equal id shows that folders are matched by what
  // they are, not by descriptor number.
  EXPECT_EQ(*w->Add(Ref("a")), *a) << "the same folder keeps its id";
  EXPECT_EQ(w->watches(), 2);
  EXPECT_TRUE(w->Drain().empty());

  struct Case {
    std::string name;
    std::function<void()> change;
    DirWatchEvent::Kind kind;
  };
  // Creating the file is itself a kEntries event. It is drained before the cases, or the first of
  // them would find it and fail its check that no names changed.
  std::ofstream(dir_ + "/a/f") << "1";
  (void)w->Drain();
  // The order matters, since each change starts from what the earlier ones left: f is written
  // before its mode drops to owner read, f becomes g before g is removed, and sub exists before it
  // is renamed.
  const std::vector<Case> cases = {
      {"a file written", [&] { std::ofstream(dir_ + "/a/f", std::ios::app) << "2"; }, DirWatchEvent::kFiles},
      {"a file's time set", [&] { fs::last_write_time(dir_ + "/a/f", fs::file_time_type::clock::now()); },
       DirWatchEvent::kFiles},
      {"a file's mode set", [&] { fs::permissions(dir_ + "/a/f", fs::perms::owner_read); }, DirWatchEvent::kFiles},
      {"a file renamed", [&] { fs::rename(dir_ + "/a/f", dir_ + "/a/g"); }, DirWatchEvent::kEntries},
      {"a file removed", [&] { fs::remove(dir_ + "/a/g"); }, DirWatchEvent::kEntries},
      {"a folder made", [&] { fs::create_directory(dir_ + "/a/sub"); }, DirWatchEvent::kEntries},
      {"a folder renamed in it", [&] { fs::rename(dir_ + "/a/sub", dir_ + "/a/sub2"); }, DirWatchEvent::kFolderMoved},
  };
  for (const Case& c : cases) {
    c.change();
    // Drain does not wait, so this relies on the event being queued by the time the call that made
    // the change returns.
    auto ev = w->Drain();
    EXPECT_TRUE(Has(ev, *a, c.kind)) << c.name;
    // A file's content or attributes leave the folder's names as they were.
    if (c.kind == DirWatchEvent::kFiles) {
      EXPECT_FALSE(Has(ev, *a, DirWatchEvent::kEntries)) << c.name;
    }
    // Folder b was not touched, so an event with its id would mean that events are assigned to the
    // wrong watch.
    EXPECT_FALSE(std::any_of(ev.begin(), ev.end(), [&](const DirWatchEvent& e) { return e.id == *b; })) << c.name;
  }

  // The watched folder itself moved, then removed: its watch ends (once
  // nothing holds the folder open any more).
  fs::rename(dir_ + "/b", dir_ + "/b2");
  EXPECT_TRUE(Has(w->Drain(), *b, DirWatchEvent::kMoved));
  ::close(bfd);
  // Taken off the list, because by the time of TearDown the same number could belong to another
  // open file.
  fds_.erase(std::find(fds_.begin(), fds_.end(), bfd));
  fs::remove_all(dir_ + "/b2");
  EXPECT_TRUE(Has(w->Drain(), *b, DirWatchEvent::kGone));
  EXPECT_EQ(w->watches(), 1);
}

TEST_F(DirWatchTest, LimitRefusesNewFoldersButNotOnesAlreadyWatched) {
  auto w = Started(2);
  if (!w) GTEST_SKIP() << "no folder notifications here";
  EXPECT_EQ(w->limit(), 2);
  auto a = w->Add(Ref("a"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(w->Add(Ref("b")).ok());
  auto c = w->Add(Ref("c"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is("watch_limit")) << c.error().message();
  // The limit of 2 is already used up, yet this succeeds because a folder already watched needs no
  // new watch.
  EXPECT_EQ(*w->Add(Ref("a")), *a);
  EXPECT_EQ(w->watches(), 2);
  std::ofstream(dir_ + "/c/f") << "x";
  // On inotify, dropping a watch queues a closing notice of its own. The caller never received an
  // id for the refused folder, so that notice must not come out as kGone.
  for (const DirWatchEvent& e : w->Drain()) EXPECT_NE(e.kind, DirWatchEvent::kGone) << "the refused watch's end is not reported";

  // The default leaves half of the system's limit to other programs.
  auto d = Started();
  int64_t sys = SystemDirWatchLimit();
  // A limit of 0 means unknown, and then there is no half to compare with.
  if (d && sys > 0) {
    EXPECT_EQ(d->limit(), sys / 2);
  }
}

#ifdef __linux__
// A file's watch follows the file, not the name it was watched by: what is
// done through a second name outside every watched folder is reported too.
TEST_F(DirWatchTest, AFilesWatchReportsWhatIsDoneThroughAnyName) {
  auto w = Started();
  if (!w) GTEST_SKIP() << "no folder notifications here";
  const DirRef a = Ref("a");
  std::ofstream(dir_ + "/a/f") << std::string(8192, 'f');
  std::ofstream(dir_ + "/a/other") << "o";
  fs::create_directories(dir_ + "/elsewhere");
  // Both names lead to one inode, and elsewhere never gets a folder watch, so changes made through
  // this name can be noticed only by the file's watch.
  fs::create_hard_link(dir_ + "/a/f", dir_ + "/elsewhere/second");
  auto folder = w->Add(a);
  auto f = w->AddFile(a, "f");
  auto other = w->AddFile(a, "other");
  ASSERT_TRUE(folder.ok() && f.ok() && other.ok()) << (f.ok() ? "" : f.error().message());
  EXPECT_NE(*f, *folder);
  EXPECT_NE(*f, *other);
  EXPECT_EQ(*w->AddFile(a, "f"), *f) << "the same file keeps its id";
  EXPECT_EQ(*w->AddFile(Ref("elsewhere"), "second"), *f) << "under any of its names";
  EXPECT_EQ(w->watches(), 3);
  // A name has to be one existing entry of the folder itself. The unchanged count afterwards shows
  // that a refusal leaves no watch behind.
  for (const char* bad : {"", "x/y", ".", "..", "missing"}) EXPECT_FALSE(w->AddFile(a, bad).ok()) << bad;
  EXPECT_EQ(w->watches(), 3);
  fs::create_directory(dir_ + "/a/sub");
  // The folder is watched first on purpose: inotify keeps one watch per inode, so a file watch
  // added to it would alter the folder's own watch.
  auto sub = w->Add(Ref("a/sub"));
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE(w->AddFile(a, "sub").ok()) << "a watched folder is no file";
  (void)w->Drain();

  const std::string second = dir_ + "/elsewhere/second";
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // The changes build on each other: the mode keeps the owner's write bit so that the later opens
  // for writing succeed, and the third name is made before it is removed.
  const std::vector<Case> cases = {
      {"written through the second name", [&] { std::ofstream(second, std::ios::app) << "x"; }},
      {"truncated", [&] { fs::resize_file(second, 100); }},
      {"its times set", [&] { fs::last_write_time(second, fs::file_time_type::clock::now()); }},
      {"its mode set", [&] { fs::permissions(second, fs::perms::owner_read | fs::perms::owner_write); }},
      {"a third name made", [&] { fs::create_hard_link(second, dir_ + "/elsewhere/third"); }},
      {"a name removed", [&] { fs::remove(dir_ + "/elsewhere/third"); }},
      {"opened for writing, written, closed",
       [&] {
         int fd = ::open(second.c_str(), O_RDWR | O_CLOEXEC);
         // ASSERT returns from this lambda only; the loop below still drains and checks the case.
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "y", 1, 0), 1);
         ::close(fd);
       }},
      {"opened for writing and closed unwritten",
       [&] {
         // Closing a writable descriptor is reported by how the file was opened, whether or not
         // anything was written.
         int fd = ::open(second.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    c.change();
    auto ev = w->Drain();
    EXPECT_TRUE(Has(ev, *f, DirWatchEvent::kFile)) << c.name;
    EXPECT_FALSE(Has(ev, *other, DirWatchEvent::kFile)) << c.name;
    EXPECT_FALSE(Has(ev, *folder, DirWatchEvent::kEntries)) << c.name << ": the folder's names did not change";
  }

  // A write through a shared mapping raises nothing while the mapping
  // lives; its end (the last descriptor or mapping gone) is reported.
  int fd = ::open(second.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The truncation above left 100 bytes and the one-byte write at offset 0 kept that size, so the
  // mapping covers exactly the file's content.
  void* map = ::mmap(nullptr, 100, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  ::close(fd);
  (void)w->Drain();
  static_cast<char*>(map)[0] = 'z';
  EXPECT_FALSE(Has(w->Drain(), *f, DirWatchEvent::kFile)) << "if this fails, the gap is closed: say so";
  ::munmap(map, 100);
  EXPECT_TRUE(Has(w->Drain(), *f, DirWatchEvent::kFile)) << "the mapping's end";

  // Renamed, then every name removed: reported, and the watch ends.
  fs::rename(dir_ + "/a/f", dir_ + "/a/g");
  EXPECT_TRUE(Has(w->Drain(), *f, DirWatchEvent::kFile));
  fs::remove(dir_ + "/a/g");
  // The third name is already gone and nothing holds the file open, so this removes the last name
  // and the inode with it, which ends the watch.
  fs::remove(second);
  EXPECT_TRUE(Has(w->Drain(), *f, DirWatchEvent::kFile));
  EXPECT_EQ(w->watches(), 3);  // a, a/sub, other
}

// Files leave an eighth of the limit to folders.
TEST_F(DirWatchTest, FilesCountAgainstTheLimitAndLeaveRoomForFolders) {
  // An eighth of 16 is 2, so files are refused once 14 watches are held, and the 20 files made
  // below are more than can fit.
  auto w = Started(16);
  if (!w) GTEST_SKIP() << "no folder notifications here";
  const DirRef a = Ref("a");
  ASSERT_TRUE(w->Add(a).ok());
  for (int i = 0; i < 20; ++i) std::ofstream(dir_ + "/a/" + std::to_string(i)) << i;
  int watched = 0;
  // Starts with an error of another kind, so the check below fails if no file was refused at all.
  base::Error refused = base::Error::New("none");
  for (int i = 0; i < 20; ++i) {
    auto id = w->AddFile(a, std::to_string(i).c_str());
    if (id.ok()) ++watched;
    else refused = id.error();
  }
  EXPECT_EQ(watched, 13);  // 14 of 16 for files, one taken by the folder
  EXPECT_TRUE(refused.Is("watch_limit")) << refused.message();
  EXPECT_TRUE(w->AddFile(a, "0").ok()) << "one already watched is no new watch";
  // With 14 watches held, b and c take the two places kept for folders (15, then 16), and d finds
  // the whole limit used.
  EXPECT_TRUE(w->Add(Ref("b")).ok());
  EXPECT_TRUE(w->Add(Ref("c")).ok());
  EXPECT_FALSE(w->Add(Ref("d")).ok());
  EXPECT_EQ(w->watches(), 16);
  std::ofstream(dir_ + "/a/19", std::ios::app) << "x";  // refused: its watch was dropped at once
  // Folder a is still watched and may report this write as kFiles; only a kFile event would reveal
  // a file watch left behind.
  for (const DirWatchEvent& e : w->Drain()) EXPECT_NE(e.kind, DirWatchEvent::kFile);
}

// More events than the system queues: the loss is reported.
TEST_F(DirWatchTest, QueueOverflowIsReportedAsLost) {
  std::ifstream q("/proc/sys/fs/inotify/max_queued_events");
  long long queued = 0;
  if (!(q >> queued) || queued > 100000) GTEST_SKIP() << "queue too long to fill in a test: " << queued;
  auto w = Started();
  if (!w) GTEST_SKIP() << "no folder notifications here";
  ASSERT_TRUE(w->Add(Ref("a")).ok());
  // Makes queued + 2 files without draining, each raising at least one event, so a queue of 16384
  // would face 16386 files. The names differ because inotify merges an event identical to the last
  // one queued.
  for (long long i = 0; i <= queued + 1; ++i) {
    int fd = ::open((dir_ + "/a/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto ev = w->Drain();
  EXPECT_TRUE(Has(ev, -1, DirWatchEvent::kLost));
}
#endif

}  // namespace
}  // namespace platform
