/*
 * Drives ReportWith against a fake gateway and a recording clock, looking at the posts sent, the
 * pauses taken, the printed lines and the checkpoint file. The cases run from a first-try delivery
 * through a 409, three server errors and a cancelled executor to a checkpoint that cannot be
 * written. Failures come from answers scripted for the task's result path.
 */
#include "executor/delivery.h"

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "executor/memory.h"
#include "tests/fakes/services/loop_services.h"
#include "executor/test_util.h"

namespace executor {
namespace {

using testing::ExecutorTest;
using testing::kWs;

class DeliveryTest : public ExecutorTest {
 protected:
  std::string ResultPath(const std::string& id) {
    return std::string("/api/workspaces/") + kWs + "/commands/" + id + "/result";
  }
  base::Json Checkpoint(const std::string& id) {
    auto data = platform::ReadFile(CheckpointFilePath(MemoryFolder(project), id));
    EXPECT_TRUE(data.ok());
    // A missing file fails the test but still parses as an empty object, so a value can be
    // returned.
    return *base::ParseJson(data.ok() ? *data : "{}");
  }
  fakes::FakeServices memory;  // checkpoints written by the plain writer
};

TEST_F(DeliveryTest, DeliveredOnFirstTry) {
  std::string id = ClaimedTask("写 README");
  Conclusion k{"done", "写好了", "", "SUCCESS", "claude,codex", true, {}};
  ReportWith(memory, *client, printer, id, k);
  auto posts = RequestsTo("POST", "/result");
  ASSERT_EQ(posts.size(), 1u);
  base::Json body = *base::ParseJson(posts[0].body);
  EXPECT_EQ(body["status"], "done");
  EXPECT_FALSE(body.contains("ran_runtime"));  // a list of kinds is never reported as the one that ran
  EXPECT_EQ(body["execution_id"], client->ExecutionOf(id));
  // Success leaves the retry loop before its wait.
  EXPECT_TRUE(clock.Pauses().empty());
}

TEST_F(DeliveryTest, RefusedWith409OnceAndKept) {
  std::string id = ClaimedTask("写 README");
  gw.Script("POST", ResultPath(id), {fakes::Answer::Error(409, "execution superseded")});
  // The spaces around the summary must be gone from the checkpoint's completed entry.
  Conclusion k{"done", "  写好了  ", "", "", "claude", std::nullopt, {}};
  ReportWith(memory, *client, printer, id, k);
  EXPECT_EQ(RequestsTo("POST", "/result").size(), 1u);
  EXPECT_TRUE(clock.Pauses().empty());
  EXPECT_NE(Output().find("结论被服务端拒收（HTTP 409"), std::string::npos);
  // The refused post changed nothing at the gateway, so the task is still claimed.
  EXPECT_NE(Output().find("命令此刻停在 claimed（刚去服务端问过的，不是猜的）。"), std::string::npos);
  EXPECT_NE(Output().find("结论已经留在 "), std::string::npos);
  base::Json cp = Checkpoint(id);
  EXPECT_EQ(cp["phase"], "report_undelivered");
  EXPECT_EQ(cp["completed"], base::Json::array({"写好了"}));
  EXPECT_EQ(cp["blockers"][0], "这一趟的结论没能送回服务端（POST /result 被拒或够不着）");
  EXPECT_EQ(cp["next_action"],
            "上一趟自报 done、裁决 （没有裁决）、跑在 claude。这条任务若重发，先读这份结论，别把已经做完的再做一遍。");
  // UndeliveredCheckpoint sets no creation time, so the zero time is written.
  EXPECT_EQ(cp["created_at"], "0001-01-01T00:00:00Z");
}

TEST_F(DeliveryTest, ThreeFailuresPauseOneTwoThreeThenKeep) {
  std::string id = ClaimedTask("x");
  // None of these is a 409, so all three tries are used, and the 500 is the error that gets
  // reported.
  gw.Script("POST", ResultPath(id),
            {fakes::Answer::Error(502, "bad gateway"), fakes::Answer::Error(503, "busy"),
             fakes::Answer::Error(500, "boom")});
  ReportWith(memory, *client, printer, id, Conclusion{"failed", "", "boom", "FAILED", "", std::nullopt, {}});
  EXPECT_EQ(RequestsTo("POST", "/result").size(), 3u);
  auto pauses = clock.Pauses();
  // The pause after the last failure counts too, which makes 6 s in all.
  std::vector<gateway::Duration> want = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3)};
  EXPECT_EQ(pauses, want);
  base::Json cp = Checkpoint(id);
  EXPECT_FALSE(cp.contains("completed"));
  EXPECT_EQ(cp["blockers"][1], "boom");
  EXPECT_NE(Output().find("⚠️ 结论没送回服务端："), std::string::npos);
  EXPECT_EQ(Output().find("HTTP 409"), std::string::npos);
}

TEST_F(DeliveryTest, StoppingExecutorStillReports) {
  std::string id = ClaimedTask("x");
  // Cancelled before the report; PostResult uses a token of its own, so the post still goes
  // through.
  ctx.Cancel("terminated");
  ReportWith(memory, *client, printer, id, Conclusion{"done", "ok", "", "", "", std::nullopt, {}});
  EXPECT_EQ(gw.TaskJson(kWs, id)->at("status"), "done");
}

TEST_F(DeliveryTest, CheckpointThatCannotBeWrittenSaysSo) {
  std::string id = ClaimedTask("x");
  std::filesystem::create_directories(env.dir() + "/elsewhere");
  // The link leads out of the project; writing the checkpoint must fail rather than follow it,
  // leaving the target empty.
  std::filesystem::create_directory_symlink(env.dir() + "/elsewhere", project + "/.marrowbay");
  gw.Script("POST", ResultPath(id), {fakes::Answer::Error(409, "no")});
  ReportWith(memory, *client, printer, id, Conclusion{"done", "ok", "", "", "", std::nullopt, {}});
  EXPECT_NE(Output().find("它就此没了"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(env.dir() + "/elsewhere"));
}

TEST(ReportRejected, OnlyHttp409) {
  // A transport error is not an HTTP 409, and a default Error is no error at all.
  EXPECT_FALSE(ReportRejected(base::Error::New("x", "transport")));
  EXPECT_FALSE(ReportRejected(base::Error()));
}

}  // namespace
}  // namespace executor
