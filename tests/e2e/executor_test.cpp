// `vantrel run` as a resident loop, against the fake-gateway program, with a
// scripted turn in place of the Runtime (tests/fakes/turn): claiming and
// 409s, parallel slots, result retries and the undelivered checkpoint, a
// stop that hands running tasks back, a gateway that goes away and comes
// back, sessions resumed by a later task, and malformed queues.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "executor_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

using ExecutorE2E = e2e::ExecutorFixture;
using e2e::kWs;
using e2e::kToken;
using e2e::kAdmin;

TEST_F(ExecutorE2E, ClaimRefusedWith409IsTriedAgainNextPass) {
  std::string a = Seed("answer: A 做完了");
  std::string b = Seed("answer: B 做完了");
  Script("POST", std::string("/api/workspaces/") + kWs + "/commands/" + a + "/claim",
         Json::array({Json{{"action", "respond"}, {"status", 409}, {"body", Json{{"error", "syncv1: 已被设备 cli-x 认领"}}}}}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ↷ " + a.substr(0, 8) + " 这一轮没认领上：已被设备 cli-x 认领"));
  EXPECT_THAT(o.out, HasSubstr("本轮处理 1 条，--once 退出"));
  EXPECT_THAT(o.out, HasSubstr("  ✓ 本机 Runtime 能力已上报"));
  EXPECT_EQ(Status(a), "pending");
  EXPECT_EQ(Status(b), "done");
  EXPECT_EQ(Task(b).value("summary", ""), "B 做完了 resumed=none");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(a), "done");
  // The agent registered itself with its contract block.
  Json state = Admin("GET", "/__fake/state");
  Json agents = state["workspaces"][kWs]["agents"];
  ASSERT_FALSE(agents.empty());
  Json agent = agents.begin().value();
  EXPECT_EQ(agent.value("state", ""), "idle");
  EXPECT_EQ(agent.value("contract_version", 0), 1);
  EXPECT_TRUE(agent.contains("runtime_inventory"));
}

// The gateway takes the claim, then the connection breaks before its answer
// comes back: the transport sends the claim again and the gateway refuses
// that copy, naming this very device. The task is this executor's to run.
TEST_F(ExecutorE2E, AClaimWhoseAnswerWasLostIsRunHere) {
  std::string id = Seed("answer: 丢了答复也照样做完");
  Script("POST", std::string("/api/workspaces/") + kWs + "/commands/" + id + "/claim",
         Json::array({Json{{"action", "drop"}}}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ↻ " + id.substr(0, 8) + " 认领的答复在路上丢了"));
  EXPECT_THAT(o.out, Not(HasSubstr("这一轮没认领上")));
  EXPECT_THAT(o.out, HasSubstr("本轮处理 1 条，--once 退出"));
  Json t = Task(id);
  EXPECT_EQ(t.value("status", ""), "done") << o.out;
  // The result carries the execution the gateway recorded for the claim.
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("execution_id", ""), t.value("execution_id", "?"));
}

// The gateway takes the result, then the answer is lost: the copy that the
// transport sends again is refused because the task already carries it.
// That is a delivery, not a refusal.
TEST_F(ExecutorE2E, AResultWhoseAnswerWasLostIsDelivered) {
  std::string id = Seed("answer: 结论送到了");
  Script("POST", std::string("/api/workspaces/") + kWs + "/commands/" + id + "/result",
         Json::array({Json{{"action", "drop"}}}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out;
  EXPECT_THAT(o.out, Not(HasSubstr("结论被服务端拒收")));
  EXPECT_THAT(o.out, Not(HasSubstr("结论没送回服务端")));
  EXPECT_FALSE(fs::exists(dir_ + "/proj/.marrowbay/checkpoints/" + id + ".json"));
}

TEST_F(ExecutorE2E, ParallelSlotsRunOneTaskPerRuntimeKind) {
  std::string c1 = Seed("kind: codex\nprogress: 1\nsleep: 1500ms\nanswer: c1");
  std::string cl = Seed("kind: claude\nprogress: 1\nsleep: 1500ms\nanswer: cl");
  std::string c2 = Seed("kind: codex\nprogress: 1\nsleep: 1500ms\nanswer: c2");
  e2e::Outcome o = RunOnce("--once --max-parallel 4");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("本轮处理 3 条，--once 退出"));
  for (const auto& id : {c1, cl, c2}) EXPECT_EQ(Status(id), "done") << id;
  std::vector<Json> log = Requests();
  auto first = [&](const std::string& id, const std::string& what) {
    return FirstRequest(log, "POST", "/commands/" + id + "/" + what);
  };
  // The codex task that got the kind first ran alone; the other waited for it.
  bool c1_first = first(c1, "progress") < first(c2, "progress");
  const std::string& a = c1_first ? c1 : c2;
  const std::string& b = c1_first ? c2 : c1;
  ASSERT_GE(first(a, "result"), 0);
  EXPECT_GT(first(b, "progress"), first(a, "result"));
  // The claude task ran beside the first codex task.
  EXPECT_LT(first(cl, "progress"), first(a, "result"));
  EXPECT_LT(first(cl, "result"), first(b, "result"));
}

TEST_F(ExecutorE2E, ResultRetriesThenTheUndeliveredCheckpoint) {
  std::string id = Seed("answer: 写好了报告");
  Json fail = Json{{"action", "respond"}, {"status", 503}, {"body", Json{{"error", "维护中"}}}};
  Script("POST", std::string("/api/workspaces/") + kWs + "/commands/" + id + "/result", Json::array({fail, fail, fail}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("⚠️ 结论没送回服务端："));
  EXPECT_THAT(o.out, HasSubstr("命令此刻停在 claimed（刚去服务端问过的，不是猜的）。"));
  std::string cp = dir_ + "/proj/.marrowbay/checkpoints/" + id + ".json";
  EXPECT_THAT(o.out, HasSubstr("结论已经留在 " + cp));
  Json j = Json::parse(e2e::ReadFile(cp), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["phase"], "report_undelivered");
  EXPECT_EQ(j["completed"][0], "写好了报告 resumed=none");
  int posts = 0;
  for (auto& r : Requests()) posts += r.value("path", "").find("/result") != std::string::npos;
  EXPECT_EQ(posts, 3);
}

// The gateway cannot take a result for longer than the turn's own tries:
// the running executor keeps the conclusion and sends it again once the
// gateway answers, before it claims the next task.
TEST_F(ExecutorE2E, AKeptResultIsSentAgainBeforeNewWorkIsClaimed) {
  std::string a = Seed("answer: 第一条做完了");
  const std::string result = std::string("/api/workspaces/") + kWs + "/commands/" + a + "/result";
  Json fail = Json{{"action", "respond"}, {"status", 503}, {"body", Json{{"error", "维护中"}}}};
  Script("POST", result, Json::array({fail, fail, fail}));
  StartProgram("--interval 300ms");
  const std::string cp = dir_ + "/proj/.marrowbay/checkpoints/" + a + ".json";
  ASSERT_TRUE(WaitFor([&] { return Status(a) == "done"; }, std::chrono::seconds(60))) << Out();
  std::string b = Seed("answer: 第二条");
  ASSERT_TRUE(WaitFor([&] { return Status(b) == "done"; })) << Out();
  EXPECT_EQ(StopProgram(), 0);
  EXPECT_EQ(Task(a).value("summary", ""), "第一条做完了 resumed=none");
  EXPECT_THAT(Out(), HasSubstr("结论已经留在 " + cp));
  EXPECT_THAT(Out(), HasSubstr("  ✓ 命令 " + a.substr(0, 8) + " 上一趟没送到的结论补送到了"));
  EXPECT_FALSE(fs::exists(cp));
  std::vector<Json> log = Requests();
  long delivered = -1;
  int posts = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].value("path", "") != result) continue;
    ++posts;
    if (log[i].value("status", 0) == 200) delivered = static_cast<long>(i);
  }
  EXPECT_EQ(posts, 4);
  ASSERT_GE(delivered, 0);
  EXPECT_LT(delivered, FirstRequest(log, "POST", "/commands/" + b + "/claim"));
  EXPECT_TRUE(Log(a).value("releases", Json::array()).empty());
}

// A conclusion kept by an executor that then stopped: the next start sends
// it (while the gateway cannot take it yet the task stays claimed, not handed
// back) instead of running the task again.
TEST_F(ExecutorE2E, ARestartSendsTheKeptResultInsteadOfRunningTheTaskAgain) {
  std::string a = Seed("answer: 报告写好了");
  const std::string result = std::string("/api/workspaces/") + kWs + "/commands/" + a + "/result";
  Json fail = Json{{"action", "respond"}, {"status", 503}, {"body", Json{{"error", "维护中"}}}};
  Script("POST", result, Json::array({fail, fail, fail}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Status(a), "claimed") << o.out;

  Script("POST", result, Json::array({fail}));
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ↻ 命令 " + a.substr(0, 8) + " 留在本机的结论补送没成功（"));
  EXPECT_THAT(o.out, HasSubstr("  ⓘ 命令 " + a.substr(0, 8) + " 上一趟已经跑完，只是结论还没送到 —— 不放回队列"));
  EXPECT_EQ(Status(a), "claimed") << o.out;

  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ✓ 命令 " + a.substr(0, 8) + " 上一趟没送到的结论补送到了"));
  Json t = Task(a);
  EXPECT_EQ(t.value("status", ""), "done") << o.out;
  EXPECT_EQ(t.value("summary", ""), "报告写好了 resumed=none");
  EXPECT_EQ(t.value("attempts", 0), 1);  // claimed once: not run again
  EXPECT_TRUE(Log(a).value("releases", Json::array()).empty()) << Log(a).dump();
  EXPECT_FALSE(fs::exists(dir_ + "/proj/.marrowbay/checkpoints/" + a + ".json"));
}

TEST_F(ExecutorE2E, StopHandsRunningAndWaitingTasksBack) {
  // Two tasks of one kind: one runs, the other waits for the kind.
  std::string a = Seed("kind: codex\nprogress: 1\nsleep: 60s");
  std::string b = Seed("kind: codex\nprogress: 1\nsleep: 60s");
  StartProgram("--max-parallel 3 --interval 300ms");
  auto progressed = [&](const std::string& id) { return !Log(id).value("progress", Json::array()).empty(); };
  ASSERT_TRUE(WaitFor([&] { return progressed(a) || progressed(b); })) << Out();
  std::string running = progressed(a) ? a : b, waiting = running == a ? b : a;
  ASSERT_TRUE(WaitFor([&] { return Status(waiting) == "claimed"; })) << Out();
  EXPECT_EQ(StopProgram(), 0);
  std::string out = Out();
  EXPECT_THAT(out, HasSubstr("执行体正在退出（前端/执行环境离开），这一趟先停下"));
  EXPECT_THAT(out, HasSubstr("\n已停止。\n"));
  EXPECT_EQ(Status(running), "pending");
  EXPECT_EQ(Status(waiting), "pending");
  Json rel_running = Log(running)["releases"][0];
  EXPECT_EQ(rel_running["reason"], "executor_shutdown");
  EXPECT_EQ(rel_running["release_kind"], "task_failure");
  Json rel_waiting = Log(waiting)["releases"][0];
  EXPECT_EQ(rel_waiting["reason"], "executor_shutdown");
  EXPECT_EQ(rel_waiting["ran_runtime"], "codex");
  EXPECT_TRUE(fs::exists(dir_ + "/proj/.marrowbay/checkpoints/" + running + ".json"));
}

TEST_F(ExecutorE2E, GatewayGoesAwayAndComesBackMidTask) {
  // The turn finishes only once the gateway is back, however long its
  // restart takes on a loaded machine.
  const std::string back = dir_ + "/gateway-back";
  std::string id = Seed("progress: 1\nwait_file: " + back + "\nanswer: 网关回来了也交得上");
  StartProgram("--interval 300ms");
  ASSERT_TRUE(WaitFor([&] { return Status(id) == "claimed"; })) << Out();
  int port = port_;
  StopGateway();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // polls meet a dead gateway
  StartGateway(port);
  std::ofstream(back) << "up\n";
  ASSERT_TRUE(WaitFor([&] { return Status(id) == "done"; }, std::chrono::seconds(40))) << Out();
  EXPECT_EQ(Task(id).value("summary", ""), "网关回来了也交得上 resumed=none");
  EXPECT_EQ(StopProgram(), 0);
}

TEST_F(ExecutorE2E, SessionOfOneTaskIsResumedByTheNext) {
  std::string first = Seed("session: sess-e2e-1\nanswer: 第一条");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Task(first).value("summary", ""), "第一条 resumed=none");
  std::string second = Seed("answer: 第二条");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Task(second).value("summary", ""), "第二条 resumed=sess-e2e-1");
  bool task_session = false;
  for (auto& e : fs::directory_iterator(dir_ + "/state/sessions")) {
    task_session = task_session || e.path().filename().string().rfind("task-", 0) == 0;
  }
  EXPECT_TRUE(task_session);
}

