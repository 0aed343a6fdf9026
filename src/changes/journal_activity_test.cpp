#include "changes/journal_activity.h"

#include <gtest/gtest.h>

#include "changes/test_util_test.h"

namespace changes {
namespace {

ToolJournalLine Line(const std::string& json) {
  auto lines = ParseToolJournalLines(json + "\n");
  EXPECT_EQ(lines.size(), 1u) << json;
  return lines.empty() ? ToolJournalLine{} : lines[0];
}

TEST(JournalActivity, ToolJournalLines) {
  struct Case {
    std::string line, kind, path, outcome, note;
  } cases[] = {
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"write","path":"a.go","before":{"sha256":"x","size":1},"after":{"sha256":"y","size":2},"ok":true})",
       "MODIFY", "a.go", "ok", ""},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"write","path":"n.go","after":{"sha256":"y","size":2},"ok":true})", "CREATE",
       "n.go", "ok", ""},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"edit","path":"a.go","before":{"sha256":"x","size":1},"ok":false,"err":"old 没找到"})",
       "MODIFY", "a.go", "failed", "这次 edit 没有落盘 —— 屏幕上不该出现它的增删行数"},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"read","path":"../x","ok":false,"denied":true,"verdict":"need_grant"})",
       "CREATE", "../x", "failed", "这次 read 没有落盘 —— 屏幕上不该出现它的增删行数"},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"bash -lc 'go test ./...'","exit_code":0,"ok":true})",
       "VERIFY", "", "ok", ""},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"go test ./...","exit_code":1,"ok":false})", "VERIFY", "",
       "failed", ""},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"pytest","kind":"timeout","ok":false})", "VERIFY", "",
       "failed", "前台命令超时，整个进程组已被杀"},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"pytest","kind":"approval_ask","tier":"exec","ok":false})",
       "COMMAND", "", "unknown", "缺「执行脚本 / 命令」，已挂卡等批准"},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"rm x","kind":"approval_deny","tier":"odd","ok":false})",
       "COMMAND", "", "denied", "没批到「odd」，这一步没有执行"},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"npm run dev","kind":"service_start","pid":42,"log":"/l","ok":true})",
       "COMMAND", "", "ok", "后台服务已起（pid 42，日志 /l）"},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"npm run dev","kind":"service_kept","pid":42,"ok":false})",
       "COMMAND", "", "failed", ""},
      {R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"make","ok":true})", "COMMAND", "", "ok", ""},
  };
  for (const auto& c : cases) {
    auto evs = ToolJournalActivity({Line(c.line)});
    ASSERT_EQ(evs.size(), 1u);
    const auto& e = evs[0];
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.path, c.path) << c.line;
    EXPECT_EQ(e.outcome, c.outcome) << c.line;
    EXPECT_EQ(e.note, c.note) << c.line;
    EXPECT_EQ(e.evidence, c.path.empty() ? "process_exec" : "tool_call") << c.line;
  }
  // The detail is the line with the zero time: lines differing only in time
  // have the same detail.
  auto a = ToolJournalActivity({Line(R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"ls","ok":true})"),
                                Line(R"({"ts":"2026-02-02T00:00:00.5Z","tool":"exec","command":"ls","ok":true})")});
  EXPECT_EQ(a[0].detail, R"({"ts":"0001-01-01T00:00:00Z","tool":"exec","command":"ls","ok":true})");
  EXPECT_EQ(a[0].detail, a[1].detail);
  EXPECT_NE(a[0].ts.unix_sec, a[1].ts.unix_sec);
}

TEST(JournalActivity, TornAndBadLinesAreSkipped) {
  std::string text = "{\"ts\":\"2026-01-01T00:00:00Z\",\"tool\":\"exec\",\"ok\":true}\n"
                     "{\"tool\":5}\n\n  \nnot json\n{\"tool\":\"exec\",\"exit_code\":\"0\"}\n{\"tool\":\"wri";
  EXPECT_EQ(ParseToolJournalLines(text).size(), 1u);
  testing::Scratch s;
  testing::Write(s.Path("tool.jsonl"), text);
  JsonlTail t = TailJsonl(s.Path("tool.jsonl"), 0);
  EXPECT_EQ(t.consumed, static_cast<int64_t>(text.rfind('\n') + 1));  // the torn line waits
  EXPECT_EQ(TailJsonl(s.Path("tool.jsonl"), t.consumed).consumed, 0);
  EXPECT_EQ(TailJsonl(s.Path("missing"), 0).consumed, 0);
  // A line longer than one read is skipped, not waited on forever.
  testing::Write(s.Path("long.jsonl"), std::string(100, 'x'));
  EXPECT_EQ(TailJsonl(s.Path("long.jsonl"), 0, 64).consumed, 64);
}

