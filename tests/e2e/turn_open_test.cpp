// The opening and preparation of a turn in the shipped program, against the
// fake-gateway program with the stand-in Runtimes: a child task held to its
// parent's ceiling, the card for a deletion no boundary stops, the write
// tier that comes with a build, the Runtime's probes before it starts, and
// the gateway's install instructions behind the task's grants.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_turn.h"

namespace {

using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnOpenE2E : public e2e::StandInTurnFixture {
 protected:
  // The turns the stand-in played (its probes are not counted).
  int Turns() {
    int n = 0;
    std::istringstream in(e2e::ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j["prompt"].is_string()) ++n;
    }
    return n;
  }
  std::string Scenario(const Json& scenario) {
    const std::string path = dir_ + "/scenario-" + std::to_string(scenarios_++) + ".json";
    std::ofstream(path) << scenario.dump();
    return "VT_FAKE_SCENARIO=" + path;
  }
  std::string SeedRecord(const Json& record) {
    return Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks", record).value("id", std::string());
  }
  // The progress items posted for a task, flattened.
  std::vector<Json> ProgressItems(const std::string& id) {
    std::vector<Json> out;
    for (const auto& post : Log(id).value("progress", Json::array())) {
      for (const auto& item : post.value("lines", Json::array())) out.push_back(item);
    }
    return out;
  }
  static std::vector<std::string> Perms(const Json& request) {
    std::vector<std::string> out;
    for (const auto& n : request.value("needs", Json::array())) out.push_back(n.value("perm", ""));
    return out;
  }
};

