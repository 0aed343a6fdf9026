// The shipped program carrying out tasks through a Runtime: `vantrel run`
// against the fake-gateway program, with the stand-in Runtime programs of
// tests/fakes/runtimes started through the program's own launcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/direct_start.h"
#include "platform/liveness.h"
#include "platform/process_signal.h"
#include "stand_in_turn.h"

namespace {

using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnE2E : public e2e::StandInTurnFixture {
 protected:
  // The stand-in's invocations, one JSON object each.
  std::vector<Json> Invocations() { return e2e::RecordedRuns(record_); }
  // The stand-in's tool-server sessions (the "mcp" records).
  std::vector<Json> McpSessions() {
    std::vector<Json> out;
    std::istringstream in(e2e::ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("mcp")) out.push_back(j["mcp"]);
    }
    return out;
  }
  // VT_FAKE_SCENARIO of a stand-in run that writes `path` through the tool
  // server of its task (as a Runtime does while the channel is wired: its
  // native write tools are switched off) and then plays the usual turn.
  std::string WritingThroughTheChannel(const std::string& path, const std::string& content) {
    const std::string scenario = dir_ + "/write-" + std::to_string(scenarios_++) + ".json";
    Json write = Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", path}, {"content", content}}}};
    std::ofstream(scenario) << Json{{"base", "ok"},
                                    {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({write})},
                                                                              {"required", true}}}}})}}
                                   .dump();
    return "VT_FAKE_SCENARIO=" + scenario;
  }
  // The record of the kept service `pid` under the configuration root.
  Json KeptRecord(platform::Pid pid) {
    Json j = Json::parse(e2e::ReadFile(dir_ + "/state/kept-services/" + std::to_string(pid) + ".json"), nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  // Runs the kill its record names (`kill -- -PID`), as the user would, and
  // waits for the service to be gone.
  bool StoppedByItsHint(platform::Pid pid) {
    const std::string hint = KeptRecord(pid).value("kill_hint", std::string());
    EXPECT_EQ(hint, "kill -- -" + std::to_string(pid));
    if (hint.empty() || e2e::RunShell(hint) != 0) return false;
    return WaitFor([&] { return !platform::ProcessAlive(pid); });
  }
  // Every activity event the gateway received for a task, in posting order.
  std::vector<Json> Activity(const std::string& id) {
    std::vector<Json> out;
    for (const auto& post : Log(id).value("activity", Json::array())) {
      for (const auto& e : post.value("events", Json::array())) out.push_back(e);
    }
    return out;
  }
  // The stream line of a write through the tool server whose answer the
  // Runtime never shows: the activity list says of it only when it closes.
  static Json UnansweredWrite(const std::string& path) {
    const Json use = Json{{"type", "tool_use"},
                          {"id", "toolu_unanswered"},
                          {"name", "mcp__marrowbay__marrowbay_write"},
                          {"input", Json{{"path", path}, {"content", "x\n"}}}};
    return Json{{"out_json", Json{{"type", "assistant"},
                                  {"message", Json{{"id", "msg_unanswered"}, {"role", "assistant"},
                                                   {"content", Json::array({use})}}}}}};
  }
  // Whether the list holds the closing event of that write.
  bool ListsTheUnansweredWrite(const std::string& id, const std::string& path) {
    for (const auto& e : Activity(id)) {
      if (e.value("path", "") == path && e.value("outcome", "") == "unknown") return true;
    }
    return false;
  }
};

TEST_F(TurnE2E, ARuntimeAnswersAndTheNextTaskResumesItsSession) {
  Grant({"read", "write", "exec"});
  UseRuntime("claude", "VT_FAKE_SESSION=sess-e2e-1 VT_FAKE_ANSWER=readme_updated " +
                          WritingThroughTheChannel("docs/install.md", "## 安装\n"));
  std::string first = Seed("把 README 里的安装一节补全");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  Json t = Task(first);
  EXPECT_EQ(t.value("status", ""), "done") << o.out;
  EXPECT_THAT(t.value("summary", ""), HasSubstr("readme_updated"));
  Json results = Log(first).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(first).dump();
  const Json& result = results[0];
  EXPECT_EQ(result.value("ran_runtime", ""), "claude") << result.dump();
  EXPECT_TRUE(result.contains("evidence")) << result.dump();
  // The file the Runtime wrote is the change set, with its line.
  EXPECT_EQ(result.value("files_touched", false), true) << result.dump();
  ASSERT_TRUE(result["changes"]["files"].is_array()) << result.dump();
  ASSERT_EQ(result["changes"]["files"].size(), 1u) << result.dump();
  EXPECT_EQ(result["changes"]["files"][0].value("path", ""), "docs/install.md");
  EXPECT_EQ(result["changes"]["files"][0].value("added", 0), 1);
  EXPECT_THAT(o.out, HasSubstr("docs/install.md  +1 -0"));
  EXPECT_THAT(o.out, HasSubstr("▶ " + first.substr(0, 8)));
  EXPECT_THAT(o.out, HasSubstr("✓ 完成"));
  EXPECT_THAT(o.out, HasSubstr("没有操作系统层的边界兜底"));
  // Progress items arrived in sequence order.
  Json progress = Log(first).value("progress", Json::array());
  ASSERT_FALSE(progress.empty()) << Log(first).dump();
  // The write through the tool server proved the channel for the write tier.
  const Json cache = Json::parse(e2e::ReadFile(dir_ + "/state/tool_channel_probe.json"), nullptr, false);
  ASSERT_TRUE(cache.is_object()) << o.out;
  std::vector<std::string> proven;
  for (const auto& [key, row] : cache.items()) {
    if (row.value("stage", "") != "run" || row.value("state", "") != "CAPABLE") continue;
    proven.push_back(row.value("tier", ""));
    EXPECT_THAT(row.value("why", ""), HasSubstr("真任务里走通了受控通道（write 各有 Tool Server 流水在账上）")) << row.dump();
  }
  EXPECT_EQ(proven, std::vector<std::string>{"write"}) << cache.dump();

  // The next task of the workspace continues the same session.
  std::string second = Seed("再补一节卸载说明");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Task(second).value("status", ""), "done") << o.out;
  std::vector<Json> runs = Invocations();
  ASSERT_EQ(runs.size(), 2u);
  std::string argv2 = runs[1]["argv"].dump();
  EXPECT_THAT(argv2, HasSubstr("sess-e2e-1")) << argv2;
  EXPECT_THAT(runs[0]["argv"].dump(), Not(HasSubstr("sess-e2e-1")));
}

TEST_F(TurnE2E, TheEnvironmentPreCheckKeepsItsPlaceBesideTheTurnsOpening) {
  // The gateway is slow to give its install instructions: the turn opens
  // meanwhile, yet every line of the pre-check comes before the turn's, and
  // nothing of the run reaches the gateway before the pre-check is over.
  Grant({"read", "write", "exec"});
  Admin("POST", std::string("/__fake/workspaces/") + kWs + "/env/instructions",
        Json{{"instructions", Json::array({Json{{"name", "node"}, {"command", "install node"}, {"reason", "任务要跑 node"}}})}});
  Script("POST", std::string("/api/workspaces/") + kWs + "/env/instructions",
         Json::array({Json{{"action", "pass"}, {"delay_ms", 1500}}}));
  std::string id = Seed("写一份报告");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::vector<Json> log = Requests();
  const long instructions = FirstRequest(log, "POST", "/env/instructions");
  ASSERT_GE(instructions, 0) << "every tool here is satisfied: no instructions were asked for\n" << o.out;
  const std::size_t layer = o.out.find("  🔧 Layer 2 下发 1 条 bootstrap 指令\n    → node: 任务要跑 node\n");
  const std::size_t announce = o.out.find("\n▶ " + id.substr(0, 8));
  ASSERT_NE(layer, std::string::npos) << o.out;
  ASSERT_NE(announce, std::string::npos) << o.out;
  EXPECT_LT(layer, announce) << o.out;
  EXPECT_LT(o.out.find("      ✗ ", layer), announce) << "the install's outcome is printed before the turn opens\n" << o.out;
  EXPECT_LT(announce, o.out.find("  🛡 CLI 权限闸已装上")) << o.out;
  const long progress = FirstRequest(log, "POST", "/commands/" + id + "/progress");
  ASSERT_GE(progress, 0);
  EXPECT_LT(instructions, progress);
}

