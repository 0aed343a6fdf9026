#include "executor/drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "executor/claims.h"
#include "executor/loop_services.h"
#include "executor/slots.h"
#include "executor/task_queue.h"
#include "executor/test_util.h"
#include "executor/delivery.h"
#include "executor/wait_group.h"
#include "tests/fakes/services/loop_services.h"
#include "vocab/config_roots.h"

namespace executor {
namespace {

using testing::ExecutorTest;
using testing::kWs;

// Claims every task for the kind "claude".
class ClaudeScheduler : public Scheduler {
 public:
  RuntimeChoice InitialChoice(const platform::CancelToken&) override { return Choice(); }
  LocalVerdict Verdict(const platform::CancelToken&, gateway::Client&, const vocab::CommandPayload&) override {
    LocalVerdict v;
    v.now_kind = "claude";
    return v;
  }
  std::string DescribeVerdict(const std::string&, const LocalVerdict&) override { return {}; }
  RuntimeChoice Plan(const platform::CancelToken&, gateway::Client&, const vocab::CommandPayload&) override {
    if (on_plan) on_plan();
    return Choice();
  }
  void ForgetAvailability(const std::string&) override {}
  std::optional<Employee> FindEmployee(const platform::CancelToken&, gateway::Client&, const std::string&) override {
    return std::nullopt;
  }
  int HiredCount(const platform::CancelToken&, gateway::Client&) override { return 0; }
  // Called while the Runtime is chosen.
  std::function<void()> on_plan;
  AutoInstallOutcome AutoInstallRuntime(const platform::CancelToken&, gateway::Client&, const std::string&,
                                        const std::vector<std::string>&) override {
    return {};
  }

