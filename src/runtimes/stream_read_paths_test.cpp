// Every Runtime reader gives the same results whether its lines are read by
// the fast reader or by the ordered document reader: recorded streams of
// real runs and hostile lines, through every built-in adapter.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fast_json_library.h"
#include "base/json_fast.h"
#include "runtimes/claude_stream.h"
#include "runtimes/registry.h"
#include "runtimes/spec_stream.h"
#include "runtimes/testdata_test.h"
#include "vocab/text_util.h"

namespace runtimes {
namespace {

std::string Show(const ProgressItem& p) { return p.kind + "|" + p.action + "|" + p.detail + "\n"; }

std::string Show(const RuntimeUsage& u) {
  return "usage " + std::to_string(u.Tokens.In) + "/" + std::to_string(u.Tokens.Out) + "/" +
         std::to_string(u.Tokens.CacheRead) + "/" + std::to_string(u.Tokens.CacheWrite) + "/" +
         std::to_string(u.CostUSD) + "\n";
}

// Everything an adapter of this kind makes of the output: the progress of
// each line, the run state after them, and the answer of the whole.
// The lines are read as the launcher reads them, into one list kept from
// line to line; with `against_fresh_lists` also by a second adapter into a
// list of their own for each line (ProgressAll, or Progress): the same
// items, so nothing of an earlier line's room shows. An adapter that
// gathers the answer while reading gathers the answer Parse reads from the
// whole.
std::string ReadAll(const std::string& kind, const std::string& out, bool against_fresh_lists = false) {
  auto made = NewAdapterForKind(kind);
  auto fresh = NewAdapterForKind(kind);
  if (!made.ok() || !fresh.ok()) return "no adapter";
  RuntimeAdapter& a = **made;
  auto* gathers = As<StreamedAnswerCapable>(a);
  if (gathers != nullptr) gathers->BeginAnswer();
  ProgressList items;
  std::string got;
  for (std::string_view line : vocab::text::Split(out, '\n')) {
    items.Clear();
    a.ProgressInto(line, items);
    std::string kept;
    for (const auto& p : items) kept += Show(p);
    if (against_fresh_lists) {
      std::string own;
      if (auto* multi = As<MultiProgressCapable>(**fresh)) {
        for (const auto& p : multi->ProgressAll(line)) own += Show(p);
      } else if (ProgressItem p = (*fresh)->Progress(line); !p.action.empty()) {
        own += Show(p);
      }
      EXPECT_EQ(kept, own) << kind << ": " << line.substr(0, 200);
    }
    got += kept;
  }
  if (auto* usage = As<UsageCapable>(a)) got += Show(usage->Usage());
  ParsedAnswer answer = a.Parse(out);
  got += "answer " + answer.answer + "\nsession " + answer.sessionID + "\n";
  if (gathers != nullptr) {
    std::optional<ParsedAnswer> gathered = gathers->TakeAnswer();
    if (gathered) {
      EXPECT_EQ(*gathered, answer) << kind;
    }
    got += gathered ? "answer gathered\n" : "answer not gathered\n";
  }
  return got;
}

// The readers of table-driven Runtimes and the Claude-format helpers, line
// by line.
std::string ReadLines(const std::string& out) {
  std::string got;
  SpecStreamState kimi, oc;
  ClaudeStream claude(UsageInputSemantics::kIncludesCache);
  for (std::string_view line : vocab::text::Split(out, '\n')) {
    got += Show(KimiProgress(line, kimi));
    got += Show(OpenCodeProgress(line, oc, UsageInputSemantics::kIncludesCache));
    got += "arg " + KimiToolArg(line) + "\n";
    for (const auto& p : claude.ProgressAll(line)) got += Show(p);
    if (auto r = DecodeClaudeResult(line)) {
      got += "result " + r->result + "|" + r->session_id + "|" + r->ErrorSummary() + "|" +
             std::to_string(r->input_tokens) + "|" + std::to_string(r->total_cost_usd) + "\n";
    }
    for (const char* style : {"single-json", "event-stream", "kimi-messages", "opencode-events"}) {
      ParsedAnswer a = ParseSpecOutput(line, style, "result.text", "session_id", "error.message");
      got += std::string(style) + " " + a.answer + "|" + a.sessionID + "\n";
    }
  }
  got += "kimi " + std::to_string(kimi.contextTokens) + " " + Show(kimi.usage);
  got += "oc " + std::to_string(oc.contextTokens) + " " + Show(oc.usage);
  got += "claude " + std::to_string(claude.ContextUsedTokens()) + " " + Show(claude.Usage());
  for (const char* style : {"event-stream", "kimi-messages", "opencode-events"}) {
    ParsedAnswer a = ParseSpecOutput(out, style, "", "", "");
    got += std::string(style) + " " + a.answer + "|" + a.sessionID + "\n";
  }
  return got;
}

// Lines a Runtime, a broken pipe or a hostile program may print.
std::string HostileLines() {
  std::vector<std::string> lines = {
      std::string(200, '[') + std::string(200, ']'),
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"deep"}],"x":)" + std::string(130, '[') +
          std::string(130, ']') + "}}",
      R"({"type":"result","result":"big","usage":{"input_tokens":123456789012345678901234567890}})",
      R"({"type":"result","result":"huge cost","total_cost_usd":1e400})",
      R"({"type":"result","result":"minus zero","usage":{"input_tokens":-0,"output_tokens":18446744073709551615}})",
      R"({"type":"result","result":"unsigned","usage":{"input_tokens":18446744073709551615}})",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xff\xfe utf8 \xe4\xb8\"}]}}",
      "{\"type\":\"text\",\"sessionID\":\"ses_\xc3\x28\",\"part\":{\"type\":\"text\",\"text\":\"\xed\xa0\x80 x\"}}",
      R"({"type":"system","type":"result","result":"dup last wins","session_id":"s1","session_id":"s2"})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","command":"npm test"}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"1 failed"}]}]}})",
      R"({"type":"result","result":"truncated","usage":{"input_tok)",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"cut)",
      R"({"type":"tool_use","part":{"id":"p1","type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"make test"}}}})",
      R"({"type":"step_finish","part":{"type":"step-finish","cost":0.5,"tokens":{"total":99,"input":10,"output":2,"reasoning":1,"cache":{"write":3,"read":4}}}})",
      R"({"type":"step_finish","part":{"type":"step-finish","tokens":{"total":"99"}}})",
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"Shell","arguments":"{\"command\":\"pytest -q\",\"command\":\"go test\"}"}}]})",
      R"({"role":"assistant","tool_calls":[null,{"id":"c2"}],"content":null})",
      R"({"type":"result","result":"wrong types","is_error":"yes"})",
      R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"done"},"usage":{"input_tokens":1.5}})",
      R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":3}})",
      R"({"type":"result","result":"after a bom"})",
      "\xef\xbb\xbf{\"type\":\"result\",\"result\":\"bom\"}",
      R"({"type":"result","result":"escapes \u0000 \ud83d\ude00 \u2028 <&>","session_id":"\ud800"})",
      R"({"type":"result","result":"trailing"} {"x":1})",
      R"({"type":"result","result":"comma",})",
      R"({"type":"result","result":)" + std::string("\"") + std::string(300000, 'x') + "\"}",
      "not json at all", "{", "}", "[]", "null", "{}", "   {\"type\":\"result\",\"result\":\"padded\"}   ",
      // Test results long enough to be cut, with CR LF, blank and broken
      // lines, wide runes at the cut (Claude format, then Codex).
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"go test ./..."}}]}})",
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t2\",\"content\":\"" +
          std::string(2000, 'r') + "\\r\\n\\n \\t\\nok \\u6d4b\\u8bd5 \xff\\n" + std::string(899, 'a') +
          "\xe6\xb5\x8b\xe8\xaf\x95\\r\\n\"}]}}",
      R"({"type":"item.started","item":{"id":"c9","type":"command_execution","command":"bash -lc 'npm test'"}})",
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"c9\",\"type\":\"command_execution\",\"exit_code\":1,"
      "\"aggregated_output\":\"" + std::string(898, 'o') + "\\r\\r\\u6d4b\\u8bd5\\u0001 tail\"}}",
      // Repeated keys in content blocks, result parts and messages: the
      // last value counts, checked as the only one.
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":7,"id":"t3","name":"Read","name":null,"input":{"file_path":"a.txt"}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t4","name":"Bash","name":"Bash","input":{"command":"npm test"}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t4"}],"content":[{"type":"tool_result","tool_use_id":"zz"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t4","is_error":"x","is_error":true,"content":[{"type":"text","text":"1 failed","text":"2 failed"}]}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t5","name":"Bash","input":{"command":"go test"}}]},"message":{"usage":{"cache_read_input_tokens":77},"content":[{"type":"text","text":"one","type":1}]}})",
      R"({"type":"assistant","message":{"usage":{"cache_read_input_tokens":88},"content":[{"type":1,"type":"text","text":"two"}]}})",
      // A later result that does not decode, and sessions after the result.
      R"({"type":"result","result":"last good","session_id":"r1"})",
      R"({"type":"system","session_id":"after"})",
      R"({"type":"result","result":"broken","session_id":7})",
  };
  // OpenCode events broken only in fields no reader looks at: the whole line
  // is still refused. The first value of each kind is sound.
  const std::vector<std::pair<std::string, std::vector<std::string>>> skipped = {
      {"array", {"[1,2]", "[1,,2]", "[1,2,]", "[,1]", "[\"a\",\"]", "[\"]"}},
      {"object", {R"({"a":1})", R"({"a" 1})", R"({"a":1,})", R"({"a":1 "b":2})", R"({1:2})"}},
      {"literal", {"true", "tru", "nul", "falsey", "True"}},
      {"number", {"10", "01", "1.", "-", ".5", "+1", "1e", "0x1"}},
      {"string", {R"("a\nb")", R"("bad \x")", R"("\u12G4")", R"("a"b)"}},
  };
  for (const auto& [kind, values] : skipped) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string mark = (i == 0 ? "sound " : "broken ") + kind + " " + std::to_string(i);
      lines.push_back(R"({"type":"text","sessionID":"ses_h","part":{"type":"text","metadata":)" + values[i] +
                      R"(,"text":")" + mark + R"("}})");
      lines.push_back(R"({"type":"tool_use","part":{"id":"h)" + std::to_string(lines.size()) +
                      R"(","type":"tool","tool":"bash","state":{"status":"completed","output":)" + values[i] +
                      R"(,"input":{"command":")" + mark + R"("}}}})");
    }
  }
  for (const char* tail : {"", ",", " x", "}", " {}", "]"}) {
    lines.push_back(R"({"type":"step_finish","part":{"type":"step-finish","time":{"start":1},"tokens":{"total":5,"input":1,"output":1,"reasoning":0,"cache":{"write":0,"read":0}},"cost":0.01}})" +
                    std::string(tail));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> Kinds() {
  std::vector<std::string> kinds;
  for (const auto& d : *RuntimeRegistry()) kinds.push_back(d.Kind);
  return kinds;
}

void ExpectSameBothWays(const std::string& name, const std::string& out) {
  SCOPED_TRACE(name);
  base::UseFastJsonReader();
  for (const auto& kind : Kinds()) {
    std::string fast = ReadAll(kind, out, /*against_fresh_lists=*/true);
    std::string ordered;
    {
      base::OrderedJsonReading reference;
      ordered = ReadAll(kind, out);
    }
    EXPECT_EQ(fast, ordered) << kind;
  }
  std::string fast = ReadLines(out);
  base::OrderedJsonReading reference;
  EXPECT_EQ(fast, ReadLines(out));
}

TEST(StreamReadPaths, RecordedStreamsReadTheSameBothWays) {
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(VT_SOURCE_TREE) + "/src/runtimes/testdata")) {
    std::string ext = e.path().extension().string();
    if (ext != ".jsonl" && ext != ".json") continue;
    ++files;
    const std::string name = e.path().filename().string();
    ExpectSameBothWays(name, Testdata(name));
    // The OpenCode streams' answers are gathered while reading.
    if (name.starts_with("opencode_")) {
      EXPECT_NE(ReadAll("opencode", Testdata(name)).find("answer gathered\n"), std::string::npos) << name;
    }
  }
  EXPECT_GE(files, 10);
}

