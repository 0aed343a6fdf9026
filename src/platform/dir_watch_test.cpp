#include "platform/dir_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
    char tmpl[] = "/tmp/vt-dirwatch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int Open(const std::string& rel) {
    fs::create_directories(dir_ + "/" + rel);
    int fd = ::open((dir_ + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fds_.push_back(fd);
    return fd;
  }
  DirRef Ref(const std::string& rel) { return DirRef::Open(Open(rel)); }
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
  int bfd = Open("b");
  auto b = w->Add(DirRef::Open(bfd));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*w->Add(Ref("a")), *a) << "the same folder keeps its id";
  EXPECT_EQ(w->watches(), 2);
  EXPECT_TRUE(w->Drain().empty());

  struct Case {
    std::string name;
    std::function<void()> change;
    DirWatchEvent::Kind kind;
  };
  std::ofstream(dir_ + "/a/f") << "1";
  const std::vector<Case> cases = {
      {"a file written", [&] { std::ofstream(dir_ + "/a/f", std::ios::app) << "2"; }, DirWatchEvent::kEntries},
      {"a file's time set", [&] { fs::last_write_time(dir_ + "/a/f", fs::file_time_type::clock::now()); },
       DirWatchEvent::kEntries},
      {"a file renamed", [&] { fs::rename(dir_ + "/a/f", dir_ + "/a/g"); }, DirWatchEvent::kEntries},
      {"a file removed", [&] { fs::remove(dir_ + "/a/g"); }, DirWatchEvent::kEntries},
      {"a folder made", [&] { fs::create_directory(dir_ + "/a/sub"); }, DirWatchEvent::kEntries},
      {"a folder renamed in it", [&] { fs::rename(dir_ + "/a/sub", dir_ + "/a/sub2"); }, DirWatchEvent::kFolderMoved},
  };
  for (const Case& c : cases) {
    c.change();
    auto ev = w->Drain();
    EXPECT_TRUE(Has(ev, *a, c.kind)) << c.name;
    EXPECT_FALSE(std::any_of(ev.begin(), ev.end(), [&](const DirWatchEvent& e) { return e.id == *b; })) << c.name;
  }

  // The watched folder itself moved, then removed: its watch ends (once
  // nothing holds the folder open any more).
  fs::rename(dir_ + "/b", dir_ + "/b2");
  EXPECT_TRUE(Has(w->Drain(), *b, DirWatchEvent::kMoved));
  ::close(bfd);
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
  EXPECT_EQ(*w->Add(Ref("a")), *a);
  EXPECT_EQ(w->watches(), 2);
  std::ofstream(dir_ + "/c/f") << "x";
  for (const DirWatchEvent& e : w->Drain()) EXPECT_NE(e.kind, DirWatchEvent::kGone) << "the refused watch's end is not reported";

  // The default leaves half of the system's limit to other programs.
  auto d = Started();
  int64_t sys = SystemDirWatchLimit();
  if (d && sys > 0) {
    EXPECT_EQ(d->limit(), sys / 2);
  }
}

#ifdef __linux__
// More events than the system queues: the loss is reported.
TEST_F(DirWatchTest, QueueOverflowIsReportedAsLost) {
  std::ifstream q("/proc/sys/fs/inotify/max_queued_events");
  long long queued = 0;
  if (!(q >> queued) || queued > 100000) GTEST_SKIP() << "queue too long to fill in a test: " << queued;
  auto w = Started();
  if (!w) GTEST_SKIP() << "no folder notifications here";
  ASSERT_TRUE(w->Add(Ref("a")).ok());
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
