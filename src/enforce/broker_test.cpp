#include "enforce/broker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "enforce/asks.h"
#include "enforce/enforce_test_util.h"
#include "enforce/tiers.h"
#include "platform/process.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

// The gateway as the broker sees it: grants per task and device, cards
// filed, answers that tests change while the broker waits.
class FakePerms : public PermissionBroker {
 public:
  gateway::PermsResult PermissionsFor(const platform::CancelToken&, const std::string& task) override {
    std::lock_guard lock(mu);
    gateway::PermsResult r;
    if (fail_reads) {
      r.error = base::Error::New("gateway down");
      return r;
    }
    r.perms.effective = task.empty() ? device : tasks[task];
    r.perms.awaiting_approval = awaiting;
    ++reads;
    return r;
  }
  base::Result<bool> RequestTaskPermissions(const platform::CancelToken&, const std::string&,
                                            const std::vector<vocab::CapabilityNeed>& needs) override {
    std::lock_guard lock(mu);
    for (const auto& n : needs) {
      cards.push_back(n);
      if (card_answer == 200 && !refused_when_filed) awaiting.push_back(n.perm.str());
    }
    if (card_answer == 500) return base::Error::New("HTTP 500");
    return card_answer == 200;
  }
  base::Error WithdrawTaskPermissions(const platform::CancelToken&, const std::string&,
                                      const std::vector<vocab::CapabilityNeed>& needs) override {
    std::lock_guard lock(mu);
    for (const auto& n : needs) {
      withdrawn.push_back(n);
      awaiting.erase(std::remove(awaiting.begin(), awaiting.end(), n.perm.str()), awaiting.end());
    }
    return {};
  }
  std::vector<vocab::CapabilityNeed> Withdrawn() {
    std::lock_guard lock(mu);
    return withdrawn;
  }
  void Grant(const std::string& task, const std::string& tier) {
    std::lock_guard lock(mu);
    tasks[task][tier] = true;
    awaiting.erase(std::remove(awaiting.begin(), awaiting.end(), tier), awaiting.end());
  }
  void Refuse(const std::string& tier) {
    std::lock_guard lock(mu);
    awaiting.erase(std::remove(awaiting.begin(), awaiting.end(), tier), awaiting.end());
  }
  std::vector<vocab::CapabilityNeed> Cards() {
    std::lock_guard lock(mu);
    return cards;
  }
  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  // Waits until the grants were read `n` more times (the broker's polls).
  bool WaitReads(int n) {
    int start = Reads();
    for (int i = 0; i < 3000; ++i) {
      if (Reads() >= start + n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::mutex mu;
  std::map<std::string, std::map<std::string, bool>> tasks;
  std::map<std::string, bool> device;
  std::vector<std::string> awaiting;
  std::vector<vocab::CapabilityNeed> cards;
  std::vector<vocab::CapabilityNeed> withdrawn;
  int card_answer = 200;  // 200 filed, 409 refused, 500 error
  // The user refuses each card the moment the gateway files it, before the
  // broker has read the grants once.
  bool refused_when_filed = false;
  bool fail_reads = false;
  int reads = 0;
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(t / "build/vantrel", "v", 0755);
    WriteText(t / "build/vantrel-guard", "g", 0755);
    fs::create_directories(t / "ws");
    GateEnv env;
    env.gate_root = t / "gate";
    env.self_exe = t / "build/vantrel";
    env.path = "/usr/bin:/bin";
    vocab::ScopedPerms scope;
    scope.TaskID = "task-1";
    scope.Workspace = t / "ws";
    scope.Device = {{"read", true}};
    gate = PrepareExecGate("task-1", "claude", std::chrono::seconds(60), scope, env);
    ASSERT_TRUE(gate->Built());
  }
  void TearDown() override {
    if (broker) broker->Stop();
  }

  void Start(BrokerOptions opts = {}) {
    opts.ledger = &ledger;
    opts.scan_every = 10ms;
    opts.poll_every = 20ms;
    if (!opts.on_notice) opts.on_notice = [this](const std::string& l) {
      std::lock_guard lock(notice_mu);
      notices.push_back(l);
    };
    broker = StartExecGateBroker(run_ctx, &perms, gate, "task-1", std::move(opts));
    ASSERT_TRUE(broker);
  }

  std::string Ask(GateAsk a, bool newline = true) {
    if (a.id.empty()) a.id = *NewAskId();
    if (a.wait_sec == 0) a.wait_sec = 30;
    std::string line = base::WriteJson(ToJson(a));
    std::ofstream(gate->req_path(), std::ios::app) << line << (newline ? "\n" : "");
    return a.id;
  }
  std::string Raw(const std::string& line) {
    std::ofstream(gate->req_path(), std::ios::app) << line;
    return line;
  }
  static GateAsk GrantAsk(std::string tier, std::string command) {
    GateAsk a;
    a.tier = std::move(tier);
    a.command = std::move(command);
    return a;
  }
  std::optional<GateVerdict> Verdict(const std::string& id) { return ReadGateVerdict(gate->verdict_dir() + "/" + id + ".json"); }
  // Waits until the verdict of `id` is in `state` (or 5 s pass).
  std::optional<GateVerdict> WaitFor(const std::string& id, std::string_view state) {
    for (int i = 0; i < 3000; ++i) {
      auto v = Verdict(id);
      if (v && v->state == state) return v;
      std::this_thread::sleep_for(10ms);
    }
    return Verdict(id);
  }
  // Waits until the verdict of `id` says a card is up (or 30 s pass).
  std::optional<GateVerdict> WaitCardUp(const std::string& id) {
    auto card = WaitFor(id, "pending");
    for (int i = 0; i < 3000 && !(card && card->card); ++i) {
      std::this_thread::sleep_for(10ms);
      card = Verdict(id);
    }
    return card;
  }
  // The final verdict, or an empty one when none came.
  GateVerdict WaitFinalOr(const std::string& id) { return WaitFinal(id).value_or(GateVerdict{}); }
  std::optional<GateVerdict> WaitFinal(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      auto v = Verdict(id);
      if (v && v->state != "pending") return v;
      std::this_thread::sleep_for(10ms);
    }
    return Verdict(id);
  }

  TempDir t;
  std::shared_ptr<ExecGate> gate;
  FakePerms perms;
  selection::HumanWaitLedger ledger;
  platform::CancelToken run_ctx;
  std::unique_ptr<ExecGateBroker> broker;
  std::mutex notice_mu;
  std::vector<std::string> notices;
};

TEST_F(BrokerTest, StartsOnlyWithEverythingItNeeds) {
  EXPECT_FALSE(StartExecGateBroker(run_ctx, nullptr, gate, "task-1"));
  EXPECT_FALSE(StartExecGateBroker(run_ctx, &perms, gate, ""));
  EXPECT_FALSE(StartExecGateBroker(run_ctx, &perms, std::make_shared<ExecGate>(), "task-1"));
}

TEST_F(BrokerTest, CardThenGrantWithTheHumanWaitAroundIt) {
  std::vector<bool> waits;
  auto remove = ledger.Watch("task-1", [&](bool w) { waits.push_back(w); });
  Start();
  std::string id = Ask(GrantAsk("web", "curl https://example.com"));
  auto card = WaitCardUp(id);
  ASSERT_TRUE(card && card->card);
  auto cards = perms.Cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].perm.str(), "web");
  EXPECT_TRUE(cards[0].in_flight);
  EXPECT_EQ(cards[0].why, "Runtime 想跑这条命令，而这一趟没有批到「访问互联网」");
  perms.Grant("task-1", "web");
  auto v = WaitFinal(id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, "granted");
  EXPECT_EQ(v->why, "用户远程批准了「访问互联网」");
  broker->Stop();
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));
  {
    std::lock_guard lock(notice_mu);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "⏸ 一条命令需要「访问互联网」，已挂卡等你批准：curl https://example.com");
  }
  remove();
}

