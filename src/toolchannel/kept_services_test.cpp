#include "toolchannel/kept_services.h"


#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <thread>

#include "enforce/broker.h"
#include "enforce/enforce_test_util.h"
#include "enforce/exec_gate.h"
#include "platform/liveness.h"
#include "toolchannel/service_records.h"
#include "platform/recorded_tree.h"

namespace toolchannel {
namespace {

using namespace std::chrono_literals;

class NoCards : public enforce::PermissionBroker {
 public:
  gateway::PermsResult PermissionsFor(const platform::CancelToken&, const std::string&) override { return {}; }
  base::Result<bool> RequestTaskPermissions(const platform::CancelToken&, const std::string&,
                                            const std::vector<vocab::CapabilityNeed>&) override {
    return false;
  }
  base::Error WithdrawTaskPermissions(const platform::CancelToken&, const std::string&,
                                      const std::vector<vocab::CapabilityNeed>&) override {
    return {};
  }
};

// A run's gate with its broker, and the executor's side of the service
// asks registered for it.
class KeptServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enforce::testing::WriteText(t / "build/vantrel", "v", 0755);
    enforce::testing::WriteText(t / "build/vantrel-guard", "g", 0755);
    ws = t / "ws";
    std::filesystem::create_directories(ws);
    enforce::GateEnv env;
    env.gate_root = t / "gate";
    env.self_exe = t / "build/vantrel";
    env.path = "/usr/bin:/bin";
    vocab::ScopedPerms scope;
    scope.TaskID = "task-1";
    scope.Workspace = ws;
    scope.Device = {{"read", true}, {"exec", true}};
    gate = enforce::PrepareExecGate("task-1", "claude", std::chrono::seconds(60), scope, env);
    ASSERT_TRUE(gate->Built());
    enforce::BrokerOptions opts;
    opts.scan_every = 10ms;
    opts.kinds[std::string(kServiceStartAsk)] =
        ServiceStartAskHandler([this](const std::string& task) -> std::optional<ServiceRun> {
          if (task != "task-1" || !running) return std::nullopt;
          return ServiceRun{gate->Context(), nullptr, {"PATH=/usr/bin:/bin"}, granted_now, records};
        });
    broker = enforce::StartExecGateBroker(run_ctx, &perms, gate, "task-1", std::move(opts));
    ASSERT_TRUE(broker);
    auto ctx = enforce::ReadGateContext(gate->ctx_path());
    ASSERT_TRUE(ctx.ok());
    gctx = *ctx;
  }
  void TearDown() override { broker->Stop(); }

  enforce::testing::TempDir t;
  std::string ws;
  NoCards perms;
  platform::CancelToken run_ctx;
  std::shared_ptr<enforce::ExecGate> gate;
  std::unique_ptr<enforce::ExecGateBroker> broker;
  enforce::GateContext gctx;
  bool running = true;
  std::map<std::string, bool> granted_now;  // approvals during the run
  std::string records = t / "state/kept-services";
};

TEST_F(KeptServicesTest, TheExecutorStartsAnAllowedServiceWithItsLog) {
  ServiceStartReply r = RequestServiceStart(gctx, "echo started; exec sleep 30", ws, "web");
  ASSERT_TRUE(r.asked);
  ASSERT_EQ(r.reason, "");
  ASSERT_GT(r.pid, 0);
  EXPECT_TRUE(platform::ProcessAlive(r.pid));
  std::vector<int64_t> kept = KeptServicePids();
  EXPECT_NE(std::find(kept.begin(), kept.end(), r.pid), kept.end());
  const std::string log = ws + "/.marrowbay/services/task-1/web.log";
  std::string text;
  for (int i = 0; i < 3000 && text.find("started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = enforce::testing::ReadText(log);
  }
  EXPECT_EQ(text, "started\n");
  // Detached from the executor: a session of its own, so the executor's
  // end (or a signal to its group) leaves it running; its record names it
  // until it ends.
  EXPECT_NE(::getsid(static_cast<pid_t>(r.pid)), ::getsid(0));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(r.pid)), static_cast<pid_t>(r.pid));
  std::vector<KeptService> recorded = LiveKeptServices(records);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].pid, r.pid);
  EXPECT_EQ(recorded[0].task_id, "task-1");
  EXPECT_EQ(recorded[0].workspace, gctx.scope_root);
  EXPECT_EQ(recorded[0].log, log);
  platform::SignalRecordedTree(r.pid, platform::ProcessStartIdentity(r.pid), platform::TreeSignal::kForce);
  const std::string file = records + "/" + std::to_string(r.pid) + ".json";
  for (int i = 0; i < 3000 && std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(KeptServicesTest, AForgedAskIsJudgedAgain) {
  // Each of these asks could come from inside the Runtime's reach.
  struct Case {
    const char* command;
    std::string cwd;
    const char* said;
  } cases[] = {
      {"echo x > /opt/another-project/x.txt; sleep 30", ws, "这条命令这一趟不放行："},
      {"sudo systemctl start nginx", ws, "sudo 打头的命令不支持 background=true"},
      {"sleep 30", t / "gate", "后台服务只在本任务的工作区里起"},
  };
  for (const Case& c : cases) {
    ServiceStartReply r = RequestServiceStart(gctx, c.command, c.cwd, "svc");
    EXPECT_TRUE(r.asked) << c.command;
    EXPECT_EQ(r.pid, 0) << c.command;
    EXPECT_NE(r.reason.find(c.said), std::string::npos) << c.command << ": " << r.reason;
  }
  running = false;
  ServiceStartReply gone = RequestServiceStart(gctx, "sleep 30", ws, "svc");
  EXPECT_NE(gone.reason.find("没有这条任务在跑"), std::string::npos) << gone.reason;
}

TEST_F(KeptServicesTest, AForgedGateContextWidensNothing) {
  // gate.json lies within the Runtime's reach: a copy that grants every
  // tier and moves the workspace up a folder changes neither what a start
  // may do nor where it may run.
  enforce::GateContext forged = gctx;
  for (const char* tier : {"read", "write", "exec", "web", "push", "sysops", "danger"}) forged.granted[tier] = true;
  forged.scope_root = t.path();
  ASSERT_FALSE(enforce::WriteGateContext(gate->ctx_path(), forged));
  enforce::testing::WriteText(ws + "/build/keep.txt", "kept\n", 0644);
  struct Case {
    const char* command;
    std::string cwd;
    const char* said;
  } cases[] = {
      {"rm -rf build; exec sleep 30", ws, "这条命令这一趟不放行："},
      {"exec sleep 30", t.path(), "后台服务只在本任务的工作区里起"},
  };
  for (const Case& c : cases) {
    ServiceStartReply r = RequestServiceStart(forged, c.command, c.cwd, "svc");
    EXPECT_TRUE(r.asked) << c.command;
    EXPECT_EQ(r.pid, 0) << c.command;
    EXPECT_NE(r.reason.find(c.said), std::string::npos) << c.command << ": " << r.reason;
  }
  EXPECT_TRUE(std::filesystem::exists(ws + "/build/keep.txt"));
  // An approval during the run rewrites the file from what the executor
  // holds: the forged tiers are gone.
  ASSERT_FALSE(gate->RefreshGranted({{"web", true}}));
  auto now = enforce::ReadGateContext(gate->ctx_path());
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->scope_root, gctx.scope_root);
  EXPECT_EQ(now->granted, (std::map<std::string, bool>{{"exec", true}, {"read", true}, {"web", true}}));
}

