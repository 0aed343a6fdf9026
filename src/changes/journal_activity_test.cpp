/*
 * Feeds journal lines as raw JSON through the real parsers and checks the events and blocked
 * actions that come out. Expected kinds, outcomes and notes are written as literal text and not
 * through the constants, so a changed constant shows up as a failure. Line and GateLines turn text
 * into entries for the tests below them.
 */
#include "changes/journal_activity.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace changes {
namespace {

// Parses exactly one line. The count is checked with EXPECT because ASSERT cannot be used in a
// function that returns a value; the empty entry keeps lines[0] from being read when parsing
// failed.
toolchannel::ToolJournalEntry Line(const std::string& json) {
  auto lines = toolchannel::ParseToolJournal(json + "\n");
  EXPECT_EQ(lines.size(), 1u) << json;
  return lines.empty() ? toolchannel::ToolJournalEntry{} : lines[0];
}

// Splits at newlines and keeps only what DecodeGateEntry accepts. Text that ends in a newline
// gives no extra empty piece, since `i` then equals the size.
std::vector<enforce::GateEntry> GateLines(std::string_view text) {
  std::vector<enforce::GateEntry> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    if (auto g = enforce::DecodeGateEntry(text.substr(i, j - i))) out.push_back(std::move(*g));
    i = j + 1;
  }
  return out;
}

TEST(JournalActivity, ToolJournalLines) {
  // Pairs worth reading together: the same test command with exit code 0 and 1 is VERIFY both
  // times and only the outcome differs, while "pytest" waiting for approval is COMMAND because it
  // never ran. "make" without an exit code is COMMAND too. A service_kept line with ok false gets
  // no note.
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
    // The path stands in for the tool here: the exec cases have none, and the file tools all have
    // one. A new exec case with a path would need another rule.
    EXPECT_EQ(e.evidence, c.path.empty() ? "process_exec" : "tool_call") << c.line;
  }
  // The detail is the line with the zero time: lines differing only in time
  // have the same detail.
  auto a = ToolJournalActivity({Line(R"({"ts":"2026-01-01T00:00:00Z","tool":"exec","command":"ls","ok":true})"),
                                Line(R"({"ts":"2026-02-02T00:00:00.5Z","tool":"exec","command":"ls","ok":true})")});
  EXPECT_EQ(a[0].detail, R"({"ts":"0001-01-01T00:00:00Z","tool":"exec","command":"ls","ok":true})");
  EXPECT_EQ(a[0].detail, a[1].detail);
  // The time is zeroed in the detail only; the event itself keeps the time of its line.
  EXPECT_NE(a[0].ts.unix_sec, a[1].ts.unix_sec);
}

TEST(JournalActivity, BadLinesAreSkipped) {
  // Only the first line counts. The others have a tool that is a number, are blank, are not JSON,
  // carry the exit code as a string, or break off in the middle as a line still being written
  // would.
  std::string text = "{\"ts\":\"2026-01-01T00:00:00Z\",\"tool\":\"exec\",\"ok\":true}\n"
                     "{\"tool\":5}\n\n  \nnot json\n{\"tool\":\"exec\",\"exit_code\":\"0\"}\n{\"tool\":\"wri";
  EXPECT_EQ(ToolJournalActivity(toolchannel::ParseToolJournal(text)).size(), 1u);
}

TEST(JournalActivity, ExecGateEntriesAndBlockedActions) {
  auto lines = GateLines(
      R"({"at":"2026-01-01T00:00:00Z","command":"systemctl restart nginx","verdict":"allow","approved":true,"tier":"sysops"})"
      "\n"
      R"({"at":"2026-01-01T00:00:01Z","command":"rm -rf /","verdict":"need_grant","tier":"danger","why":"危险","scope":true})"
      "\n"
      R"({"at":"2026-01-01T00:00:02Z","command":"ls","verdict":""})"
      "\n{\"command\":1}\n");
  // The fourth line is dropped, as its command is a number. The third has an empty verdict and is
  // kept.
  ASSERT_EQ(lines.size(), 3u);
  auto evs = ExecGateActivity(lines);
  EXPECT_EQ(evs[0].outcome, "unknown");
  // Compared as text, so the order of the keys is part of the check. The fields cap, why and
  // scope_violation are missing because the entry does not set them.
  EXPECT_EQ(evs[0].detail,
            R"({"approved":true,"command":"systemctl restart nginx","target":"systemctl restart → nginx","tier":"sysops","verdict":"allow"})");
  EXPECT_EQ(evs[1].outcome, "denied");
  EXPECT_EQ(evs[1].note, "被 CLI 闸拦下，这一步没有执行");
  EXPECT_EQ(evs[2].outcome, "denied");
  auto blocked = BlockedActionsFromGate(lines);
  // Three entries give one blocked action: "allow" is no refusal, and the entry with the empty
  // verdict is left out here although its event above says denied.
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].action, "rm -rf /");
  EXPECT_TRUE(blocked[0].scope_violation);
  EXPECT_EQ(blocked[0].why, "危险");
}

}  // namespace
}  // namespace changes
