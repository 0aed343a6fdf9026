/*
 * Checks the reading of needs from task texts, from whole sentences down to single word matches.
 * Most cases compare a short tier:class string or the exact evidence, so a change to a word list
 * or to the order of the checks shows up here. Later tests build needs by hand to examine the
 * splitting, the implied write and the wording apart from the text analysis. The last three tests
 * cover delivery and run intents, the marking of blocked actions and the hints for tools.
 */
#include "vocab/needs.h"

#include <gtest/gtest.h>

#include "vocab/intent_needs.h"

namespace vocab {
namespace {

// Joins the needs in the order returned, so one string comparison also checks the tier order and
// that no extra need appears.
std::string Tiers(const std::vector<CapabilityNeed>& needs) {
  std::string out;
  for (const auto& n : needs) out += (out.empty() ? "" : ",") + n.perm.str() + ":" + n.klass.str();
  return out;
}

TEST(RequiredCapabilities, TextsToNeeds) {
  struct Case {
    const char* text;
    const char* want;  // tier:class, in tier order
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"看看 `ls -la` 的输出", ""},  // read needs are never listed
      {"请跑一下 ./build.sh 然后告诉我结果", "exec:artifact_generation"},
      {"打开 http://127.0.0.1:8080/x 和 http://localhost/y", ""},
      {"看看 https://example.com/docs", "web:network_access"},
      {"查一下最新的汇率", "web:network_access"},
      {"帮我安装 nginx", "sysops:sysops"},
      {"删除 build/ 目录", "danger:destructive"},
      {"删除这个函数里的日志", ""},
      {"delete the cache in tmp/x", ""},
      {"please delete tmp/x", "danger:destructive"},
      {"生成一份 PDF 报告", "exec:artifact_generation"},
      {"先 `git push origin main` 再 `cat ~/.ssh/id_rsa`", "push:network_access,danger:credential_access"},
      {"执行 sudo apt-get install jq", "sysops:sysops"},
  };
  // The text is printed on failure, since the loop would otherwise not tell which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(Tiers(RequiredCapabilities(c.text)), c.want) << c.text;
  }
}

TEST(RequiredCapabilities, Evidence) {
  auto needs = RequiredCapabilities("请跑一下 ./build.sh 然后");
  ASSERT_EQ(needs.size(), 1u);
  // The class is that of the script fallback, and the quoted command ends at the space before 然后.
  EXPECT_EQ(needs[0].why, "任务要求跑 `./build.sh`，那一步属于「生成产物」");
  EXPECT_EQ(WebNeedFromText("查一下最新的汇率")->evidence, "最新…汇率");
  auto s = SysopsIntentFrom("帮我安装 nginx");
  EXPECT_EQ(s->evidence, "安装…nginx");
  EXPECT_EQ(s->why.rfind("任务要「安装」nginx", 0), 0u) << s->why;
  EXPECT_EQ(DeletionIntentFrom("删除 build/ 目录")->target, "build/");
  // The words are matched in lower-cased text, so PDF appears as pdf in the evidence.
  EXPECT_EQ(RequiredCapabilities("生成一份 PDF 报告")[0].evidence, "生成pdf");
  // Two commands of one tier: the longer one wins, the first on a tie.
  auto w = RequiredCapabilities("`touch a` 和 `touch bb` 和 `touch cc`");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].evidence, "touch bb");
}

TEST(MissingCapabilities, SplitsGrantableFromNever) {
  std::vector<CapabilityNeed> needs(4);
  needs[0].perm = PermKey("write");
  needs[1].perm = PermKey("web");
  needs[2].perm = PermKey("danger");
  needs[3].perm = PermKey("exec");
  needs[3].klass = CommandClass("credential_access");
  // An entry with the value false counts as not granted, so web is still missing while write drops
  // out.
  auto m = MissingCapabilities(needs, {{"write", true}, {"web", false}});
  EXPECT_EQ(m.grantable.size(), 1u);
  EXPECT_EQ(m.grantable[0].perm.str(), "web");
  // danger goes here by its tier, and the exec need by its credential class although exec can
  // otherwise be granted.
  ASSERT_EQ(m.never.size(), 2u);
  EXPECT_EQ(m.never[0].perm.str(), "danger");
  EXPECT_EQ(m.never[1].klass.str(), "credential_access");
}

TEST(WriteEntailedByExec, Table) {
  auto need = [](std::string perm, std::string klass) {
    CapabilityNeed n;
    n.perm = PermKey(perm);
    n.klass = CommandClass(klass);
    n.evidence = "make";
    return n;
  };
  // Three ways to get nothing: write is granted, write is already asked for, or the exec need has
  // a class that leaves no known output.
  EXPECT_TRUE(WriteEntailedByExec({need("exec", "build_test")}, {{"write", true}}).empty());
  EXPECT_TRUE(WriteEntailedByExec({need("exec", "build_test"), need("write", "file_write")}, {}).empty());
  EXPECT_TRUE(WriteEntailedByExec({need("exec", "unknown")}, {}).empty());
  auto w = WriteEntailedByExec({need("web", "network_read"), need("exec", "package_install")},
                                      {{"write", false}});
  // The web need in front is skipped, and the write need takes over the class and the evidence of
  // the install.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].perm.str(), "write");
  EXPECT_EQ(w[0].klass.str(), "package_install");
  EXPECT_EQ(w[0].why.rfind("跑 `make` 的产物要落盘", 0), 0u) << w[0].why;
}

