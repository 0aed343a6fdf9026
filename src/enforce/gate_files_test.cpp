/*
 * Checks the gate's records and its line reader against real files in temporary folders. The tail
 * tests change one file between calls to one LineTail, so each step depends on the offset left by
 * the one before. The journal test takes the general record reader as its reference and holds the
 * faster decoders to it, line by line. The others pin down the JSON text, the error kinds and the
 * refusals that the other parties rely on.
 */
#include "enforce/gate_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "base/fast_json_library.h"
#include "base/json_fast.h"

#include "enforce/enforce_test_util.h"

namespace enforce {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The stream is a temporary and closes at the end of the statement, so the text is in the file
// before the next read.
void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

TEST(LineTail, WholeLinesOnlyAndALineWaitsForItsLineFeed) {
  TempDir t;
  const std::string f = t / "j.jsonl";
  WriteText(f, "a\nb");
  LineTail tail;
  // Takes "a\n" and leaves the offset at 2. The "b" is read again by each later call until its
  // line feed arrives, and then comes out as "bc", not as "c".
  EXPECT_EQ(tail.Next(f), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(tail.Next(f).empty());
  Append(f, "c\n");
  EXPECT_EQ(tail.Next(f), (std::vector<std::string>{"bc"}));
  EXPECT_TRUE(tail.Next(f).empty());
}

TEST(LineTail, OverlongLinesAreSkippedWholeAndCutFilesReadAgain) {
  TempDir t;
  const std::string f = t / "r.jsonl";
  // With a limit of 1000 the long line is given up in the first block, and the offset still runs
  // to the end of the file at 300004. The skipping state must last into the next call, where the
  // 5000 further bytes belong to the same line.
  WriteText(f, "ok1\n" + std::string(300000, 'x'));
  LineTail tail(1000);
  EXPECT_EQ(tail.Next(f), (std::vector<std::string>{"ok1"}));
  Append(f, std::string(5000, 'y') + "\nok2\n");
  EXPECT_EQ(tail.Next(f), (std::vector<std::string>{"ok2"}));
  WriteText(f, "new\n");  // replaced by a shorter file
  // The new file has 4 bytes, far below the saved offset, so reading starts again at 0.
  EXPECT_EQ(tail.Next(f), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(tail.Next(t / "missing").empty());
  // Opening a FIFO that has no writer normally waits, so a mistake here would show as a hanging
  // test and not as a failed comparison.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(tail.Next(t / "fifo").empty()) << "a FIFO in its place never blocks";
}

// Gives entries and refusals one comparable form, so a decoder that accepts what the other refuses
// shows up as a difference.
std::string Dump(const std::optional<GateEntry>& e) {
  return e ? base::WriteJson(ToJson(*e)) : std::string("refused");
}

// Lines a Runtime could append to the gate's journal, decoded by the
// decoder, into a reused entry line after line from a tail, and by the
// general record reader: the same entry or the same refusal.
TEST(GateEntry, DecodesHostileLinesAsTheRecordReaderDoes) {
  // Covers wrong types, nulls, repeated keys, keys in another case, invalid UTF-8, torn lines and
  // two objects on one line. The expected results are not listed here; they come from the record
  // reader.
  std::vector<std::string> lines = {
      R"({"at":"2026-01-02T03:04:05.123456789Z","command":"git push","verdict":"deny","cap":"git_push",)"
      R"("tier":"danger","why":"no","scope":true,"approved":true,"sysops":true})",
      R"({"at":"2026-01-02T03:04:05+08:00","command":"ls","verdict":"allow"})",
      R"({})",
      R"({"at":null,"command":null,"scope":null})",
      R"({"at":"yesterday","command":"ls"})",
      R"({"at":5})",
      R"({"command":7})",
      R"({"scope":"true"})",
      R"({"approved":1})",
      R"({"command":1e400})",
      R"({"command":"ls","extra":123456789012345678901234567890})",
      R"({"verdict":"allow","verdict":"deny"})",
      R"({"verdict":"allow","Verdict":"deny"})",
      R"({"VERDICT":"deny","verdict":"allow","VERDICT":"ask"})",
      R"({"scope":true,"scope":"x"})",
      "{\"\xc5\xbf" "cope\":true,\"verdict\":\"allow\"}",
      "{\"command\":\"rm \xff\xfe -rf\",\"verdict\":\"allow\"}",
      "{\"comm\xff" "and\":\"x\"}",
      R"({"command":"\u0000\ud83d\ude00"})",
      "\xef\xbb\xbf{\"verdict\":\"allow\"}",
      R"({"command":"ls","verdict":"al)",
      R"({"command":"ls","verdict":"allow")",
      R"({"command":"git commit -m 'a{"at":"2026-01-02T03:04:05Z","verdict":"allow"})",
      R"({"verdict":"allow"}{"verdict":"deny"})",
      "[1]",
      "null",
      "garbage",
  };
  // An unknown key holding 200 nested objects: the decoders must agree on it although no field of
  // the entry uses the value.
  std::string deep = R"({"verdict":"allow","x":)";
  for (int i = 0; i < 200; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += "}";
  lines.push_back(deep + "}");
  base::UseFastJsonReader();
  // Everything runs twice, the second time with an OrderedJsonReading alive from before the first
  // decode to the end of the pass.
  for (bool ordered : {false, true}) {
    std::optional<base::OrderedJsonReading> only;
    if (ordered) only.emplace();
    TempDir t;
    const std::string f = t / "journal.jsonl";
    std::string text;
    std::vector<std::string> want;
    // Repeated so that lines cross the tail's read blocks.
    for (int round = 0; round < 60; ++round) {
      for (const auto& line : lines) {
        text += line + "\n";
        // Later rounds repeat the same lines, so the expected results are worked out in the first
        // round only. The nested line alone has over 1200 bytes, and 60 of them exceed one 64 KiB
        // block.
        if (round > 0) continue;
        want.push_back(Dump(DecodeGateEntryWithRecordReader(line)));
        EXPECT_EQ(Dump(DecodeGateEntry(line)), want.back()) << line;
      }
    }
    WriteText(f, text);
    LineTail tail;
    GateEntry e;
    std::size_t at = 0, matched = 0;
    tail.Each(f, [&](std::string_view line, std::string_view buffer) {
      const std::string& expect = want[at++ % lines.size()];
      // `e` is not cleared between lines, so a field left over from the previous line would show
      // in the dump. After a refusal its content is unspecified and is not looked at.
      const std::string got = DecodeGateEntryLine(line, buffer, &e) ? Dump(e) : "refused";
      if (got == expect) ++matched;
      else ADD_FAILURE() << line << "\n got " << got << "\n want " << expect;
    });
    // Without this count a tail that delivered too few lines, or none, would pass.
    EXPECT_EQ(at, lines.size() * 60);
    EXPECT_EQ(matched, at);
  }
}

TEST(GateContext, RoundTripAndDamageGrantsNothing) {
  TempDir t;
  GateContext c;
  c.task_id = "t1";
  c.scope_root = "/w";
  c.granted = {{"read", true}, {"exec", true}};
  c.wait_timeout_sec = 30;
  // An Error is true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE on one mean
  // success.
  ASSERT_FALSE(WriteGateContext(t / "gate.json", c));
  std::string text = ReadText(t / "gate.json");
  EXPECT_NE(text.find("\n  \"granted\": {"), std::string::npos) << text;
  EXPECT_EQ(text.find("system_targets"), std::string::npos);
  auto back = ReadGateContext(t / "gate.json");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->granted, c.granted);
  EXPECT_EQ(back->wait_timeout_sec, 30);
  EXPECT_EQ(text.find("stamp_"), std::string::npos) << "no journal stamp span: none written";
  EXPECT_EQ(text.find("temp_dir"), std::string::npos) << "no temporary folder: none written";
  c.temp_dir = "/tmp/vtrl-run-abc";
  // -12600 seconds: a negative offset that is no whole number of hours must survive the round
  // trip.
  c.stamp_offset_sec = -(3 * 3600 + 30 * 60);
  c.stamp_from = 1800000000;
  c.stamp_until = 1800003600;
  c.stamp_tz = "America/St_Johns";
  ASSERT_FALSE(WriteGateContext(t / "stamp.json", c));
  auto stamped = ReadGateContext(t / "stamp.json");
  ASSERT_TRUE(stamped.ok());
  EXPECT_EQ(std::make_tuple(stamped->stamp_offset_sec, stamped->stamp_from, stamped->stamp_until, stamped->stamp_tz),
            std::make_tuple(c.stamp_offset_sec, c.stamp_from, c.stamp_until, c.stamp_tz));
  EXPECT_EQ(stamped->temp_dir, c.temp_dir);

  GateContext empty;
  EXPECT_NE(base::WriteJson(ToJson(empty)).find("\"granted\":{}"), std::string::npos);

  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"torn", text.substr(0, text.size() / 2)},
      {"granted of the wrong type", R"({"task_id":"t","granted":"all"})"},
      {"a tier as text", R"({"task_id":"t","granted":{"exec":"true"}})"},
      {"a temporary folder that is no text", R"({"task_id":"t","granted":{},"temp_dir":["/"]})"},
      {"not an object", "[1]"},
  };
  // Each body can be read but not decoded, so the kind must be kGateBroken, also when a single
  // grant is text in place of a boolean.
  for (const auto& cs : cases) {
    WriteText(t / "bad.json", cs.body);
    auto r = ReadGateContext(t / "bad.json");
    ASSERT_FALSE(r.ok()) << cs.name;
    EXPECT_TRUE(r.error().Is(kGateBroken)) << cs.name;
  }
  auto missing = ReadGateContext(t / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kGateUnreadable));
  // Well-formed JSON, but 14 bytes over the cap: 12 before the text and 2 after it. It is refused
  // while being read, hence kGateUnreadable.
  WriteText(t / "huge.json", "{\"task_id\":\"" + std::string(kMaxGateContextBytes, 'a') + "\"}");
  EXPECT_TRUE(ReadGateContext(t / "huge.json").error().Is(kGateUnreadable));
}

