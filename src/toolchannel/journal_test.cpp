#include "toolchannel/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolchannel/journal_reader.h"
#include "toolchannel/toolchannel_test_util.h"

namespace toolchannel {
namespace {

TEST(ToolJournalEntry, LeavesOutEmptyFieldsButKeepsASetExitCode) {
  ToolJournalEntry e;
  e.ts = base::Time::FromUnix(1700000000, 120000000);
  e.tool = "exec";
  e.command = "true";
  e.exit_code = 0;
  EXPECT_EQ(base::WriteJson(ToJson(e)),
            R"({"ts":"2023-11-14T22:13:20.12Z","tool":"exec","command":"true","exit_code":0,"ok":false})");
  ToolJournalEntry f;
  f.tool = "read";
  f.ok = true;
  EXPECT_EQ(ToolJournalDetail(f), R"({"ts":"0001-01-01T00:00:00Z","tool":"read","ok":true})");

  ToolJournalEntry full;
  full.ts = base::Time::NowUTC();
  full.tool = "write";
  full.path = "a";
  full.before = ToolJournalImage{"00", 1};
  full.hunk = "@@";
  full.truncated = true;
  full.pid = 9;
  full.sysops = true;
  full.denied = true;
  full.verdict = "need_grant";
  full.scope_violation = true;
  auto back = DecodeToolJournalEntry(base::WriteJson(ToJson(full)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->before, full.before);
  EXPECT_FALSE(back->after.has_value());
  EXPECT_FALSE(back->exit_code.has_value());
  EXPECT_EQ(back->pid, 9);
  EXPECT_TRUE(back->scope_violation);
  EXPECT_FALSE(DecodeToolJournalEntry(R"({"tool":5})").has_value());
}

TEST(ParseToolJournal, SkipsWhatDoesNotDecode) {
  auto es = ParseToolJournal("{\"tool\":\"read\"}\n\n garbage\n[1]\n{\"tool\":\"exec\",\"pid\":\"x\"}\n{\"tool\":\"edit\"}");
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1].tool, "edit");
}

class JournalReaderTest : public testing::ToolServerTest {};

TEST_F(JournalReaderTest, CreatesDrainsInWholeLinesAndCloses) {
  auto j = NewToolJournalIn(gate_root_);
  ASSERT_EQ(j->Reason(), "");
  struct stat st {};
  ASSERT_EQ(::stat(j->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::path(j->dir()).filename().string().rfind("tj-", 0), 0u);

  ToolJournalEntry w;
  w.tool = "write";
  w.path = "src/a.go";
  w.denied = true;
  w.err = "越界";
  w.verdict = "never_granted";
  w.scope_violation = true;
  ASSERT_TRUE(AppendToolJournal(j->path(), w));
  // Half a line: not taken yet.
  {
    std::ofstream f(j->path(), std::ios::app);
    f << R"({"tool":"exec","command":"npm run dev","kind":"service_start","ok":true,"pid":)";
  }
  auto first = j->Drain();
  ASSERT_EQ(first.size(), 1u);
  {
    std::ofstream f(j->path(), std::ios::app);
    f << "999999999}\n";
  }
  auto second = j->Drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].pid, 999999999);
  EXPECT_EQ(j->Lines(), 2);
  EXPECT_EQ(j->Tiers(), (std::vector<std::string>{"write", "exec"}));
  auto denied = j->DeniedAsGateEntries();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].command, "write src/a.go");
  EXPECT_EQ(denied[0].why, "越界");
  EXPECT_TRUE(denied[0].scope);

  auto [kept, gone] = j->KeepServices();
  EXPECT_TRUE(kept.empty());
  ASSERT_EQ(gone.size(), 1u);
  auto last = j->Drain();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].kind, "service_kept");
  EXPECT_FALSE(last[0].ok);
  EXPECT_EQ(last[0].err, "任务收尾时这个后台服务已经不在了（自己退了或被外面杀了）");
  j->Close();
  EXPECT_FALSE(std::filesystem::exists(j->dir()));
}

TEST_F(JournalReaderTest, NotServicesAndFailures) {
  auto j = NewToolJournalIn(gate_root_);
  ToolJournalEntry a;
  a.tool = "exec";
  a.kind = "service_start";
  a.pid = 0;
  a.ok = true;
  ToolJournalEntry b = a;
  b.pid = ::getpid();
  b.ok = false;
  AppendToolJournal(j->path(), a);
  AppendToolJournal(j->path(), b);
  j->Drain();
  auto [kept, gone] = j->KeepServices();
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(gone.empty());
  EXPECT_TRUE(j->Drain().empty());  // nothing written

  testing::WriteText(tmp_ + "/file", "");
  auto bad = NewToolJournalIn(tmp_ + "/file/sub");
  EXPECT_EQ(bad->path(), "");
  EXPECT_EQ(bad->Reason().rfind("建不了 journal 的目录：", 0), 0u);
  EXPECT_TRUE(bad->Drain().empty());
  EXPECT_EQ(bad->Lines(), 0);
  EXPECT_FALSE(AppendToolJournal("  ", a));
}

TEST_F(JournalReaderTest, TailTakesWholeLinesAndPassesOverAnEndlessOne) {
  const std::string text = "{\"tool\":\"exec\",\"ok\":true}\n{\"tool\":\"wri";
  testing::WriteText(tmp_ + "/tool.jsonl", text);
  auto [lines, consumed] = TailJSONL(tmp_ + "/tool.jsonl", 0);
  EXPECT_EQ(consumed, static_cast<int64_t>(text.find('\n') + 1));  // the torn line waits
  EXPECT_EQ(lines, text.substr(0, text.find('\n') + 1));
  EXPECT_EQ(TailJSONL(tmp_ + "/tool.jsonl", consumed).second, 0);
  EXPECT_EQ(TailJSONL(tmp_ + "/missing", 0).second, 0);
  // A block with no line feed at all is skipped, not waited on forever.
  testing::WriteText(tmp_ + "/long.jsonl", std::string(100, 'x'));
  auto [none, skipped] = TailJSONL(tmp_ + "/long.jsonl", 0, 64);
  EXPECT_EQ(none, "");
  EXPECT_EQ(skipped, 64);
}

}  // namespace
}  // namespace toolchannel
