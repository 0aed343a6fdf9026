/*
 * Tests the activity sink, the event helpers and the posting of batches to a gateway. Most sink
 * tests replace the gateway with a recorder that keeps every batch and can fail or block, and move
 * a manual clock by hand to decide when a batch is due. Posting still happens on the sink's own
 * thread, so the tests wait for batches or call Flush before they look at them. The last test
 * sends through a real client to the test gateway and reads the request bodies.
 */
#include "changes/activity_sink.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/test_util.h"

namespace changes {
namespace {

using namespace std::chrono_literals;

// Records every posted batch; can be told to fail or to hold posts back.
struct Recorder {
  // Guards the fields below, which the sink's sender thread and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, std::vector<ActivityEvent>>> batches;
  // When set, decides the result of a post from the batch's first number; when empty, every post
  // succeeds.
  std::function<base::Error(int64_t)> answer;
  bool hold = false;

  PostFn Fn() {
    // Captures this, so the recorder must outlive the sink; the fixture owns the recorder and each
    // test's sink is a local that goes first.
    return [this](int64_t first, const std::vector<ActivityEvent>& b) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return !hold; });
      // Recorded before the answer is asked for, so batches whose post fails are in the list too.
      batches.push_back({first, b});
      cv.notify_all();
      return answer ? answer(first) : base::Error();
    };
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits (bounded) until `n` batches arrived.
  std::size_t WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> l(mu);
    // The result is the count reached, so after a timeout the caller's assertion fails instead of
    // the test hanging.
    cv.wait_for(l, 20s, [&] { return batches.size() >= n; });
    return batches.size();
  }
};

ActivityEvent Ev(std::string_view k, std::string_view ev, std::string path = "", std::string_view out = "") {
  ActivityEvent e;
  e.kind = k;
  e.evidence = ev;
  e.path = std::move(path);
  e.outcome = out;
  return e;
}

struct SinkFixture : ::testing::Test {
  gateway::ManualClock clock;
  std::ostringstream out;
  Recorder rec;
  SinkOptions Opts() {
    SinkOptions o;
    o.clock = &clock;
    o.out = &out;
    // Flush waits in real time, not on the manual clock, so advancing the clock does not shorten
    // this.
    o.flush_wait = 10s;
    return o;
  }
};

TEST_F(SinkFixture, FirstEventGoesAtOnceThenBatchesEvery800ms) {
  ActivitySink sink("t1", 2, "/w", rec.Fn(), Opts());
  sink.Emit({Ev("READ", "tool_call", "/w/a.txt")});
  ASSERT_EQ(rec.WaitFor(1), 1u);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(100ms);
    sink.Emit({Ev("COMMAND", "process_exec")});
  }
  EXPECT_EQ(sink.PendingCount(), 3u);  // 300 ms after the send: nothing leaves
  // Now 900 ms after the first send, past the 800 ms step, so the next event takes the three
  // waiting ones along.
  clock.Advance(600ms);
  sink.Emit({Ev("COMMAND", "process_exec")});
  ASSERT_EQ(rec.WaitFor(2), 2u);
  std::lock_guard<std::mutex> l(rec.mu);
  EXPECT_EQ(rec.batches[0].first, 0);
  EXPECT_EQ(rec.batches[0].second[0].seq, 0);
  EXPECT_EQ(rec.batches[0].second[0].path, "a.txt");
  EXPECT_EQ(rec.batches[0].second[0].task_id, "t1");
  EXPECT_FALSE(rec.batches[0].second[0].ts.zero);
  EXPECT_EQ(rec.batches[1].first, 1);
  ASSERT_EQ(rec.batches[1].second.size(), 4u);
  // The first batch used number 0, so these four carry 1 to 4.
  EXPECT_EQ(rec.batches[1].second[3].seq, 4);
}

TEST_F(SinkFixture, CapKindlessEventsAndTheClosingAccount) {
  ActivitySink sink("t1", 0, "/w", rec.Fn(), Opts());
  // Both events are ignored, so nothing is pending and no send time is set; the next Emit is still
  // due at once.
  sink.Emit({Ev("", "tool_call"), Ev("READ", "")});
  // Three more than the cap: 5000 are accepted and 3 are dropped.
  std::vector<ActivityEvent> many(kActivityCap + 3, Ev("COMMAND", "process_exec", "", "ok"));
  sink.Emit(std::move(many));
  RunEvidence ev = sink.Evidence();
  EXPECT_EQ(ev.total, kActivityCap);
  EXPECT_EQ(ev.dropped, 3);  // the kindless two are neither counted nor dropped
  EXPECT_EQ(ev.proc_execs, kActivityCap);
  // Past the cap the event is refused before any counting, so verify_failed stays 0 and dropped
  // rises to 4.
  sink.Emit({Ev("VERIFY", "process_exec", "", "failed")});
  EXPECT_EQ(sink.Evidence().verify_failed, 0);
  sink.Flush();
  EXPECT_NE(out.str().find("这一趟有 4 条动作没进清单（超过单趟上限或单节拍上限）"), std::string::npos);
  std::lock_guard<std::mutex> l(rec.mu);
  const auto& last = rec.batches.back().second.back();
  // The accepted events hold 0 to 4999, so the closing one gets 5000.
  EXPECT_EQ(last.seq, kActivityCap);  // numbered on after the accepted ones
  EXPECT_NE(last.detail.find("4 条动作没进清单"), std::string::npos);
}

