#include "executor/pre_run_look.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace executor {
namespace {

using namespace std::chrono_literals;

// A baseline that says when it is given back and whether its context was
// stopped by then.
struct Round : TurnChanges {
  Round(std::atomic<int>* closed, platform::CancelToken ctx) : closed_(closed), ctx_(std::move(ctx)) {}
  vocab::ChangeSet Changes(const platform::CancelToken&) override { return {}; }
  void Close() override { closed_->fetch_add(ctx_.Cancelled() ? 10 : 1); }
  std::atomic<int>* closed_;
  platform::CancelToken ctx_;
};

// A walk that ends only when let go (30 s at most).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 30s, [&] { return open; });
  }
};

// A look whose walk waits for `walk` and whose baselines say when they are
// given back.
struct GatedLook : WorkspaceLook {
  GatedLook(std::shared_ptr<Gate> walk, std::atomic<int>* closed) : walk_(std::move(walk)), closed_(closed) {}
  WorkspaceScans Scan(const std::string& dir, std::chrono::milliseconds) override {
    walk_->Wait();
    WorkspaceScans s;
    s.note = "walked " + dir;
    return s;
  }
  std::unique_ptr<TurnChanges> Baseline(const platform::CancelToken& ctx, const std::string&,
                                        const ScansWait&) override {
    return std::make_unique<Round>(closed_, ctx);
  }
  std::optional<std::string> InterruptedChanges(const std::string&, const vocab::StampTable*) override {
    return std::nullopt;
  }
  std::shared_ptr<Gate> walk_;
  std::atomic<int>* closed_;
};

TEST(PreRunLook, TakenItGivesBothAndKeepsTheBaselineOpen) {
  auto walk = std::make_shared<Gate>();
  std::atomic<int> closed{0};
  GatedLook gated(walk, &closed);
  platform::CancelToken ctx;
  PreRunLook look(gated, ctx, "/ws");
  EXPECT_EQ(look.dir(), "/ws");
  walk->Open();
  std::optional<WorkspaceScans> scans = look.TakeScans();
  ASSERT_TRUE(scans);
  EXPECT_EQ(scans->note, "walked /ws");
  std::unique_ptr<TurnChanges> changes = look.TakeChanges();
  ASSERT_NE(changes, nullptr);
  EXPECT_FALSE(look.TakeScans()) << "taken once";
  EXPECT_EQ(closed.load(), 0) << "the turn closes what it took";
}

// A look the turn never takes (the turn ended before its run) stops and
// gives back the baseline, and does not wait for a walk still going.
TEST(PreRunLook, NotTakenItGivesTheBaselineBackWithoutWaitingForTheWalk) {
  auto walk = std::make_shared<Gate>();
  // The walk goes on after the test: what it reads is kept until the
  // program exits.
  static std::atomic<int> closed{0};
  static GatedLook* gated = new GatedLook(walk, &closed);
  platform::CancelToken ctx;
  const auto start = std::chrono::steady_clock::now();
  {
    PreRunLook look(*gated, ctx, "/ws");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "waited for the walk";
  EXPECT_EQ(closed.load(), 10) << "closed once, its git runs stopped first";
  EXPECT_FALSE(ctx.Cancelled()) << "only the look's own context is stopped";
  walk->Open();  // the walk ends by itself
}

}  // namespace
}  // namespace executor
