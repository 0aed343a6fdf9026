/*
 * Runs ReportOrphans against a fake gateway with real second processes, then checks the task
 * status, the requests sent and the printed text. Two tests keep another executor process alive
 * for a first pass and kill it before a second, so the same claim is judged once as possibly held
 * and once as abandoned. Another makes the requeue fail to reach the fallback conclusion. The last
 * one needs no gateway: it builds a temporary folder tree to check the failure text and the git
 * lookup.
 */
#include "executor/orphans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "executor/test_util.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_copy.h"
#include "vocab/config_roots.h"

namespace executor {
namespace {

using testing::ExecutorTest;
using testing::kDevice;
using testing::kWs;

class OrphansTest : public ExecutorTest {
 protected:
  // Runs `act` in a copy of this process that stays alive until it is
  // killed (or the copy is destroyed).
  std::unique_ptr<platform::ProcessCopy> LiveChild(const std::function<void()>& act) {
    auto copy = platform::StartLingeringCopy(act);
    // A copy that cannot start marks the test as failed but lets it run on with a null pointer,
    // which Kill accepts.
    if (!copy.ok()) {
      ADD_FAILURE() << copy.error().message();
      return nullptr;
    }
    return std::move(*copy);
  }
  void Kill(std::unique_ptr<platform::ProcessCopy>& child) {
    if (!child) return;
    // Waiting after the kill matters: the next ReportOrphans call has to find the process gone,
    // not still ending.
    child->Kill();
    (void)child->Wait();
  }
  std::string Status(const std::string& id) { return gw.TaskJson(kWs, id)->at("status"); }
};

TEST_F(OrphansTest, TwoLiveExecutorsOfOneDeviceLeaveEachOthersTask) {
  ClaimRegistry reg(vocab::MarrowBayConfigRoot());
  std::string theirs = ClaimedTask("别的执行体在跑的任务");
  auto other = LiveChild([&] { (void)reg.Record(kWs, kDevice, theirs); });
  ReportOrphans(ctx, *client, printer, reg);
  EXPECT_EQ(Status(theirs), "claimed");
  EXPECT_NE(Output().find("由本设备另一个还在跑的执行体"), std::string::npos);
  EXPECT_TRUE(RequestsTo("POST", "/release").empty());

  Kill(other);  // now its claimer is gone
  ReportOrphans(ctx, *client, printer, reg);
  EXPECT_EQ(Status(theirs), "pending");
  auto rel = RequestsTo("POST", "/release");
  ASSERT_EQ(rel.size(), 1u);
  base::Json body = *base::ParseJson(rel[0].body);
  EXPECT_EQ(body["reason"], "executor_orphan_requeue");
  EXPECT_EQ(body["release_kind"], "task_failure");
  EXPECT_EQ(body["ran_runtime"], "");
  EXPECT_NE(body["reason_for_model"].get<std::string>().find("**上一趟没有报告过失败**"), std::string::npos);
  EXPECT_NE(Output().find("已放回队列"), std::string::npos);
  // After the requeue the registry can no longer name a claimer for this task.
  EXPECT_EQ(reg.Judge(kWs, theirs), Claimer::kUnknown);
}

TEST_F(OrphansTest, UnknownClaimerIsLeftWhileAnotherExecutorRuns) {
  ClaimRegistry reg(vocab::MarrowBayConfigRoot());
  std::string id = ClaimedTask("谁认领的不知道");
  // The Presence is allocated and never deleted, so it lasts as long as the lingering copy. A
  // local one would be destroyed as soon as the lambda returned.
  auto other = LiveChild([&] { new ClaimRegistry::Presence(reg.Announce(kWs, kDevice)); });
  ReportOrphans(ctx, *client, printer, reg);
  EXPECT_EQ(Status(id), "claimed");
  Kill(other);
  ReportOrphans(ctx, *client, printer, reg);
  EXPECT_EQ(Status(id), "pending");
}

TEST_F(OrphansTest, OtherDevicesAndFailedRelease) {
  ClaimRegistry reg(vocab::MarrowBayConfigRoot());
  // Claimed under another device's name, so it must stay claimed whatever happens to this device's
  // own task.
  auto foreign = gw.SeedTask(kWs, fakes::Json{{"text", "x"}, {"status", "claimed"}, {"claimed_by", "cli-other"}});
  std::string id = ClaimedTask("要收尾的");
  // The 500 answer makes the release fail, which forces the fallback: a failed result is posted
  // instead.
  gw.Script("POST", "/api/workspaces/{ws}/commands/{id}/release", {fakes::Answer::Error(500, "down")});
  ReportOrphans(ctx, *client, printer, reg);
  EXPECT_EQ(Status(*foreign), "claimed");
  EXPECT_EQ(Status(id), "failed");
  auto res = RequestsTo("POST", "/result");
  ASSERT_EQ(res.size(), 1u);
  base::Json body = *base::ParseJson(res[0].body);
  EXPECT_EQ(body["verdict"], "FAILED");
  EXPECT_EQ(body["unattended"], true);
  EXPECT_EQ(body["error"], OrphanReason(project));
  EXPECT_NE(Output().find("交还队列没成功，改按失败收尾"), std::string::npos);
}

TEST(OrphanReason, GitAndPlainFolders) {
  auto made = platform::MakeTempDir(platform::TempDir(), "vt-orphan-");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string dir = *made;
  const std::string tail = "请到这台机器的工作目录里核对一下文件。";
  std::string blank = OrphanReason("");
  EXPECT_EQ(blank.substr(blank.size() - tail.size()), tail);
  EXPECT_NE(OrphanReason(dir).find("ls -lt " + dir + " | head"), std::string::npos);
  std::filesystem::create_directories(dir + "/repo/sub");
  {
    FILE* f = ::fopen((dir + "/repo/.git").c_str(), "w");  // a linked work tree's .git file
    ::fclose(f);
  }
  EXPECT_TRUE(IsGitRepo(dir + "/repo/sub"));
  EXPECT_NE(OrphanReason(dir + "/repo/sub").find("git status（"), std::string::npos);
  std::filesystem::create_directories(dir + "/target");
  std::filesystem::create_directories(dir + "/linked");
  // A `.git` that is a symbolic link does not count, even though its target is an existing folder.
  std::filesystem::create_directory_symlink(dir + "/target", dir + "/linked/.git");
  EXPECT_FALSE(IsGitRepo(dir + "/linked"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace executor