TEST_F(SinkFixture, CountersSaveConversionAndFailureReasons) {
  ActivitySink sink("t1", 0, "/w", rec.Fn(), Opts());
  ActivityEvent failed = Ev("MODIFY", "tool_call", "b.txt", "failed");
  // The reason must come from err inside this JSON, not from the whole detail.
  failed.detail = R"({"ts":"0001-01-01T00:00:00Z","tool":"edit","ok":false,"err":"old 文本没找到"})";
  ActivityEvent denied = Ev("CREATE", "tool_call", "c.txt", "denied");
  denied.note = "被拦";
  ActivityEvent build = Ev("BUILD", "process_exec", "", "failed");
  build.detail = "  make: *** Error 1  ";
  // Order matters: the successful tool write of a.txt comes before the disk event for the same
  // file. All eight go out in one batch, the first of the sink.
  sink.Emit({Ev("CREATE", "tool_call", "/w/a.txt", "ok"), failed, denied, build, Ev("VERIFY", "process_exec", "", "ok"),
             Ev("TEST", "process_exec"), Ev("CREATE", "fs_watch", "a.txt", "ok"),
             Ev("CREATE", "fs_watch", "c.txt", "ok")});
  sink.Flush();
  RunEvidence ev = sink.Evidence();
  EXPECT_EQ(ev.tool_calls, 1);
  EXPECT_EQ(ev.tool_calls_failed, 2);
  // The first failure sets the reason; the denied call after it does not replace it.
  EXPECT_EQ(ev.tool_calls_failed_why, "old 文本没找到");
  EXPECT_EQ(ev.verify_failed, 1);
  EXPECT_EQ(ev.verify_ok, 1);
  EXPECT_EQ(ev.verify_failed_why, "make: *** Error 1");
  // The failed BUILD and the successful VERIFY count; the TEST without an outcome does not.
  EXPECT_EQ(ev.proc_execs, 2);
  EXPECT_EQ(ev.tool_touched, (std::set<std::string>{"a.txt"}));
  std::lock_guard<std::mutex> l(rec.mu);
  const auto& b = rec.batches[0].second;
  EXPECT_EQ(b[6].kind, "SAVE");    // written by a tool call of the run
  EXPECT_EQ(b[7].kind, "CREATE");  // the tool call was denied
  EXPECT_EQ(ToolFailureWhy(denied), "被拦");
}

TEST_F(SinkFixture, OverlapDropsDiskEvidenceAndNotesTheRest) {
  ActivitySink sink("t1", 0, "/w", rec.Fn(), Opts());
  sink.MarkOverlapped();
  // A second mark must leave the note as it is.
  sink.MarkOverlapped();
  sink.Emit({Ev("DIFF", "fs_watch"), Ev("READ", "tool_call", "a")});
  sink.Flush();
  EXPECT_EQ(sink.Evidence().dropped, 1);
  std::string expect = "这一趟有 1 条动作没进清单（" + std::string(kOverlappedNote) + "）";
  EXPECT_NE(out.str().find(expect), std::string::npos);
  std::lock_guard<std::mutex> l(rec.mu);
  // The DIFF event was dropped as disk evidence, so READ is the first event of the batch.
  EXPECT_EQ(rec.batches[0].second[0].kind, "READ");
  EXPECT_EQ(rec.batches[0].second[0].note, kOverlappedNote);
}

TEST_F(SinkFixture, PathForms) {
  struct Case {
    platform::Os os;
    std::string dir, in, want;
  } cases[] = {
      {platform::Os::kLinux, "/w/proj", "/w/proj/src/a.go", "src/a.go"},
      {platform::Os::kLinux, "/w/proj", "/w/proj/../other/x", "/w/proj/../other/x"},
      {platform::Os::kLinux, "/w/proj", "/w/project/x", "/w/project/x"},
      {platform::Os::kLinux, "/w/proj", "src/a\\b", "src/a\\b"},
      {platform::Os::kLinux, "/w/proj", "/etc/hosts", "/etc/hosts"},
      {platform::Os::kWindows, "C:\\w\\proj", "c:\\W\\proj\\src\\a.go", "src/a.go"},
      {platform::Os::kWindows, "C:\\w\\proj", "D:\\elsewhere\\x.txt", "D:/elsewhere/x.txt"},
      {platform::Os::kWindows, "C:\\w\\proj", "src\\a.go", "src/a.go"},
      {platform::Os::kLinux, "/w/proj", "", ""},
  };
  // The cases cover a sibling folder with the same beginning, a path that leaves through "..", a
  // backslash that is an ordinary character on Linux, and drive paths differing only in case.
  for (const auto& c : cases) {
    SinkOptions o = Opts();
    o.os = c.os;
    // A null post is enough here, since Rel neither queues nor sends.
    ActivitySink sink("t", 0, c.dir, nullptr, o);
    EXPECT_EQ(sink.Rel(c.in), c.want) << c.in;
  }
}