 private:
  static RuntimeChoice Choice() {
    RuntimeChoice c;
    c.kind = "claude";
    c.why = "测试";
    return c;
  }
};

class DrainTest : public ExecutorTest {
 protected:
  // The queue of one seeded task, as a pass fetches it.
  PendingQueue OnePendingTask() {
    EXPECT_TRUE(gw.SeedTask(kWs, fakes::Json{{"text", "写一份报告"}}).ok());
    PendingQueue q = FetchPending(ctx, *client);
    EXPECT_FALSE(q.error);
    return q;
  }
  // The index of the first logged request of that method whose path ends
  // with `suffix`; -1 when none.
  long IndexOf(const std::string& method, const std::string& suffix) {
    auto all = gw.Requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& q = all[i];
      if (q.method == method && q.path.size() >= suffix.size() &&
          q.path.compare(q.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
};

// An environment probe that finds node missing.
EnvProbe NodeMissing(const platform::CancelToken&) {
  EnvProbe p;
  p.items.push_back(base::Json{{"name", "node"}, {"installed", false}, {"satisfied", false}});
  p.all_satisfied = false;
  return p;
}

// The environment pre-check runs beside the first turn's opening: the turn
// opens before the pre-check's slow install is over, yet it starts nothing
// and writes nothing about the task before the install is done and the
// pre-check's card is filed, and its lines come after the pre-check's.
TEST_F(DrainTest, ThePreCheckIsOverBeforeTheTurnStartsOrWritesAnything) {
  gw.SetEnvInstructions(kWs, fakes::Json::array({fakes::Json{{"name", "node"}, {"reason", "要跑 node"}},
                                                  fakes::Json{{"name", "rg"}, {"reason", "要搜代码"}}}));
  std::atomic<bool> installing{false}, installed{false}, looked{false}, opened_while_installing{false};
  std::atomic<bool> installed_at_start{false};
  long card_index_at_start = -2;
  fakes::FakeServices h;
  h.probe = NodeMissing;
  h.bootstrap = [&](const platform::CancelToken&, const std::string& name, const gateway::DevicePerms*) {
    BootstrapOutcome b;
    if (name == "rg") {
      b.error = base::Error::New("缺「执行」这一档");
      return b;
    }
    installing = true;
    // The install lasts until the turn has looked (at most 5 s: run one
    // after the other, the turn opens only after it).
    for (int i = 0; i < 1000 && !looked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    installed = true;
    b.installed = true;
    b.message = "node 22";
    return b;
  };
  h.split_denied_installs = [](const std::vector<std::string>& failed, const std::string&) {
    InstallSplit s;
    s.refused = failed;
    return s;
  };
  h.install_needs = [](const std::vector<std::string>&, const gateway::DevicePerms&) {
    vocab::CapabilityNeed n;
    n.perm = vocab::PermKey("exec");
    n.why = "装 rg";
    return std::vector<vocab::CapabilityNeed>{n};
  };
  h.turn = [&](TurnEnv& env) {
    env.out.Line("\n▶ 回合开场");
    // Give the pre-check the time to reach its install.
    for (int i = 0; i < 1000 && !installing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    opened_while_installing = installing && !installed;
    looked = true;
    SettleEnvPreCheck(env);
    installed_at_start = installed.load();
    card_index_at_start = IndexOf("POST", "/permissions/request");
    Conclusion k;
    k.status = "done";
    ReportWith(env.services.memory, env.client, env.out, env.task.id, k);
    return TurnResult{};
  };
  ASSERT_TRUE(gw.SeedTask(kWs, fakes::Json{{"text", "写一份报告"}}).ok());
  PendingQueue q = FetchPending(ctx, *client);
  ASSERT_FALSE(q.error);
  ASSERT_EQ(q.tasks.size(), 1u);
  const vocab::CommandPayload& payload = q.tasks[0];

  ClaimRegistry claims(vocab::MarrowBayConfigRoot());
  WaitGroup tasks;
  const LoopServices services = h.Services();
  DrainDeps deps{*client, printer, nullptr, "", claims, tasks, services};
  ClaudeScheduler scheduler;
  ASSERT_TRUE(ClaimAndRun(ctx, deps, scheduler, payload));

  EXPECT_TRUE(opened_while_installing) << "the turn opened while the pre-check installed";
  EXPECT_TRUE(installed_at_start) << "the install was over before the turn went on";
  EXPECT_GE(card_index_at_start, 0) << "the pre-check's card was filed before the turn went on";
  const long result = IndexOf("POST", "/result");
  ASSERT_GE(result, 0);
  EXPECT_LT(IndexOf("POST", "/env/report"), result);
  EXPECT_LT(IndexOf("POST", "/permissions/request"), result);
  const std::string o = Output();
  const std::size_t done = o.find("      ✓ 完成 node 22"), card = o.find("  ⏸ 已挂出环境授权卡（rg）"),
                    opens = o.find("\n▶ 回合开场");
  ASSERT_NE(done, std::string::npos) << o;
  ASSERT_NE(card, std::string::npos) << o;
  ASSERT_NE(opens, std::string::npos) << o;
  EXPECT_LT(done, opens) << o;
  EXPECT_LT(card, opens) << "the turn's lines follow the pre-check's, as when the two ran one after the other\n" << o;
}


// The claim is recorded beside the choice of the Runtime, yet it is in place
// before the turn opens, and the warning of a record that could not be
// written still comes before the choice's note, as when the two ran one
// after the other.
TEST_F(DrainTest, TheClaimIsRecordedBeforeTheTurnAndItsWarningComesFirst) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "a record that is written" : "a record that cannot be written");
    const std::string root = env.dir() + (writable ? "/root-ok" : "/root-blocked");
    std::filesystem::create_directories(root);
    if (!writable) std::ofstream(root + "/claims") << "not a folder";
    ClaimRegistry claims(root);
    bool recorded_at_turn = false;
    fakes::FakeServices h;
    h.turn = [&](TurnEnv& e) {
      recorded_at_turn = claims.Judge(kWs, e.task.id) == Claimer::kThisProcess;
      e.out.Line("\n▶ 回合开场");
      return TurnResult{};
    };
    auto id = gw.SeedTask(kWs, fakes::Json{{"text", "写一份报告"}});
    ASSERT_TRUE(id.ok());
    PendingQueue q = FetchPending(ctx, *client);
    ASSERT_FALSE(q.error);
    const vocab::CommandPayload* payload = nullptr;
    for (const auto& t : q.tasks) {
      if (t.id == *id) payload = &t;
    }
    ASSERT_NE(payload, nullptr);
    const std::size_t from = Output().size();
    WaitGroup tasks;
    const LoopServices services = h.Services();
    DrainDeps deps{*client, printer, nullptr, "", claims, tasks, services};
    ClaudeScheduler scheduler;
    ASSERT_TRUE(ClaimAndRun(ctx, deps, scheduler, *payload));
    const std::string o = Output().substr(from);
    const std::size_t note = o.find("已认领，正在挑 Runtime"), opens = o.find("\n▶ 回合开场"),
                      warning = o.find("  ⚠️ 认领记录没写下");
    ASSERT_NE(note, std::string::npos) << o;
    ASSERT_NE(opens, std::string::npos) << o;
    EXPECT_LT(note, opens) << o;
    if (writable) {
      EXPECT_TRUE(recorded_at_turn) << "the record was in place when the turn opened";
      EXPECT_EQ(warning, std::string::npos) << o;
    } else {
      ASSERT_NE(warning, std::string::npos) << o;
      EXPECT_LT(warning, note) << o;
    }
  }
}

// In the serial mode the pre-check starts with the claim: its report goes
// out while the Runtime is still being chosen, yet it installs nothing
// before the choice is made, and its lines come after the choice's note and
// before the turn's.
TEST_F(DrainTest, ThePreCheckReportsWhileTheRuntimeIsChosenAndItsLinesKeepTheirPlace) {
  gw.SetEnvInstructions(kWs, fakes::Json::array({fakes::Json{{"name", "node"}, {"reason", "要跑 node"}}}));
  std::atomic<bool> chosen{false}, installed_before_choice{false};
  fakes::FakeServices h;
  h.probe = NodeMissing;
  h.bootstrap = [&](const platform::CancelToken&, const std::string&, const gateway::DevicePerms*) {
    if (!chosen) installed_before_choice = true;
    BootstrapOutcome b;
    b.installed = true;
    b.message = "node 22";
    return b;
  };
  h.turn = [](TurnEnv& e) {
    SettleEnvPreCheck(e);
    e.out.Line("\n▶ 回合开场");
    return TurnResult{};
  };
  PendingQueue q = OnePendingTask();
  ASSERT_EQ(q.tasks.size(), 1u);

  ClaimRegistry claims(vocab::MarrowBayConfigRoot());
  WaitGroup tasks;
  const LoopServices services = h.Services();
  DrainDeps deps{*client, printer, nullptr, "", claims, tasks, services};
  ClaudeScheduler scheduler;
  bool reported_while_choosing = false;
  scheduler.on_plan = [&] {
    // At most 5 s: run one after the other, the report would come only
    // after the choice. The choice then lasts a while longer, past the
    // instructions, so that an install not held back would come during it.
    for (int i = 0; i < 1000 && IndexOf("POST", "/env/instructions") < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reported_while_choosing = IndexOf("POST", "/env/report") >= 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    chosen = true;
  };
  ASSERT_TRUE(ClaimAndRun(ctx, deps, scheduler, q.tasks[0]));

  EXPECT_TRUE(reported_while_choosing) << "the environment was reported while the Runtime was chosen";
  EXPECT_FALSE(installed_before_choice) << "nothing was installed before the Runtime was chosen";
  const std::string o = Output();
  const std::size_t note = o.find("已认领，正在挑 Runtime"), layer = o.find("  🔧 Layer 2 下发 1 条 bootstrap 指令"),
                    done = o.find("      ✓ 完成 node 22"), opens = o.find("\n▶ 回合开场");
  ASSERT_NE(note, std::string::npos) << o;
  ASSERT_NE(layer, std::string::npos) << o;
  ASSERT_NE(done, std::string::npos) << o;
  ASSERT_NE(opens, std::string::npos) << o;
  EXPECT_LT(note, layer) << "the pre-check's lines follow the choice's note\n" << o;
  EXPECT_LT(done, opens) << "the turn's lines follow the pre-check's\n" << o;
}

// In a parallel pass the pre-check reports only once the task holds its
// Runtime kind: a task handed back because the executor stopped while it
// waited for its kind reports nothing, installs nothing and prints nothing
// of the pre-check.
TEST_F(DrainTest, ATaskHandedBackWhileWaitingForItsKindReportsNoEnvironment) {
  gw.SetEnvInstructions(kWs, fakes::Json::array({fakes::Json{{"name", "node"}, {"reason", "要跑 node"}}}));
  std::atomic<bool> bootstrapped{false}, turned{false};
  fakes::FakeServices h;
  h.probe = NodeMissing;
  h.bootstrap = [&](const platform::CancelToken&, const std::string&, const gateway::DevicePerms*) {
    bootstrapped = true;
    return BootstrapOutcome{};
  };
  h.turn = [&](TurnEnv&) {
    turned = true;
    return TurnResult{};
  };
  PendingQueue q = OnePendingTask();
  ASSERT_EQ(q.tasks.size(), 1u);

  ClaimRegistry claims(vocab::MarrowBayConfigRoot());
  WaitGroup tasks;
  const LoopServices services = h.Services();
  DrainDeps deps{*client, printer, nullptr, "", claims, tasks, services};
  // Another task of the pass holds the kind "claude"; the executor stops
  // while this one is given its Runtime.
  platform::CancelToken stop;
  std::shared_ptr<ExecutorSlots> slots = ExecutorSlots::New();
  DrainRound round;
  std::unique_ptr<SlotHold> other = slots->Acquire(ctx, 2), mine = slots->Acquire(ctx, 2);
  ASSERT_TRUE(other && mine);
  ASSERT_TRUE(other->TakeKind(ctx, round, "claude"));
  ClaudeScheduler scheduler;
  scheduler.on_plan = [&] {
    // Long enough for a pre-check that did not wait for the kind to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.Cancel();
  };
  EXPECT_FALSE(ClaimAndRun(stop, deps, scheduler, q.tasks[0], TaskLane(round, *mine, [] {})));

  EXPECT_FALSE(turned);
  EXPECT_FALSE(bootstrapped) << "nothing was installed for a task handed back";
  EXPECT_LT(IndexOf("POST", "/env/report"), 0) << "no environment was reported for a task handed back";
  const long release = IndexOf("POST", "/release");
  ASSERT_GE(release, 0);
  EXPECT_NE(gw.Requests()[static_cast<std::size_t>(release)].body.find("executor_shutdown"), std::string::npos);
  const std::string o = Output();
  EXPECT_NE(o.find("还没轮到它那一家 Runtime，执行体就要退出了 —— 已交还队列"), std::string::npos) << o;
  EXPECT_EQ(o.find("环境"), std::string::npos) << o;
}

}  // namespace
}  // namespace executor