TEST(JournalActivity, ExecGateEntriesAndBlockedActions) {
  auto lines = ParseGateLines(
      R"({"at":"2026-01-01T00:00:00Z","command":"systemctl restart nginx","verdict":"allow","approved":true,"tier":"sysops"})"
      "\n"
      R"({"at":"2026-01-01T00:00:01Z","command":"rm -rf /","verdict":"need_grant","tier":"danger","why":"危险","scope":true})"
      "\n"
      R"({"at":"2026-01-01T00:00:02Z","command":"ls","verdict":""})"
      "\n{\"command\":1}\n");
  ASSERT_EQ(lines.size(), 3u);
  auto evs = ExecGateActivity(lines);
  EXPECT_EQ(evs[0].outcome, "unknown");
  EXPECT_EQ(evs[0].detail,
            R"({"approved":true,"command":"systemctl restart nginx","target":"systemctl restart → nginx","tier":"sysops","verdict":"allow"})");
  EXPECT_EQ(evs[1].outcome, "denied");
  EXPECT_EQ(evs[1].note, "被 CLI 闸拦下，这一步没有执行");
  EXPECT_EQ(evs[2].outcome, "denied");
  auto blocked = BlockedActionsFromGate(lines);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].action, "rm -rf /");
  EXPECT_TRUE(blocked[0].scope_violation);
  EXPECT_EQ(blocked[0].why, "危险");
}

TEST(JournalActivity, CommandTargets) {
  std::pair<std::string, std::string> cases[] = {
      {"sudo FOO=1 systemctl restart nginx", "systemctl restart → nginx"},
      {"npm run dev -- --port 3000", "npm run → dev"},
      {"node server.js -p 8080", "node → :8080"},
      {"python -m http.server 8000", "python → 8000"},
      {"ls -la", "ls"},
      {"env A=1", ""},
      {"", ""},
      {"/usr/bin/go", "go"},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(CommandTarget(cmd), want) << cmd;
}

TEST(JournalActivity, UnifiedDiffForms) {
  EXPECT_EQ(UnifiedDiff("a\nb\nc\n", "a\nB\nc\n", 0).text, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(UnifiedDiff("", "x", 0).text, "@@ -1,0 +1,1 @@\n+x\n\\ No newline at end of file\n");
  auto lines = [](int n, int changed1, int changed2) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i == changed1 || i == changed2 ? "X" : "l") + std::to_string(i) + "\n";
    return s;
  };
  std::string base = lines(20, -1, -1);
  auto hunks = [](const std::string& d) {
    int n = 0;
    for (std::size_t p = d.find("@@ -"); p != std::string::npos; p = d.find("@@ -", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(hunks(UnifiedDiff(base, lines(20, 3, 8), 0).text), 1);  // 5 operations apart
  EXPECT_EQ(hunks(UnifiedDiff(base, lines(20, 3, 9), 0).text), 2);  // 6 apart
  std::string big;
  for (int i = 0; i < 3001; ++i) big += "a\n";
  auto whole = UnifiedDiff(big, "x\n", 100000);
  EXPECT_TRUE(whole.truncated);
  EXPECT_EQ(whole.text.rfind("@@ -1,3001 +1,1 @@\n", 0), 0u);
  auto cut = UnifiedDiff("a\n", "b\n", 10);
  EXPECT_EQ(cut.text, "@@ -1,1 +1\n…（已截断）\n");
  EXPECT_TRUE(cut.truncated);
  std::string bin(8000, 'a');
  bin[7999] = '\0';
  EXPECT_EQ(UnifiedDiff(bin, "x", 0).text, "");
  std::string late(8001, 'a');
  late[8000] = '\0';
  EXPECT_NE(UnifiedDiff(late, "x", 0).text, "");
  EXPECT_EQ(UnifiedDiff("same\n", "same\n", 0).text, "");
}

}  // namespace
}  // namespace changes