TEST_F(SinkFixture, FailedPostLosesOnlyItsBatchAndTheGatewayLearnsOfIt) {
  // Only the batch that starts with number 0 fails.
  rec.answer = [](int64_t first) { return first == 0 ? base::Error::New("HTTP 503") : base::Error(); };
  ActivitySink sink("t1", 0, "/w", rec.Fn(), Opts());
  sink.Emit({Ev("READ", "tool_call", "a")});
  rec.WaitFor(1);
  clock.Advance(1s);
  sink.Emit({Ev("READ", "tool_call", "b")});
  sink.Flush();
  EXPECT_NE(out.str().find("  ⚠️ 执行动作没送到手机上（不影响执行）: HTTP 503"), std::string::npos);
  EXPECT_NE(out.str().find("这一趟有 1 条动作没送到手机上"), std::string::npos);
  EXPECT_EQ(sink.Evidence().lost, 1);
  std::lock_guard<std::mutex> l(rec.mu);
  // The failed batch, the one with "b", and the closing event that reports the loss.
  ASSERT_EQ(rec.batches.size(), 3u);
  EXPECT_EQ(rec.batches[1].first, 1);
  EXPECT_EQ(rec.batches[1].second[0].path, "b");
  EXPECT_EQ(rec.batches[2].second[0].outcome, "unknown");
}

TEST_F(SinkFixture, SlowGatewayNeverHoldsUpEmit) {
  rec.hold = true;
  SinkOptions o = Opts();
  // Kept short because the blocked post makes Flush run into its timeout.
  o.flush_wait = 50ms;
  ActivitySink sink("t1", 0, "/w", rec.Fn(), o);
  for (int i = 0; i < 50; ++i) {
    sink.Emit({Ev("COMMAND", "process_exec")});
    // One second is more than the 800 ms step, so every event becomes a batch of its own.
    clock.Advance(1s);
  }
  EXPECT_EQ(sink.Evidence().total, 50);  // all accepted while the first post hangs
  sink.Flush();
  // With the first batch stuck in its post, the other 49 wait in the outbox and are given up. The
  // closing event may be lost as well, hence a lower bound.
  EXPECT_GE(sink.Evidence().lost, 49);
  // The sink's destructor joins the sender, which would wait for ever while the recorder holds the
  // post.
  rec.Release();
}

TEST_F(SinkFixture, HeldBatchesWaitInOrderUntilEveryHoldIsReleased) {
  ActivitySink sink("t1", 1, "/w", rec.Fn(), Opts());
  sink.Emit({Ev("READ", "tool_call", "/w/a.txt")});
  ASSERT_EQ(rec.WaitFor(1), 1u);
  // Two holds (one taken twice): batches handed to the sender meanwhile
  // are not posted.
  sink.Hold();
  sink.Hold();
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    sink.Emit({Ev("COMMAND", "process_exec")});
  }
  EXPECT_EQ(sink.PendingCount(), 0u);  // handed over, not posted
  sink.Release();
  // Gives the sender real time to post, so that a hold ended too early by the first Release would
  // show.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(rec.batches.size(), 1u);
  }
  sink.Release();
  ASSERT_EQ(rec.WaitFor(4), 4u);
  std::lock_guard<std::mutex> l(rec.mu);
  // Each batch has one event, so first numbers equal to the index prove that order was kept.
  for (std::size_t i = 0; i < rec.batches.size(); ++i) EXPECT_EQ(rec.batches[i].first, static_cast<int64_t>(i));
}

TEST_F(SinkFixture, FlushEndsAHoldAndLosesNothing) {
  ActivitySink sink("t1", 1, "/w", rec.Fn(), Opts());
  // Never released by the test; Flush has to end it.
  sink.Hold();
  sink.Emit({Ev("READ", "tool_call", "/w/a.txt"), Ev("COMMAND", "process_exec")});
  sink.Flush();
  std::lock_guard<std::mutex> l(rec.mu);
  // Nothing was dropped or lost, so no closing batch follows.
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0].second.size(), 2u);
  EXPECT_EQ(sink.Evidence().lost, 0);
  EXPECT_EQ(out.str().find("没送到"), std::string::npos) << out.str();
}

