/*
 * Feeds stream lines to a ToolStreamReader and checks the activity events that come back. Recorded
 * streams pass through ReadAll line by line and are compared by shape, while lines built in the
 * tests pin down ids, hooks, details and notes. A reader keeps its held calls and seen ids between
 * lines, so the order of the Read calls within a test matters, and each recorded stream gets a
 * fresh reader. TakeWaiting at the end shows which calls never got a result.
 */
#include "changes/stream_reader.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Scratch;

// A file that cannot be opened gives an empty string, so a misnamed recording appears as a shape
// mismatch in the cases that expect events.
std::string TestData(const std::string& name) {
  std::ifstream in(std::string(VT_SOURCE_TREE) + "/src/runtimes/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reader is taken by reference, so calls still held after the last line stay there for the
// caller's TakeWaiting. A last line without a newline is read too.
std::vector<ActivityEvent> ReadAll(ToolStreamReader& r, const std::string& text) {
  std::vector<ActivityEvent> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    for (auto& e : r.Read(line)) out.push_back(std::move(e));
  return out;
}

// kind/evidence/outcome of each event.
std::vector<std::string> Shape(const std::vector<ActivityEvent>& evs) {
  // A start event has no outcome yet, so its shape ends in a slash: "TEST/process_exec/" is the
  // start, "TEST/process_exec/denied" the result.
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.kind + "/" + e.evidence + "/" + e.outcome);
  return out;
}

TEST(StreamReaders, RecordedStreams) {
  struct Case {
    std::string kind, file;
    std::vector<std::string> shape;
  } cases[] = {
      // Read, then `make test` refused by the permission layer.
      {"claude", "claude_recorded_denied.jsonl", {"READ/tool_call/", "TEST/process_exec/", "TEST/process_exec/denied"}},
      // `bash -lc 'make test'` failing with exit 2.
      {"codex", "codex_recorded_stream.jsonl", {"TEST/process_exec/", "VERIFY/process_exec/failed"}},
      {"opencode", "opencode_recorded_stream.jsonl",
       {"READ/tool_call/", "TEST/process_exec/", "VERIFY/process_exec/failed"}},
      // No parser row: nothing.
      {"gemini", "claude_recorded_denied.jsonl", {}},
  };
  for (const auto& c : cases) {
    ToolStreamReader r(c.kind);
    auto evs = ReadAll(r, TestData(c.file));
    EXPECT_EQ(Shape(evs), c.shape) << c.kind;
    // Every call in these recordings got its result, a refused one included, so nothing may be
    // left held.
    EXPECT_TRUE(r.TakeWaiting().empty()) << c.kind;
  }
  // The capital and the trailing blank check that the kind is trimmed and lower-cased before its
  // row is looked up.
  ToolStreamReader codex("Codex ");
  auto evs = ReadAll(codex, TestData("codex_recorded_stream.jsonl"));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].detail, "make test");  // unwrapped from the shell call
  EXPECT_NE(evs[1].detail.find("FAIL case_two"), std::string::npos);
  // The result carries the stream's own item id as its ref.
  EXPECT_EQ(evs[1].ref, "item_1");
}

