// `vantrel run` as a resident loop, against the fake-gateway program, with a
// scripted turn in place of the Runtime (tests/fakes/turn): claiming and
// 409s, parallel slots, result retries and the undelivered checkpoint, a
// stop that hands running tasks back, a gateway that goes away and comes
// back, sessions resumed by a later task, and malformed queues.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

constexpr const char* kWs = "ws-exec-e2e";
constexpr const char* kToken = "tok-exec-e2e";
constexpr const char* kAdmin = "admin-e2e";

class ExecutorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-e2e-exec-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/proj");
    StartGateway(0);
  }
  void TearDown() override {
    StopProgram();
    StopGateway();
    fs::remove_all(dir_);
  }

  void StartGateway(int port) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    gw_pid_ = ::fork();
    ASSERT_GE(gw_pid_, 0);
    if (gw_pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string ws = std::string(kWs) + ":" + kToken;
      std::string p = std::to_string(port), state = dir_ + "/gw-state.json";
      ::execl(FAKE_GATEWAY_BIN, FAKE_GATEWAY_BIN, "--port", p.c_str(), "--state", state.c_str(), "--admin-token",
              kAdmin, "--workspace", ws.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    gw_out_ = ::fdopen(fds[0], "r");
    char line[256] = {};
    ASSERT_NE(::fgets(line, sizeof line, gw_out_), nullptr);
    std::string l(line);
    auto at = l.find("http://");
    ASSERT_NE(at, std::string::npos) << l;
    api_ = l.substr(at);
    while (!api_.empty() && (api_.back() == '\n' || api_.back() == '\r')) api_.pop_back();
    port_ = std::stoi(api_.substr(api_.rfind(':') + 1));
  }
  void StopGateway() {
    if (gw_pid_ > 0) {
      ::kill(gw_pid_, SIGTERM);
      ::waitpid(gw_pid_, nullptr, 0);
      gw_pid_ = -1;
    }
    if (gw_out_) {
      ::fclose(gw_out_);
      gw_out_ = nullptr;
    }
  }

  // --- the fake's admin routes ---
  Json Admin(const std::string& method, const std::string& path, const Json& body = Json()) {
    httplib::Client c("127.0.0.1", port_);
    // A generous budget: the fake answers at once, but sanitizer builds on
    // a loaded machine can take seconds over a large task.
    c.set_read_timeout(60, 0);
    httplib::Headers h = {{"X-Fake-Admin", kAdmin}};
    httplib::Result r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
    if (!r) return Json::object();
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }
  std::string Seed(const std::string& text) {
    Json r = Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks", Json{{"text", text}});
    return r.value("id", std::string());
  }
  Json Task(const std::string& id) { return Admin("GET", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id); }
  Json Log(const std::string& id) {
    return Admin("GET", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id + "/log");
  }
  void Script(const std::string& method, const std::string& path, const Json& answers) {
    Admin("POST", "/__fake/scripts", Json{{"method", method}, {"path", path}, {"answers", answers}});
  }
  std::vector<Json> Requests() {
    std::vector<Json> out;
    for (auto& r : Admin("GET", "/__fake/requests").value("requests", Json::array())) out.push_back(r);
    return out;
  }
  std::string Status(const std::string& id) { return Task(id).value("status", std::string("?")); }

  // --- the program ---
  std::string Env() const {
    return "MARROWBAY_API=" + api_ + " MARROWBAY_WS=" + kWs + " MARROWBAY_TOKEN=" + kToken + " MARROWBAY_PATH=" +
           dir_ + "/proj MARROWBAY_DEVICE=cli-e2e MARROWBAY_RUNTIME=claude";
  }
  // Runs `vantrel-scripted run <args>` to its end.
  e2e::Outcome RunOnce(const std::string& args) {
    const std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + dir_ + " MARROWBAY_CONFIG_DIR=" + dir_ + "/state " +
                            Env() + " " VANTREL_SCRIPTED_BIN " run " + args + " >" + dir_ + "/out 2>" + dir_ + "/err";
    int status = std::system(cmd.c_str());
    e2e::Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = e2e::ReadFile(dir_ + "/out");
    o.err = e2e::ReadFile(dir_ + "/err");
    return o;
  }
  // Starts `vantrel-scripted run <args>` in the background.
  void StartProgram(const std::string& args) {
    prog_pid_ = ::fork();
    ASSERT_GE(prog_pid_, 0);
    if (prog_pid_ == 0) {
      ::setpgid(0, 0);
      std::string cmd = "exec env -i PATH=/usr/bin:/bin HOME=" + dir_ + " MARROWBAY_CONFIG_DIR=" + dir_ + "/state " +
                        Env() + " " VANTREL_SCRIPTED_BIN " run " + args + " >" + dir_ + "/out 2>" + dir_ + "/err";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Sends SIGTERM and waits at most `limit` for the exit; the exit code.
  int StopProgram(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (prog_pid_ <= 0) return -1;
    ::kill(prog_pid_, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(prog_pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the executor did not stop within " << limit.count() << " s";
        ::kill(prog_pid_, SIGKILL);
        ::waitpid(prog_pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    prog_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Out() { return e2e::ReadFile(dir_ + "/out"); }

  // Waits until `cond` holds (at most `limit`).
  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
  }

  // The position of the first request matching method and path suffix (and
  // the body text, when given) in the request log; -1 when none.
  long FirstRequest(const std::vector<Json>& log, const std::string& method, const std::string& suffix,
                    const std::string& body_has = "") {
    for (std::size_t i = 0; i < log.size(); ++i) {
      std::string path = log[i].value("path", "");
      if (log[i].value("method", "") == method && path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          log[i].value("body", "").find(body_has) != std::string::npos) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  std::string dir_, api_;
  int port_ = 0;
  pid_t gw_pid_ = -1, prog_pid_ = -1;
  FILE* gw_out_ = nullptr;
};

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

TEST_F(ExecutorE2E, StartUpRefusesAMissingFolder) {
  fs::remove_all(dir_ + "/proj");
  e2e::Outcome o = RunOnce("--once");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("工作目录不在了：" + dir_ + "/proj"));
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