TEST(ActivityEvents, ChangeSetSummaryAndVerification) {
  vocab::ChangeSet cs;
  cs.files = std::vector<vocab::FileChange>(3);
  cs.added = 10;
  cs.deleted = 2;
  cs.truncated = true;
  cs.external_count = 4;
  ActivityEvent e = ActivityFromChangeSet(&cs);
  EXPECT_EQ(e.detail, "3 个文件 +10 \u22122（清单被截断）");
  EXPECT_EQ(e.note, "工作区另有 4 个改动不是这条任务干的");
  EXPECT_EQ(e.outcome, "ok");
  cs.attribution_note = "归属说明";
  // With both parts present the note joins them with a full-width semicolon.
  EXPECT_EQ(ActivityFromChangeSet(&cs).note, "工作区另有 4 个改动不是这条任务干的；归属说明");
  EXPECT_EQ(ActivityFromChangeSet(nullptr).detail, "算不出这条任务的改动");
  EXPECT_EQ(ActivityFromChangeSet(nullptr).outcome, "unknown");
  EXPECT_EQ(DiffVerifyResult("").detail, "改动清单与磁盘一致");
  EXPECT_EQ(DiffVerifyResult(" x ").outcome, "failed");
  // The mismatch text is trimmed before it becomes the detail.
  EXPECT_EQ(DiffVerifyResult(" x ").detail, "x");
  EXPECT_EQ(ClipActivityDetail(std::string(901, 'a')), std::string(900, 'a') + "…");
  // The byte 0xff is not valid UTF-8 and turns into U+FFFD.
  EXPECT_EQ(ClipActivityDetail("\xff ok"), "\uFFFD ok");
}

TEST(ActivityEvents, JsonKeepsKeyOrderAndRoundTrips) {
  ActivityEvent e;
  e.task_id = "t";
  e.seq = 3;
  e.ts = *base::ParseRFC3339("2026-01-02T03:04:05.5Z");
  e.kind = "RENAME";
  e.path = "a";
  e.to_path = "b";
  e.evidence = "fs_watch";
  e.outcome = "ok";
  // The empty detail, ref and note are absent from the text, and the fraction of the time stays
  // ".5" without added zeros.
  EXPECT_EQ(base::WriteJson(ToJson(e)),
            R"({"task_id":"t","seq":3,"ts":"2026-01-02T03:04:05.5Z","kind":"RENAME","path":"a","to_path":"b",)"
            R"("evidence":"fs_watch","outcome":"ok"})");
  ActivityEvent back;
  ASSERT_FALSE(FromJson(ToJson(e), &back));
  EXPECT_EQ(back.to_path, "b");
  // A number where a text belongs must give an error, and an error reads as true.
  EXPECT_TRUE(FromJson(base::Json{{"kind", 3}}, &back));
}

class PostActivityTest : public gateway::testing::GatewayTest {};

TEST_F(PostActivityTest, BatchesReachTheGatewayNumberedWithTheExecution) {
  auto id = gw.SeedTask(gateway::testing::kWs, fakes::Json{{"text", "x"}});
  ASSERT_TRUE(id.ok());
  // Stored before the first post, because the id is looked up as each request body is built.
  client->RememberExecution(*id, "exec-9");
  SinkOptions o;
  o.clock = &clock;
  o.out = &out;
  ActivitySink sink(*id, 2, "/w", GatewayActivityPoster(*client, platform::CancelToken(), *id, 2), o);
  sink.Emit({Ev("READ", "tool_call", "/w/a")});
  // Makes the second Emit due, so its two events leave as a separate batch numbered 1 and 2.
  clock.Advance(1s);
  sink.Emit({Ev("COMMAND", "process_exec"), Ev("VERIFY", "process_exec", "", "ok")});
  sink.Flush();
  auto posts = RequestsTo("POST", "/commands/" + *id + "/activity");
  // Exactly two: with nothing lost, Flush adds no closing post.
  ASSERT_EQ(posts.size(), 2u);
  // An ordered parse keeps the keys as they were sent, which the comparison of the key list at the
  // end depends on.
  auto b0 = nlohmann::ordered_json::parse(posts[0].body);
  auto b1 = nlohmann::ordered_json::parse(posts[1].body);
  EXPECT_EQ(b0["attempt"], 2);
  EXPECT_EQ(b0["execution_id"], "exec-9");
  EXPECT_EQ(b0["seq"], 0);
  EXPECT_EQ(b0["events"][0]["path"], "a");
  EXPECT_EQ(b1["seq"], 1);
  EXPECT_EQ(b1["events"][1]["seq"], 2);
  std::vector<std::string> keys;
  for (auto it = b1.begin(); it != b1.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "events", "execution_id", "seq"}));
}

}  // namespace
}  // namespace changes