TEST_F(BrokerTest, RefusedCardAnd409AndBoundaryRestart) {
  BrokerOptions opts;
  opts.on_granted = [](const std::string& tier, const std::string&) { return tier == "push"; };
  Start(opts);
  std::string refused = Ask(GrantAsk("web", "curl https://example.com"));
  for (int i = 0; i < 3000 && perms.Cards().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(perms.WaitReads(1)) << "the broker sees the card waiting";
  perms.Refuse("web");
  auto v = WaitFinal(refused);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->why, "用户在手机 / Desktop 上拒绝了「访问互联网」");

  perms.card_answer = 409;
  std::string no_card = Ask(GrantAsk("web", "curl https://example.com/2"));
  auto receipt = WaitFor(no_card, "pending");
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(perms.WaitReads(1));
  EXPECT_FALSE(Verdict(no_card).value_or(GateVerdict{}).card) << "no card was filed";
  perms.Grant("task-1", "web");
  EXPECT_EQ(WaitFinal(no_card).value_or(GateVerdict{}).state, "granted");

  perms.card_answer = 200;
  std::string restart = Ask(GrantAsk("push", "git push origin main"));
  for (int i = 0; i < 3000 && perms.Cards().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  perms.Grant("task-1", "push");
  EXPECT_EQ(WaitFinal(restart).value_or(GateVerdict{}).state, "boundary_restart");
}

TEST_F(BrokerTest, ACardRefusedBeforeTheBrokerLooksAgainIsARefusal) {
  // The user refuses as soon as the card is up, long before the next poll:
  // the ask ends refused at that poll instead of waiting out its time.
  BrokerOptions opts;
  opts.poll_every = 500ms;
  Start(opts);
  std::string id = Ask(GrantAsk("web", "curl https://example.com"));
  auto card = WaitCardUp(id);
  ASSERT_TRUE(card && card->card);
  perms.Refuse("web");
  GateVerdict v = WaitFinalOr(id);
  EXPECT_EQ(v.state, "denied");
  EXPECT_EQ(v.why, "用户在手机 / Desktop 上拒绝了「访问互联网」");
}

TEST_F(BrokerTest, ACardRefusedAsSoonAsItIsFiledIsARefusal) {
  struct Case {
    GateAsk ask;
    std::string why;
  };
  GateAsk confirm = GrantAsk("danger", "sudo systemctl restart nginx");
  confirm.kind = std::string(ask_kind::kSudoConfirm);
  const Case cases[] = {
      {GrantAsk("web", "curl https://example.com"), "用户在手机 / Desktop 上拒绝了「访问互联网」"},
      {confirm, "用户没有确认这一条 sudo（「管理本机服务与部署」）"},
  };
  perms.refused_when_filed = true;
  Start();
  for (Case c : cases) {
    SCOPED_TRACE(c.ask.command);
    // Far longer than the wait below: only the refusal can end the ask.
    c.ask.wait_sec = 3600;
    GateVerdict v = WaitFinalOr(Ask(c.ask));
    EXPECT_EQ(v.state, "denied");
    EXPECT_EQ(v.why, c.why);
  }
  EXPECT_EQ(perms.Cards().size(), 2u);
}

TEST_F(BrokerTest, RefusalsWithoutACard) {
  Start();
  struct Case {
    GateAsk ask;
    std::string why_starts;
  } cases[] = {
      {GrantAsk("danger", "rm -rf build"), "「删除 / 迁移数据」这一档不接受远程批准"},
      {GrantAsk("root", "ls"), "请求里的权限档「root」不认识"},
      {GrantAsk("web", "  "), "请求里没有命令"},
      {GrantAsk("web", "cat ~/.ssh/id_rsa"), "这条命令不论谁批都不会放行："},
      {GrantAsk("exec", "curl https://example.com"), "请求要的是「执行脚本 / 命令」，而这条命令要的是「访问互联网」"},
      {[] {
         GateAsk a = GrantAsk("web", "x");
         a.kind = "make_coffee";
         return a;
       }(),
       "不认识的请求类型「make_coffee」"},
      {[] {
         GateAsk a = GrantAsk("", "x");
         a.kind = "agent_dispatch";
         return a;
       }(),
       "这个构建里还没有接上派发子任务的通道"},
  };
  for (auto& c : cases) {
    std::string id = Ask(c.ask);
    auto v = WaitFinal(id);
    ASSERT_TRUE(v) << c.why_starts;
    EXPECT_EQ(v->state, "denied");
    EXPECT_EQ(v->why.rfind(c.why_starts, 0), 0u) << v->why;
  }
  EXPECT_TRUE(perms.Cards().empty());
  GateAsk no_wait = GrantAsk("web", "curl x");
  no_wait.wait_sec = -1;
  std::string id = Ask(no_wait);
  EXPECT_EQ(WaitFinalOr(id).why, "这一趟不等审批");
}

TEST_F(BrokerTest, RequestFileHazards) {
  Start();
  // A torn line waits for its line feed and is then served once.
  GateAsk a = GrantAsk("danger", "rm x");
  a.id = "torn0000";
  Ask(a, /*newline=*/false);
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(Verdict("torn0000"));
  Raw("\n");
  EXPECT_EQ(WaitFinalOr("torn0000").state, "denied");
  // Invalid JSON, a 10 MB line, unsafe ids: no verdict, no crash.
  Raw("{not json\n");
  Raw(std::string(10 << 20, 'x') + "\n");
  Raw(R"({"id":"../escape","tier":"web","command":"ls","wait_sec":5})" "\n");
  // A malformed ask with a usable id is refused.
  Raw(R"({"id":"badtypes1","tier":7,"command":"ls","wait_sec":5})" "\n");
  EXPECT_EQ(WaitFinalOr("badtypes1").why.rfind("请求的格式不对", 0), 0u);
  EXPECT_FALSE(fs::exists(gate->dir() + "/escape.json"));
  // A cut file is read again from its start; ids already seen stay answered.
  fs::remove(gate->verdict_dir() + "/torn0000.json");
  WriteText(gate->req_path(), base::WriteJson(ToJson(a)) + "\n");
  GateAsk b = GrantAsk("danger", "rm y");
  b.id = "fresh0000";
  Ask(b);
  EXPECT_EQ(WaitFinalOr("fresh0000").state, "denied");
  EXPECT_FALSE(Verdict("torn0000")) << "a repeated id gets nothing";
}

TEST_F(BrokerTest, SixtyFiveAsksAtOnce) {
  std::string all;
  std::vector<std::string> ids;
  for (int i = 0; i < 66; ++i) {
    GateAsk a = GrantAsk("web", "curl https://example.com/" + std::to_string(i));
    a.id = "ask" + std::to_string(i);
    a.wait_sec = 30;
    ids.push_back(a.id);
    all += base::WriteJson(ToJson(a)) + "\n";
  }
  all += base::WriteJson(ToJson([] {
           GateAsk a = GrantAsk("web", "dup");
           a.id = "ask0";
           a.wait_sec = 30;
           return a;
         }())) + "\n";
  std::ofstream(gate->req_path(), std::ios::app) << all;
  Start();
  auto over = WaitFinal("ask64");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->why, "这一趟的审批请求太多了（已经受理 64 条），后面的不再挂卡");
  for (int i = 0; i < 3000 && perms.Cards().size() < 64; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(perms.Cards().size(), 64u);
  perms.Grant("task-1", "web");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(WaitFinalOr(ids[i]).state, "granted") << ids[i];
  broker->Stop();
  auto tally = broker->Tally();
  EXPECT_EQ(tally.served, 64);
  EXPECT_EQ(tally.over_limit, 2);
  EXPECT_EQ(tally.granted, 64);
}

TEST_F(BrokerTest, StopAnswersWaitingAsksBeforeItReturns) {
  Start();
  std::string id = Ask(GrantAsk("web", "curl https://example.com"));
  for (int i = 0; i < 3000 && perms.Cards().empty(); ++i) std::this_thread::sleep_for(10ms);
  broker->Stop();
  auto v = Verdict(id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, "denied");
  EXPECT_EQ(v->why, "这一趟已经结束，不再等审批");
  EXPECT_EQ(ledger.Waiting("task-1"), 0);
}

// A command that asked for a tier and then ended (its caller gave up on
// it: a signal, a time limit, its parent gone) waits for nothing: the
// card is withdrawn once no other command of the run waits for that tier.
// One whose wait ran out is withdrawn too; an asker already gone gets no
// card at all.
TEST_F(BrokerTest, ACardIsWithdrawnWhenNobodyWaitsForItsAnswer) {
  auto sleeper = [] {
    platform::ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"60"};
    auto p = platform::StartProcess(spec);
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  };
  auto first = sleeper(), second = sleeper();
  Start();
  GateAsk a = GrantAsk("push", "git push origin main");
  a.pid = first->pid();
  GateAsk b = GrantAsk("push", "git push origin dev");
  b.pid = second->pid();
  const std::string ida = Ask(a), idb = Ask(b);
  ASSERT_TRUE(WaitCardUp(ida));
  ASSERT_TRUE(WaitCardUp(idb));

  first->KillTree(0ms);
  (void)first->Wait();
  EXPECT_EQ(WaitFinalOr(ida).why, "提问的命令已经结束，不再等审批");
  EXPECT_TRUE(perms.Withdrawn().empty()) << "the other command still waits for push";
  EXPECT_EQ(Verdict(idb)->state, "pending");

  second->KillTree(0ms);
  (void)second->Wait();
  EXPECT_EQ(WaitFinalOr(idb).why, "提问的命令已经结束，不再等审批");
  for (int i = 0; i < 500 && perms.Withdrawn().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(perms.Withdrawn().size(), 1u);
  EXPECT_EQ(perms.Withdrawn()[0].perm.str(), "push");
  EXPECT_EQ(broker->Tally().withdrawn, 1);
  {
    std::lock_guard lock(notice_mu);
    EXPECT_NE(notices.back().find("卡撤回了：git push origin dev"), std::string::npos) << notices.back();
  }

  // Its wait ran out: nobody takes the answer either.
  GateAsk late = GrantAsk("web", "curl https://example.com");
  late.wait_sec = 1;
  EXPECT_EQ(WaitFinalOr(Ask(late)).why, "等授权等超时了");
  for (int i = 0; i < 500 && perms.Withdrawn().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(perms.Withdrawn().size(), 2u);
  EXPECT_EQ(perms.Withdrawn()[1].perm.str(), "web");

  // Gone before the broker read its ask: no card.
  const std::size_t cards = perms.Cards().size();
  GateAsk gone = GrantAsk("web", "curl https://example.org");
  gone.pid = first->pid();
  EXPECT_EQ(WaitFinalOr(Ask(gone)).why, "提问的进程已经结束了，没有人等这个答复，不挂卡");
  EXPECT_EQ(perms.Cards().size(), cards);
}

TEST_F(BrokerTest, AskerAndBrokerTogether) {
  Start();
  auto ctx = ReadGateContext(gate->ctx_path());
  ASSERT_TRUE(ctx.ok());
  vocab::Decision d;
  d.tier = vocab::PermKey("web");
  d.command_class = vocab::CommandClass("network_read");
  std::ostringstream err;
  std::thread user([&] {
    for (int i = 0; i < 3000 && perms.Cards().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    perms.Grant("task-1", "web");
  });
  GrantWait w = ExecGuardAwaitGrant(*ctx, "curl https://example.com", d, err);
  user.join();
  EXPECT_TRUE(w.granted) << w.reason;
  EXPECT_TRUE(HasTier(ctx->granted, "web"));
  // Only the first pending verdict the asker reads reaches its callback:
  // the receipt (no notice) or, when the card was already written by then,
  // the card (one notice) — never more than one.
  const std::string notice = "已经在你的手机 / Desktop 上挂了一张卡";
  EXPECT_EQ(err.str().find(notice), err.str().rfind(notice));
}

class SudoTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    runner = [this](const platform::CancelToken&, const std::string& cwd, const std::string& command) {
      std::lock_guard lock(run_mu);
      ran.push_back(cwd + " | " + command);
      return result;
    };
  }
  void StartSudo() {
    BrokerOptions opts;
    opts.sudo_runner = runner;
    opts.user = "alice";
    Start(opts);
  }
  GateAsk Sudo(std::string command, std::string kind = std::string(ask_kind::kSudoExec)) {
    GateAsk a;
    a.kind = std::move(kind);
    a.tier = "danger";
    a.cls = "sysops";
    a.command = std::move(command);
    a.cwd = t / "ws";
    return a;
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(run_mu);
    return ran;
  }

  OutsideRunner runner;
  OutsideResult result{"ok\n", 0, {}};
  std::mutex run_mu;
  std::vector<std::string> ran;
};

TEST_F(SudoTest, RefusalsBeforeAnythingRuns) {
  StartSudo();
  EXPECT_EQ(WaitFinalOr(Ask(Sudo("-u root ls"))).why, "sudo 后面没有命令（或带了 -u / -i 这类不走代跑通道的选项）");
  EXPECT_EQ(perms.reads, 0) << "no gateway call for a malformed sudo";
  EXPECT_EQ(WaitFinalOr(Ask(Sudo("systemctl restart nginx"))).why, "sudo 代跑要批到 sysops，这一趟缺 「管理本机服务与部署」");
  perms.tasks["task-1"] = {{"sysops", true}, {"read", true}};
  EXPECT_EQ(WaitFinalOr(Ask(Sudo("cat /root/.ssh/id_rsa"))).why.rfind("这条命令不论谁批都不会以 root 代跑：", 0), 0u);
  EXPECT_EQ(WaitFinalOr(Ask(Sudo("rm -rf /var/lib/app"))).why.rfind("这条命令不论谁批都不会以 root 代跑：", 0), 0u)
      << "outside the workspace";
  EXPECT_NE(WaitFinalOr(Ask(Sudo("shred notes.txt"))).why.find("设备级的授权（vantrel grant danger）"), std::string::npos);
  EXPECT_TRUE(Ran().empty());
}

// A Runtime appends a sudo_exec ask of its own on a task that holds
// sysops: the gateway's 409 ("already granted") is no confirmation, and
// nothing runs as root until the user confirms that very command text.
TEST_F(SudoTest, AForgedAskRunsNothingWithoutTheUsersConfirmation) {
  perms.tasks["task-1"] = {{"sysops", true}, {"read", true}, {"exec", true}};
  perms.card_answer = 409;
  StartSudo();
  auto forged = WaitFinalOr(Ask(Sudo("id")));
  EXPECT_EQ(forged.state, "denied");
  EXPECT_NE(forged.why.find("不等于确认了这一条命令"), std::string::npos) << forged.why;
  auto confirm = WaitFinalOr(Ask(Sudo("sudo id", std::string(ask_kind::kSudoConfirm))));
  EXPECT_EQ(confirm.state, "denied") << "a 409 confirms nothing";
  // A card that the gateway files but that nobody answers, while the tier
  // stays granted, confirms nothing either.
  perms.card_answer = 200;
  GateAsk unanswered = Sudo("id");
  unanswered.wait_sec = 1;
  EXPECT_EQ(WaitFinalOr(Ask(unanswered)).state, "denied");
  // Only one simple command is run as root: what follows ";" or "&&" would
  // run outside the boundary as the executor's user.
  auto chained = WaitFinalOr(Ask(Sudo("id; rm -rf /tmp/x")));
  EXPECT_NE(chained.why.find("以 root 代跑只收一条简单命令"), std::string::npos) << chained.why;
  EXPECT_TRUE(Ran().empty());
}

TEST_F(SudoTest, ConfirmationIsBoundToTheExactCommand) {
  perms.tasks["task-1"] = {{"sysops", true}, {"read", true}, {"exec", true}};
  StartSudo();
  const std::string id = Ask(Sudo("sudo systemctl restart nginx", std::string(ask_kind::kSudoConfirm)));
  auto card = WaitCardUp(id);
  ASSERT_TRUE(card && card->card);
  perms.Grant("task-1", "sysops");  // the user confirms the card
  EXPECT_EQ(WaitFinalOr(id).state, "granted");
  // Another text finds no confirmation and needs its own.
  GateAsk other = Sudo("systemctl stop nginx");
  other.wait_sec = 1;
  EXPECT_EQ(WaitFinalOr(Ask(other)).state, "denied");
  EXPECT_TRUE(Ran().empty());
  auto done = WaitFinalOr(Ask(Sudo("systemctl restart nginx")));
  ASSERT_EQ(done.state, "done");
  EXPECT_EQ(done.exit_code.value_or(-9), 0);
  EXPECT_EQ(done.output, "ok\n");
  EXPECT_EQ(Ran(), std::vector<std::string>{t / "ws" + " | systemctl restart nginx"});
  // The confirmation is used up.
  GateAsk again = Sudo("systemctl restart nginx");
  again.wait_sec = 1;
  EXPECT_EQ(WaitFinalOr(Ask(again)).state, "denied");
}

TEST_F(SudoTest, OutputIsCutAndTheSudoersHintComesFromAllOfIt) {
  perms.tasks["task-1"] = {{"sysops", true}, {"read", true}, {"exec", true}};
  result = {"sudo: a password is required\n" + std::string(5000, 'z'), 1, base::Error::New("exit status 1")};
  StartSudo();
  const std::string id = Ask(Sudo("sudo systemctl restart nginx", std::string(ask_kind::kSudoConfirm)));
  auto card = WaitCardUp(id);
  ASSERT_TRUE(card && card->card);
  perms.Grant("task-1", "sysops");
  ASSERT_EQ(WaitFinalOr(id).state, "granted");
  auto v = WaitFinalOr(Ask(Sudo("systemctl restart nginx")));
  ASSERT_EQ(v.state, "done");
  EXPECT_EQ(v.exit_code.value_or(0), 1);
  EXPECT_EQ(v.output, "…" + std::string(2048, 'z'));
  EXPECT_NE(v.why.find("alice ALL=(ALL) NOPASSWD"), std::string::npos) << v.why;
}

TEST_F(SudoTest, ServiceCommandsOutsideTheBoundaryOnlyOnMacOs) {
  StartSudo();
  GateAsk a = Sudo("launchctl bootstrap gui/501 a.plist", std::string(ask_kind::kSysopsExec));
  EXPECT_EQ(WaitFinalOr(Ask(a)).why, "沙箱外代跑只收 launchctl / brew services 这两族，这条不是");
}

TEST(OutsideRunners, RunTheShellWithTheScrubbedEnvironment) {
  platform::CancelToken ctx;
  TempDir t;
  auto r = RunSysopsOutsideSandbox(ctx, t.path(), "pwd; echo err >&2; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, t.path() + "\nerr\n");
  platform::CancelToken stop;
  std::thread([stop] {
    std::this_thread::sleep_for(100ms);
    stop.Cancel();
  }).detach();
  auto start = std::chrono::steady_clock::now();
  auto killed = RunSysopsOutsideSandbox(stop, t.path(), "sleep 30 & sleep 30");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(killed.exit_code, -1);
}

}  // namespace
}  // namespace enforce