// The programs' own tools reading notes.txt, writing hello.txt, running
// `ls` and a failing `make test`; once refused for want of approval; once
// killed while a command ran.
TEST(StreamReaders, RecordedActivity) {
  struct Case {
    std::string kind, file;
    std::vector<std::string> shape;
    // Calls left without a result. Only the recordings cut off by a kill set it; the others rely
    // on the zero.
    size_t waiting = 0;
  } cases[] = {
      {"claude", "claude_recorded_activity.jsonl",
       {"READ/tool_call/", "CREATE/tool_call/ok", "COMMAND/process_exec/", "COMMAND/process_exec/ok",
        "TEST/process_exec/", "VERIFY/process_exec/failed"}},
      // The write and `make test` refused by its permission layer; `ls` runs unasked.
      {"claude", "claude_recorded_activity_denied.jsonl",
       {"READ/tool_call/", "CREATE/tool_call/denied", "COMMAND/process_exec/", "COMMAND/process_exec/ok",
        "TEST/process_exec/", "TEST/process_exec/denied"}},
      {"claude", "claude_recorded_activity_killed.jsonl", {"COMMAND/process_exec/"}, 1},
      // Qwen Code marks no failed command: how a command ended is unknown.
      {"qwen", "qwen_recorded_activity.jsonl",
       {"READ/tool_call/", "CREATE/tool_call/ok", "COMMAND/process_exec/", "COMMAND/process_exec/unknown",
        "TEST/process_exec/", "TEST/process_exec/unknown"}},
      // Without approval it offers no write or shell tool at all.
      {"qwen", "qwen_recorded_activity_denied.jsonl", {"READ/tool_call/"}},
      {"qwen", "qwen_recorded_activity_killed.jsonl", {"COMMAND/process_exec/"}, 1},
      // `cat`, then the patch (started, applied), `ls`, and `make test` failing with exit 2.
      {"codex", "codex_recorded_activity.jsonl",
       {"COMMAND/process_exec/", "COMMAND/process_exec/ok", "CREATE/tool_call/", "CREATE/tool_call/ok", "COMMAND/process_exec/",
        "COMMAND/process_exec/ok", "TEST/process_exec/", "VERIFY/process_exec/failed"}},
      {"opencode", "opencode_recorded_activity.jsonl",
       {"READ/tool_call/", "CREATE/tool_call/ok", "COMMAND/process_exec/", "COMMAND/process_exec/ok",
        "TEST/process_exec/", "VERIFY/process_exec/failed"}},
      // One JSON answer at the end: no stream to read.
      {"gemini", "gemini_recorded_activity.json", {}},
  };
  for (const auto& c : cases) {
    ToolStreamReader r(c.kind);
    auto evs = ReadAll(r, TestData(c.file));
    EXPECT_EQ(Shape(evs), c.shape) << c.file;
    auto waiting = r.TakeWaiting();
    EXPECT_EQ(waiting.size(), c.waiting) << c.file;
    // The held command is the one that killed its own parent process, so the stream ends after its
    // start event. For a command, the held detail is the command line.
    if (!waiting.empty()) {
      EXPECT_EQ(waiting[0].detail, "kill -KILL $PPID") << c.file;
    }
  }
  // Read again for the texts that Shape leaves out: the output is kept in the detail even where
  // the outcome is unknown, and the note says that there is no exit code.
  ToolStreamReader qwen("qwen");
  auto unknown = ReadAll(qwen, TestData("qwen_recorded_activity.jsonl"));
  ASSERT_EQ(unknown.size(), 6u);
  EXPECT_NE(unknown[5].detail.find("FAIL case_two: want 2 got 3"), std::string::npos);
  EXPECT_NE(unknown[5].note.find("没有退出码"), std::string::npos);
}