TEST_F(ExecutorE2E, ContinuingTurnsPostTheLedger) {
  std::string id = Seed("turns: 3\nprogress: 1\nanswer: 三轮");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  Json t = Task(id);
  EXPECT_EQ(t.value("status", ""), "done");
  EXPECT_EQ(t["loop"].value("turns", 0), 2);
  EXPECT_EQ(Log(id).value("loop_posts", 0), 2);
  // The progress sequence continues across the turns.
  std::vector<long> seqs;
  Json log = Log(id);
  for (auto& p : log["progress"]) seqs.push_back(p.value("seq", -1L));
  ASSERT_GE(seqs.size(), 3u);
  EXPECT_LT(seqs[0], seqs[1]);
  EXPECT_LT(seqs[1], seqs[2]);
}

TEST_F(ExecutorE2E, MalformedRecordsAreRefusedAndTheRestRuns) {
  std::string good = Seed("answer: 好的那条");
  std::string cool = Seed("cooldown: yes");
  Json list = Json::array({Json{{"id", "bad\u001b[2J"}, {"text", "x"}},
                           Json{{"id", "typed"}, {"attempts", "many"}},
                           Json{{"text", "no id"}},
                           Task(good), Task(cool)});
  // The same answer for the start-up check of left-behind tasks and the pass.
  Json answer = Json{{"action", "respond"}, {"status", 200}, {"body", Json{{"commands", list}}}};
  Script("GET", std::string("/api/workspaces/") + kWs + "/commands", Json::array({answer, answer}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("待办队列里命令 bad\\x1b[2J不接"));
  EXPECT_THAT(o.out, HasSubstr("待办队列里命令 typed不接：记录读不懂"));
  EXPECT_THAT(o.out, HasSubstr("待办队列里一条没有 id 的命令不接"));
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(Status(good), "done") << o.out;
  EXPECT_EQ(Status(cool), "pending");
  EXPECT_THAT(o.out, HasSubstr("先不认领"));
}

TEST_F(ExecutorE2E, OversizedTaskFailsWithItsReason) {
  std::string huge = Seed("answer: 大\n" + std::string((2 << 20) + 1024, 'x'));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(huge), "failed") << o.out;
  EXPECT_THAT(Task(huge).value("error", ""), HasSubstr("task_too_large"));
}

