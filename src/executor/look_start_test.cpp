#include "executor/look_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/thread_rank.h"

namespace executor {
namespace {

// A thread's real-time priority, none under an ordinary policy.
using Rank = std::optional<int>;

// A walk and baseline that note the rank of the threads they run on (the
// walk's own workers are started from its thread and inherit it).
struct Noted {
  Rank walk = -1, baseline = -1;
};

struct NotingLook : WorkspaceLook {
  explicit NotingLook(Noted& n) : n_(n) {}
  WorkspaceScans Scan(const std::string&, std::chrono::milliseconds) override {
    std::thread([this] { n_.walk = platform::ThisThreadRealTimeRank(); }).join();
    return WorkspaceScans{};
  }
  std::unique_ptr<TurnChanges> Baseline(const platform::CancelToken&, const std::string&,
                                        const ScansWait& wait) override {
    n_.baseline = platform::ThisThreadRealTimeRank();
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
  Rank opening;
  bool fifo = false;
  std::thread t([&] {
    if (!platform::SetThisThreadRealTimeRank(20)) return;
    fifo = true;
    platform::CancelToken ctx;
    std::shared_ptr<PreRunLook> look = StartPreRunLook(noting, ctx, "/ws");
    ASSERT_TRUE(look);
    EXPECT_EQ(look->dir(), "/ws");
    (void)look->TakeScans();
    (void)look->TakeChanges();
    opening = platform::ThisThreadRealTimeRank();
  });
  t.join();
  if (!fifo) GTEST_SKIP() << "this system does not let the test run a thread under SCHED_FIFO";
  EXPECT_EQ(opening, Rank(20));
  EXPECT_EQ(n.walk, Rank(19));
  EXPECT_EQ(n.baseline, Rank(19));
}

// Under the ordinary policy the look keeps the rank of the opening: it does
// not yield to other programs.
TEST(StartPreRunLook, AnOrdinaryOpeningLeavesTheLookAtItsRank) {
  Noted n;
  NotingLook noting(n);
  const Rank opening = platform::ThisThreadRealTimeRank();
  platform::CancelToken ctx;
  std::shared_ptr<PreRunLook> look = StartPreRunLook(noting, ctx, "/ws");
  ASSERT_TRUE(look);
  (void)look->TakeScans();
  (void)look->TakeChanges();
  EXPECT_EQ(n.walk, opening);
  EXPECT_EQ(n.baseline, opening);
}

}  // namespace
}  // namespace executor