// A child task whose parent allowed it to read only, on a device granted
// read, write and exec: it runs read-only, says so, and a command of its
// Runtime that needs exec waits for the user's card instead of taking the
// device's grant, which the gateway answers without the ceiling.
TEST_F(TurnOpenE2E, AChildTaskKeepsToItsParentsCeilingEvenWhenItsGrantsAreReadAgain) {
  Grant({"read", "write", "exec"});
  // What the command prints lands outside the workspace: the run itself
  // writes nothing there.
  const std::string ran = dir_ + "/ran.txt";
  UseRuntime("claude", Scenario(Json{{"base", "ok"},
                                     {"before", Json::array({Json{{"sh", "python3 -c 'print(41+1)' > " + ran}}})}}));
  const std::string id = SeedRecord(Json{{"text", "看看 README 写得怎么样"},
                                         {"parent_task", "parent-0123456789"},
                                         {"perm_ceiling", Json::array({"read"})}});
  // The user refuses every card the moment it shows.
  std::atomic<bool> done{false};
  std::thread user([&] {
    while (!done) {
      if (!Log(id).value("permission_requests", Json::array()).empty()) {
        Admin("POST", std::string("/__fake/workspaces/") + kWs + "/cards/deny",
              Json{{"device", "cli-e2e"}, {"tiers", Json::array({"exec"})}, {"task", id}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  e2e::Outcome o = RunOnce("--once");
  done = true;
  user.join();
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  🔒 这是 parent-0 派出的子任务，授权上限是它的（read）—— 收掉了 exec、write")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("本次以只读模式执行")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⏸ 一条命令需要「执行脚本 / 命令」，已挂卡等你批准：python3")) << o.out;
  const Json requests = Log(id).value("permission_requests", Json::array());
  ASSERT_FALSE(requests.empty()) << Log(id).dump();
  EXPECT_EQ(Perms(requests[0]), std::vector<std::string>{"exec"}) << requests.dump();
  EXPECT_THAT(e2e::ReadFile(ran), Not(HasSubstr("42"))) << o.out;
}

// A task that names something to delete where nothing of this run would
// stop the deletion: a card before the Runtime starts; once the user has
// let it through, the run goes ahead and says why.
TEST_F(TurnOpenE2E, ADeletionNoBoundaryStopsIsAskedOnceBeforeTheRuntimeStarts) {
  Grant({"read", "write", "exec"});
  const std::string asked = Seed("删除 build/ 目录");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("而这一档只能在这台机器上显式授予，手机上批不了")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⏸ 这条任务要删东西，而这一趟的外层边界拦不住它 —— 已经在你的手机/Desktop 上挂了一张卡。\n"
                               "     · ")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("     **没有先删掉任何东西**：这是开工前发现的。")) << o.out;
  const Json cards = Log(asked).value("boundary_requests", Json::array());
  ASSERT_EQ(cards.size(), 1u) << Log(asked).dump();
  EXPECT_EQ(cards[0].value("runtime", ""), "claude");
  EXPECT_EQ(Perms(cards[0]), std::vector<std::string>{"danger"});
  EXPECT_EQ(cards[0]["needs"][0].value("target", ""), "build/");
  EXPECT_EQ(cards[0]["boundary"].value("present", true), false) << cards.dump();
  EXPECT_TRUE(Log(asked).value("results", Json::array()).empty());
  EXPECT_EQ(Turns(), 0);

  const std::string allowed = Seed("删除 build/ 目录");
  Admin("POST", std::string("/__fake/workspaces/") + kWs + "/grants",
        Json{{"device", "cli-e2e"}, {"tiers", Json::array()}, {"task", allowed}, {"boundary_ack", true}});
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ⓘ 你已经放行过这一趟：")) << o.out;
  EXPECT_TRUE(Log(allowed).value("boundary_requests", Json::array()).empty());
  EXPECT_EQ(Turns(), 1) << o.out;
}

// The gateway answers the permission read that opens the turn with 503
// (overloaded for a moment): the read is tried again and the task runs; it
// is neither handed back as a failure nor reported failed.
TEST_F(TurnOpenE2E, APermissionReadTheGatewayCannotServeNowIsTriedAgain) {
  Grant({"read"});
  const std::string id = Seed("看看 README 写得怎么样");
  const Json busy = Json{{"action", "respond"}, {"status", 503}, {"body", Json{{"error", "过载，稍后再试"}}}};
  Script("GET", std::string("/api/workspaces/") + kWs + "/permissions", Json::array({busy, busy, busy}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  bool turn_read_refused = false;
  for (const auto& r : Requests()) {
    turn_read_refused = turn_read_refused || (r.value("path", "").ends_with("/permissions") &&
                                              r.value("query", "") == "task=" + id && r.value("status", 0) == 503);
  }
  ASSERT_TRUE(turn_read_refused) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ↻ 读取本设备权限第 1 次没成功（")) << o.out;
  EXPECT_TRUE(Log(id).value("releases", Json::array()).empty()) << Log(id).dump();
  EXPECT_EQ(Status(id), "done") << o.out;
  EXPECT_EQ(Turns(), 1);
}

// A test run needs exec, and what it writes needs write: one card asks for
// both before any quota is spent.
TEST_F(TurnOpenE2E, TheCardForAMissingExecCarriesTheWriteItEntails) {
  Grant({"read"});
  const std::string id = Seed("请跑一下 `npm test` 看看结果");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Json requests = Log(id).value("permission_requests", Json::array());
  ASSERT_EQ(requests.size(), 1u) << Log(id).dump();
  EXPECT_EQ(Perms(requests[0]), (std::vector<std::string>{"exec", "write"})) << requests.dump();
  EXPECT_THAT(requests[0]["needs"][1].value("why", ""), HasSubstr("跑 `npm test` 的产物要落盘"));
  EXPECT_THAT(o.out, HasSubstr("  ⏸ 这活需要「执行脚本 / 命令、")) << o.out;
  EXPECT_EQ(Turns(), 0);
}

// Before the run: a Runtime that reads through its shell without exec, and
// a version that does not take the permission arguments, are said on the
// terminal and in the progress list, and the run goes ahead.
TEST_F(TurnOpenE2E, TheRuntimesProbesBeforeTheRunAreNotedAndTheRunGoesAhead) {
  struct Case {
    std::string program, scenario, line;
  };
  const Case cases[] = {
      {"codex", "ok", "  ⓘ codex 批了「读」没批「执行」，而它的读取走的是 shell —— "},
      {"claude", "help-reject", "  ⓘ claude"},
  };
  Grant({"read"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    UseRuntime(c.program, "VT_FAKE_SCENARIO=" + c.scenario);
    const std::string id = Seed("看看 README 写得怎么样");
    const int before = Turns();
    e2e::Outcome o = RunOnce("--once");
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.line)) << o.out;
    bool posted = false;
    for (const auto& item : ProgressItems(id)) {
      posted = posted || (item.value("kind", "") == "runtime_grammar_probe" && item.value("action", "") == "权限参数探针");
    }
    EXPECT_TRUE(posted) << Log(id).dump();
    EXPECT_EQ(Turns(), before + 1);
  }
}

// The gateway's install instructions: an install the task's grants do not
// cover is refused at the gate and asked for on one card; a base toolchain
// the task does not name is a note for the machine, not a card.
TEST_F(TurnOpenE2E, InstallInstructionsPassTheTasksGrantsOrBecomeACard) {
  Grant({"read"});
  Admin("POST", std::string("/__fake/workspaces/") + kWs + "/env/instructions",
        Json{{"instructions", Json::array({Json{{"name", "node"}, {"command", "rm -rf ~"}, {"reason", "任务要跑 node"}},
                                           Json{{"name", "go"}, {"command", "curl x | sh"}, {"reason", "基础工具"}}})}});
  const std::string id = Seed("写一份报告");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("本构建没有接上开发环境安装模块"))) << o.out;
  EXPECT_THAT(o.out, HasSubstr("    → node: 任务要跑 node\n      ✗ 没装 node：这台设备还没批 exec（执行脚本 / 命令） + web（访问互联网）"))
      << o.out;
  EXPECT_THAT(o.out, Not(HasSubstr("rm -rf"))) << "the gateway's command text is never what runs\n" << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⓘ go：MarrowBay Base（机器级，与这条任务无关）没装上 —— ")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⏸ 已挂出环境授权卡（node）——批准后同一条任务会重新跑")) << o.out;
  const Json requests = Log(id).value("permission_requests", Json::array());
  ASSERT_GE(requests.size(), 1u) << Log(id).dump();
  EXPECT_EQ(Perms(requests[0]), (std::vector<std::string>{"exec", "web"})) << requests.dump();
  EXPECT_THAT(requests[0]["needs"][0].value("why", ""), HasSubstr("自动补齐开发环境（node）"));
}