TEST(StreamReaders, ClaudeWritesResolveAtTheirResult) {
  Scratch s;
  // Only old.txt is on disk, so the first write of new.txt counts as CREATE and a write of old.txt
  // as MODIFY.
  testing::Write(s.Path("old.txt"), "x\n");
  // The folder is passed because the stream names relative paths, which the reader must find on
  // disk to tell a new file from an old one.
  ToolStreamReader r("qwen", s.dir());
  std::vector<std::string> willWrite;
  r.on_will_write = [&](const std::string& p) { willWrite.push_back(p); };
  auto use = [](const std::string& id, const std::string& name, const std::string& path) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":")" + name +
           R"(","input":{"file_path":")" + path + R"("}}]}})";
  };
  // The content has seven non-blank lines, a to g, and one blank line. The detail keeps six, so
  // "a" is dropped.
  auto result = [](const std::string& id, bool err) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","is_error":)" + (err ? "true" : "false") + R"(,"content":"a\n\nb\nc\nd\ne\nf\ng"}]}})";
  };
  // A write gives no event at its call; the single event comes with the result.
  EXPECT_TRUE(r.Read(use("1", "write_file", "new.txt")).empty());
  auto e1 = r.Read(result("1", false));
  ASSERT_EQ(e1.size(), 1u);
  EXPECT_EQ(Shape(e1)[0], "CREATE/tool_call/ok");
  EXPECT_EQ(e1[0].path, "new.txt");
  // The test never puts new.txt on disk, so the MODIFY below comes from the reader's memory of the
  // first write.
  r.Read(use("2", "Write", "new.txt"));  // second write of a file this run created
  auto e2 = r.Read(result("2", true));
  EXPECT_EQ(Shape(e2)[0], "MODIFY/tool_call/failed");
  EXPECT_EQ(e2[0].detail, "b\nc\nd\ne\nf\ng");  // last six non-blank lines
  r.Read(use("3", "mcp__mb__marrowbay_edit", "old.txt"));
  // The refusal comes before the result and outranks it: is_error alone gave "failed" for call 2,
  // but here the outcome is "denied".
  r.Read(R"({"type":"system","subtype":"permission_denied","tool_use_id":"3"})");
  auto e3 = r.Read(result("3", true));
  EXPECT_EQ(Shape(e3)[0], "MODIFY/tool_call/denied");
  EXPECT_EQ(e3[0].note, "被权限层拦下，这一步没有执行");
  // The hook runs once per write call, with the path as the stream spells it, and also for writes
  // that later fail or are refused.
  EXPECT_EQ(willWrite, (std::vector<std::string>{"new.txt", "new.txt", "old.txt"}));
  // A write still waiting and a result for an unknown id.
  r.Read(use("4", "Edit", "old.txt"));
  // The unknown id must not release call 4, which is still held below.
  EXPECT_TRUE(r.Read(result("nope", false)).empty());
  auto waiting = r.TakeWaiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].wait);
}

TEST(StreamReaders, BadLinesChangeNothing) {
  ToolStreamReader r("claude");
  // 8 MiB is half of kMaxStreamLine, so this line is not skipped for its length; it gives nothing
  // because a text block names no tool.
  std::string huge = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(8 << 20, 'x') +
                     R"("}]}})";
  // In order: no JSON, a type that is not a string, an array at the top, content that is not a
  // list, a numeric command, invalid UTF-8, and the long line.
  for (std::string line : {std::string("not json"), std::string("{\"type\":7}"), std::string("[1,2]"),
                           std::string(R"({"type":"assistant","message":{"content":"nope"}})"),
                           std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","id":"1","input":{"command":5}}]}})"),
                           std::string("{\"type\":\"user\",\"message\":\"\xff\xfe\"}"), huge}) {
    EXPECT_TRUE(r.Read(line).empty());
  }
  // A repeated id replaces the held call instead of adding a second.
  std::string bash = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"d","name":"Bash","input":{"command":"ls"}}]}})";
  r.Read(bash);
  r.Read(bash);
  // A count of one also shows that the call with the numeric command, id "1", was not held.
  EXPECT_EQ(r.TakeWaiting().size(), 1u);
}