TEST_F(KeptServicesTest, ALogPlantedAsAnotherNameOfAFileOutsideIsNotWritten) {
  // The Runtime may write the workspace: a link or a hard link at the log's
  // place must not let the unconfined executor append to a file elsewhere.
  const std::string dir = ws + "/.marrowbay/services/task-1";
  std::filesystem::create_directories(dir);
  const std::string outside = t / "outside.txt";
  enforce::testing::WriteText(outside, "mine\n", 0644);
  std::filesystem::create_symlink(outside, dir + "/linked.log");
  std::filesystem::create_hard_link(outside, dir + "/hard.log");
  for (const char* name : {"linked", "hard"}) {
    ServiceStartReply r = RequestServiceStart(gctx, "echo planted; exec sleep 30", ws, name);
    EXPECT_TRUE(r.asked) << name;
    EXPECT_EQ(r.pid, 0) << name;
    EXPECT_NE(r.reason.find("服务日志不是工作区里一个普通的文件"), std::string::npos) << name << ": " << r.reason;
  }
  EXPECT_EQ(enforce::testing::ReadText(outside), "mine\n");
  // A link at a folder above the log is refused, not followed.
  std::filesystem::remove_all(ws + "/.marrowbay");
  std::filesystem::create_directories(ws + "/.marrowbay");
  std::filesystem::create_directory_symlink(t / "elsewhere", ws + "/.marrowbay/services");
  std::filesystem::create_directories(t / "elsewhere");
  ServiceStartReply r = RequestServiceStart(gctx, "echo planted; exec sleep 30", ws, "svc");
  EXPECT_EQ(r.pid, 0);
  EXPECT_NE(r.reason.find("不跟着它走"), std::string::npos) << r.reason;
  EXPECT_TRUE(std::filesystem::is_empty(t / "elsewhere"));
}

// A run inside the OS boundary without write: a build that exec lets
// through would write its outputs where the boundary refuses every write,
// so it is judged as the shims judge it and not started; once write is
// approved it starts.
TEST_F(KeptServicesTest, ABuildServiceInsideTheBoundaryWithoutWriteIsRefusedForWrite) {
  ASSERT_FALSE(gate->NoteConfined(true));
  ServiceStartReply r = RequestServiceStart(gctx, "make check", ws, "build");
  EXPECT_TRUE(r.asked);
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.reason,
            "这条命令这一趟不放行：跑 `make check` 的产物要落盘，而这一趟没批「写入文件」—— "
            "外层边界不让它往工作目录里写，批了「写入文件」才跑");
  EXPECT_FALSE(std::filesystem::exists(ws + "/.marrowbay/services/task-1/build.log"));

  granted_now["write"] = true;
  r = RequestServiceStart(gctx, "make check", ws, "build");
  EXPECT_EQ(r.reason, "");
  EXPECT_GT(r.pid, 0);
}

TEST_F(KeptServicesTest, WithoutAChannelNobodyIsAsked) {
  enforce::GateContext none;
  ServiceStartReply r = RequestServiceStart(none, "sleep 30", ws, "svc");
  EXPECT_FALSE(r.asked);
  EXPECT_EQ(r.pid, 0);
}

}  // namespace
}  // namespace toolchannel
