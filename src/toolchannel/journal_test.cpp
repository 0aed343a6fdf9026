#include "toolchannel/journal.h"

#include <gtest/gtest.h>
#include <fstream>

#include "base/fast_json_library.h"
#include "base/json_fast.h"
#include "toolchannel/journal_reader.h"
#include "toolchannel/service_records.h"
#include "toolchannel/toolchannel_test_util.h"
#include "platform/file.h"
#include "platform/paths.h"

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

// Lines a Runtime could write into the journal, each decoded by the
// decoder, by the decoder into a reused entry after every other line, and
// by the general record reader: the same entry or the same refusal.
std::vector<std::string> HostileLines() {
  std::vector<std::string> lines = {
      R"({"ts":"2026-01-02T03:04:05.5+08:00","tool":"edit","path":"a.go","before":{"sha256":"aa","size":3},)"
      R"("after":{"sha256":"bb","size":4},"hunk":"@@","truncated":true,"ok":true})",
      R"({"tool":"exec","command":"ls","exit_code":0,"output":"x","tier":"exec","ok":true})",
      R"({"tool":"exec","kind":"service_start","command":"npm run dev","name":"dev","pid":42,"log":"/tmp/l","ok":true})",
      R"({"tool":"write","path":"/etc/hosts","err":"no","denied":true,"verdict":"deny","scope_violation":true})",
      R"({"tool":"exec","sysops":true,"exit_code":null,"before":null,"ts":null,"pid":null})",
      R"({})",
      // Numbers: too large, negative zero, floats where integers go.
      R"({"tool":"exec","pid":18446744073709551615})",
      R"({"tool":"exec","pid":9223372036854775807,"exit_code":-9223372036854775808})",
      R"({"tool":"exec","pid":-9223372036854775809})",
      R"({"tool":"exec","exit_code":-0})",
      R"({"tool":"exec","exit_code":1.0})",
      R"({"tool":"exec","exit_code":1e2})",
      R"({"tool":"exec","pid":1e400})",
      R"({"tool":"exec","exit_code":123456789012345678901234567890})",
      // Invalid UTF-8 and escapes.
      "{\"tool\":\"ex\xff" "ec\",\"path\":\"\xc0\xaf\xed\xa0\x80\"}",
      R"({"tool":"exec","path":"\ud800\u0000\udfff"})",
      "{\"t\xffool\":\"x\",\"ok\":true}",
      "\xef\xbb\xbf{\"tool\":\"read\"}",
      // Repeated keys, keys differing in case only, keys folding onto a field.
      R"({"tool":"a","tool":"b"})",
      R"({"tool":"a","TOOL":"b"})",
      R"({"Tool":"a","tool":"b","Tool":"c"})",
      R"({"ok":true,"ok":"x"})",
      R"({"ok":"x","ok":true})",
      R"({"before":{"sha256":"a","SHA256":"b","size":1}})",
      R"({"before":{"Size":"x"}})",
      "{\"\xe2\x84\xaaind\":\"service_start\",\"pid\":7,\"ok\":true}",
      "{\"\xc5\xbfysops\":true}",
      R"({"":1,"tool":"x","tools":2,"tol":3})",
      // Wrong types.
      R"({"tool":5})",
      R"({"before":[]})",
      R"({"before":{"size":"1"}})",
      R"({"ts":"yesterday"})",
      R"({"ts":5})",
      R"({"exit_code":"0"})",
      R"({"ok":1})",
      "[1]",
      "\"x\"",
      "null",
      // Truncated lines, and a line cut by a crash with the next one after it.
      R"({"tool":"exec")",
      R"({"tool":"ex)",
      R"({"before":{"sha256":"ab")",
      R"({"tool":"write","path":"a{"tool":"exec","ok":true})",
      R"({"tool":"write"}{"tool":"exec"})",
      R"({"tool":"write"} trailing)",
      "{\"tool\":\"write\"}\r",
  };
  std::string deep = R"({"tool":"exec","x":)";
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  lines.push_back(deep + "}");
  std::string nested = R"({"tool":"exec","x":)";
  for (int i = 0; i < 126; ++i) nested += '[';
  for (int i = 0; i < 126; ++i) nested += ']';
  lines.push_back(nested + "}");
  std::string many = "{";
  for (int i = 0; i < 500; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  lines.push_back(many + R"("tool":"read","ok":true})");
  return lines;
}

std::string Dump(const std::optional<ToolJournalEntry>& e) {
  return e ? base::WriteJson(ToJson(*e)) : std::string("refused");
}

