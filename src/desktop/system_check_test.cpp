/*
 * Exercises the system check at three levels: the report builder on hand-made input, the
 * tool-channel cache reader on small files, and the full collection with and without a fake
 * vantrel script. The builder cases start from one healthy machine and change a single aspect, so
 * a different detail code can be traced to that change. The collection tests compare detail codes
 * by position, which also pins the order of the items.
 */
#include "desktop/system_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::TempDir;
using testing::WriteFakeVantrel;
using testing::WriteText;

// Sets just the status, the one field CheckRuntime looks at.
RuntimeStateView WithStatus(const std::string& status) {
  RuntimeStateView v;
  v.state.Status = status;
  return v;
}

// A machine where every check passes.
SysCheckInput Healthy(const std::string& dir) {
  // Changing a value here shifts the expectations of every case built on it. The commit in the
  // version line has to equal desktop_commit, or the cli check would report a mismatch.
  SysCheckInput in;
  in.cli_path = "/opt/vantrel";
  in.cli_version_out = "vantrel 1.0.2 (build 202612140000, commit 5eedc0de0001)";
  in.desktop_commit = "5eedc0de0001";
  in.agent_mismatch = "MATCH";
  in.console_paired = true;
  // Exactly 8 characters, the longest id that is shown uncut; the workspace id further down has 12
  // and is shortened.
  in.console_workspace = "12345678";
  in.tool_channel = {{"claude", "write", "CAPABLE", ""}};
  in.tool_channel_read = "ok";
  in.runtimes = {WithStatus("READY")};
  // All seven cards are given because ParsePerms reports those left out as unread, which would
  // turn perm.ok into perm.parse_gap.
  in.perms = ParsePerms(R"({"schema":1,"perms":[{"key":"read","state":"effective"},{"key":"write","state":"effective"},
      {"key":"exec","state":"effective"},{"key":"web","state":"effective"},{"key":"push","state":"effective"},
      {"key":"sysops","state":"effective"},{"key":"danger","state":"effective"}]})");
  in.current.workspace = "ws-123456789";
  in.current.path = dir;
  // Set by hand: the builder does not look at the disk, so dir need not exist.
  in.workspace_path_exists = true;
  in.env = BuildEnvState({{"git", "", "", "ENV_READY", "", "", "", std::nullopt}}, base::Json(), platform::Os::kLinux, "");
  return in;
}

base::Json ItemOf(const base::Json& report, const std::string& check) {
  for (const auto& it : report["items"]) {
    if (it["check"] == check) return it;
  }
  // An absent check gives a null value, so the comparisons on its fields fail the test.
  return {};
}

// On failure the output shows the text of the first fault found, naming the row or status to look
// at.
TEST(SystemCheck, TablesAreConsistent) { EXPECT_EQ(SystemCheckTableFault(), ""); }