TEST(StreamReadPaths, HostileLinesReadTheSameBothWays) {
  const std::string out = HostileLines();
  ExpectSameBothWays("hostile", out);
  // The lines are not all thrown away: readers found things in them.
  std::string got = ReadLines(out);
  EXPECT_NE(got.find("dup last wins|s2"), std::string::npos) << got;
  EXPECT_NE(got.find("test_fail"), std::string::npos) << got;
  // Broken skipped fields lose the line; sound ones keep it.
  for (const char* kind : {"array", "object", "literal", "number", "string"}) {
    for (const char* item : {"think|", "命令|"}) {
      EXPECT_NE(got.find(item + std::string("sound ") + kind), std::string::npos) << item << kind;
      EXPECT_EQ(got.find(item + std::string("broken ") + kind), std::string::npos) << item << kind;
    }
  }
  EXPECT_NE(ReadAll("opencode", out).find("answer gathered\n"), std::string::npos);
  const std::size_t usage = got.find("上下文 5 tokens");
  EXPECT_NE(usage, std::string::npos);
  EXPECT_EQ(got.find("上下文 5 tokens", usage + 1), std::string::npos) << "a step with trailing bytes was counted";
}

// An output cut off anywhere (in the middle of a line or at its end): the
// answer gathered while reading is still the whole output's (ReadAll
// checks it).
TEST(StreamReadPaths, AnswerGatheredFromAnOutputCutOffAnywhere) {
  // The hostile lines less the very long ones (they make each reading
  // slow and are read whole elsewhere), then a recorded stream.
  const std::string hostile = HostileLines();
  std::string out;
  for (std::string_view line : vocab::text::Split(hostile, '\n')) {
    if (line.size() < 4096) out.append(line).append("\n");
  }
  out += Testdata("opencode_recorded_stream.jsonl");
  std::size_t cuts = 0, n = 0;
  for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', nl + 1), ++n) {
    const std::size_t back = std::array<std::size_t, 3>{0, 1, 9}[n % 3];
    if (n % 2 == 1 || back > nl) continue;
    ReadAll("opencode", out.substr(0, nl - back));
    ++cuts;
  }
  EXPECT_GT(cuts, 40u);
}

}  // namespace
}  // namespace runtimes
