#include "toolchannel/service_records.h"


#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "enforce/enforce_test_util.h"
#include "platform/liveness.h"
#include "platform/process.h"
#include "platform/paths.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;

KeptService Service(int64_t pid, std::string identity) {
  KeptService s;
  s.task_id = "task-1";
  s.workspace = "/w";
  s.name = "web";
  s.command = "npm run dev";
  s.pid = pid;
  s.identity = std::move(identity);
  s.log = "/w/.marrowbay/services/task-1/web.log";
  s.kill_hint = KillHintFor(pid, platform::HostOs());
  s.started_at = "2026-12-16T08:00:00+00:00";
  return s;
}

TEST(KeptServiceRecords, OnlyTheVeryProcessStartedCountsAsTheService) {
  enforce::testing::TempDir t;
  const std::string dir = KeptServicesDir(t.path() + "/state");
  ASSERT_EQ(dir, t.path() + "/state/kept-services");
  platform::ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  auto p = platform::StartProcess(spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const int64_t pid = (*p)->pid();
  const std::string identity = platform::ProcessStartIdentity(pid);
  ASSERT_FALSE(identity.empty());

  // The running service; the same pid recorded for a process that started
  // at another time (its pid since taken by this one); a service whose
  // process is gone.
  ASSERT_FALSE(RecordKeptService(dir, Service(pid, identity)));
  KeptService reused = Service(static_cast<int64_t>(platform::CurrentPid()), "1@another-boot");
  ASSERT_FALSE(RecordKeptService(dir, reused));
  ASSERT_FALSE(RecordKeptService(dir, Service(999999999, "5@x")));
  // A file planted under another pid's name than the one it holds.
  std::ofstream(dir + "/42.json") << "{\"pid\": " << pid << ", \"identity\": \"" << identity << "\"}\n";
  EXPECT_EQ(RecordKeptService(dir, Service(0, "x")).kind(), "invalid");

  EXPECT_EQ(KeptServiceAlive(dir, pid), std::optional<bool>(true));
  EXPECT_EQ(KeptServiceAlive(dir, platform::CurrentPid()), std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(dir + "/" + std::to_string(platform::CurrentPid()) + ".json"));  // dropped
  EXPECT_EQ(KeptServiceAlive(dir, 12345678), std::nullopt);  // no record

  std::vector<KeptService> live = LiveKeptServices(dir);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].pid, pid);
  EXPECT_EQ(live[0].name, "web");
  EXPECT_EQ(live[0].log, "/w/.marrowbay/services/task-1/web.log");
  EXPECT_EQ(live[0].kill_hint, "kill -- -" + std::to_string(pid));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::to_string(pid) + ".json"});

  // A record is dropped only with the identity it holds.
  DropKeptService(dir, pid, "1@another-boot");
  EXPECT_EQ(LiveKeptServices(dir).size(), 1u);
  DropKeptService(dir, pid, identity);
  EXPECT_TRUE(LiveKeptServices(dir).empty());
  (*p)->KillTree(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace toolchannel
