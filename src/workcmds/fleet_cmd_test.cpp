/*
 * Runs the runtime, device, doctor, login and logout commands in process, mostly against a fake
 * gateway, and compares the text they print. Each fixture test seeds agents, runners or tasks,
 * runs a command, then calls Take, which hands over the output printed since the last call. A
 * returned error that tests false means the command succeeded, even when doctor lists failures in
 * its report. Many expectations pin whole columns, so a change in padding or wording shows up
 * here.
 */
#include "workcmds/fleet_cmd.h"

#include <filesystem>

#include "runtimes/descriptors.h"
#include "runtimes/lookup.h"
#include "runtimes/registry.h"
#include "src/workcmds/test_util.h"
#include "tests/support/os_helpers.h"

namespace workcmds {
namespace {

using testing::Json;

class FleetCmd : public testing::CmdTest {
 protected:
  // ASSERT macros need a void function, and a failing one leaves only this helper: the calling
  // test carries on and fails later on its own expectations.
  void PostAgent(const Json& agent) {
    auto url = client->Url("/agents");
    ASSERT_TRUE(url.ok());
    std::string ignored;
    ASSERT_FALSE(client->Do(gateway::Ctx{ctx, std::nullopt}, "POST", *url, &agent, &ignored));
  }
  Json Item(const std::string& kind) { return Json{{"kind", kind}, {"installed", true}, {"usability", "ready"}}; }
};

TEST_F(FleetCmd, RuntimeInventoryOfThisDevice) {
  // A short flag is no alias for --json: even after "list" it is read as a subcommand and refused.
  base::Error err = RunRuntimeCmd(C(), {"list", "-j"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "未知的 runtime 子命令 \"-j\"（只有 list）");
  ASSERT_FALSE(RunRuntimeCmd(C(), {"--json"}));
  EXPECT_EQ(Take(), "{\n  \"generated_at\": \"0001-01-01T00:00:00Z\",\n  \"items\": null\n}\n");

  // Only a2 can supply the inventory below: a0 belongs to another device and a1 has an empty item
  // list, which must not hide the filled one.
  PostAgent({{"id", "a0"}, {"device", "cli-other"}, {"runtime_inventory", {{"items", Json::array({Item("codex")})}}}});
  PostAgent({{"id", "a1"}, {"device", gateway::testing::kDevice}, {"runtime_inventory", {{"items", Json::array()}}}});
  PostAgent({{"id", "a2"},
             {"device", gateway::testing::kDevice},
             {"runtime", "claude"},
             {"state", "idle"},
             {"runtime_inventory",
              {{"generated_at", "2026-01-01T00:00:00Z"},
               {"items", Json::array({{{"kind", "claude"}, {"installed", true}, {"protocol", false}, {"x", 1}}})}}}});
  // A repeated "list" is accepted. The false "protocol" and the unknown "x" are both absent from
  // the printed item.
  ASSERT_FALSE(RunRuntimeCmd(C(), {"list", "list", "--json"}));
  EXPECT_EQ(Json::parse(Take()).dump(),
            R"({"generated_at":"2026-01-01T00:00:00Z","items":[{"kind":"claude","installed":true}]})");

  // The table: each agent with its runner's heartbeat, then runners no
  // agent stands for.
  Add("runners", {{"device_id", "cli-other"}, {"seconds_ago", 5}});
  // 70 seconds is printed as 1 minute, and the machine name loses both the "cli-" prefix and the
  // ".local" suffix.
  Add("runners", {{"device_id", "cli-lonely.local"}, {"seconds_ago", 70}});
  ASSERT_FALSE(RunRuntimeCmd(C(), {}));
  std::string table = Take();
  // Finding the text at position 0 makes this a prefix check. It stops before this device's
  // heartbeat, so that value is not pinned.
  EXPECT_EQ(table.rfind("RUNTIME  MACHINE   STATE   HEARTBEAT\n—        other     未登记  5 秒前\n"
                        "—        testhost  未登记  ", 0), 0u) << table;
  EXPECT_NE(table.find("\nclaude   testhost  idle    "), std::string::npos) << table;
  EXPECT_TRUE(table.ends_with("\n未登记   lonely    在轮询  1 分钟前\n")) << table;
}

TEST_F(FleetCmd, DevicesAndTheirHeartbeat) {
  EXPECT_EQ(RunDevice(C(), {"foo"}).message(), "未知的 device 子命令 \"foo\"（list / status）");
  // 25 and 26 seconds sit on either side of the limit between online and an expired heartbeat.
  Add("runners", {{"device_id", "cli-a"}, {"seconds_ago", 25}});
  Add("runners", {{"device_id", "cli-b"}, {"seconds_ago", 26}});
  ASSERT_FALSE(RunDevice(C(), {"status"}));
  std::string status = Take();
  ASSERT_FALSE(RunDevice(C(), {}));
  std::string list = Take();
  // The fake also lists this device, which polled just now.
  EXPECT_EQ(list, status);
  EXPECT_EQ(list.rfind("本机设备 id  cli-testhost\n\nMACHINE   HEARTBEAT  STATE     DEVICE ID\n"
                       "a         25 秒前    在线      cli-a\nb         26 秒前    心跳过期  cli-b\n",
                       0),
            0u)
      << list;
  // Both limits are inclusive: up to 25 is polling, 26 to 90 is reconnecting, and 91 is lost.
  EXPECT_EQ(RunnerLiveness(25), "在轮询");
  EXPECT_EQ(RunnerLiveness(26), "重连中");
  EXPECT_EQ(RunnerLiveness(90), "重连中");
  EXPECT_EQ(RunnerLiveness(91), "已失联");
}

TEST_F(FleetCmd, DoctorReportsEveryCheckAndOneVerdict) {
  const std::string dir = vt_test::MakeTempFolder("vt-doctor-");
  ASSERT_FALSE(dir.empty());
  cfg.path = dir;
  // Granted as write then read, yet expected below as "read write": the report does not follow the
  // order of the grant.
  gw.Grant(gateway::testing::kWs, gateway::testing::kDevice, {"write", "read"});
  Add("runners", {{"device_id", "cli-far"}, {"seconds_ago", 200}});
  SeedTask({{"id", "p1"}});
  // Counts the runtimes really installed on the machine running the test, because doctor's verdict
  // depends on them. With none found, doctor reports one failure even in the healthy setup.
  int runtimes_found = 0;
  for (const auto& row : *runtimes::RuntimeRegistry()) {
    std::string bin = runtimes::ProbeBinOf(row);
    runtimes_found += !bin.empty() && runtimes::DetectRuntime(bin).ok();
  }
  ASSERT_FALSE(RunDoctor(C(), [] { return ServiceState{true, true, ""}; }));
  std::string said = Take();
  EXPECT_NE(said.find("  ✓ 工作目录  " + std::string(dir) + "\n  ✓ 常驻服务  已安装且正在运行\n  ✓ 网关连得上、令牌有效\n"
                      "  ✓ 读得到任务队列\n      任务 1 条，其中 1 条还没人接\n      执行体 far · 已失联（3 分钟前）\n"),
            std::string::npos)
      << said;
  // This device polled a moment ago: no warning.
  EXPECT_EQ(said.find("都已失联"), std::string::npos);
  EXPECT_NE(said.find("  ✓ 读得到本机权限\n      已生效：read write\n  ✓ 读得到 AI 团队\n  本机 Runtime\n"),
            std::string::npos);
  EXPECT_TRUE(said.ends_with(runtimes_found > 0 ? "\n都正常。\n" : "\n有 1 项不对，先按上面的提示处理。\n")) << said;

  // A missing folder, a service nobody can tell about, a gateway refusing
  // the token: failures and unclear checks, each counted once.
  cfg.path = std::string(dir) + "/gone";
  cfg.token = "wrong";
  ASSERT_FALSE(RunDoctor(C(), {}));
  said = Take();
  EXPECT_NE(said.find("  ✗ 工作目录  **搬家了**（Workspace moved）——这个目录不在了：\n"), std::string::npos);
  EXPECT_NE(said.find("  ? 常驻服务  Unknown（查不到服务状态）\n"), std::string::npos);
  EXPECT_NE(said.find("  ✗ 网关连得上、令牌有效 —— GET "), std::string::npos);
  EXPECT_NE(said.find("\n      401 就是这台设备没有这个工作区的令牌：重新 vantrel pair 或 vantrel use <前缀>\n"),
            std::string::npos);
  // The unclear service check stays out of this number, so the total is 5 with a runtime installed
  // and 6 without.
  const int failures = 5 + (runtimes_found == 0 ? 1 : 0);  // folder, gateway, queue, permissions, team
  EXPECT_TRUE(said.ends_with("\n有 " + std::to_string(failures) +
                             " 项不对，先按上面的提示处理。另外有 1 项查不到（上面带 ? 的那几行）——"
                             "查不到不等于坏了，多半是权限或服务管理器够不着，先把它问出来再下结论。\n"))
      << said;
  std::filesystem::remove_all(dir);
}

TEST_F(FleetCmd, DoctorWarnsWhenEveryRunnerIsGone) {
  // The answer is scripted because the fake's usual list includes this device as freshly polled,
  // which would suppress the warning. Both runners here are past the 90 second limit.
  gw.Script("GET", "/api/workspaces/{ws}/commands",
            {fakes::Answer::WithJson(200, Json{{"commands", Json::array()},
                                               {"runners", Json::array({{{"device_id", "cli-a"}, {"seconds_ago", 91}},
                                                                        {{"device_id", "cli-b"}, {"seconds_ago", 300}}})}})});
  ASSERT_FALSE(RunDoctor(C(), {}));
  std::string said = Take();
  EXPECT_NE(said.find("      ⚠ 上面这 2 个**都已失联**，现在没有人接活——在项目目录里跑 vantrel run\n"),
            std::string::npos)
      << said;
}

TEST(LoginLogout, ExplainThereIsNoAccount) {
  std::ostringstream in, out;
  RunLogin(in);
  EXPECT_EQ(in.str().rfind("这个产品没有账号登录。\n\n凭据是**每个工作区一把令牌**", 0), 0u);
  RunLogout(out, "/home/u/.config/marrowbay-protected/config.json");
  EXPECT_NE(out.str().find("令牌存在本机配置里（/home/u/.config/marrowbay-protected/config.json）"), std::string::npos);
  EXPECT_NE(out.str().find("令牌本身在网关上一直有效，直到在那边把它撤销。"), std::string::npos);
  // Logout must name the config path it was given, not a fixed location.
  EXPECT_EQ(out.str().find("~/.marrowbay/"), std::string::npos);
}

}  // namespace
}  // namespace workcmds