TEST_F(ExecutorE2E, GarbageAndHangingAnswersFailThePassNotTheLoop) {
  const std::string path = std::string("/api/workspaces/") + kWs + "/commands";
  Json garbage = Json{{"action", "respond"}, {"status", 200}, {"content_type", "text/plain"}, {"body", "<html>"}};
  Script("GET", path, Json::array({garbage, garbage}));
  e2e::Outcome o = RunOnce("--once");
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("本轮处理 0 条，--once 退出"));
  // A read that never answers ends with the read's time budget.
  Script("GET", path, Json::array({Json{{"action", "pass"}}, Json{{"action", "hang"}}}));
  auto t0 = std::chrono::steady_clock::now();
  o = RunOnce("--once");
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("本轮处理 0 条，--once 退出"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
  Admin("POST", "/__fake/release-hangs");
}

TEST_F(ExecutorE2E, WorkspaceMemoryIsFramedAndWrittenByTheTurn) {
  // A decision already on disk is framed into the next prompt; a record that
  // carries a credential is kept out of the prompt and out of the rewritten
  // file (its old bytes stay in a private .lost copy).
  const std::string mem = dir_ + "/proj/.marrowbay";
  fs::create_directories(mem);
  Json rec = {{"id", "db-choice"}, {"source_type", "DECISION"}, {"scope", "workspace"}, {"subject", "storage"},
              {"statement", "存储继续用 SQLite"}, {"authority", "user"}, {"created_at", "2026-01-02T03:04:05Z"},
              {"status", "ACTIVE"}};
  Json leak = rec;
  leak["id"] = "leak";
  leak["statement"] = "deploy with password=hunter2";
  std::ofstream(mem + "/decisions.json") << Json{{"records", Json::array({rec, leak})}, {"schema_version", 1}}.dump();

  std::string a = Seed("memory: yes\nstatus: failed\nanswer: 构建挂在链接这一步");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(a), "failed");
  EXPECT_THAT(o.out, HasSubstr("已定决策：\n- 存储继续用 SQLite"));
  EXPECT_THAT(o.out + o.err, Not(HasSubstr("hunter2")));
  Json failed = Json::parse(e2e::ReadFile(mem + "/failed-attempts.json"), nullptr, false);
  ASSERT_FALSE(failed.is_discarded());
  ASSERT_EQ(failed["records"].size(), 1u);
  EXPECT_EQ(failed["records"][0].value("id", ""), "task-" + a);
  EXPECT_EQ(failed["records"][0].value("authority", ""), "main_agent_independent_verification");
  Json decisions = Json::parse(e2e::ReadFile(mem + "/decisions.json"), nullptr, false);
  ASSERT_FALSE(decisions.is_discarded());
  ASSERT_EQ(decisions["records"].size(), 1u);
  EXPECT_EQ(decisions["records"][0].value("id", ""), "db-choice");
  EXPECT_THAT(e2e::ReadFile(mem + "/decisions.json.lost"), HasSubstr("hunter2"));
  EXPECT_EQ(fs::status(mem + "/decisions.json.lost").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The next task reads the failure back as a path not to take again.
  std::string b = Seed("memory: yes\nanswer: 换了链接器");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(b), "done");
  EXPECT_THAT(o.out, HasSubstr("已证明失败的路径（别再试）：\n- 这条任务失败了（"));
  EXPECT_THAT(o.out, HasSubstr("构建挂在链接这一步"));
  Json facts = Json::parse(e2e::ReadFile(mem + "/memory-records.json"), nullptr, false);
  ASSERT_FALSE(facts.is_discarded());
  ASSERT_EQ(facts["records"].size(), 1u);
  EXPECT_EQ(facts["records"][0].value("id", ""), "task-" + b);
  EXPECT_EQ(facts["records"][0].value("source_type", ""), "FACT");
}

