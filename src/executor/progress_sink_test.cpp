/*
 * Runs ProgressSink against a fake gateway and reads back what it posted and printed. The tests
 * push items, move a fake clock where time matters, force the rest out with Flush or Send, then
 * look at the recorded requests or the printer's output. They pin down the numbering and batching
 * of posts, the heartbeat of a quiet task, the web evidence and the notice after a failed post.
 */
#include "executor/progress_sink.h"

#include <gtest/gtest.h>

#include "executor/test_util.h"

namespace executor {
namespace {

using testing::ExecutorTest;

class ProgressSinkTest : public ExecutorTest {
 protected:
  // The progress posts of the task as (seq, lines).
  std::vector<base::Json> Posts() {
    std::vector<base::Json> out;
    for (auto& r : RequestsTo("POST", "/progress")) out.push_back(*base::ParseJson(r.body));
    return out;
  }
};

TEST_F(ProgressSinkTest, PhasesSequenceAndBatching) {
  std::string id = ClaimedTask("x");
  ProgressSink sink(ctx, *client, printer, id, std::chrono::milliseconds(800));
  sink.ResumeSeq(17);
  sink.ResumeSeq(5);  // never down
  sink.Push("edit", "", "nothing");  // an empty action is no item
  sink.Push("edit", "改 `main.c`", "第一行\n第二行");  // quiet feed: posted at once
  sink.Push("edit", "改 b.c");
  sink.Push("shell", "跑 make");
  sink.Push("edit", "改 c.c");
  sink.Push("verify", "核对");  // no phase label
  sink.Flush();
  auto posts = Posts();
  // The first push goes out alone; the later ones come within the 800 ms and wait for the flush,
  // hence two posts.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["seq"], 17);
  ASSERT_EQ(posts[0]["lines"].size(), 2u);
  EXPECT_EQ(posts[0]["lines"][0]["kind"], "phase");
  EXPECT_EQ(posts[0]["lines"][0]["action"], "进入「改代码」阶段");
  // A post's seq is that of its first line: 17 plus two lines gives 19, and the six lines here
  // leave 25 as the next.
  EXPECT_EQ(posts[1]["seq"], 19);
  std::vector<std::string> kinds;
  for (auto& l : posts[1]["lines"]) kinds.push_back(l["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"edit", "phase", "shell", "phase", "edit", "verify"}));
  EXPECT_EQ(sink.NextSeq(), 25);
  EXPECT_NE(Output().find("  · 改 main.c\n    └ 第一行 ⏎ 第二行\n"), std::string::npos);
}

TEST_F(ProgressSinkTest, HeartbeatAfterAQuietMinute) {
  std::string id = ClaimedTask("x");
  ProgressSink sink(ctx, *client, printer, id, std::chrono::milliseconds(0), &clock);
  sink.Send();
  EXPECT_TRUE(Posts().empty());
  clock.Advance(std::chrono::seconds(61));
  sink.Send();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["lines"][0]["kind"], "alive");
  EXPECT_EQ(posts[0]["lines"][0]["action"], "仍在执行（已 1 分钟）");
  clock.Advance(std::chrono::seconds(30));
  sink.Send();
  EXPECT_EQ(Posts().size(), 1u);  // not again until 60 s after that post
  // 30 s and 31 s make 61 s since the heartbeat, enough for a second one.
  clock.Advance(std::chrono::seconds(31));
  sink.Send();
  EXPECT_EQ(Posts().size(), 2u);
}

TEST_F(ProgressSinkTest, WebCountsAndFailedPost) {
  std::string id = ClaimedTask("x");
  ProgressSink sink(ctx, *client, printer, id, std::chrono::milliseconds(0), &clock);
  // A note leaves the web evidence alone; the two pushes below count, and `what` keeps the first.
  sink.PushNote("web", "搜 A");
  EXPECT_FALSE(sink.Web().used);
  sink.Push("web", "打开 example.org");
  sink.Push("web", "搜 B", "关键词 B");
  WebEvidence w = sink.Web();
  EXPECT_EQ(w.count, 2);
  EXPECT_EQ(w.what, "打开 example.org");
  EXPECT_FALSE(w.first_at.empty());
  gw.Script("POST", "/api/workspaces/{ws}/commands/{id}/progress", {fakes::Answer::Error(500, "down")});
  sink.Push("read", "读 a");
  clock.Advance(std::chrono::seconds(1));
  sink.Flush();
  EXPECT_NE(Output().find("⚠️ 进度没送到手机上（不影响执行）"), std::string::npos);
}

TEST(ClipTermDetail, LinesAndLength) {
  // The outer blanks go, and \r\n becomes one mark, not two.
  EXPECT_EQ(ClipTermDetail("  a\r\nb  "), "a ⏎ b");
  std::string s(150, 'x');
  EXPECT_EQ(ClipTermDetail(s), std::string(100, 'x') + "…");
}

}  // namespace
}  // namespace executor