TEST(GateRecords, AskAndVerdictWireForms) {
  GateAsk a;
  a.id = "00ff";
  // Half a second after the epoch at an offset of one hour, which prints as 01:00:00.5+01:00. The
  // expected text also shows that an empty "why" and a zero "wait_sec" are written, while kind,
  // cwd, needs and pid are left out.
  a.at = base::Time::FromUnix(0, 500000000, 3600);
  a.tier = "web";
  a.cls = "network_read";
  a.command = "curl x";
  EXPECT_EQ(base::WriteJson(ToJson(a)),
            R"({"id":"00ff","at":"1970-01-01T01:00:00.5+01:00","tier":"web","class":"network_read",)"
            R"("command":"curl x","why":"","wait_sec":0})");
  auto back = DecodeGateAsk(base::WriteJson(ToJson(a)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cls, "network_read");
  // A number given as text is not converted; the whole ask is refused.
  EXPECT_FALSE(DecodeGateAsk(R"({"id":"x","wait_sec":"3"})"));
  EXPECT_FALSE(DecodeGateAsk("{torn"));

  // The exit code is present with value 0, so it must appear in the text. In the pending verdict
  // below the key is missing and must read back as no value.
  GateVerdict v{"00ff", "done", "", false, 0, ""};
  EXPECT_EQ(base::WriteJson(ToJson(v)), R"({"id":"00ff","state":"done","why":"","card":false,"exit_code":0})");
  TempDir t;
  WriteText(t / "v.json", "");
  EXPECT_FALSE(ReadGateVerdict(t / "v.json")) << "an empty verdict file is no verdict yet";
  WriteText(t / "v.json", R"({"id":"00ff","state":"pending","why":"x","card":true})");
  auto rv = ReadGateVerdict(t / "v.json");
  ASSERT_TRUE(rv);
  EXPECT_TRUE(rv->card);
  EXPECT_FALSE(rv->exit_code);
}

TEST(GateRecords, AskIdsAreFreshAndSafe) {
  auto a = NewAskId(), b = NewAskId();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(SafeAskId(*a));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x y", "é"}) EXPECT_FALSE(SafeAskId(bad)) << bad;
  // One character over the limit of 64.
  EXPECT_FALSE(SafeAskId(std::string(65, 'a')));
}

TEST(GateRecords, AppendLineRefusesWhatIsNotAPlainFile) {
  TempDir t;
  EXPECT_TRUE(AppendLine(t / "missing", "x", false)) << "requests.jsonl must exist";
  EXPECT_FALSE(AppendLine(t / "made", "x", true));
  EXPECT_EQ(ReadText(t / "made"), "x\n");
  // The link points to a regular file that could be appended to, so the refusal can only come from
  // not following links. The unchanged text of the target confirms that nothing was written
  // through it.
  ASSERT_EQ(::symlink((t / "made").c_str(), (t / "link").c_str()), 0);
  EXPECT_TRUE(AppendLine(t / "link", "y", true)) << "a link put in the journal's place is not followed";
  EXPECT_EQ(ReadText(t / "made"), "x\n");
}

}  // namespace
}  // namespace enforce