TEST(StreamReaders, CodexCommandsAndPatches) {
  Scratch s;
  ToolStreamReader r("codex", s.dir());
  // Stands for the bytes before the patch. Only mod.txt has any, so the other two paths get
  // nullopt and their records carry no old side.
  std::map<std::string, std::string> before = {{"mod.txt", "a\nb\nc\n"}};
  r.preimage_of = [&](const std::string& p) -> std::optional<std::string> {
    auto it = before.find(p);
    if (it == before.end()) return std::nullopt;
    return it->second;
  };
  r.read_current = [&](const std::string& p) -> std::optional<std::string> {
    return testing::Read(s.Path(p));
  };
  auto start = R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"bash -lc 'npm run build'"}})";
  auto ev = r.Read(start);
  ASSERT_EQ(Shape(ev), (std::vector<std::string>{"BUILD/process_exec/"}));
  EXPECT_EQ(ev[0].detail, "npm run build");
  // A completion with a null exit code gives no event and keeps the call held, so the next one can
  // still finish it with 0.
  EXPECT_TRUE(r.Read(R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","exit_code":null}})").empty());
  EXPECT_EQ(Shape(r.Read(R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","exit_code":0,"aggregated_output":" done "}})")),
            (std::vector<std::string>{"BUILD/process_exec/ok"}));

  auto changes = R"({"type":"item.%s","item":{"id":"p1","type":"file_change","status":"%s","changes":[{"path":"new.txt","kind":"add"},{"path":"mod.txt","kind":"update"},{"path":"gone.txt","kind":"delete"}]}})";
  // The filled-in line must fit the buffer, since snprintf would cut it short and leave broken
  // JSON.
  char buf[512];
  std::snprintf(buf, sizeof buf, changes, "started", "in_progress");
  EXPECT_EQ(Shape(r.Read(buf)), (std::vector<std::string>{"CREATE/tool_call/", "MODIFY/tool_call/", "DELETE/tool_call/"}));
  // The files change between "started" and "completed" because the new side of the diff is read
  // from disk when the completion arrives.
  testing::Write(s.Path("new.txt"), "x");
  testing::Write(s.Path("mod.txt"), "a\nB\nc\n");
  std::snprintf(buf, sizeof buf, changes, "completed", "completed");
  auto done = r.Read(buf);
  ASSERT_EQ(Shape(done), (std::vector<std::string>{"CREATE/tool_call/ok", "MODIFY/tool_call/ok", "DELETE/tool_call/ok"}));
  // For an applied patch the detail is a JSON record of the change, not the bare path.
  auto d0 = base::ParseJson(done[0].detail);
  ASSERT_TRUE(d0.ok());
  EXPECT_EQ((*d0)["tool"], "apply_patch");
  EXPECT_FALSE(d0->contains("before"));
  EXPECT_EQ((*d0)["after"]["size"], 1);
  EXPECT_EQ((*d0)["hunk"], "@@ -1,0 +1,1 @@\n+x\n\\ No newline at end of file\n");
  auto d1 = base::ParseJson(done[1].detail);
  // One changed line with one line of context on each side: three old lines, three new ones.
  EXPECT_EQ((*d1)["hunk"], "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ((*d1)["before"]["size"], 6);
  auto d2 = base::ParseJson(done[2].detail);
  EXPECT_FALSE(d2->contains("hunk"));

  // The same item id can start again, as its first completion has released it.
  std::snprintf(buf, sizeof buf, changes, "started", "in_progress");
  r.Read(buf);
  std::snprintf(buf, sizeof buf, changes, "completed", "failed");
  auto bad = r.Read(buf);
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0].outcome, "failed");
  EXPECT_EQ(bad[0].note, "这次 apply_patch 没有落盘（failed）");
  // A patch that failed has no diff to show, so the detail falls back to the path.
  EXPECT_EQ(bad[0].detail, "new.txt");
}