TEST(ToolJournalEntry, DecodesHostileLinesAsTheRecordReaderDoes) {
  const std::vector<std::string> lines = HostileLines();
  base::UseFastJsonReader();
  for (bool ordered : {false, true}) {
    std::optional<base::OrderedJsonReading> only;
    if (ordered) only.emplace();
    std::vector<std::string> want;
    for (const auto& line : lines) {
      want.push_back(Dump(DecodeToolJournalEntryWithRecordReader(line)));
      EXPECT_EQ(Dump(DecodeToolJournalEntry(line)), want.back()) << line;
    }
    // One entry reused line after line, in both orders, and read in place.
    for (bool backwards : {false, true}) {
      std::string text;
      std::vector<std::string> expect;
      for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::size_t i = backwards ? lines.size() - 1 - k : k;
        text += lines[i] + "\n";
        if (want[i] != "refused") expect.push_back(want[i]);
      }
      std::vector<std::string> got;
      EachToolJournalEntry(text, [&](const ToolJournalEntry& e) { got.push_back(Dump(e)); });
      EXPECT_EQ(got, expect) << (backwards ? "backwards" : "forwards") << (ordered ? ", ordered reader" : "");
    }
  }
  // The cases the record reader takes over are still decoded: "Tool" keeps
  // its first place with its last value, "tool" comes after it and wins.
  EXPECT_EQ(DecodeToolJournalEntry(R"({"Tool":"a","tool":"b","Tool":"c"})")->tool, "b");
  EXPECT_EQ(DecodeToolJournalEntry("{\"\xe2\x84\xaaind\":\"service_start\"}")->kind, "service_start");
}

class JournalReaderTest : public testing::ToolServerTest {};

TEST_F(JournalReaderTest, CreatesDrainsInWholeLinesAndCloses) {
  auto j = NewToolJournalIn(gate_root_);
  ASSERT_EQ(j->Reason(), "");
  auto st = platform::StatPath(j->path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode, 0600u);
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

  auto [kept, gone] = j->KeepServices(tmp_ + "/kept-services");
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
  b.pid = platform::CurrentPid();
  b.ok = false;
  AppendToolJournal(j->path(), a);
  AppendToolJournal(j->path(), b);
  j->Drain();
  auto [kept, gone] = j->KeepServices(tmp_ + "/kept-services");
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

// The refused calls and the started services are the drained lines,
// whatever came between the drains: a block with no line feed passed over
// (the line after it starts where the block ends), lines not yet drained.
TEST_F(JournalReaderTest, RefusalsAndServicesAreThoseOfTheDrainedLines) {
  auto j = NewToolJournalIn(gate_root_);
  auto append = [&](const std::string& text) { std::ofstream(j->path(), std::ios::app | std::ios::binary) << text; };
  const std::string refused = R"({"tool":"write","path":"a","denied":true,"verdict":"deny","err":"no"})";
  const std::string service =
      R"({"tool":"exec","kind":"service_start","command":"sleep 1","name":"s","pid":)" + std::to_string(platform::CurrentPid()) +
      R"(,"ok":true})";
  append(refused + "\n" + service + "\n");
  EXPECT_EQ(j->Drain().size(), 2u);
  // A block of kTailBlock bytes without a line feed, then blanks and a line.
  append(std::string(static_cast<std::size_t>(kTailBlock), 'x') + "   " + refused + "\n");
  EXPECT_TRUE(j->Drain().empty());  // the block, passed over
  auto after = j->Drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].denied);
  append(refused + "\n");  // not drained yet
  auto denied = j->DeniedAsGateEntries();
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[1].command, "write a");
  EXPECT_EQ(denied[1].why, "no");
  auto [kept, gone] = j->KeepServices(tmp_ + "/kept-services");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(base::WriteJson(ToJson(kept[0])), base::WriteJson(ToJson(*DecodeToolJournalEntry(service))));
  EXPECT_EQ(j->Drain().size(), 2u);  // the refusal and the service_kept line
  EXPECT_EQ(j->DeniedAsGateEntries().size(), 3u);
  // The executor's record of the service ties its pid to the process it
  // started: a pid that another process holds now is not the service.
  KeptService rec;
  rec.pid = platform::CurrentPid();
  rec.identity = "1@another-boot";
  ASSERT_FALSE(RecordKeptService(tmp_ + "/kept-services", rec));
  auto [still, ended] = j->KeepServices(tmp_ + "/kept-services");
  EXPECT_TRUE(still.empty());
  EXPECT_EQ(ended.size(), 1u);
  j->Close();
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