TEST_F(ExecutorE2E, StartUpRefusesAMissingFolder) {
  fs::remove_all(dir_ + "/proj");
  e2e::Outcome o = RunOnce("--once");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("工作目录不在了：" + dir_ + "/proj"));
  EXPECT_TRUE(Requests().empty());
}

// The folder of the run locks on a file system that is full (a tiny tmpfs,
// filled): no lock can be written, and without it nothing would keep a
// second executor of the workspace from claiming the same tasks. The start
// is refused with the reason, and nothing is claimed.
TEST_F(ExecutorE2E, AFullConfigurationDiskRefusesTheStart) {
  const std::string locks = dir_ + "/state/locks";
  fs::create_directories(locks);
  if (std::system(("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + locks + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (unshare -m needs the privilege)";
  }
  wrap_ = "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + locks + " && (head -c 1m /dev/zero > " + locks +
          "/fill 2>/dev/null; true) && exec \"$@\"' sh";
  std::string id = Seed("answer: 不该有人认领");
  e2e::Outcome o = RunOnce("--once");
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_THAT(o.err, HasSubstr("「只许一个执行体」的闸这一次立不起来：锁文件建不了（"));
  EXPECT_THAT(o.err, HasSubstr("所以这一个不启动。"));
  EXPECT_EQ(Status(id), "pending");
  EXPECT_LT(FirstRequest(Requests(), "POST", "/commands/" + id + "/claim"), 0);
}

TEST_F(ExecutorE2E, AResidentExecutorProbesTheToolsBesideItsStartUp) {
  // A slow tool (a Java VM starts for it) that notes each run: the resident
  // executor runs it before any task came, and the first task's
  // environment report carries that answer instead of running it again.
  const std::string tools = dir_ + "/tools";
  fs::create_directories(tools);
  const std::string mvn = tools + "/mvn";
  std::ofstream(mvn) << "#!/bin/sh\necho run >> '" << dir_ << "/mvn-runs'\necho 'Apache Maven 3.9.9 (stand-in)'\n";
  fs::permissions(mvn, fs::perms::owner_all);
  // Written long enough ago for its answer to be kept.
  fs::last_write_time(mvn, fs::file_time_type::clock::now() - std::chrono::hours(1));
  extra_env_ = "PATH=" + tools + ":/usr/bin:/bin";
  StartProgram("--interval 300ms");
  const auto runs = [&] {
    std::ifstream in(dir_ + "/mvn-runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return runs() > 0; })) << Out();
  std::string id = Seed("写一份报告");
  ASSERT_TRUE(WaitFor([&] { return Status(id) == "done" || Status(id) == "failed"; })) << Out();
  EXPECT_EQ(runs(), 1);
  const std::vector<Json> log = Requests();
  const long report = FirstRequest(log, "POST", "/env/report");
  ASSERT_GE(report, 0);
  Json body = Json::parse(log[static_cast<std::size_t>(report)].value("body", ""), nullptr, false);
  bool found = false;
  for (const auto& item : body.value("items", Json::array())) {
    if (item.value("name", "") != "maven") continue;
    found = true;
    EXPECT_EQ(item.value("version", ""), "3.9.9");
    EXPECT_EQ(item.value("binary_path", ""), mvn);
    EXPECT_EQ(item.value("state", ""), "ENV_READY");
  }
  EXPECT_TRUE(found) << body.dump();
}

}  // namespace
