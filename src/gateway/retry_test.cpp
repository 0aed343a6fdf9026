/*
 * Exercises the retry loop with scripted attempts that record when and how often they run. All
 * tests but one use a manual clock, where pauses take no real time and an attempt "lasts" as long
 * as it advances the clock, so elapsed times can be compared exactly. The interrupt test uses the
 * real clock, because it must show that a sleeping pause is woken from another thread.
 */
#include "gateway/retry.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/http_error.h"

namespace gateway {
namespace {

using std::chrono::seconds;

// The "transport" kind, not the message, is what makes this error worth retrying.
base::Error Refused() { return base::Error::New("Get \"http://gw/x\": Connection refused", "transport"); }

// The attempts take no time here, so their start times are the running sums of the delays: 0, 1,
// 1+3=4 and 4+7=11. All lie within 15 s, so the delay table ends the loop and not the budget.
TEST(RetryTest, RefusedEveryTimeRetriesAt0_1_4_11Seconds) {
  ManualClock clock;
  std::ostringstream out;
  std::vector<Duration> at;
  int calls = 0;
  base::Error err = RetryTransport(platform::CancelToken(), "读取待办任务队列", seconds(15),
                                   [&](const Ctx&) {
                                     at.push_back(clock.Elapsed());
                                     ++calls;
                                     return base::Error::New("refused #" + std::to_string(calls), "transport");
                                   },
                                   clock, out);
  // The latest failure comes back, not the first.
  EXPECT_EQ(err.message(), "refused #4");
  EXPECT_EQ(at, (std::vector<Duration>{seconds(0), seconds(1), seconds(4), seconds(11)}));
  EXPECT_EQ(out.str(),
            "  ↻ 读取待办任务队列第 1 次失败（refused #1），1s 后重试\n"
            "  ↻ 读取待办任务队列第 2 次失败（refused #2），3s 后重试\n"
            "  ↻ 读取待办任务队列第 3 次失败（refused #3），7s 后重试\n");
}

// Even a 500 is not retried, since the loop asks the transport test and not the gateway one. The
// empty error stands for success, which also ends the loop after one call.
TEST(RetryTest, ErrorsThatAreNotTransientAreNotRetried) {
  ManualClock clock;
  std::ostringstream out;
  for (base::Error e : {HttpError{"GET", "u", 404, ""}.ToError(), HttpError{"GET", "u", 500, "x"}.ToError(),
                        base::Error::New("unexpected end of JSON input", "json"), base::Error()}) {
    int calls = 0;
    base::Error got = RetryTransport(platform::CancelToken(), "l", seconds(15),
                                     [&](const Ctx&) {
                                       ++calls;
                                       return e;
                                     },
                                     clock, out);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.message(), e.message());
  }
  EXPECT_EQ(out.str(), "");
}

TEST(RetryTest, RetryLineIsOneLineAndClipped) {
  ManualClock clock;
  std::ostringstream out;
  // The line break, tab and double space each fold to one space, so "a b " takes 4 of the 300
  // allowed characters and 296 of the 400 x's remain.
  std::string long_text = "a\n\tb  " + std::string(400, 'x');
  int calls = 0;
  // The second call succeeds, so exactly one retry line is written.
  RetryTransport(platform::CancelToken(), "L", seconds(15),
                 [&](const Ctx&) { return ++calls == 1 ? base::Error::New(long_text, "transport") : base::Error(); },
                 clock, out);
  std::string line = out.str();
  EXPECT_NE(line.find("（a b " + std::string(296, 'x') + "…（截断，完整内容在那条任务的结果里）），1s 后重试\n"),
            std::string::npos)
      << line;
}

// The budget ends while an attempt runs: its deadline error is returned.
TEST(RetryTest, BudgetEndsDuringAnAttempt) {
  ManualClock clock;
  std::ostringstream out;
  int calls = 0;
  base::Error err = RetryTransport(platform::CancelToken(), "L", seconds(15),
                                   [&](const Ctx& c) -> base::Error {
                                     ++calls;
                                     EXPECT_TRUE(c.deadline.has_value());
                                     auto left = *c.deadline - clock.Now();
                                     // The attempt honours the deadline itself, as a real request
                                     // would. It finds 15 s left at the start, 9 s at second 6 and
                                     // 1 s at second 14, so the third call is the one that runs
                                     // out.
                                     if (left <= seconds(5)) {
                                       clock.Advance(left);
                                       return base::Error::New("context deadline exceeded", "deadline");
                                     }
                                     clock.Advance(seconds(5));
                                     return Refused();
                                   },
                                   clock, out);
  // 0-5 fail, pause 1, 6-11 fail, pause 3, 14-15 deadline.
  EXPECT_EQ(calls, 3);
  // Two delays were used and a third was still available, so it is the spent budget that returns
  // this error without another pause.
  EXPECT_EQ(err.kind(), "deadline");
  EXPECT_EQ(clock.Elapsed(), seconds(15));
}

// The budget ends during a pause: the previous attempt's error comes back.
TEST(RetryTest, BudgetEndsDuringAPause) {
  ManualClock clock;
  std::ostringstream out;
  int calls = 0;
  base::Error err = RetryTransport(platform::CancelToken(), "L", seconds(15),
                                   [&](const Ctx&) {
                                     // Each attempt costs 3 s, so the third one fails at 13 s,
                                     // still inside the budget. The loop therefore begins the 7 s
                                     // pause, which the wait cuts short at 15 s.
                                     clock.Advance(seconds(3));
                                     return base::Error::New("refused " + std::to_string(++calls), "transport");
                                   },
                                   clock, out);
  // 0-3, pause to 4, 4-7, pause to 10, 10-13, the 7 s pause would pass 15.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.message(), "refused 3");
  // 15 and not 20: the wait must not sleep past the budget.
  EXPECT_EQ(clock.Elapsed(), seconds(15));
}

// A large document: an attempt runs past the budget while bytes arrive (it
// carries the silence limit, no deadline); a retry starts within the budget
// only.
TEST(RetryTest, ProgressBoundAttemptsOutliveTheBudget) {
  ManualClock clock;
  std::ostringstream out;
  int calls = 0;
  base::Error err = RetryTransport(platform::CancelToken(), "读取任务清单", seconds(15),
                                   [&](const Ctx& c) {
                                     EXPECT_FALSE(c.deadline.has_value());
                                     EXPECT_EQ(c.stall, std::optional<Duration>(seconds(15)));
                                     // The second attempt takes 40 s although the silence limit is
                                     // 15 s: the loop just passes the limit on, and enforcing it
                                     // is up to the attempt.
                                     clock.Advance(++calls == 1 ? seconds(2) : seconds(40));
                                     return Refused();
                                   },
                                   clock, out, ReadBound::kProgress);
  // 0-2 refused, pause to 3, 3-43 reading until the link broke: past 15.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err.kind(), "transport");
  EXPECT_EQ(clock.Elapsed(), seconds(43));
}

// Without a budget, four attempts of 60 s each all run, and the delay table alone ends the loop.
TEST(RetryTest, NoBudgetMeansNoDeadline) {
  ManualClock clock;
  std::ostringstream out;
  int calls = 0;
  RetryTransport(platform::CancelToken(), "下载产物内容", Duration::zero(),
                 [&](const Ctx& c) {
                   EXPECT_FALSE(c.deadline.has_value());
                   clock.Advance(seconds(60));
                   ++calls;
                   return Refused();
                 },
                 clock, out);
  EXPECT_EQ(calls, 4);
}

TEST(RetryTest, InterruptDuringAPauseEndsAtOnce) {
  platform::CancelToken ctx;
  std::ostringstream out;
  int calls = 0;
  std::thread canceller([&] {
    // The first attempt fails at once, so 100 ms falls well inside the 1 s pause that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel("interrupt");
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = RetryTransport(ctx, "L", seconds(15),
                                   [&](const Ctx&) {
                                     ++calls;
                                     return Refused();
                                   },
                                   RealClock(), out);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks and before `ctx` goes away, since the thread uses it; destroying a
  // thread that is still joinable would terminate the program.
  canceller.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.kind(), "canceled");
  // Less than the 1 s pause, which proves that the cancel cut it short.
  EXPECT_LT(took, std::chrono::milliseconds(900));
}

TEST(RetryTest, CancelledCommandReturnsItsOwnError) {
  platform::CancelToken ctx;
  ManualClock clock;
  std::ostringstream out;
  base::Error err = RetryTransport(ctx, "L", seconds(15),
                                   [&](const Ctx&) {
                                     // Cancelling from inside the attempt covers the check made
                                     // right after it. The refused error is transient, yet the
                                     // command's own error must replace it and no retry line may
                                     // appear.
                                     ctx.Cancel("terminated");
                                     return Refused();
                                   },
                                   clock, out);
  EXPECT_EQ(err.kind(), "canceled");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace gateway