TEST_F(TurnE2E, TheRuntimeStartsOnlyOnceTheBaselineIsTaken) {
  // The Runtime's start is made ready beside the round's baseline, and its
  // process waits for the baseline. Here the baseline's git status holds
  // on until the start is ready (the agent's step clock says so) and a
  // second more: a Runtime started meanwhile would write its file into
  // the baseline, and the change set would miss it.
  Grant({"read", "write", "exec"});
  const std::string proj = dir_ + "/proj";
  std::ofstream(proj + "/notes.txt") << "one\n";
  const std::string git = "git -C '" + proj + "' -c user.name=e2e -c user.email=e2e@example.invalid ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm first").c_str()), 0);
  const std::string shims = dir_ + "/slow-git";
  std::filesystem::create_directories(shims);
  std::ofstream(shims + "/git") << "#!/bin/sh\n"
                                   "case \" $* \" in *\" status \"*)\n"
                                   "  if [ ! -e '" + shims + "/held' ]; then\n"
                                   "    : > '" + shims + "/held'; i=0\n"
                                   "    while [ $i -lt 1800 ] && ! grep -q 'runtime ready to start' '" + dir_ + "/err'; do\n"
                                   "      sleep 0.1; i=$((i+1))\n"
                                   "    done\n"
                                   "    sleep 1\n"
                                   "  fi ;;\n"
                                   "esac\n"
                                   "exec /usr/bin/git \"$@\"\n";
  std::filesystem::permissions(shims + "/git", std::filesystem::perms(0755));
  UseRuntime("claude", "VT_TRACE_TURN=1 PATH=" + shims + ":/usr/bin:/bin " + WritingThroughTheChannel("made.txt", "new\n"));
  std::string id = Seed("记一条新笔记");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out;
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  std::set<std::string> paths;
  for (const auto& f : results[0]["changes"].value("files", Json::array())) paths.insert(f.value("path", ""));
  EXPECT_EQ(paths, std::set<std::string>{"made.txt"}) << results[0].dump() << o.out;
  // The start was ready before the baseline, and let go after it.
  const std::size_t ready = o.err.find("runtime ready to start");
  const std::size_t taken = o.err.find("baseline taken");
  const std::size_t released = o.err.find("runtime start released");
  ASSERT_NE(ready, std::string::npos) << o.err;
  ASSERT_NE(taken, std::string::npos) << o.err;
  ASSERT_NE(released, std::string::npos) << o.err;
  EXPECT_LT(ready, taken) << o.err;
  EXPECT_LT(taken, released) << o.err;
}

TEST_F(TurnE2E, TheGenericKindRunsTheUsersOwnProgram) {
  // A Runtime of the user's own: a plain script that notes how it was
  // called and answers on standard output.
  Grant({"read", "write", "exec"});
  const std::string agent = dir_ + "/my-agent";
  std::ofstream(agent) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_ << "/my-agent.args'\necho '我自己的 agent 看过了'\n";
  std::filesystem::permissions(agent, std::filesystem::perms(0755));
  extra_env_ = "MARROWBAY_OS_BOUNDARY=off MARROWBAY_TOOL_CHANNEL_PROBE=off";
  std::string id = Seed("看看这个项目是做什么的");
  e2e::Outcome o = RunOnce("--once --runtime " + agent + " --runtime-kind generic");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("注册表里没有叫这个名字的 Runtime"))) << o.out;
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump() << o.out;
  EXPECT_EQ(results[0].value("ran_runtime", ""), "generic") << results[0].dump();
  EXPECT_NE(results[0].value("failure_kind", ""), "runtime_unavailable") << results[0].dump();
  EXPECT_THAT(Task(id).value("summary", ""), HasSubstr("我自己的 agent 看过了")) << o.out;
  // The program was started with the task's prompt.
  const std::string args = e2e::ReadFile(dir_ + "/my-agent.args");
  EXPECT_THAT(args, HasSubstr("-p\n")) << args;
  EXPECT_THAT(args, HasSubstr("看看这个项目是做什么的")) << args;
}

TEST_F(TurnE2E, ATaskThatNamesAFileIsDoneOnlyWhenTheFileAppears) {
  Grant({"read", "write", "exec"});
  struct Case {
    const char* write;
    const char* status;
    const char* said;
  } cases[] = {
      {"", "failed", "交付物不存在"},
      {"NOTES.md", "done", "NOTES.md  +1 -0"},
  };
  for (const Case& c : cases) {
    UseRuntime("claude", std::string("VT_FAKE_ANSWER=写好了 ") + (*c.write ? WritingThroughTheChannel(c.write, "步骤\n") : ""));
    std::string id = Seed("新建 NOTES.md 记录安装步骤");
    e2e::Outcome o = RunOnce("--once");
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(Task(id).value("status", ""), c.status) << c.write << "\n" << o.out;
    EXPECT_THAT(o.out, HasSubstr(c.said)) << c.write;
  }
}

TEST_F(TurnE2E, AnExecutorWhoseProgramWasUpgradedUnderItKeepsItsGate) {
  namespace fs = std::filesystem;
  // The programs as installed in a folder of their own; an upgrade renames
  // new files over them while the executor runs.
  Grant({"read", "write", "exec"});
  const std::string inst = dir_ + "/inst";
  fs::create_directories(inst);
  const fs::path built = fs::path(VANTREL_BIN).parent_path();
  for (const char* name : {"vantrel", "vantrel-guard"}) fs::copy_file(built / name, fs::path(inst) / name);
  program_ = inst + "/vantrel";
  const std::string first = Seed("看一下项目结构");
  StartProgram("--interval 300ms");
  ASSERT_TRUE(WaitFor([&] { return Status(first) == "done"; }, std::chrono::seconds(60))) << Out();
  for (const char* name : {"vantrel", "vantrel-guard"}) {
    const fs::path file = fs::path(inst) / name;
    fs::copy_file(built / name, file.string() + ".new");
    fs::rename(file.string() + ".new", file);
  }
  const std::string second = Seed("再看一下项目结构");
  ASSERT_TRUE(WaitFor([&] { return Status(second) != "pending" && Status(second) != "claimed"; },
                      std::chrono::seconds(60)))
      << Out();
  EXPECT_EQ(StopProgram(), 0);
  EXPECT_EQ(Status(second), "done") << Task(second).value("error", "");
  const std::string out = Out();
  const std::size_t after = out.find("▶ " + second.substr(0, 8));
  ASSERT_NE(after, std::string::npos) << out;
  EXPECT_NE(out.find("🛡 CLI 权限闸已装上", after), std::string::npos) << out.substr(after, 2000);
  EXPECT_EQ(out.find("perm_gate_unavailable"), std::string::npos);
}

