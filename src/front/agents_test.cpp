#include "front/agents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "front/front_test_util.h"
#include "front/runlock.h"
#include "platform/paths.h"

namespace front {
namespace {

using testing_util::DeadPid;
using testing_util::TempRoot;

class AgentsTest : public ::testing::Test {
 protected:
  void Lock(const std::string& name, int64_t pid, const std::string& ws, int64_t started_sec = 1797235503,
            const std::string& binary = "/usr/bin/vantrel") {
    runlock::Owner o;
    o.pid = pid;
    o.started_at = base::Time::FromUnix(started_sec, 0, 8 * 3600);
    o.workspace = ws;
    o.path = "/home/ana/" + name;
    o.device = "cli-box";
    o.binary = binary;
    o.host = "box";
    tmp_.Write("locks/run-" + name + ".lock", runlock::Serialize(o));
  }
  void Config(const std::string& json) { tmp_.Write("config.json", json); }
  LocalAgentReport Report() {
    auto [ws, path] = CurrentWorkspaceFromConfig();
    return LocalAgentStatusIn(tmp_ / "locks", ws, path, "vantrel");
  }
  base::Json AgentsJSON(Words args = {"--json"}) {
    out_.str("");
    EXPECT_TRUE(RunAgents(args, io_).ok());
    return *base::ParseJson(out_.str());
  }