TEST(StreamReaders, OpenCodeAndKimi) {
  ToolStreamReader oc("mimo");
  // The id is a piece of JSON with its own comma, so an empty string leaves the field out; an
  // empty exit likewise drops the metadata.
  auto part = [](const std::string& id, const std::string& status, const std::string& exit) {
    return R"({"type":"tool_use","part":{)" + id + R"("type":"tool","tool":"bash","state":{"status":")" + status +
           R"(","input":{"command":"go test ./..."},"output":"FAIL x")" +
           (exit.empty() ? "" : R"(,"metadata":{"exit":)" + exit + "}") + "}}}";
  };
  EXPECT_EQ(Shape(oc.Read(part(R"("id":"p1",)", "running", ""))), (std::vector<std::string>{"TEST/process_exec/"}));
  EXPECT_TRUE(oc.Read(part(R"("id":"p1",)", "running", "")).empty());
  EXPECT_TRUE(oc.Read(part(R"("id":"p1",)", "completed", "")).empty());  // no exit yet
  // The call outlived the completion without an exit code. A test command with a known exit code
  // ends as VERIFY, not TEST.
  auto done = oc.Read(part(R"("id":"p1",)", "completed", "2"));
  EXPECT_EQ(Shape(done), (std::vector<std::string>{"VERIFY/process_exec/failed"}));
  // Without an id the call is keyed by tool and target: seen once.
  EXPECT_EQ(oc.Read(part("", "completed", "0")).size(), 2u);
  // The line before was already completed at first sight, so it gave start and result together;
  // its repeat gives nothing.
  EXPECT_TRUE(oc.Read(part("", "completed", "0")).empty());

  ToolStreamReader k("kimi-cli");
  // The arguments are JSON text inside a JSON string, so the line is built with the JSON writer,
  // which escapes the inner quotes.
  auto call = [](const std::string& id, const std::string& name, const std::string& args) {
    base::Json j = {{"role", "assistant"},
                    {"tool_calls", base::Json::array({{{"id", id}, {"function", {{"name", name}, {"arguments", args}}}}})}};
    return base::WriteJson(j);
  };
  EXPECT_EQ(Shape(k.Read(call("k1", "Shell", R"({"command":"ls -la"})"))), (std::vector<std::string>{"COMMAND/process_exec/"}));
  EXPECT_TRUE(k.Read(call("k1", "Shell", R"({"command":"ls -la"})")).empty());
  auto res = k.Read(R"({"role":"tool","tool_call_id":"k1","content":"total 0"})");
  ASSERT_EQ(Shape(res), (std::vector<std::string>{"COMMAND/process_exec/unknown"}));
  EXPECT_NE(res[0].note.find("Kimi 的流里没有退出码"), std::string::npos);
  // An absolute path that is not on disk, so the write counts as CREATE although this reader was
  // given no folder.
  k.Read(call("k2", "write_file", R"({"path":"/tmp/x-never-there-vt"})"));
  // A call without an id could never be matched to its result, and it gives no event.
  EXPECT_TRUE(k.Read(call("", "Shell", R"({"command":"ls"})")).empty());
  // The word "error" in the content does not make the write fail; the outcome is not guessed from
  // the text.
  EXPECT_EQ(Shape(k.Read(R"({"role":"tool","tool_call_id":"k2","content":"error?"})")),
            (std::vector<std::string>{"CREATE/tool_call/ok"}));
}

TEST(StreamReaders, NamesAndKinds) {
  EXPECT_EQ(CommandKind("pytest -q"), "TEST");
  // The leading "cd web &&" is passed over and the command after it decides the kind.
  EXPECT_EQ(CommandKind("cd web && npm run build"), "BUILD");
  EXPECT_EQ(CommandKind("makefoo all"), "BUILD");  // plain prefix match
  EXPECT_EQ(CommandKind("gradle build"), "BUILD");
  EXPECT_EQ(CommandKind("gradlew"), "COMMAND");
  EXPECT_EQ(CommandKind("ls"), "COMMAND");
  EXPECT_EQ(StreamToolAction(" Apply_Patch "), "write");
  // The server part of an MCP tool name does not matter; the tool name at its end decides.
  EXPECT_EQ(StreamToolAction("mcp__x__marrowbay_exec"), "exec");
  EXPECT_EQ(StreamToolAction("glob"), "");
  EXPECT_NE(StreamParserFor(" Claude-Code"), nullptr);
  EXPECT_EQ(StreamParserFor("gemini"), nullptr);
  // This agrees with the unknown outcome of the Kimi command above: its stream carries no exit
  // code.
  EXPECT_FALSE(StreamParserFor("kimi")->exit_status);
}

}  // namespace
}  // namespace changes