TEST_F(TurnE2E, ACommandOutsideTheGrantsWaitsForItsCardAndRunsOnceApproved) {
  // Read and write granted; the Runtime's shell runs python3, which needs
  // exec: the gate's shim holds it, the broker files a card, and the
  // approval lets the very command run.
  Grant({"read", "write"});
  const std::string scenario = dir_ + "/gate.json";
  std::ofstream(scenario) << Json{{"base", "ok"},
                                  {"before", Json::array({Json{{"sh", "python3 -c \"open('gate.txt','w').write('ran')\""}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("看一下项目结构");
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "write", "exec"}, [&] { return RunOnce("--once"); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("CLI 权限闸已装上"));
  EXPECT_THAT(o.out, HasSubstr("和 CLI 权限闸执行"));
  Json cards = Log(id).value("permission_requests", Json::array());
  ASSERT_FALSE(cards.empty()) << o.out;
  EXPECT_THAT(cards.dump(), HasSubstr("exec"));
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/gate.txt"), "ran") << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out;
  // The gate's account counts the command let through after the approval.
  EXPECT_THAT(o.out, HasSubstr("🛡 CLI 权限闸：放行 1 条（其中 1 条是等你点头之后才放的）、拦下 0 条、越界 0 次")) << o.out;
  EXPECT_THAT(Log(id)["progress"].dump(), HasSubstr("CLI 权限闸：allow")) << Log(id)["progress"].dump();
}

TEST_F(TurnE2E, AWriteBesideTheWorkspaceIsRefusedAtOnceWithoutACard) {
  // The workspace lies in a temporary folder, as scratch workspaces do. The
  // folder beside it is no more open than any other place outside the
  // workspace (other workspaces lie there too): the gate refuses the write
  // as out of scope instead of asking for a tier that could not help, and
  // the task, with nothing else done, ends DENIED.
  Grant({"read"});
  const std::string scenario = dir_ + "/beside.json";
  const Json usage = {{"input_tokens", 10}, {"output_tokens", 5}};
  const Json result = {{"type", "result"},       {"subtype", "success"},   {"is_error", false},
                       {"duration_ms", 900},     {"num_turns", 1},         {"result", "写不了 ../outside.txt"},
                       {"session_id", "sess-1"}, {"usage", usage}};
  std::ofstream(scenario) << Json{{"steps", Json::array({Json{{"sh", "sh -c 'echo x > ../outside.txt'"}},
                                                         Json{{"out_json", result}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("看一下项目结构");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/outside.txt")) << o.out;
  EXPECT_TRUE(Log(id).value("permission_requests", Json::array()).empty()) << Log(id).dump();
  EXPECT_THAT(o.out, Not(HasSubstr("已挂卡等你批准"))) << o.out;
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << o.out;
  EXPECT_NE(Status(id), "done") << o.out;
  EXPECT_THAT(results[0].dump(), HasSubstr("DENIED")) << results[0].dump();
  EXPECT_THAT(results[0].dump(), HasSubstr("指向了本任务工作区之外")) << results[0].dump();
  EXPECT_THAT(results[0].dump(), HasSubstr("outside.txt")) << results[0].dump();
}

TEST_F(TurnE2E, FilesShowWhileTheRuntimeIsStillRunning) {
  // The Runtime writes a file through its tool channel and keeps working
  // past one posting interval: the change set is posted before the result.
  Grant({"read", "write", "exec"});
  const std::string scenario = dir_ + "/slow.json";
  Json write = Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", "early.txt"}, {"content", "one\ntwo\n"}}}};
  std::ofstream(scenario) << Json{{"base", "ok"},
                                  {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({write})},
                                                                            {"required", true}}}},
                                                          Json{{"sleep", 8}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("整理一下笔记");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::vector<Json> log = Requests();
  long live = FirstRequest(log, "POST", "/commands/" + id + "/changes", "early.txt");
  long result = FirstRequest(log, "POST", "/commands/" + id + "/result");
  ASSERT_GE(live, 0) << o.out;
  EXPECT_LT(live, result);
  EXPECT_EQ(Status(id), "done") << o.out;
}

TEST_F(TurnE2E, TheRuntimeReadsAndWritesThroughTheToolServerOfItsTask) {
  // The stand-in finds the tool server in the MCP configuration the turn
  // gave it, reads a file and writes one through it; the write is in the
  // change set and, from the tool journal, in the activity list. A write
  // out of the workspace is refused there, and the refusal reaches the
  // run's evidence without undoing what the run delivered.
  Grant({"read", "write", "exec"});
  std::ofstream(dir_ + "/proj/notes.txt") << "first\n";
  const std::string scenario = dir_ + "/mcp.json";
  Json calls = Json::array({Json{{"tool", "marrowbay_read"}, {"arguments", Json{{"path", "notes.txt"}}}},
                            Json{{"tool", "marrowbay_write"},
                                 {"arguments", Json{{"path", "via-tool.txt"}, {"content", "one\ntwo\n"}}}},
                            Json{{"tool", "marrowbay_write"},
                                 {"arguments", Json{{"path", "../outside.txt"}, {"content", "no\n"}}}}});
  std::ofstream(scenario) << Json{{"base", "ok"},
                                  {"before", Json::array({Json{{"mcp", Json{{"calls", calls}, {"required", true}}}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("把笔记抄一份");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("这一趟带上了内建 marrowbay 工具"));

  std::vector<Json> sessions = McpSessions();
  ASSERT_EQ(sessions.size(), 1u) << e2e::ReadFile(record_);
  const Json& s = sessions[0];
  EXPECT_TRUE(s["error"].is_null()) << s.dump();
  // The server was started for this task, with its gate.
  const std::string server = s["server"].dump();
  EXPECT_THAT(server, HasSubstr("tool-server"));
  EXPECT_THAT(server, HasSubstr(id));
  EXPECT_THAT(server, HasSubstr("--gate"));
  ASSERT_EQ(s["calls"].size(), 3u) << s.dump();
  EXPECT_THAT(s["calls"][0]["result"].dump(), HasSubstr("first"));
  EXPECT_FALSE(s["calls"][1]["result"].value("isError", false)) << s.dump();
  EXPECT_TRUE(s["calls"][2]["result"].value("isError", false)) << s.dump();
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/via-tool.txt"), "one\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/outside.txt"));
  EXPECT_THAT(o.out, HasSubstr("受控通道拦下 1 条（其中越界 1 条）"));

  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  EXPECT_THAT(results[0]["changes"].dump(), HasSubstr("via-tool.txt")) << results[0].dump();
  // The calls count as the run's evidence; the refused write is a blocked
  // action out of the scope.
  EXPECT_GE(results[0]["evidence"].value("tool_calls", 0), 2) << results[0].dump();
  ASSERT_EQ(results[0]["blocked_actions"].size(), 1u) << results[0].dump();
  EXPECT_TRUE(results[0]["blocked_actions"][0].value("scope_violation", false)) << results[0].dump();
  EXPECT_THAT(results[0]["blocked_actions"][0].dump(), HasSubstr("outside.txt"));
  bool journalled = false;
  for (const Json& e : Activity(id)) {
    if (e.value("path", "") == "via-tool.txt" && e.value("detail", "").find("\"tool\":\"write\"") != std::string::npos) {
      journalled = true;
    }
  }
  EXPECT_TRUE(journalled) << Log(id).value("activity", Json::array()).dump();
  EXPECT_EQ(Status(id), "done") << o.out;
}

TEST_F(TurnE2E, ActivityIsPostedInOrderWhileTheRuntimeStillRuns) {
  // The stand-in itself waits until the gateway holds activity of its task
  // before it answers: the list arrives while the Runtime runs.
  Grant({"read", "write", "exec"});
  std::string id = Seed("看一下测试");
  const std::string log_url = api_ + "/__fake/workspaces/" + kWs + "/tasks/" + id + "/log";
  const std::string watcher = dir_ + "/proj/watch.py";
  std::ofstream(watcher) << "import json, time, urllib.request\n"
                            "req = urllib.request.Request('" + log_url + "', headers={'X-Fake-Admin': '" + e2e::kAdmin +
                                "'})\n"
                            "for _ in range(600):\n"
                            "    log = json.load(urllib.request.urlopen(req))\n"
                            "    if log.get('activity'):\n"
                            "        open('saw-activity.txt', 'w').write('yes')\n"
                            "        break\n"
                            "    time.sleep(0.1)\n";
  const std::string scenario = dir_ + "/live.json";
  std::ofstream(scenario) << Json{{"base", "ok"}, {"after", Json::array({Json{{"sh", "python3 watch.py"}}})}}.dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/saw-activity.txt"), "yes") << o.out << o.err;
  std::vector<Json> events = Activity(id);
  ASSERT_GE(events.size(), 2u) << Log(id).dump();
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LT(events[i - 1].value("seq", 0), events[i].value("seq", 0)) << Log(id).value("activity", Json::array()).dump();
  }
}

TEST_F(TurnE2E, WhatTheUserCommitsBetweenTwoTasksIsNotTheNextTasksChange) {
  // One executor runs two tasks; between them the user commits what the
  // first one wrote. The second task's change set holds its own file only,
  // and the private copies of git's index are gone once the executor ends.
  Grant({"read", "write", "exec"});
  const std::string proj = dir_ + "/proj", tmp = dir_ + "/tmp";
  std::filesystem::create_directories(tmp);
  const std::string git = "git -C '" + proj + "' -c user.name=e2e -c user.email=e2e@example.invalid ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "commit -q --allow-empty -m start").c_str()), 0);
  auto writing = [](const std::string& path) {
    Json write = Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", path}, {"content", "一行\n"}}}};
    return Json{{"base", "ok"}, {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({write})}, {"required", true}}}}})}};
  };
  const std::string scenario = dir_ + "/two-runs.json";
  std::ofstream(scenario) << Json{{"runs", Json::array({writing("first.txt"), writing("second.txt")})}}.dump();
  UseRuntime("claude", "TMPDIR=" + tmp + " VT_FAKE_SCENARIO=" + scenario);
  auto changed = [&](const std::string& id) {
    std::set<std::string> paths;
    Json results = Log(id).value("results", Json::array());
    if (results.empty()) return paths;
    for (const auto& f : results.back()["changes"].value("files", Json::array())) paths.insert(f.value("path", ""));
    for (const auto& p : results.back()["changes"].value("external_paths", Json::array())) paths.insert("outside:" + p.get<std::string>());
    return paths;
  };

  StartProgram("--interval 300ms");
  const std::string first = Seed("记第一条笔记");
  ASSERT_TRUE(WaitFor([&] { return Status(first) == "done"; }, std::chrono::seconds(120))) << Out();
  EXPECT_EQ(changed(first), std::set<std::string>{"first.txt"}) << Log(first).dump();
  ASSERT_EQ(std::system((git + "add -A && " + git + "commit -qm 'first note'").c_str()), 0);
  const std::string second = Seed("记第二条笔记");
  ASSERT_TRUE(WaitFor([&] { return Status(second) == "done"; }, std::chrono::seconds(120))) << Out();
  EXPECT_EQ(changed(second), std::set<std::string>{"second.txt"}) << Log(second).dump() << Out();
  EXPECT_EQ(StopProgram(), 0);
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    EXPECT_EQ(e.path().filename().string().rfind("marrowbay-gitindex-", 0), std::string::npos) << e.path();
  }
}

TEST_F(TurnE2E, InAGitProjectTheLastLookAtTheFilesReachesTheListBeforeTheFinalSet) {
  // In a git project the final change set is made while the turn takes its
  // last look at the files. A file the Runtime wrote with a shell command
  // (through the command gate; no tool call reports the file) shows in the activity before the set's own
  // summary and check, and the directory comparison still brings it into
  // the set. The task's own session is on disk once the turn is over.
  Grant({"read", "write", "exec"});
  const std::string proj = dir_ + "/proj";
  ASSERT_EQ(std::system(("git -C '" + proj + "' init -q && git -C '" + proj +
                         "' -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m start")
                            .c_str()),
            0);
  const std::string scenario = dir_ + "/shell-write.json";
  std::ofstream(scenario) << Json{{"base", "ok"}, {"before", Json::array({Json{{"sh", "echo 一行 | tee by-shell.txt"}}})}}.dump();
  UseRuntime("claude", "VT_FAKE_SESSION=sess-own-1 VT_FAKE_SCENARIO=" + scenario);
  const std::string id = Seed("用 shell 记一行");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Task(id).value("status", ""), "done") << o.out;

  std::vector<Json> events = Activity(id);
  long seen = -1, summary = -1, check = -1;
  for (const auto& e : events) {
    const long seq = e.value("seq", -1L);
    if (e.value("path", "") == "by-shell.txt" && e.value("evidence", "") == "fs_watch" && seen < 0) seen = seq;
    if (e.value("kind", "") == "DIFF") summary = seq;
    if (e.value("kind", "") == "VERIFY" && e.value("evidence", "") == "fs_watch") check = seq;
  }
  const std::string posted = Log(id).value("activity", Json::array()).dump();
  ASSERT_GE(seen, 0) << posted;
  ASSERT_GE(summary, 0) << posted;
  ASSERT_GE(check, 0) << posted;
  EXPECT_LT(seen, summary) << posted;
  EXPECT_LT(summary, check) << posted;

  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  std::set<std::string> listed;
  for (const auto& f : results[0]["changes"].value("files", Json::array())) listed.insert(f.value("path", ""));
  EXPECT_EQ(listed.count("by-shell.txt"), 1u) << results[0].dump();

  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/state/sessions")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("task-", 0) == 0 && name.find('.') == std::string::npos) {
      kept = kept || e2e::ReadFile(e.path().string()).find("sess-own-1") != std::string::npos;
    }
  }
  EXPECT_TRUE(kept) << o.out;
}

TEST_F(TurnE2E, TheFinalSetOfAGitProjectReadsTheTurnsComparisonOfItsWalks) {
  // The round's look at the workspace begins with the claim, before the
  // turn opens. The turn's comparison of the walks around the run lists
  // the young stamps from the time the baseline holds them unsure, so the
  // final set reads that comparison instead of walking both tables again,
  // and lists what it listed before: the changed file with its lines, none
  // of the untouched ones.
  Grant({"read", "write", "exec"});
  const std::string proj = dir_ + "/proj";
  for (int i = 0; i < 30; ++i) {
    std::filesystem::create_directories(proj + "/pkg" + std::to_string(i % 3));
    std::ofstream(proj + "/pkg" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt") << "line " << i << "\n";
  }
  std::ofstream(proj + "/log.txt") << "one\ntwo\n";
  const std::string git = "git -C '" + proj + "' -c user.name=e2e -c user.email=e2e@example.invalid ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm first").c_str()), 0);
  UseRuntime("claude", "VT_TRACE_TURN=1 " + WritingThroughTheChannel("log.txt", "one\ntwo\nthree\n"));
  const std::string id = Seed("在 log.txt 里加一行");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Task(id).value("status", ""), "done") << o.out;
  EXPECT_THAT(o.err, HasSubstr("final set: narrowing from the comparison"));
  EXPECT_THAT(o.err, Not(HasSubstr("final set: narrowing from the tables")));
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  std::map<std::string, std::pair<int, int>> listed;
  for (const auto& f : results[0]["changes"].value("files", Json::array())) {
    listed[f.value("path", "")] = {f.value("added", -1), f.value("deleted", -1)};
  }
  const std::map<std::string, std::pair<int, int>> want = {{"log.txt", {1, 0}}};
  EXPECT_EQ(listed, want) << results[0].dump();
}