TEST(SystemCheck, EachCheckDecidesFromItsInput) {
  const base::Time now = base::Time::NowUTC();
  base::Json healthy = BuildSystemCheck(Healthy("/tmp"), now);
  EXPECT_EQ(healthy["counts"], base::Json::parse(R"({"OK":8,"NEEDS_REPAIR":0,"NEEDS_USER":0,"UNKNOWN":0})"));
  EXPECT_EQ(healthy["can_start"], true);
  EXPECT_FALSE(healthy.contains("start_blocked_by"));
  EXPECT_EQ(ItemOf(healthy, "cli")["detail_args"], base::Json::array({"1.0.2 / 202612140000"}));
  EXPECT_EQ(ItemOf(healthy, "workspace")["detail_args"], base::Json::array({"ws-12345..."}));
  EXPECT_EQ(ItemOf(healthy, "server")["detail_args"], base::Json::array({"12345678"}));

  // A case names the change, the check it should affect and the expected outcome. An empty repair
  // means that the key is missing from the item.
  struct Case {
    const char* name;
    std::function<void(SysCheckInput&)> change;
    const char* check;
    const char* detail;
    std::vector<std::string> args;
    const char* repair;
  } cases[] = {
      {"no program", [](SysCheckInput& in) { in.cli_path = " "; }, "cli", "cli.not_found", {}, ""},
      {"version failed though it matches",
       [](SysCheckInput& in) { in.cli_version_err = "exit status 1"; }, "cli", "cli.unreadable", {}, ""},
      {"version line unmatched", [](SysCheckInput& in) { in.cli_version_out = "vantrel dev"; }, "cli",
       "cli.unreadable", {}, ""},
      {"other commit", [](SysCheckInput& in) { in.desktop_commit = "abc"; }, "cli", "cli.mismatch",
       {"5eedc0de0001", "abc"}, ""},
      {"development desktop never mismatches", [](SysCheckInput& in) { in.desktop_commit = "dev"; }, "cli",
       "cli.ok", {"1.0.2 / 202612140000"}, ""},
      {"agent serving another workspace, blank",
       [](SysCheckInput& in) { in.agent_mismatch = "MISMATCH"; in.agent_workspace = " "; }, "local_agent",
       "agent.mismatch", {"—"}, "start_local_agent"},
      {"no agent", [](SysCheckInput& in) { in.agent_mismatch = "NO_AGENT"; }, "local_agent", "agent.none", {},
       "start_local_agent"},
      {"paired without workspace", [](SysCheckInput& in) { in.console_workspace = " "; }, "server",
       "server.not_paired", {}, ""},
      {"console unreadable", [](SysCheckInput& in) { in.console_err = "not_json"; }, "server", "server.unreadable",
       {}, ""},
      {"tool channel: one defect among capable",
       [](SysCheckInput& in) {
         // Ten capable rows against one defect show that the defect wins and that the argument
         // counts defects, not rows.
         in.tool_channel.assign(10, {"claude", "write", "CAPABLE", ""});
         in.tool_channel.push_back({"codex", "write", "MARROWBAY_TOOL_CHANNEL_DEFECT", "x"});
       },
       "tool_channel", "toolchannel.defect", {"1"}, "refresh_local_state"},
      {"tool channel: empty cache", [](SysCheckInput& in) { in.tool_channel.clear(); }, "tool_channel",
       "toolchannel.never_probed", {}, ""},
      {"tool channel: none capable", [](SysCheckInput& in) { in.tool_channel[0].state = "UNKNOWN"; }, "tool_channel",
       "toolchannel.no_capable", {"1"}, ""},
      {"all cooling down",
       [](SysCheckInput& in) { in.runtimes = {WithStatus("COOLDOWN"), WithStatus("COOLDOWN"), WithStatus("")}; },
       "runtime", "runtime.none_usable", {"3"}, ""},
      {"one degraded", [](SysCheckInput& in) { in.runtimes = {WithStatus("DEGRADED")}; }, "runtime", "runtime.ok",
       {"1"}, ""},
      {"unknown beats pending",
       [](SysCheckInput& in) {
         // One card is given as pending and the other six are missing, so the unread count of 6
         // outranks the single pending card.
         in.perms = ParsePerms(R"({"schema":1,"perms":[{"key":"read","state":"pending"}]})");
       },
       "permission", "perm.parse_gap", {"6"}, ""},
      {"no cards", [](SysCheckInput& in) { in.perms.cards.clear(); }, "permission", "perm.unreadable", {}, ""},
      {"path gone", [](SysCheckInput& in) { in.workspace_path_exists = false; }, "workspace", "workspace.path_gone",
       {"/tmp"}, ""},
      {"fixable before blocked",
       [](SysCheckInput& in) {
         // One tool in each of three tiers: only the fixable one is counted, so the argument is 1
         // although three tools need something.
         in.env = BuildEnvState({{"a", "", "", "ENV_BOOTSTRAPPABLE_USERSPACE", "", "", "", std::nullopt},
                                 {"b", "", "", "BLOCKED_ENVIRONMENT", "", "", "", std::nullopt},
                                 {"c", "", "", "ENV_REQUIRES_SYSTEM_CHANGE", "", "", "", std::nullopt}},
                                base::Json(), platform::Os::kLinux, "");
       },
       "environment", "env.fixable", {"1"}, ""},
      {"environment unreadable", [](SysCheckInput& in) { in.env_err = "cli_not_found"; }, "environment",
       "env.unreadable", {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh input for every case keeps one change from leaking into the next.
    SysCheckInput in = Healthy("/tmp");
    c.change(in);
    base::Json item = ItemOf(BuildSystemCheck(in, now), c.check);
    EXPECT_EQ(item["detail_code"], c.detail) << c.name;
    // The builder leaves out detail_args when there are none, so the default empty array stands
    // for an empty list of arguments.
    EXPECT_EQ(item.value("detail_args", base::Json::array()), base::Json(c.args)) << c.name;
    EXPECT_EQ(item.value("repair", ""), c.repair) << c.name;
  }

  // Three checks are broken here but only two block the start: having no runtimes lowers the
  // runtime check without stopping work from starting.
  SysCheckInput blocked = Healthy("/tmp");
  blocked.cli_path = "";
  blocked.current.workspace = "";
  blocked.runtimes.clear();
  base::Json r = BuildSystemCheck(blocked, now);
  // The order is that of the builder's blocking list, in which cli comes before workspace.
  EXPECT_EQ(r["start_blocked_by"], base::Json::array({"cli", "workspace"}));
  EXPECT_EQ(r["can_start"], false);
  EXPECT_FALSE(r.contains("cli_path"));
}

TEST(SystemCheck, ToolChannelCacheReading) {
  TempDir d;
  EXPECT_EQ(ReadToolChannelCache(d.path()).second, "no_file");
  // An empty object reads as "ok" with no rows; it is CheckToolChannel that later treats the empty
  // list as never probed.
  WriteText(d / "tool_channel_probe.json", "{}");
  EXPECT_TRUE(ReadToolChannelCache(d.path()).first.empty());
  EXPECT_EQ(ReadToolChannelCache(d.path()).second, "ok");
  WriteText(d / "tool_channel_probe.json", "not json");
  EXPECT_EQ(ReadToolChannelCache(d.path()).second, "unreadable");
  // Covers three things at once: the keys are out of order, "b" has an extra field, and "a" lacks
  // tier and why. None of these makes the file unreadable.
  WriteText(d / "tool_channel_probe.json",
            R"({"b":{"kind":"codex","tier":"write","state":"CAPABLE","why":"","at":"x"},"a":{"kind":"claude","state":"X"}})");
  auto [rows, read] = ReadToolChannelCache(d.path());
  EXPECT_EQ(read, "ok");
  ASSERT_EQ(rows.size(), 2u);
  // Key "a" sorts before "b", so the claude row comes first although the file lists it second.
  EXPECT_EQ(rows[0].kind, "claude");
}

// With no program to find, the version command is not started and cli_path stays empty, while the
// other commands fail and leave their error codes. The report must still hold all eight items.
TEST(SystemCheck, CollectionWithoutTheProgramReportsEveryCheck) {
  TempDir d;
  Bridge bridge = testing::BridgeIn(d.path());
  SystemCheckSources from{&bridge, {d / "state", d / "state-protected"}, "5eedc0de0001", ""};
  base::Json r = BuildSystemCheck(CollectSystemCheck(from), base::Time::NowUTC());
  EXPECT_EQ(r["items"].size(), 8u);
  // The missing agent listing gives agent.unknown, not agent.none: a failed question is not an
  // answer that no agent runs. The missing config gives workspace.none.
  const char* want[] = {"cli.not_found",   "agent.unknown",   "server.unreadable", "toolchannel.never_probed",
                        "runtime.unreadable", "perm.unreadable", "workspace.none",  "env.unreadable"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r["items"][i]["detail_code"], want[i]) << i;
}

TEST(SystemCheck, CollectionReadsTheProgramsAnswers) {
  TempDir d;
  // The path is the temporary directory itself, which exists, so the workspace check passes.
  WriteText(d / "state-protected/config.json", R"({"workspace":"ws-abcdefgh1","path":")" + d.path() + R"("})");
  // The script chooses by its whole argument list joined with spaces, so each pattern must match
  // the collected command word for word.
  WriteFakeVantrel(d.path(), R"SH(case "$*" in
  version) echo "vantrel 1.0.2 (build 202612140000, commit 5eedc0de0001)";;
  "agents --json") echo '{"schema":"marrowbay.local-agents/v1","code":"none","current_workspace":"ws-abcdefgh1","serving":[],"agents":[],"stale":[],"next":{"code":"start"}}';;
  "console --json") echo '{"paired":true,"workspace":"ws-abcdefgh1","device":"dev-1"}';;
  "runtime list --json") echo '{"generated_at":"2000-01-01T00:00:00Z","items":[]}';;
  "runtimes --json") echo '{"generated_at":"2000-01-01T00:00:00Z","runtimes":[{"kind":"codex","usability":"ready"}]}';;
  "perms --json") echo '{"schema":1,"perms":[{"key":"read","state":"effective"}]}';;
  "env probe --json") echo '{"tools":[{"name":"git","state":"ENV_READY"}],"counts":{"ready":1}}';;
esac)SH");
  Bridge bridge = testing::BridgeIn(d.path());
  SysCheckInput in = CollectSystemCheck({&bridge, {d / "state", d / "state-protected"}, "5eedc0de0001", ""});
  EXPECT_EQ(in.console_device, "dev-1");
  ASSERT_EQ(in.runtimes.size(), 1u);
  // The runtime listings in the script name no device, so dev-1 can only have come from the
  // console answer. This fails if the console is read after the runtimes are projected.
  EXPECT_EQ(in.runtimes[0].state.DeviceID, "dev-1");
  base::Json r = BuildSystemCheck(in, base::Time::NowUTC());
  // The script lists a single permission card, hence perm.parse_gap, and no cache file was
  // written, hence toolchannel.never_probed.
  const char* want[] = {"cli.ok",     "agent.none", "server.ok",    "toolchannel.never_probed",
                        "runtime.ok", "perm.parse_gap", "workspace.ok", "env.ok"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r["items"][i]["detail_code"], want[i]) << i;
  // Neither the unread permissions nor the unprobed tool channel blocks the start; the absent
  // agent alone does.
  EXPECT_EQ(r["start_blocked_by"], base::Json::array({"local_agent"}));
}

}  // namespace
}  // namespace desktop
