#include "vocab/stat_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vocab {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A status call that hangs on some paths until the test lets it go.
class Hanging {
 public:
  explicit Hanging(std::string prefix) : prefix_(std::move(prefix)) {}
  // The status call to hand to StatWithDeadline.
  StatFunction Stat() {
    return [this](const std::string& path, FileStatus* out) {
      ++calls_;
      if (path.rfind(prefix_, 0) == 0) {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.wait(lock, [&] { return released_; });
        --waiting_;
        cv_.notify_all();
        return ETIMEDOUT;
      }
      if (path.find("missing") != std::string::npos) return ENOENT;
      out->is_dir = true;
      return 0;
    };
  }
  // Lets every hanging call go and waits until they have all left this
  // object, since the pool's workers outlive the test.
  ~Hanging() {
    std::unique_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_ == 0; });
  }
  int calls() const { return calls_; }

 private:
  std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
  std::atomic<int> calls_{0};
};

TEST(StatWithDeadline, NetworkVolumeStaysDeadAfterOneTimeout) {
  Hanging h("\\\\nas\\share");
  auto t0 = Clock::now();
  StatOutcome a = StatWithDeadline("\\\\nas\\share\\x", h.Stat());
  EXPECT_TRUE(a.timed_out);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, ETIMEDOUT);
  EXPECT_GE(Seconds(t0), 1.4);
  int calls = h.calls();
  // The root key is lower-cased: another spelling of the share answers at once.
  t0 = Clock::now();
  StatOutcome b = StatWithDeadline("\\\\NAS\\Share\\other", h.Stat());
  EXPECT_TRUE(b.timed_out);
  EXPECT_LT(Seconds(t0), 0.5);
  EXPECT_EQ(h.calls(), calls);
  EXPECT_TRUE(RootIsDead("\\\\nas\\SHARE"));
  EXPECT_FALSE(RootIsDead("\\\\nas\\other"));
}

TEST(StatWithDeadline, LocalVolumesAreNeverRemembered) {
  Hanging h("/slow");
  for (int i = 0; i < 2; ++i) {
    auto t0 = Clock::now();
    EXPECT_TRUE(StatWithDeadline("/slow/x", h.Stat()).timed_out);
    EXPECT_GE(Seconds(t0), 1.4);
  }
  EXPECT_FALSE(RootIsDead("/anything"));
  // A missing file is an ordinary answer and marks nothing; a healthy path
  // still answers while two workers hang.
  StatOutcome m = StatWithDeadline("/fine/missing", h.Stat());
  EXPECT_FALSE(m.timed_out);
  EXPECT_EQ(m.error, ENOENT);
  StatOutcome ok = StatWithDeadline("/fine/dir", h.Stat());
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.info.is_dir);
}

TEST(StatWithDeadline, RealFileSystem) {
  StatOutcome root = StatWithDeadline("/");
  EXPECT_TRUE(root.ok);
  EXPECT_TRUE(root.info.is_dir);
  EXPECT_EQ(StatWithDeadline("/no/such/path/here").error, ENOENT);
}

TEST(StatRootOf, Keys) {
  EXPECT_EQ(StatRootOf("\\\\Server\\Share\\a\\b"), "\\\\server\\share");
  EXPECT_EQ(StatRootOf("\\\\Server"), "\\\\server");
  EXPECT_EQ(StatRootOf("D:\\x"), "d:\\");
  EXPECT_EQ(StatRootOf("/home/x"), "/");
  EXPECT_EQ(StatRootOf("relative"), "/");
  EXPECT_TRUE(IsLocalRoot("/"));
}

}  // namespace
}  // namespace vocab