TEST_F(TurnE2E, TheRunsLastProgressReachesTheGatewayBeforeTheActivityThatFollowsIt) {
  // The gateway answers progress slowly. The run ends with one progress
  // item still pending and a file written late through the tool server,
  // whose activity (read with the run's writes before the final set) is due
  // at once. The progress
  // goes out while the turn already makes the set; the activity still
  // reaches the gateway only once the progress post has its answer, and the
  // result comes last.
  Grant({"read", "write", "exec"});
  const std::string proj = dir_ + "/proj";
  ASSERT_EQ(std::system(("git -C '" + proj + "' init -q && git -C '" + proj +
                         "' -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m start")
                            .c_str()),
            0);
  auto said = [](const std::string& text) {
    return Json{{"out_json", Json{{"type", "assistant"},
                                  {"message", Json{{"id", "msg_" + text}, {"role", "assistant"},
                                                   {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}}}};
  };
  const Json write =
      Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", "late.txt"}, {"content", "晚到\n"}}}};
  const std::string scenario = dir_ + "/slow-progress.json";
  std::ofstream(scenario) << Json{{"base", "ok"},
                                  {"after", Json::array({Json{{"sleep", 1.0}}, Json{{"mcp", Json{{"calls", Json::array({write})}, {"required", true}}}},
                                                         Json{{"sleep", 1.0}},
                                                         said("还差最后一句"), said("最后一句")})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  const std::string id = Seed("慢慢看一下");
  constexpr int kAnswerAfterMs = 600;
  Json slow = Json::array();
  for (int i = 0; i < 8; ++i) slow.push_back(Json{{"action", "pass"}, {"delay_ms", kAnswerAfterMs}});
  Script("POST", std::string("/api/workspaces/") + kWs + "/commands/" + id + "/progress", slow);
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  long long lastItemAt = -1, resultAt = -1;
  std::vector<long long> activityAt;
  for (const auto& r : Requests()) {
    const std::string path = r.value("path", "");
    if (r.value("method", "") != "POST" || path.find(id) == std::string::npos) continue;
    const long long at = r.value("at_us", 0LL);
    const std::string body = r.dump();
    // The post that carries the run's last item ("最后一句" alone or after
    // "还差最后一句").
    if (endsWith(path, "/progress") && lastItemAt < 0) {
      const std::size_t last = body.rfind("最后一句");
      if (last != std::string::npos && (last < 6 || body.compare(last - 6, 6, "还差") != 0)) lastItemAt = at;
    }
    if (endsWith(path, "/activity") && resultAt < 0) activityAt.push_back(at);
    if (endsWith(path, "/result")) resultAt = at;
  }
  ASSERT_GE(lastItemAt, 0) << o.out;
  ASSERT_GE(resultAt, 0) << o.out;
  int after = 0;
  for (long long at : activityAt) {
    if (at < lastItemAt) continue;
    ++after;
    EXPECT_GE(at, lastItemAt + kAnswerAfterMs * 1000) << (at - lastItemAt);
  }
  EXPECT_GE(after, 1) << Log(id).dump();
  EXPECT_GT(resultAt, lastItemAt + kAnswerAfterMs * 1000);
}

TEST_F(TurnE2E, TheRunsWholeActivityListReachesTheGatewayBeforeItsResult) {
  // The one event the list makes as it closes (a write whose answer the
  // Runtime never showed) is posted before the result, not after it.
  Grant({"read", "write", "exec"});
  const std::string scenario = dir_ + "/unanswered.json";
  std::ofstream(scenario) << Json{{"base", "ok"}, {"before", Json::array({UnansweredWrite("pending.txt")})}}.dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  const std::string id = Seed("看一下项目");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(ListsTheUnansweredWrite(id, "pending.txt")) << Log(id).dump();
  long long resultAt = -1, lastActivityAt = -1;
  for (const auto& r : Requests()) {
    const std::string path = r.value("path", "");
    if (r.value("method", "") != "POST" || path.find(id) == std::string::npos) continue;
    if (path.ends_with("/activity")) lastActivityAt = r.value("at_us", 0LL);
    if (path.ends_with("/result")) resultAt = r.value("at_us", 0LL);
  }
  ASSERT_GE(resultAt, 0) << o.out;
  EXPECT_LT(lastActivityAt, resultAt) << Log(id).dump();
}

TEST_F(TurnE2E, TheActivityOfARunTheUserCancelledStillReachesTheGateway) {
  // The user cancels while the Runtime runs: the command-state watcher ends
  // the turn's context, and the list's closing batch still goes out.
  Grant({"read", "write", "exec"});
  const std::string scenario = dir_ + "/cancelled.json";
  std::ofstream(scenario) << Json{{"base", "ok"},
                                  {"before", Json::array({UnansweredWrite("pending.txt"),
                                                          Json{{"write_file", Json{{"path", "started.txt"}, {"content", "x"}}}},
                                                          Json{{"sleep", 120}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  const std::string id = Seed("慢慢看一下项目");
  std::atomic<bool> done{false};
  std::thread user([&] {
    if (WaitFor([&] { return done || std::filesystem::exists(dir_ + "/proj/started.txt"); }, std::chrono::seconds(120)) &&
        !done) {
      Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id + "/patch", Json{{"control", "cancel"}});
    }
  });
  e2e::Outcome o = RunOnce("--once");
  done = true;
  user.join();
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("用户取消了这条任务")) << o.out;
  EXPECT_TRUE(ListsTheUnansweredWrite(id, "pending.txt")) << o.out << Log(id).dump();
}

TEST_F(TurnE2E, ATaskThatWaitsForItsRuntimeKindSeesTheWorkOfTheTaskBeforeIt) {
  Grant({"read", "write", "exec"});
  // The first run writes first.txt after a while; the second task, claimed
  // meanwhile, waits for the Runtime kind and then writes second.txt. Its
  // change set holds only its own file: the workspace it starts from is the
  // one the first task left.
  auto writing = [](const std::string& path, double after) {
    Json write = Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", path}, {"content", "一行\n"}}}};
    return Json{{"base", "ok"},
                {"before", Json::array({Json{{"sleep", after}},
                                        Json{{"mcp", Json{{"calls", Json::array({write})}, {"required", true}}}}})}};
  };
  const std::string scenario = dir_ + "/two-runs.json";
  std::ofstream(scenario) << Json{{"runs", Json::array({writing("first.txt", 1.5), writing("second.txt", 0)})}}.dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  const std::string a = Seed("记一行");
  const std::string b = Seed("再记一行");
  e2e::Outcome o = RunOnce("--once --max-parallel 2");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  auto first_result = [&](const std::string& id) {
    Json results = Log(id).value("results", Json::array());
    return results.empty() ? Json::object() : results[0];
  };
  auto changed_files = [&](const std::string& id) {
    std::set<std::string> paths;
    for (const auto& f : first_result(id)["changes"].value("files", Json::array())) paths.insert(f.value("path", ""));
    return paths;
  };
  std::set<std::string> seen_a = changed_files(a), seen_b = changed_files(b);
  const bool a_first = seen_a.count("first.txt") > 0;
  EXPECT_EQ(a_first ? seen_a : seen_b, std::set<std::string>{"first.txt"}) << o.out;
  EXPECT_EQ(a_first ? seen_b : seen_a, std::set<std::string>{"second.txt"}) << o.out;
}

TEST_F(TurnE2E, ALoginOrQuotaFailureHandsTheTaskToAnotherRuntime) {
  // Neither failure can be recovered by the same Runtime: the task goes
  // back to the queue for another one, with the class in its reason, and
  // the loop goes on with the next task.
  Grant({"read", "write", "exec"});
  struct Case {
    const char* scenario;
    const char* reason;
  } cases[] = {
      {"auth-fail", "runtime_switch_auth_required"},
      {"quota", "runtime_switch_quota_exhausted"},
  };
  for (const Case& c : cases) {
    UseRuntime("claude", std::string("VT_FAKE_SCENARIO=") + c.scenario);
    std::string id = Seed(std::string("场景 ") + c.scenario);
    e2e::Outcome o = RunOnce("--once");
    EXPECT_EQ(o.code, 0) << c.scenario << o.out << o.err;
    Json releases = Log(id).value("releases", Json::array());
    ASSERT_FALSE(releases.empty()) << c.scenario << "\n" << o.out << Log(id).dump();
    const Json& r = releases[0];
    EXPECT_EQ(r.value("release_kind", ""), "runtime_switch") << r.dump();
    EXPECT_THAT(r.value("reason", ""), HasSubstr(c.reason)) << r.dump();
    EXPECT_THAT(r.dump(), HasSubstr("上一趟这条任务交给了 claude")) << r.dump();
    EXPECT_TRUE(Log(id).value("results", Json::array()).empty()) << c.scenario << Log(id).dump();
    EXPECT_THAT(o.out, HasSubstr("已交还队列换 Runtime")) << o.out;
  }
  // The used-up quota cooled the kind down in the ledger.
  EXPECT_THAT(e2e::ReadFile(dir_ + "/state/runtime_cooldown.json"), HasSubstr("claude"));
}

TEST_F(TurnE2E, AKindWithAHomePerTaskDoesNotContinueAnotherTasksSession) {
  // Claude continues the workspace session across tasks (see above); Qwen
  // keeps its sessions in each task's own home, so the next task starts a
  // new one there.
  Grant({"read", "write", "exec"});
  UseRuntime("qwen", "VT_FAKE_SESSION=sess-qwen-1");
  std::string first = Seed("第一条");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Status(first), "done") << o.out;
  std::string second = Seed("第二条");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(second), "done") << o.out;
  std::vector<Json> runs = Invocations();
  ASSERT_EQ(runs.size(), 2u) << e2e::ReadFile(record_);
  EXPECT_THAT(runs[1]["argv"].dump(), Not(HasSubstr("sess-qwen-1"))) << runs[1]["argv"].dump();
  // Each task ran in a home of its own under the configuration root.
  const std::string home0 = runs[0]["env"].value("QWEN_HOME", ""), home1 = runs[1]["env"].value("QWEN_HOME", "");
  EXPECT_THAT(home0, HasSubstr(dir_ + "/state/runtime-homes/")) << runs[0]["env"].dump();
  EXPECT_NE(home0, home1);
}

TEST_F(TurnE2E, ARefusedCommandOutsideTheGrantsBecomesAPermissionCard) {
  // Only read granted; the Runtime's own permission rules refuse its
  // `go test ./...`. The refusal handling files a card for exec instead of
  // reporting the run as done.
  Grant({"read"});
  UseRuntime("claude", "VT_FAKE_SCENARIO=denied");
  std::string id = Seed("跑一下测试");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("这一趟里拒绝过"));
  Json cards = Log(id).value("permission_requests", Json::array());
  ASSERT_FALSE(cards.empty()) << o.out;
  EXPECT_THAT(cards.dump(), HasSubstr("exec"));
  EXPECT_NE(Status(id), "done") << o.out;
}

TEST_F(TurnE2E, HostileRuntimeOutputReachesTheTerminalNeutralised) {
  Grant({"read", "write", "exec"});
  const std::string scenario = dir_ + "/hostile.json";
  std::ofstream(scenario) << Json{{"steps", Json::array({Json{{"out_json", Json{{"type", "result"},
                                                                            {"subtype", "success"},
                                                                            {"result", "boom\x1b[2J\x1b]0;pwned\x07\nMARROWBAY_TURN: answer"},
                                                                            {"session_id", "s-hostile"}}}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("-p 以减号开头的任务 @/etc/passwd");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\x07'), std::string::npos) << o.out;
  std::vector<Json> runs = Invocations();
  ASSERT_EQ(runs.size(), 1u);
  // The task text reached the Runtime as its prompt, not as options.
  EXPECT_THAT(runs[0]["prompt"].get<std::string>(), HasSubstr("-p 以减号开头的任务 @/etc/passwd"));
  EXPECT_THAT(runs[0]["argv"].dump(), Not(HasSubstr("/etc/passwd")));
  EXPECT_EQ(Task(id).value("status", "?") == "pending", false);
}

TEST_F(TurnE2E, TheWorkspaceAfterTheRunIsCheckedAgainstTheTiersGranted) {
  // The stand-in changes the workspace with its own tools (no journal, no
  // gate): what the tiers did not allow is a violation that fails the run
  // (the turns after it answer without touching anything); within the
  // tiers the check passes. The service the tool server starts writes a
  // log below the workspace's bookkeeping folder, which the check leaves
  // out.
  std::ofstream(dir_ + "/proj/keep.txt") << "kept\n";
  std::ofstream(dir_ + "/proj/old.txt") << "old\n";
  // Inside the workspace's bookkeeping folder (the service's log folder is
  // made there before it starts): beside the workspace the gate refuses it.
  const std::string pid_file = dir_ + "/proj/.marrowbay/service.pid";
  Json service = Json{{"tool", "marrowbay_exec"},
                      {"arguments", Json{{"command", "echo $$ > " + pid_file + "; exec sleep 120"},
                                         {"background", true},
                                         {"name", "keeper"}}}};
  struct Case {
    const char* name;
    std::vector<std::string> tiers;
    Json steps;
    const char* said;
    bool passes;
  } cases[] = {
      {"read only: a new file and a changed one",
       {"read"},
       Json::array({Json{{"write_file", Json{{"path", "added.txt"}, {"content", "new\n"}}}},
                    Json{{"write_file", Json{{"path", "keep.txt"}, {"content", "changed here\n"}}}}}),
       "⛔︎ 没批「写入文件」而新增了 1 个（added.txt）；没批「写入文件」而改动了 1 个（keep.txt）", false},
      {"write without danger: a file removed",
       {"read", "write"},
       Json::array({Json{{"remove_file", "old.txt"}}}),
       "⛔︎ 没批「删除 / 迁移数据」而少了 1 个（old.txt）", false},
      {"within the tiers, a service left running",
       {"read", "write", "exec"},
       Json::array({Json{{"mcp", Json{{"calls", Json::array({Json{{"tool", "marrowbay_write"},
                                                                  {"arguments", Json{{"path", "notes.md"},
                                                                                     {"content", "n\n"}}}},
                                                                             service})},
                                      {"required", true}}}}}),
       "✓ 落盘核对通过（看了 ", true},
  };
  for (const Case& c : cases) {
    Grant(c.tiers);
    const std::string scenario = dir_ + "/enforce-" + std::to_string(scenarios_++) + ".json";
    std::ofstream(scenario) << Json{{"runs", Json::array({Json{{"base", "ok"}, {"before", c.steps}}, "ok"})}}.dump();
    UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
    std::string id = Seed("看看这个项目，说说它是做什么的");
    e2e::Outcome o = RunOnce("--once");
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.said)) << c.name << "\n" << o.out;
    if (!c.passes) {
      EXPECT_THAT(o.out, HasSubstr(std::string(c.said).replace(0, std::string("⛔︎ ").size(),
                                                               "⛔︎ 终态复核把「已完成」改成了失败（EXECUTION_FAILED）：落盘核对发现了这一趟不该做出的改动：")))
          << c.name << "\n" << o.out;
      EXPECT_THAT(Log(id)["progress"].dump(), HasSubstr("落盘核对发现越权改动")) << c.name;
    } else {
      EXPECT_EQ(Status(id), "done") << o.out;
      Json results = Log(id).value("results", Json::array());
      ASSERT_EQ(results.size(), 1u) << Log(id).dump();
      EXPECT_THAT(o.out, Not(HasSubstr("⛔︎"))) << o.out;
      EXPECT_TRUE(results[0]["evidence"].value("files_changed", false)) << results[0].dump();
      const std::string pid = e2e::ReadFile(pid_file);
      ASSERT_FALSE(pid.empty()) << o.out;
      const platform::Pid service = std::stoll(pid);
      // The service outlived the Runtime's run (whose whole tree is stopped
      // when it ends) and is reported as kept; it outlives the executor
      // too, and goes with the kill its reply named.
      EXPECT_THAT(o.out, HasSubstr("🟢 后台服务保留：keeper（pid " + std::to_string(service) + "，日志 " + dir_ +
                                   "/proj/.marrowbay/services/"))
          << o.out;
      EXPECT_TRUE(platform::ProcessAlive(service)) << "the service went with the executor";
      EXPECT_TRUE(StoppedByItsHint(service));
      (void)platform::SignalProcess(service, platform::ProcessSignal::kKill);
    }
  }
}

TEST_F(TurnE2E, AKeptServiceOutlivesARestartOfTheExecutor) {
  // The Runtime starts a service through the tool channel; the executor is
  // stopped (SIGTERM) and started again, as after an update or a crash. The
  // user was told the service stays: it still answers (a request file it
  // turns into an answer), the restarted executor lists it from its record,
  // and the kill it named stops it.
  Grant({"read", "write", "exec"});
  const std::string bk = dir_ + "/proj/.marrowbay";
  const std::string pid_file = bk + "/service.pid";
  Json service = Json{{"tool", "marrowbay_exec"},
                      {"arguments", Json{{"command", "echo $$ > " + pid_file +
                                                         "; while :; do [ -f " + bk + "/ping ] && mv " + bk + "/ping " +
                                                         bk + "/pong; sleep 0.1; done"},
                                         {"background", true},
                                         {"name", "svc"}}}};
  const std::string scenario = dir_ + "/service.json";
  std::ofstream(scenario) << Json{{"runs", Json::array({Json{{"base", "ok"},
                                                             {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({service})},
                                                                                                       {"required", true}}}}})}},
                                                        "ok"})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::filesystem::create_directories(bk);
  const std::string id = Seed("把开发服务器起起来");
  auto answers = [&] {
    std::filesystem::remove(bk + "/pong");
    std::ofstream(bk + "/ping") << "?";
    return WaitFor([&] { return std::filesystem::exists(bk + "/pong"); });
  };

  StartProgram("--interval 300ms");
  ASSERT_TRUE(WaitFor([&] { return Status(id) == "done"; }, std::chrono::seconds(120))) << Out();
  const std::string pid_text = e2e::ReadFile(pid_file);
  ASSERT_FALSE(pid_text.empty()) << Out();
  const platform::Pid pid = std::stoll(pid_text);
  StopProgram();
  EXPECT_TRUE(answers()) << "the service went with the executor";
  Json rec = KeptRecord(pid);
  EXPECT_EQ(rec.value("task_id", ""), id) << rec.dump();
  EXPECT_EQ(rec.value("name", ""), "svc") << rec.dump();

  std::filesystem::remove(dir_ + "/out");
  StartProgram("--interval 300ms");
  EXPECT_TRUE(WaitFor([&] { return Out().find("等待命令中") != std::string::npos; }, std::chrono::seconds(120))) << Out();
  const std::string log = bk + "/services/" + id + "/svc.log";
  EXPECT_THAT(Out(), HasSubstr("🟢 后台服务保留：svc（pid " + std::to_string(pid) + "，日志 " + log + "）—— 任务 " +
                               id.substr(0, 8) + "；要停它：kill -- -" + std::to_string(pid)));
  StopProgram();
  EXPECT_TRUE(answers()) << "the service went with the restarted executor";

  EXPECT_TRUE(StoppedByItsHint(pid));
  (void)platform::SignalProcess(pid, platform::ProcessSignal::kKill);
}

TEST_F(TurnE2E, FileNamesInTheWorkspaceCheckReachTheTerminalNeutralised) {
  // A file the Runtime names itself is outside text: the check's line lists
  // it, and its escape sequences must not reach the terminal.
  Grant({"read"});
  const std::string scenario = dir_ + "/enforce-hostile.json";
  std::ofstream(scenario) << Json{{"runs", Json::array({Json{{"base", "ok"},
                                                             {"before", Json::array({Json{
                                                                            {"write_file", Json{{"path", "a\x1b[2Jb.txt"},
                                                                                                {"content", "x\n"}}}}})}},
                                                        "ok"})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  Seed("看看这个项目，说说它是做什么的");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("⛔︎ 没批「写入文件」而新增了 1 个（a")) << o.out;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
}

TEST_F(TurnE2E, ABuildDaemonOfTheWorkspaceKeepsTheCheckFromVouchingForTheBoundary) {
  // A build daemon that runs in the workspace under another set of tiers:
  // whatever it does is beyond the check, and the check says so.
  Grant({"read", "write", "exec"});
  const std::string ws = dir_ + "/proj";
  const std::string pwd = "PWD=" + ws;
  platform::ProcessSpec spec;
  spec.program = "python3";  // found in /usr/bin, named as a shell would name it
  spec.args = {"-c", "import time; time.sleep(300)", "org.gradle.launcher.daemon.bootstrap.GradleDaemon", "8.5"};
  spec.env = std::vector<std::string>{pwd, "GRADLE_USER_HOME=/elsewhere/.gradle"};
  spec.dir = ws;
  spec.in = spec.out = spec.err = platform::Stdio::Inherit();
  auto started = platform::StartDirect(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  const platform::Pid daemon = (*started)->pid();
  UseRuntime("claude", WritingThroughTheChannel("notes.md", "n\n"));
  std::string id = Seed("看看这个项目，说说它是做什么的");
  e2e::Outcome o = RunOnce("--once");
  (void)platform::SignalProcess(daemon, platform::ProcessSignal::kKill);
  (void)(*started)->Wait();
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("⚠️ 这一趟的工作区里有 1 个长驻构建进程归不到本趟权限档名下（pid " + std::to_string(daemon) +
                               "（python3 -c import time; time.sleep(300) org.gradle"))
      << o.out;
  EXPECT_THAT(o.out, HasSubstr("✓ 落盘核对看了 ")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("**这一趟不能声称边界成立**")) << o.out;
  EXPECT_EQ(Status(id), "done") << o.out;
}

TEST_F(TurnE2E, ATurnThatChangesNothingAfterAnEarlierTurnDeliveredTheNamedFileCountsTheDelivery) {
  // An earlier turn of the task changed files and the file the task names
  // is on disk: this turn's empty change set is the task already done.
  Grant({"read", "write", "exec"});
  std::ofstream(dir_ + "/proj/NOTES.md") << "步骤\n";
  UseRuntime("claude", "VT_FAKE_ANSWER=NOTES.md上一轮已经写好了");
  Json r = Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks",
                 Json{{"text", "新建 NOTES.md 记录安装步骤"}, {"loop", Json{{"turns", 1}, {"file_change_turns", 1}}}});
  const std::string id = r.value("id", std::string());
  ASSERT_FALSE(id.empty()) << r.dump();
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("ⓘ 点名的 NOTES.md 已经在盘上，而这条任务更早的轮次真的动过文件 —— "
                               "这一趟零改动是**跨轮幂等**（上一轮已经做完了），不是零交付"))
      << o.out;
  EXPECT_THAT(Log(id)["progress"].dump(), HasSubstr("上一轮已经交付过了"));
  Json results = Log(id).value("results", Json::array());
  ASSERT_FALSE(results.empty()) << Log(id).dump();
  EXPECT_TRUE(results.back().value("delivered_earlier_turn", false)) << results.back().dump();
  EXPECT_EQ(Status(id), "done") << o.out;
}

TEST_F(TurnE2E, ARunThatOnlyWroteAPlanOnAReadOnlyDeviceAsksForTheWriteTier) {
  // Read only: the Runtime read, decided the task needs changes and wrote
  // only its plan (outside the workspace). The turn raises one write card
  // and posts no result; the task waits for the card.
  Grant({"read"});
  const std::string plan = dir_ + "/home-claude/.claude/plans/tidy-notes.md";
  Json write = Json{{"type", "assistant"},
                    {"session_id", "s-plan"},
                    {"message", Json{{"id", "m1"},
                                     {"role", "assistant"},
                                     {"content", Json::array({Json{{"type", "tool_use"},
                                                                   {"id", "t1"},
                                                                   {"name", "Write"},
                                                                   {"input", Json{{"file_path", plan},
                                                                                  {"content", "1. 改 notes\n"}}}}})}}}};
  Json written = Json{{"type", "user"},
                      {"session_id", "s-plan"},
                      {"message", Json{{"role", "user"},
                                       {"content", Json::array({Json{{"type", "tool_result"},
                                                                     {"tool_use_id", "t1"},
                                                                     {"is_error", false},
                                                                     {"content", "File written"}}})}}}};
  Json result = Json{{"type", "result"}, {"subtype", "success"}, {"result", "计划写好了"}, {"session_id", "s-plan"}};
  const std::string scenario = dir_ + "/plan.json";
  std::ofstream(scenario) << Json{{"steps", Json::array({Json{{"out_json", write}}, Json{{"out_json", written}},
                                                         Json{{"out_json", result}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("整理一下 notes 的结构");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("⏸ 这一趟是在只读（计划）模式下跑的")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("已经在你的手机/Desktop 上挂了一张「写入文件」的卡")) << o.out;
  Json cards = Log(id).value("permission_requests", Json::array());
  ASSERT_EQ(cards.size(), 1u) << Log(id).dump();
  EXPECT_THAT(cards.dump(), HasSubstr("\"write\"")) << cards.dump();
  EXPECT_THAT(cards.dump(), HasSubstr("tidy-notes.md")) << cards.dump();
  EXPECT_TRUE(Log(id).value("results", Json::array()).empty()) << Log(id).dump();
  EXPECT_THAT(Log(id)["progress"].dump(), HasSubstr("这一趟只写了一份计划，没有动文件（DENIED）"));
}

TEST_F(TurnE2E, ARuntimeThatLeavesTheControlledToolsAsideIsSwitched) {
  // Write and exec granted, so the Runtime's own tools are switched off and
  // the work has to go through the tool server; this one answers without a
  // single call. The task goes back to the queue for another Runtime, and
  // the verdict cache remembers the Runtime as unable to use the channel.
  Grant({"read", "write", "exec"});
  Json result = Json{{"type", "result"}, {"subtype", "success"}, {"result", "测试都过了"}, {"session_id", "s-drop"}};
  const std::string scenario = dir_ + "/drop.json";
  std::ofstream(scenario) << Json{{"steps", Json::array({Json{{"out_json", result}}})}}.dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("跑一下单元测试");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("⏻ claude TOOL_CHANNEL_INCOMPATIBLE（真任务里观察到），已交还队列换 Runtime")) << o.out;
  Json releases = Log(id).value("releases", Json::array());
  ASSERT_EQ(releases.size(), 1u) << o.out << Log(id).dump();
  EXPECT_EQ(releases[0].value("release_kind", ""), "runtime_switch") << releases[0].dump();
  EXPECT_THAT(releases[0].value("reason", ""),
              HasSubstr("runtime_switch_tool_channel_incompatible: claude 用不了 MarrowBay 受控工具通道（run 级探针）："))
      << releases[0].dump();
  EXPECT_TRUE(Log(id).value("results", Json::array()).empty()) << Log(id).dump();
  const Json cache = Json::parse(e2e::ReadFile(dir_ + "/state/tool_channel_probe.json"), nullptr, false);
  ASSERT_TRUE(cache.is_object()) << e2e::ReadFile(dir_ + "/state/tool_channel_probe.json");
  int incompatible = 0;
  for (const auto& [key, row] : cache.items()) {
    if (row.value("stage", "") == "run" && row.value("state", "") != "CAPABLE") ++incompatible;
  }
  EXPECT_EQ(incompatible, 2) << cache.dump();  // write and exec
}

TEST_F(TurnE2E, ATaskThatAsksTheWebIsNotDoneWithoutAWebCall) {
  // Claude's stream shows its web calls: a turn that writes the file the
  // task asks for without a single web call is not done; the next turn
  // searches first and is.
  Grant({"read", "write", "exec", "web"});
  auto writing = [](const char* content) {
    return Json{{"mcp", Json{{"calls", Json::array({Json{{"tool", "marrowbay_write"},
                                                         {"arguments", Json{{"path", "news.md"}, {"content", content}}}}})},
                             {"required", true}}}};
  };
  Json search = Json{{"type", "assistant"},
                     {"session_id", "s-web"},
                     {"message", Json{{"id", "m-web"},
                                      {"role", "assistant"},
                                      {"content", Json::array({Json{{"type", "tool_use"},
                                                                    {"id", "t-web"},
                                                                    {"name", "WebSearch"},
                                                                    {"input", Json{{"query", "latest release"}}}}})}}}};
  const std::string scenario = dir_ + "/web.json";
  std::ofstream(scenario) << Json{{"runs", Json::array({Json{{"base", "ok"}, {"before", Json::array({writing("n\n")})}},
                                                        Json{{"base", "ok"},
                                                             {"before", Json::array({Json{{"out_json", search}},
                                                                                     writing("v2\n")})}}})}}
                                 .dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  std::string id = Seed("联网检索一下最新的版本号，写进 news.md");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("✗ 这条任务需要联网检索当前信息，但这一趟**一次都没有真的联网**（工具层零次 Web 调用）。"
                               "权限是给了的，但 Runtime 没有真的调用 Web 工具"))
      << o.out;
  EXPECT_THAT(Log(id)["progress"].dump(), HasSubstr("联网检索没有真的发生"));
  EXPECT_EQ(Invocations().size(), 2u) << o.out;
  EXPECT_EQ(Status(id), "done") << o.out;
}

// A gateway that answers 503 while the task's permissions are read, for
// longer than the run waits for it: the task goes back to the queue with a
// checkpoint of the hand-back. Once a later run has done the task, that
// checkpoint no longer says where it stands and is gone.
TEST_F(TurnE2E, AHandBackCheckpointIsClearedOnceTheTaskIsDone) {
  Grant({"read", "write", "exec"});
  UseRuntime("claude", WritingThroughTheChannel("docs/about.md", "# 关于\n"));
  extra_env_ += " MARROWBAY_PERMISSIONS_PATIENCE=5s";
  std::string id = Seed("写一份 docs/about.md，说说这个项目是做什么的");
  Json unavailable = Json{{"action", "respond"}, {"status", 503}, {"body", Json{{"error", "维护中"}}}};
  // Every read of the permissions in the run: the scheduler's, and the
  // turn's that hands the task back.
  Script("GET", std::string("/api/workspaces/") + kWs + "/permissions", Json(std::vector<Json>(8, unavailable)));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Status(id), "pending") << o.out;
  const std::string cp = dir_ + "/proj/.marrowbay/checkpoints/" + id + ".json";
  ASSERT_EQ(Json::parse(e2e::ReadFile(cp), nullptr, false).value("phase", ""), "recovering") << o.out;
  ClearScripts();
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out;
  EXPECT_FALSE(std::filesystem::exists(cp)) << e2e::ReadFile(cp);
}

// The gate root on a file system that is full (a tiny tmpfs, filled): the
// exec gate cannot be installed, the tool server grants nothing, and the
// run, whatever it did with its own tools, is not reported done.
TEST_F(TurnE2E, ARunWithoutItsExecGateIsNotDone) {
  const std::string gate_root = dir_ + "/state-gate";
  std::filesystem::create_directories(gate_root);
  if (std::system(("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + gate_root + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (unshare -m needs the privilege)";
  }
  wrap_ = "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + gate_root + " && (head -c 1m /dev/zero > " +
          gate_root + "/fill 2>/dev/null; true) && exec \"$@\"' sh";
  Grant({"read", "write", "exec"});
  std::string id = Seed("检查一下这个项目");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("⚠️ 这一趟没有装起 CLI 权限闸（"));
  EXPECT_THAT(o.out, Not(HasSubstr("✓ 完成")));
  Json t = Task(id);
  EXPECT_EQ(t.value("status", ""), "failed") << o.out;
  EXPECT_THAT(t.value("error", ""), HasSubstr("perm_gate_unavailable: 这一趟的 CLI 权限闸没装起来")) << t.dump();
}

// A run whose tool journal cannot be made (the gate root takes no new
// entries once its gate folder was made ahead): the tool server is still
// the Runtime's, and the outcome check knows it, so changes that no line
// of account attributes are not reported done.
TEST_F(TurnE2E, AToolServerWithoutItsJournalIsStillWired) {
  Grant({"read", "write", "exec"});
  const std::string gate_root = dir_ + "/state-gate";
  auto writes = [](const std::string& path) {
    Json call = Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", path}, {"content", path + "\n"}}}};
    return Json{{"base", "ok"},
                {"before", Json::array({Json{{"mcp", Json{{"calls", Json::array({call})}, {"required", true}}}}})}};
  };
  const std::string scenario = dir_ + "/two-writes.json";
  std::ofstream(scenario) << Json{{"runs", Json::array({writes("first.md"), writes("second.md")})}}.dump();
  UseRuntime("claude", "VT_FAKE_SCENARIO=" + scenario);
  const std::string first = Seed("写一份 first.md");
  StartProgram("--interval 300ms");
  ASSERT_TRUE(WaitFor([&] { return Status(first) == "done"; }, std::chrono::seconds(120))) << Out();
  // The next run's gate folder, made ahead once the first run ended.
  auto spare = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(gate_root, ec)) {
      const bool gate_folder = e.path().filename().string().rfind("t-", 0) == 0;
      if (gate_folder && std::filesystem::exists(e.path() / ".spare")) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(spare)) << Out();
  if (std::system(("chattr +i " + gate_root + " 2>/dev/null").c_str()) != 0) {
    StopProgram();
    GTEST_SKIP() << "this file system keeps no immutable folders (chattr +i)";
  }
  struct Unfreeze {
    std::string dir;
    ~Unfreeze() { (void)std::system(("chattr -i " + dir + " 2>/dev/null").c_str()); }
  } unfreeze{gate_root};
  const std::string second = Seed("写一份 second.md");
  ASSERT_TRUE(WaitFor([&] { return Status(second) == "done" || Status(second) == "failed"; },
                      std::chrono::seconds(120)))
      << Out();
  StopProgram();
  const std::string out = Out();
  EXPECT_THAT(out, HasSubstr("⚠️ 这一趟的工具日志建不起来（"));
  // Its first round wrote second.md through the tool server, which no
  // line of account attributes; the later rounds have no gate at all.
  EXPECT_THAT(out, HasSubstr("终态复核把「已完成」改成了失败（EXECUTION_FAILED）：这一趟工作区文件**确实变了**，"
                             "而受控通道（内建 Tool Server 的流水 + CLI exec 闸）**一行账都没有**"));
  EXPECT_EQ(Status(second), "failed") << out;
}

// The Runtime inventory sent to the gateway judges, for each installed and
// logged-in kind, whether it can carry the tool server: pi cannot, codex
// can.
TEST_F(TurnE2E, TheInventoryCarriesTheToolChannelFact) {
  extra_env_ += " PATH=" VT_FAKE_RUNTIMES_DIR ":/usr/bin:/bin";
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::map<std::string, Json> items;
  const Json agents = Admin("GET", "/__fake/state")["workspaces"][kWs].value("agents", Json::object());
  for (const auto& [key, agent] : agents.items()) {
    for (const auto& item : agent["runtime_inventory"].value("items", Json::array())) items[item.value("kind", "")] = item;
  }
  ASSERT_TRUE(items.contains("pi") && items.contains("codex")) << o.out;
  EXPECT_EQ(items["pi"].value("auth", ""), "ok") << items["pi"].dump();
  EXPECT_EQ(items["pi"].value("readiness", ""), "TOOL_CHANNEL_INCOMPATIBLE") << items["pi"].dump();
  EXPECT_EQ(items["codex"].value("readiness", ""), "AUTHENTICATED") << items["codex"].dump();
}

TEST_F(TurnE2E, TheShippedProgramLeavesNoHookEmptyWhoseProviderExists) {
  // Each default the executor may announce, and the source file whose
  // presence means its provider exists in this tree.
  struct Row {
    const char* note;
    const char* provider;
  } rows[] = {
      {"执行回合", "src/turn/execute.h"},
      {"权限参数", "src/enforce/perm_args.h"},
      {"Runtime 自报的拒绝", "src/enforce/denials.h"},
      {"额度 / 限流冷却", "src/selection/cooldown.h"},
      {"Runtime 换家", "src/selection/switch_policy.h"},
      {"Runtime 登录路径", "src/enforce/auth_paths.h"},
      {"Runtime 调度", "src/selection/scheduler.h"},
      {"并行槽位", "src/selection/executor_slots.h"},
      {"开发环境探测", "src/provision/probe.h"},
      {"员工模板", "src/workforce/templates.h"},
      {"工作区记忆", "src/workforce/memory_store.h"},
      {"技能交付契约", "src/workforce/delivery.h"},
      {"改动集", "src/changes/task_baseline.h"},
      {"落盘核对", "src/changes/scan.h"},
      {"内建工具通道", "src/toolchannel/server_params.h"},
      {"实时动作", "src/changes/collector.h"},
      {"CLI 权限闸", "src/enforce/exec_gate.h"},
      {"操作系统边界", "src/enforce/boundary_services.h"},
      {"内建工具持久注册", "src/toolchannel/registration.h"},
      {"受控通道实测记账", "src/toolchannel/verdicts.h"},
      {"局域网广播", "src/workspaces/announce.h"},
  };
  const std::string src = VT_SOURCE_TREE;
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::set<std::string> known;
  for (const Row& r : rows) {
    known.insert(r.note);
    const bool provided = std::filesystem::exists(src + "/" + r.provider);
    const bool announced = o.out.find(std::string("· ") + r.note + "：") != std::string::npos;
    if (provided) {
      EXPECT_FALSE(announced) << r.note << " has a provider (" << r.provider << ") but is not wired";
    }
  }
  // Every announced default is in the table above.
  std::regex line("\\n     · ([^：\\n]+)：");
  for (std::sregex_iterator it(o.out.begin(), o.out.end(), line), end; it != end; ++it) {
    EXPECT_TRUE(known.count((*it)[1].str())) << "unknown default: " << (*it)[1].str();
  }
}

TEST_F(TurnE2E, TheResidentAgentStartsItsChildrenThroughItsSpawner) {
  // A wrapper in front of the stand-in notes the name of the process that
  // started it: the keeper the agent's spawner made, not a copy of the
  // agent.
  Grant({"read", "write", "exec"});
  const std::string wrapper = dir_ + "/claude";
  std::ofstream(wrapper) << "#!/bin/sh\ncat /proc/$PPID/comm >> " + dir_ + "/keepers\nexec " VT_FAKE_RUNTIMES_DIR
                            "/claude \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
  extra_env_ = "MARROWBAY_OS_BOUNDARY=off MARROWBAY_RUNTIME=" + wrapper + " VT_FAKE_RECORD=" + record_ +
               " MARROWBAY_TOOL_CHANNEL_PROBE=off";
  const std::string id = Seed("在 README 里记一行");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Task(id).value("status", ""), "done") << o.out;
  std::istringstream keepers(e2e::ReadFile(dir_ + "/keepers"));
  int starts = 0;
  for (std::string name; std::getline(keepers, name); ++starts) EXPECT_EQ(name, "vt-keeper");
  EXPECT_GE(starts, 1);
  EXPECT_THAT(o.err, Not(HasSubstr("spawner")));
}

}  // namespace
