/*
 * Checks the small display and lookup helpers against fixed expected values, in two layers. The
 * first tests call pure functions on literals and on hand-built employee and command lists, so
 * they need no gateway. The fixture tests script JSON answers per path, call the fetch functions
 * through the client, and then look at the decoded fields. Each scripted answer has to be set
 * before the call that consumes it.
 */
#include "workforce/helpers.h"

#include <time.h>

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/gateway/test_util.h"

namespace workforce {
namespace {

using Strings = std::vector<std::string>;

TEST(Helpers, SmallTexts) {
  // The prefixes come off once, "cli-" before "desktop-": "cli-desktop-mbp.local" gives "mbp", but
  // "desktop-cli-mbp" keeps its "cli-". Matching is case-sensitive, and "local" without the dot is
  // no suffix.
  const std::pair<const char*, const char*> labels[] = {
      {"cli-desktop-mbp.local", "mbp"},
      {"desktop-cli-mbp", "cli-mbp"},
      {"CLI-box", "CLI-box"},
      {".local", ""},
      {"cli-.local", ""},
      {"local", "local"},
  };
  for (const auto& [in, want] : labels) EXPECT_EQ(MachineLabel(in), want) << in;

  EXPECT_EQ(PermLine(std::nullopt), "—");
  EXPECT_EQ(PermLine(std::map<std::string, bool>{{"write", false}}), "（各档都关着）");
  // A granted key outside the known tiers, here "odd", is left out of the line. An absent map and
  // a map with everything off give different texts.
  EXPECT_EQ(PermLine(std::map<std::string, bool>{{"web", true}, {"read", true}, {"odd", true}}), "read web");

  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Ages are cut down, not rounded: 59900 ms is 59 seconds. A negative age, as from clock skew,
  // shows as zero.
  EXPECT_EQ(HumanAgo(milliseconds(59900)), "59 秒前");
  EXPECT_EQ(HumanAgo(seconds(-5)), "0 秒前");
  EXPECT_EQ(HumanAgo(seconds(3599)), "59 分钟前");
  EXPECT_EQ(HumanAgo(seconds(3600)), "1 小时 0 分钟前");
  EXPECT_EQ(HumanAgo(seconds(49 * 3600)), "2 天 1 小时前");
  EXPECT_EQ(HumanAgoSeconds(std::nullopt), "0 秒前");
  // This many seconds does not fit in a 64-bit count of milliseconds, so the days and hours must
  // be worked out from the seconds directly.
  EXPECT_EQ(HumanAgoSeconds(INT64_MAX), std::to_string(INT64_MAX / 86400) + " 天 " +
                                            std::to_string((INT64_MAX / 3600) % 24) + " 小时前");
  base::Time now = base::Time::FromUnix(1700000000, 0);
  EXPECT_EQ(AgoOrNever(base::Time(), now), "从来没有过");
  // The two times are 120 seconds apart, hence two minutes; a zero time means it never happened.
  EXPECT_EQ(AgoOrNever(base::Time::FromUnix(1699999880, 0), now), "2 分钟前");

  EXPECT_EQ(Ellipsis("一二三", 3), "一二三");
  // The limit counts characters, not UTF-8 bytes, and the ellipsis takes one of the three places.
  EXPECT_EQ(Ellipsis("一二三四", 3), "一二…");
  EXPECT_EQ(ShortID("abcdefghijk"), "abcdefgh");
  EXPECT_EQ(ShortID("abc"), "abc");
  EXPECT_EQ(Dash(" \t"), "—");
  EXPECT_EQ(Dash(" x "), " x ");
  // The detail replaces the status only when it carries the known code; the text after the colon
  // is dropped.
  EXPECT_EQ(DisplayStatus("unsupported", "runtime_unavailable: no claude"), "runtime_unavailable");
  EXPECT_EQ(DisplayStatus("unsupported", "other"), "unsupported");
  EXPECT_EQ(Stamp(base::Time()), "—");
  {
    const time_t at = 1710407100;  // 2024-03-14 09:05 UTC
    // The expected text goes through the local zone too, so the test passes whatever zone the
    // machine is set to.
    struct tm local;
    ASSERT_NE(::localtime_r(&at, &local), nullptr);
    char want[32];
    std::strftime(want, sizeof want, "%m-%d %H:%M", &local);
    EXPECT_EQ(Stamp(base::Time::FromUnix(at, 0)), want);
  }
  for (const char* w : {"-h", " --help ", "help", "-help", "?", "？"}) EXPECT_TRUE(IsHelpToken(w)) << w;
  EXPECT_FALSE(IsHelpToken("--helpme"));
}

TEST(Helpers, PickEmployeeAndCommand) {
  // The first employee's id equals the second one's name, which forces the lookup to show its
  // precedence.
  std::vector<WfEmployee> emps(3);
  emps[0].ID = "Bob";
  emps[0].Name = "first";
  emps[1].ID = "e2";
  emps[1].Name = "Bob";
  emps[2].ID = "e3";
  emps[2].Name = "小李";
  EXPECT_EQ(PickEmployee(emps, "bob")->ID, "e2");  // by name in any case
  EXPECT_EQ(PickEmployee(emps, "Bob")->ID, "Bob");  // an earlier exact id wins
  EXPECT_EQ(PickEmployee(emps, "zed").error().message(), "没有叫 \"zed\" 的 AI 员工。现有：first / Bob / 小李");
  EXPECT_EQ(PickEmployee({}, "zed").error().message(), "没有叫 \"zed\" 的 AI 员工——这个工作区里一个都还没有");

  std::vector<WfCommand> cmds(3);
  cmds[0].ID = "abc123456789xyz";
  cmds[1].ID = "abd";
  cmds[2].ID = "abc999";
  EXPECT_EQ(PickCommand(cmds, "abd")->ID, "abd");
  EXPECT_EQ(PickCommand(cmds, "zz").error().message(), "没有 id 以 \"zz\" 开头的任务");
  // An ambiguous prefix lists its matches with ids cut to twelve characters, so "abc123456789xyz"
  // loses "xyz".
  EXPECT_EQ(PickCommand(cmds, "abc").error().message(),
            "\"abc\" 这个前缀对上了 2 条：abc123456789 abc999（多给几位）");
}

class HelpersGateway : public gateway::testing::GatewayTest {};

TEST_F(HelpersGateway, FetchEmployeesAndCommands) {
  // The first entry fills the optional device fields and adds an unknown key, which must not fail
  // decoding. The second leaves them out, so they must come back absent rather than false.
  gw.Script("GET", WsPath("/employees"),
            {fakes::Answer::WithJson(200, base::Json::parse(R"({"employees":[
               {"id":"e1","name":"小张","template":{"id":"developer","name":"AI Full-Stack Engineer",
                "default_permissions":{"read":true}},"device_alive":false,"device_seconds_ago":42,
                "device_permissions":{"exec":true},"unknown_key":1},
               {"id":"e2","name":"Ann"}]})"))});
  auto emps = FetchEmployees(ctx, *client);
  ASSERT_TRUE(emps.ok()) << emps.error().message();
  ASSERT_EQ(emps->size(), 2u);
  const WfEmployee& e = (*emps)[0];
  EXPECT_EQ(e.Template.ID, "developer");
  EXPECT_EQ(e.Template.Perms.at("read"), true);
  EXPECT_EQ(e.DeviceAlive, std::optional<bool>(false));
  EXPECT_EQ(e.DeviceSecondsAgo, std::optional<int64_t>(42));
  EXPECT_EQ(PermLine(e.DevicePerms), "exec");
  EXPECT_FALSE((*emps)[1].DeviceAlive.has_value());
  EXPECT_EQ(PermLine((*emps)[1].DevicePerms), "—");

  gw.Script("GET", WsPath("/employees"), {fakes::Answer::WithJson(200, base::Json::parse(R"({"employees":[]})"))});
  // An empty list is a successful fetch; the failure comes from the lookup by name.
  EXPECT_NE(FindEmployee(ctx, *client, "x").error().message().find("一个都还没有"), std::string::npos);
  gw.Script("GET", WsPath("/employees"), {fakes::Answer::Error(403, "设备未授权")});
  auto refused = FetchEmployees(ctx, *client);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("设备未授权"), std::string::npos);

  gw.Script("GET", WsPath("/commands"),
            {fakes::Answer::WithJson(200, base::Json::parse(R"({"commands":[
               {"id":"t-1","text":"修 bug","status":"done","files_touched":true,
                "blocked_actions":[{"action":"rm -rf /","tier":"danger","verdict":"never_granted"}],
                "issued_at":"2024-03-14T09:05:00Z"},
               {"id":"t-2","status":"pending"}],
               "runners":[{"device_id":"cli-box","seconds_ago":3}]})"))});
  auto list = FetchCommands(ctx, *client);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->commands.size(), 2u);
  EXPECT_EQ(list->commands[0].FilesTouched, std::optional<bool>(true));
  ASSERT_EQ(list->commands[0].BlockedActions.size(), 1u);
  EXPECT_EQ(list->commands[0].BlockedActions[0].tier, "danger");
  EXPECT_FALSE(list->commands[1].FilesTouched.has_value());
  EXPECT_TRUE(list->commands[1].IssuedAt.IsZero());
  EXPECT_EQ(list->runners.at(0).SecondsAgo, 3);
  auto reqs = RequestsTo("GET", "/commands");
  ASSERT_FALSE(reqs.empty());
  // The command list has to be requested with this query, whatever the answer holds.
  EXPECT_EQ(reqs.back().query, "all=1");
}

}  // namespace
}  // namespace workforce