TEST(NeedSummary, LabelsAndSortedReasons) {
  EXPECT_EQ(NeedSummary({}), "");
  std::vector<CapabilityNeed> needs(2);
  needs[0].perm = PermKey("web");
  needs[0].why = "b 理由";
  needs[1].perm = PermKey("sysops");
  needs[1].why = "a 理由";
  // The labels follow the needs, web before sysops, while the reasons are sorted, so "a 理由"
  // precedes "b 理由".
  EXPECT_EQ(NeedSummary(needs),
            "这条任务开始前需要「访问互联网」「管理本机服务与部署」。a 理由；b 理由。批准只对这一条任务生效，任务结束自动失效。");
}

TEST(WebNeedFromSkills, FirstRequiredSkill) {
  auto lookup = [](std::string_view id) -> std::optional<SkillRequirement> {
    if (id == "search") return SkillRequirement{{"web"}, "查资料", true};
    if (id == "news") return SkillRequirement{{"read", "web"}, "看新闻", false};
    return std::nullopt;
  };
  // One skill merely may use the web and the other is unknown to the table, so neither asks for
  // it.
  EXPECT_FALSE(WebNeedFromSkills({"search", "other"}, lookup));
  auto n = WebNeedFromSkills({"other", "search", "news"}, lookup);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->why, "这个员工的「news」技能要联网检索（看新闻）");
}

TEST(IntentNeeds, DeliveryRunAndDeletion) {
  // 写到 with a file name gives no delivery need, while 导出到 and a shell redirect do.
  EXPECT_FALSE(FileDeliveryIntentFrom("把结果写到 report.md"));
  EXPECT_EQ(FileDeliveryIntentFrom("导出到 report.md")->target, "report.md");
  EXPECT_EQ(FileDeliveryIntentFrom("python gen.py > out/result.csv")->target, "out/result.csv");
  // The > here joins two streams and names no file.
  EXPECT_FALSE(FileDeliveryIntentFrom("python gen.py 2>&1"));
  auto doc = FileDeliveryIntentFrom("生成一份周报文档");
  ASSERT_TRUE(doc);
  // The request asks for a document without naming a file, so the target is empty and the reason
  // leaves out the part that would name it.
  EXPECT_EQ(doc->target, "");
  EXPECT_EQ(doc->why.find("点名的是"), std::string::npos);

  EXPECT_EQ(ExecIntentFrom("跑一下测试")->target, "测试");
  // Joined by a comma, 看看 and the run request give no need. Once 。 separates them, the request
  // stands alone and becomes the evidence.
  EXPECT_FALSE(ExecIntentFrom("看看哪些测试失败了，跑一下测试"));
  EXPECT_EQ(ExecIntentFrom("看看哪些失败。跑一下测试")->evidence, "跑一下测试");
  EXPECT_EQ(ExecIntentFrom("部署一下")->target, "部署");

  // A quoted command that already needs write keeps the delivery need out.
  auto all = RequiredIntentNeeds("`touch a.txt` 然后导出到 report.md");
  int writes = 0;
  for (const auto& n : all) writes += n.perm.str() == "write";
  EXPECT_EQ(writes, 1);
}

TEST(IntentNeeds, MarkRequiredIntent) {
  std::vector<BlockedAction> actions(3);
  actions[0].tier = "write";
  actions[1].tier = "exec";
  std::vector<CapabilityNeed> needs(1);
  needs[0].perm = PermKey("exec");
  auto marked = MarkRequiredIntent(actions, needs);
  EXPECT_FALSE(marked[0].required_intent);
  EXPECT_TRUE(marked[1].required_intent);
  // An action without a tier matches no need and stays unmarked.
  EXPECT_FALSE(marked[2].required_intent);
  // The input vector is unchanged; the marks exist in the returned copy.
  EXPECT_FALSE(BlockedRequiredIntent(actions));
  EXPECT_TRUE(BlockedRequiredIntent(marked));
}

TEST(EnvToolHints, Words) {
  EXPECT_TRUE(IsASCIIWord("go.mod"));
  EXPECT_TRUE(IsASCIIWord("pip install"));
  EXPECT_TRUE(IsASCIIWord("2fa"));
  EXPECT_FALSE(IsASCIIWord(".go"));
  EXPECT_FALSE(IsASCIIWord("go 项目"));
  EXPECT_FALSE(IsASCIIWord(""));
  // "go build" does occur in "ergo builds", but in the middle of a word, so it is no hit.
  EXPECT_EQ(HintHit("I love ergo builds", "go build"), "");
  EXPECT_NE(HintHit("帮我看看 Go 代码", "go 代码"), "");

  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
  std::string clip = ClipAround(text, 50, 5);
  // The clip keeps 20 characters on both sides of the hit: 50 - 20 = 30 is the start and 20 + 5 +
  // 20 = 45 the length, with an ellipsis at each cut end.
  EXPECT_EQ(clip, "…" + text.substr(30, 45) + "…");

  // A tool the table does not know is reported as named, and in_table tells the caller that there
  // was no basis for a judgement.
  auto ruby = TaskNamesEnvTool("anything", "ruby");
  EXPECT_TRUE(ruby.named);
  EXPECT_FALSE(ruby.in_table);
  // The task never says git; the word 分支 is what points to it.
  auto git = TaskNamesEnvTool("把这个分支合进去", "git");
  EXPECT_TRUE(git.named);
  EXPECT_NE(git.evidence.find("分支"), std::string::npos);
  EXPECT_FALSE(TaskNamesEnvTool("写一首诗", "docker").named);
  // For curl an address in the text is enough, and it serves as the evidence.
  EXPECT_EQ(TaskNamesEnvTool("去 https://example.com/a 看看", "curl").evidence, "https://example.com/a");
}

}  // namespace
}  // namespace vocab