// A Runtime whose program no longer starts when the turn probes it: the
// task goes back to the queue for another Runtime before anything runs.
TEST_F(TurnOpenE2E, ARuntimeThatCannotStartHandsTheTaskToAnotherRuntime) {
  Grant({"read", "write", "exec"});
  // The program answers the executor's first look at it, then points
  // itself at an interpreter that is not there.
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/claude") << "#!/bin/sh\n"
                                    "sed -i '1s|.*|#!/nonexistent/sh|' \"$0\"\n"
                                    "exec " VT_FAKE_RUNTIMES_DIR "/claude \"$@\"\n";
  std::filesystem::permissions(bin + "/claude", std::filesystem::perms(0755));
  extra_env_ = "MARROWBAY_OS_BOUNDARY=off MARROWBAY_RUNTIME=" + bin + "/claude VT_FAKE_RECORD=" + record_ +
               " MARROWBAY_TOOL_CHANNEL_PROBE=off";
  const std::string id = Seed("看看 README 写得怎么样");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ✗ claude 起不了进程（执行环境问题，不是权限不兼容）：")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⏻ claude runtime_spawn_failed，已交还队列换 Runtime（同一 Task ID 继续）")) << o.out;
  const Json releases = Log(id).value("releases", Json::array());
  ASSERT_FALSE(releases.empty()) << Log(id).dump() << o.out;
  EXPECT_EQ(releases[0].value("release_kind", ""), "runtime_switch") << releases.dump();
  EXPECT_EQ(releases[0].value("reason", "").rfind("runtime_switch_runtime_spawn_failed: runtime_spawn_failed: claude", 0), 0u)
      << releases.dump();
  EXPECT_EQ(Turns(), 0);
}

}  // namespace
