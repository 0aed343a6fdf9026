#include "executor/look_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

namespace executor {
namespace {

struct Sched {
  int policy = -1;
  int priority = -1;
};

Sched SchedOfThisThread() {
  Sched s;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &s.policy, &p) == 0) s.priority = p.sched_priority;
  return s;
}

// A walk and baseline that note the rank of the threads they run on (the
// walk's own workers are started from its thread and inherit it).
struct Noted {
  Sched walk, baseline;
};

struct NotingLook : WorkspaceLook {
  explicit NotingLook(Noted& n) : n_(n) {}
  WorkspaceScans Scan(const std::string&, std::chrono::milliseconds) override {
    std::thread([this] { n_.walk = SchedOfThisThread(); }).join();
    return WorkspaceScans{};
  }
  std::unique_ptr<TurnChanges> Baseline(const platform::CancelToken&, const std::string&,
                                        const ScansWait& wait) override {
    n_.baseline = SchedOfThisThread();
    (void)wait(std::chrono::seconds(5));
    return nullptr;
  }
  std::optional<std::string> InterruptedChanges(const std::string&, const vocab::StampTable*) override {
    return std::nullopt;
  }
  Noted& n_;
};

// Started under a real-time policy, the look's threads run one rank below
// the opening that started it, which keeps its own rank.
TEST(StartPreRunLook, TheLookRunsOneRankBelowARealTimeOpening) {
  Noted n;
  NotingLook noting(n);
  Sched opening;
  bool fifo = false;
  std::thread t([&] {
    sched_param p{};
    p.sched_priority = 20;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return;
    fifo = true;
    platform::CancelToken ctx;
    std::shared_ptr<PreRunLook> look = StartPreRunLook(noting, ctx, "/ws");
    ASSERT_TRUE(look);
    EXPECT_EQ(look->dir(), "/ws");
    (void)look->TakeScans();
    (void)look->TakeChanges();
    opening = SchedOfThisThread();
  });
  t.join();
  if (!fifo) GTEST_SKIP() << "this system does not let the test run a thread under SCHED_FIFO";
  EXPECT_EQ(opening.policy, SCHED_FIFO);
  EXPECT_EQ(opening.priority, 20);
  EXPECT_EQ(n.walk.policy, SCHED_FIFO);
  EXPECT_EQ(n.walk.priority, 19);
  EXPECT_EQ(n.baseline.policy, SCHED_FIFO);
  EXPECT_EQ(n.baseline.priority, 19);
}

// Under the ordinary policy the look keeps the rank of the opening: it does
// not yield to other programs.
TEST(StartPreRunLook, AnOrdinaryOpeningLeavesTheLookAtItsRank) {
  Noted n;
  NotingLook noting(n);
  const Sched opening = SchedOfThisThread();
  platform::CancelToken ctx;
  std::shared_ptr<PreRunLook> look = StartPreRunLook(noting, ctx, "/ws");
  ASSERT_TRUE(look);
  (void)look->TakeScans();
  (void)look->TakeChanges();
  EXPECT_EQ(n.walk.policy, opening.policy);
  EXPECT_EQ(n.walk.priority, opening.priority);
  EXPECT_EQ(n.baseline.policy, opening.policy);
}

}  // namespace
}  // namespace executor
