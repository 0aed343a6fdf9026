/*
 * Runs the claim registry against real second processes that share one temporary root. Each child
 * performs its action, lingers as a live executor and is then killed, so the same file is judged
 * first as alive and then as dead. Torn and absent records are checked as unknown.
 */
#include "executor/claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "front/test_env.h"
#include "platform/process_copy.h"

namespace executor {
namespace {

// A child process that records a claim (or announces itself) and then waits
// to be told to exit.
class Child {
 public:
  explicit Child(const std::function<void()>& act) {
    auto copy = platform::StartLingeringCopy(act);
    if (!copy.ok()) {
      ADD_FAILURE() << copy.error().message();
      return;
    }
    copy_ = std::move(*copy);
  }
  void Stop() {
    if (!copy_) return;
    // Killed and then reaped: until the wait, the dead child's pid would still exist.
    copy_->Kill();
    (void)copy_->Wait();
    copy_.reset();
  }

 private:
  std::unique_ptr<platform::ProcessCopy> copy_;
};

TEST(ClaimRegistry, TwoLiveExecutorsNeverTakeEachOthersTask) {
  front::testing::TempEnv env;
  ClaimRegistry reg(env.root());
  // An Error is true on failure, so false means the record was written.
  ASSERT_FALSE(reg.Record("ws", "dev", "mine"));
  Child other([&] { (void)reg.Record("ws", "dev", "theirs"); });
  EXPECT_EQ(reg.Judge("ws", "mine"), Claimer::kThisProcess);
  EXPECT_EQ(reg.Judge("ws", "theirs"), Claimer::kAlive);
  EXPECT_EQ(reg.Judge("ws", "nobody"), Claimer::kUnknown);
  EXPECT_EQ(reg.Judge("ws2", "mine"), Claimer::kUnknown);
  // Forget drops only this process's own record.
  reg.Forget("ws", "theirs");
  EXPECT_EQ(reg.Judge("ws", "theirs"), Claimer::kAlive);
  other.Stop();
  EXPECT_EQ(reg.Judge("ws", "theirs"), Claimer::kDead);
  reg.Forget("ws", "mine");
  EXPECT_EQ(reg.Judge("ws", "mine"), Claimer::kUnknown);
}

TEST(ClaimRegistry, PresenceOfOtherExecutors) {
  front::testing::TempEnv env;
  ClaimRegistry reg(env.root());
  {
    ClaimRegistry::Presence me = reg.Announce("ws", "dev");
    EXPECT_FALSE(reg.OtherLiveExecutor("ws", "dev"));  // itself does not count
    // Never deleted, so the destructor does not run and the file outlives the child's action.
    Child other([&] { new ClaimRegistry::Presence(reg.Announce("ws", "dev")); });
    EXPECT_TRUE(reg.OtherLiveExecutor("ws", "dev"));
    EXPECT_FALSE(reg.OtherLiveExecutor("ws", "other-dev"));
    other.Stop();
    // This call also deletes the dead child's file, which the emptiness check below relies on;
    // this process's own file goes at the end of the block.
    EXPECT_FALSE(reg.OtherLiveExecutor("ws", "dev"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(env.root() + "/executors"));
  EXPECT_EQ(ClaimRegistry("").Judge("ws", "x"), Claimer::kUnknown);
  // A torn record knows nothing.
  std::filesystem::create_directories(env.root() + "/claims");
  front::testing::Spit(reg.PathOf("ws", "torn"), "{\"task_id\":\"torn\",\"pid\":");
  EXPECT_EQ(reg.Judge("ws", "torn"), Claimer::kUnknown);
}

}  // namespace
}  // namespace executor
