/*
 * Runs the two registry commands in a temporary environment and checks both the text they print
 * and the files they leave behind. Archive plants a workspace file, Run calls a command with
 * freshly cleared streams, and the tests then inspect the captured output or read the files back
 * with Slurp. Expected messages are spelled out literally, spacing included, so a change of
 * wording in the commands has to be repeated here.
 */
#include "workspaces/registry_cmds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "tests/support/os_helpers.h"

namespace workspaces {
namespace {

using front::testing::Slurp;
using front::testing::Spit;
using ::testing::HasSubstr;
using ::testing::Not;

// kA and kA2 share their first eight characters, which makes "aaaa" an ambiguous prefix. kB is the
// only id that starts with "b".
const std::string kA = "aaaaaaaa-1111-4000-8000-000000000001";
const std::string kA2 = "aaaaaaaa-9999-4000-8000-000000000009";
const std::string kB = "bbbbbbbb-2222-4000-8000-000000000002";

class RegistryCmds : public ::testing::Test {
 protected:
  RegistryCmds() { vt_test::SetEnv("MARROWBAY_FIXTURE", "0"); }
  // extra is pasted into the JSON as it is, so it must be empty or end with a comma. The token is
  // "t-" and the first four characters of the id, such as "t-aaaa" for kA.
  void Archive(const std::string& ws, const std::string& extra, const std::string& at) {
    Spit(env.root() + "/workspaces/" + ws + ".json",
         R"({"workspace":")" + ws + R"(","token":"t-)" + ws.substr(0, 4) + R"(","api":"http://gw:18091",)" + extra +
             R"("archived_at":")" + at + R"("})");
  }
  // Clearing both streams first means a check after Run sees the output of that one command only.
  base::Error Run(base::Error (*fn)(const front::Words&, front::Io&), front::Words w) {
    out.str("");
    err.str("");
    return fn(w, io);
  }
  front::testing::TempEnv env;
  // Must stay above io, which is initialized from both streams, because members are built in
  // declaration order.
  std::ostringstream out, err;
  front::Io io{out, err};
};

TEST_F(RegistryCmds, EmptyMachine) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the command
  // succeeded.
  ASSERT_FALSE(Run(RunWorkspaces, {}));
  EXPECT_EQ(out.str(), "这台机器上还没有任何工作区。\n在项目目录里跑 vantrel pair 建一个。\n");
  auto e = Run(RunWorkspaces, {"x"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "workspaces 不接受参数");
}

TEST_F(RegistryCmds, ListingMarksCurrentFixturesAndNames) {
  Archive(kA, R"("name":"前端项目","path":"/p/a",)", "2026-12-01T00:00:00Z");
  // The spaces around test_run_id are deliberate input: the listing below is expected to show the
  // value without them. With neither name nor path, this entry is shown as ".".
  Archive(kB, R"("fixture_origin":" test_run_id ",)", "2026-12-02T00:00:00Z");
  Spit(front::ConfigPath(), R"({"workspace":")" + kA + R"(","token":"t-aaaa","api":"http://gw:18091","path":"/p/a",)"
                                R"("max_parallel":2})");
  ASSERT_FALSE(Run(RunWorkspaces, {}));
  // The name column is 24 wide: "a" and 23 spaces, followed by one separating space before the
  // address.
  std::string s = out.str();
  EXPECT_THAT(s, HasSubstr("这台机器上的工作区（2 个）：\n\n"));
  // The current one was archived afresh, so it sorts first.
  // Listing archives config.json over the old file: the name it lacks is gone,
  // so the folder's name shows.
  EXPECT_THAT(s, HasSubstr("→ aaaaaaaa  a" + std::string(23, ' ') + " http://gw:18091  ○ 本机无人在跑\n"
                           "             /p/a\n"
                           "  bbbbbbbb  ." + std::string(23, ' ') + " http://gw:18091  ○ 本机无人在跑\n"
                           "             ⟨测试夹具 · test_run_id · 自动找回不会选它⟩\n"));
  EXPECT_LT(s.find("aaaaaaaa"), s.find("bbbbbbbb"));
  EXPECT_THAT(s, HasSubstr("其中 1 个是测试夹具留下的"));
  EXPECT_THAT(s, HasSubstr("→ 是当前正在用的那个。切换：vantrel use <前 8 位>\n"));
  // No agent was started, so both entries count as unserved.
  EXPECT_THAT(s, HasSubstr("其中 2 个**这台机器上**没有执行体在服务。"));
}

TEST_F(RegistryCmds, UseSwitchesAndKeepsTheOldOne) {
  Archive(kB, R"("path":"/p/b","fixture_origin":"fixture_env","repo_root":"abc123","runtime":"codex",)",
          "2026-12-02T00:00:00Z");
  Spit(front::ConfigPath(), R"({"workspace":")" + kA + R"(","token":"t-aaaa","api":"http://gw-a:1","path":"/p/a"})");
  // The upper-case prefix has to match the lower-case id in the archive.
  ASSERT_FALSE(Run(RunUse, {"BBBB"}));
  auto cfg = nlohmann::json::parse(Slurp(front::ConfigPath()));
  EXPECT_EQ(cfg["workspace"], kB);
  EXPECT_EQ(cfg["repo_root"], "abc123");
  EXPECT_EQ(cfg["fixture_origin"], "fixture_env");
  EXPECT_EQ(cfg["runtime"], "codex");
  EXPECT_FALSE(cfg.contains("archived_at"));
  EXPECT_THAT(out.str(), HasSubstr("  上一个工作区 aaaaaaaa 已存档，随时可以切回去（vantrel use aaaaaaaa）\n"));
  EXPECT_THAT(out.str(), HasSubstr("✓ 已切到工作区 bbbbbbbb\n  目录 /p/b\n  网关 http://gw:18091\n"));
  // The archive of the left workspace holds its token.
  EXPECT_EQ(nlohmann::json::parse(Slurp(env.root() + "/workspaces/" + kA + ".json"))["token"], "t-aaaa");
  // Again: nothing changes.
  std::string before = Slurp(front::ConfigPath());
  ASSERT_FALSE(Run(RunUse, {"bbbbbbbb"}));
  EXPECT_THAT(out.str(), HasSubstr("已经在 bbbbbbbb 上了，没有改动。\n"));
  EXPECT_EQ(Slurp(front::ConfigPath()), before);
}

TEST_F(RegistryCmds, UseErrors) {
  Archive(kA, "", "2026-12-01T00:00:00Z");
  Archive(kA2, "", "2026-12-02T00:00:00Z");
  struct Case {
    front::Words args;
    std::string want;
  } cases[] = {
      {{}, "用法: vantrel use <工作区 uuid 或前缀>"},
      {{"a", "b"}, "用法: vantrel use"},
      {{"AAAA"}, "前缀 \"aaaa\" 匹配到 2 个，写长一点：\n  aaaaaaaa  http://gw:18091\n  aaaaaaaa  http://gw:18091"},
      {{"cc"}, "没有前缀是 \"cc\" 的工作区。vantrel workspaces 看看有哪些"},
      {{"  "}, "要给一个工作区 uuid 或前缀"},
  };
  // The ambiguous case lists two identical lines, since both ids shorten to the same eight
  // characters and share one address.
  for (const auto& c : cases) {
    auto e = Run(RunUse, c.args);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), HasSubstr(c.want));
  }
  // None of the failed calls may have created a configuration; Slurp gives "<missing>" for an
  // absent file.
  EXPECT_EQ(Slurp(front::ConfigPath()), "<missing>");
  // A torn archive file is skipped by the registry: not offered, not used.
  Spit(env.root() + "/workspaces/" + kB + ".json", R"({"workspace":")" + kB + R"(","tok)");
  auto e = Run(RunUse, {"bbbb"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("没有前缀是"));
}

}  // namespace
}  // namespace workspaces