  TempRoot tmp_;
  std::ostringstream out_, err_;
  Io io_{out_, err_};
  const int64_t self_ = platform::CurrentPid();
  vt_test::RunningProcess other_;
  const int64_t parent_ = other_.pid();
};

TEST_F(AgentsTest, NoLocksWithAWorkspaceIsNone) {
  Config(R"({"workspace": " ws-aaaaaaaa-1 ", "path": "/home/ana/proj", "token": "t"})");
  ASSERT_TRUE(RunAgents({"--json", "--json"}, io_).ok());
  EXPECT_EQ(out_.str(),
            "{\n"
            "  \"schema\": \"marrowbay.local-agents/v1\",\n"
            "  \"code\": \"none\",\n"
            "  \"mismatch\": false,\n"
            "  \"current_workspace\": \"ws-aaaaaaaa-1\",\n"
            "  \"current_path\": \"/home/ana/proj\",\n"
            "  \"serving\": [],\n"
            "  \"agents\": [],\n"
            "  \"stale\": [],\n"
            "  \"next\": {\n"
            "    \"code\": \"start_first_agent\",\n"
            "    \"command\": \"vantrel run\"\n"
            "  }\n"
            "}\n");
}

TEST_F(AgentsTest, NoCurrentWorkspaceIsUnknownEvenWithExecutors) {
  Lock("a", self_, "ws-1");
  for (std::string cfg : {"", R"({"path": "/p"})", R"({"workspace": 5})"}) {
    std::filesystem::remove(tmp_ / "config.json");
    if (!cfg.empty()) Config(cfg);
    base::Json j = AgentsJSON();
    EXPECT_EQ(j["code"], "unknown") << cfg;
    EXPECT_EQ(j["unknown_reason"], "no_current_workspace");
    EXPECT_EQ(j["next"], base::Json({{"code", "unknown"}}));
    ASSERT_EQ(j["agents"].size(), 1u);
    EXPECT_EQ(j["agents"][0]["serves_current"], false);
  }
}

TEST_F(AgentsTest, UnavailableAndUnreadableLockFolders) {
  EXPECT_EQ(LocalAgentStatusIn("", "ws", "", "vantrel").unknown_reason, "lock_dir_unavailable");
  tmp_.Write("locks", "not a folder");
  LocalAgentReport r = LocalAgentStatusIn(tmp_ / "locks", "ws", "", "vantrel");
  EXPECT_EQ(r.code, "unknown");
  EXPECT_EQ(r.unknown_reason, "lock_dir_unreadable");
}

TEST_F(AgentsTest, ServingMatchesWithoutCaseAndBlanksAndDeduplicates) {
  Config(R"({"workspace": "WS-One"})");
  Lock("a", self_, "  ws-one ");
  Lock("b", parent_, "WS-ONE");
  Lock("c", DeadPid(), "ws-other");
  tmp_.Write("locks/run-empty.lock", "");
  tmp_.Write("locks/other.lock", runlock::Serialize({}));  // not a run lock name
  LocalAgentReport r = Report();
  EXPECT_EQ(r.code, "ok");
  EXPECT_EQ(r.next.code, "none_needed");
  ASSERT_EQ(r.serving.size(), 1u);
  ASSERT_EQ(r.agents.size(), 2u);
  EXPECT_TRUE(r.agents[0].serves_current && r.agents[1].serves_current);
  ASSERT_EQ(r.stale.size(), 1u);
  EXPECT_EQ(r.stale[0].liveness, "dead");
  EXPECT_FALSE(r.stale[0].serves_current);
}

TEST_F(AgentsTest, ListedLatestFirstThenByPid) {
  Config(R"({"workspace": "ws-x"})");
  int64_t lo = std::min(self_, parent_), hi = std::max(self_, parent_);
  Lock("late", hi, "ws-1", 1797235503 + 60);
  Lock("same-hi", hi, "ws-2");
  Lock("same-lo", lo, "ws-3");
  LocalAgentReport r = Report();
  ASSERT_EQ(r.agents.size(), 3u);
  EXPECT_EQ(r.agents[0].workspace, "ws-1");
  EXPECT_EQ(r.agents[1].pid, lo);
  EXPECT_EQ(r.agents[2].pid, hi);
}

TEST_F(AgentsTest, MismatchGoldenText) {
  Config(R"({"workspace": "ws-current-0001", "path": "/home/ana/proj"})");
  Lock("a", self_, "ws-elsewhere-0002", 1797235503, "/opt/\x1b[31mvantrel");
  LocalAgentReport r = Report();
  ASSERT_EQ(r.code, "mismatch");
  EXPECT_TRUE(r.mismatch);
  EXPECT_EQ(r.next.kill_candidates, std::vector<int64_t>{self_});
  std::ostringstream text;
  PrintAgents(text, r, "/r/locks", "vantrel");
  char pid[16];
  std::snprintf(pid, sizeof pid, "%-7lld", static_cast<long long>(self_));
  std::string p = std::to_string(self_);
  EXPECT_EQ(text.str(),
            "配置里当前的工作区：ws-curre\n"
            "  目录 /home/ana/proj\n"
            "\n"
            "登记在案、正在跑的执行体（1 个）：\n"
            "  pid " + std::string(pid) + " 工作区 ws-elsew  起于 2026-12-14 16:05:03\n"
            "             目录 /home/ana/a\n"
            "             二进制 /opt/\\x1b[31mvantrel\n"
            "             （pid 复用那一格问不出来，保守当它还活着）\n"
            "\n"
            "上面**没有一个**绑着当前工作区。\n"
            "\n"
            "⚠️ 切过去了，但**没有执行体在服务这个工作区**。\n"
            "   你切到的：ws-curre\n"
            "   正在跑的执行体（1 个）绑的是别的工作区：\n"
            "     · pid " + p + " → 工作区 ws-elsew · 目录 /home/ana/a\n"
            "       二进制 /opt/\\x1b[31mvantrel\n"
            "\n"
            "   为什么会这样：执行体**保持启动时那次绑定**，`vantrel use` 改的是配置，动不了已经在跑的进程。\n"
            "   代价：你现在在这个工作区里发的任务会排在队列里**没有人认领**，而屏幕上不会报错。\n"
            "\n"
            "   下一步（你来决定，产品不替你动任何进程）：\n"
            "     · 让这个工作区也有人干活：vantrel run\n"
            "     · 上面那些要不要停由你定；要停的话：kill " + p + "\n"
            "       （不停也行 —— 一台机器允许同时服务多个工作区，闸只按「工作区 id + 目录 + Runtime」算）\n"
            "\n"
            "（登记来自 /r/locks；旁路 MARROWBAY_ALLOW_MULTI_RUN 起的执行体不会被登记）\n");
  base::Json j = AgentsJSON();
  EXPECT_EQ(j["next"]["kill_candidates"], base::Json::array({self_}));
  EXPECT_EQ(j["agents"][0]["binary"], "/opt/\x1b[31mvantrel");  // JSON keeps the bytes, escaped
  EXPECT_EQ(j["agents"][0]["started_at"], "2026-12-14T16:05:03+08:00");
  EXPECT_EQ(j["agents"][0]["liveness"], "alive_unverified_ident");
  EXPECT_FALSE(j["agents"][0].contains("runtime_kind"));
}

TEST_F(AgentsTest, HumanFormForOkNoneAndStale) {
  Config(R"({"workspace": "ws-1"})");
  Lock("dead", DeadPid(), "ws-1");
  ASSERT_TRUE(RunAgents({}, io_).ok());
  std::string s = out_.str();
  EXPECT_NE(s.find("登记在案的执行体：一个都没有。\n"), std::string::npos);
  EXPECT_NE(s.find("死掉的锁残骸（1 个，不影响使用，下一个执行体会自动接管）：\n   pid "), std::string::npos);
  EXPECT_NE(s.find("（dead）\n"), std::string::npos);
  EXPECT_NE(s.find("   下一步：vantrel run\n"), std::string::npos);

  Lock("live", self_, "ws-1");
  out_.str("");
  ASSERT_TRUE(RunAgents({}, io_).ok());
  EXPECT_NE(out_.str().find("→ pid "), std::string::npos);
  EXPECT_NE(out_.str().find("\n→ 是「绑着当前工作区」的那个。\n"), std::string::npos);
  EXPECT_NE(out_.str().find("\n✓ 当前工作区有执行体在服务它。\n"), std::string::npos);
}

TEST_F(AgentsTest, OnlyJsonIsAccepted) {
  for (Words args : {Words{"-json"}, Words{"--json", "x"}, Words{"--JSON"}}) {
    base::Error err = RunAgents(args, io_);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "用法: vantrel agents [--json]");
  }
}

TEST(AgentsHelpers, JoinPIDsAndSameWorkspace) {
  EXPECT_EQ(JoinPIDs({}), "");
  EXPECT_EQ(JoinPIDs({12, 7, 300}), "12 7 300");
  EXPECT_TRUE(SameWorkspace(" Ab-Ü ", "ab-ü"));
  EXPECT_FALSE(SameWorkspace("ab", "abc"));
}

}  // namespace
}  // namespace front
