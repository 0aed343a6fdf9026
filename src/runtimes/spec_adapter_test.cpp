/*
 * Checks an adapter built from a RuntimeSpec from the outside: the spec goes in, and the command
 * arguments, tool-channel settings, capability facts, parsed answers and progress items that come
 * out are compared with written-out values. Some tests take a built-in spec, others fill a spec by
 * hand so that a single field decides the result. Parsing takes the whole output at once, while
 * progress goes line by line through one adapter that remembers seen tool-call ids, token usage
 * and context size. The order of the lines fed to an adapter is therefore part of a progress test.
 */
#include "runtimes/spec_adapter.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtimes/capabilities.h"
#include "runtimes/claude_stream.h"
#include "runtimes/testdata_test.h"

namespace runtimes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// An unknown name records a failure and gives back an empty spec, so the caller goes on to further
// mismatches instead of reading the value of a failed result.
RuntimeSpec Builtin(const char* name) {
  auto s = BuiltinSpec(name);
  EXPECT_TRUE(s.ok()) << name;
  return s.ok() ? *s : RuntimeSpec{};
}

// The default prompt starts with a dash, so a wanted list shows how a runtime keeps it apart from
// its flags: after "--", or joined as "--prompt=-hi". The default extra argument "X" marks where
// the user's own arguments land.
RunSpec MakeRun(bool stream, std::string resume, std::string text = "-hi", Args extra = {"X"}) {
  RunSpec r;
  r.Bin = "/bin/agent";
  r.Dir = "/w";
  r.Stream = stream;
  r.Resume = std::move(resume);
  r.Text = std::move(text);
  r.Extra = std::move(extra);
  return r;
}

TEST(SpecAdapterCommand, BuiltinKinds) {
  // `want` is the complete argument list in order, so an added, missing or moved argument fails
  // the row. The program and the directory are checked apart from it.
  struct Case {
    const char* spec;
    bool stream;
    // An empty string means no session to resume. It must not be null, because MakeRun takes it as
    // a std::string.
    const char* resume;
    Args want;
  } cases[] = {
      // Prompt on standard input: nothing after the resume arguments.
      {"qwen-code", true, "S1", {"X", "-o", "stream-json", "--resume", "S1"}},
      {"qwen-code", false, "", {"X", "-o", "json"}},
      {"codebuddy-code", true, "S1",
       {"X", "--output-format", "stream-json", "--verbose", "--print", "--resume", "S1", "--", "-hi"}},
      {"codebuddy-code", false, "", {"X", "--output-format", "json", "--print", "--", "-hi"}},
      {"kimi-code", true, "S1", {"X", "--output-format", "stream-json", "--session", "S1", "--prompt=-hi"}},
      {"opencode", true, "S1", {"run", "X", "--format", "json", "--session", "S1", "--", "-hi"}},
      {"mimo-code", false, "", {"run", "X", "--format", "json", "--", "-hi"}},
      // No stream arguments: the output arguments; no resume flag: the id is
      // dropped. Pi's prompt goes on standard input: it takes no "--".
      {"pi", true, "S1", {"X", "--print"}},
      {"oh-my-pi", true, "S1", {"X", "--print", "-hi"}},
      {"generic-acp", true, "S1", {"X", "--", "-hi"}},
      {"generic-mcp", false, "", {"X", "--", "-hi"}},
  };
  for (const auto& c : cases) {
    SpecAdapter a(Builtin(c.spec));
    platform::CancelToken ctx;
    PreparedCommand cmd = a.Command(ctx, MakeRun(c.stream, c.resume));
    EXPECT_EQ(cmd.program, "/bin/agent");
    EXPECT_EQ(cmd.dir, "/w");
    EXPECT_EQ(cmd.args, c.want) << c.spec << " stream=" << c.stream;
  }
}

// A hand-made spec isolates the argument builder from the built-in specs. The rows vary how the
// prompt, the resume id and the directory are written; an empty style and an unknown one such as
// "weird" both fall back to "--" followed by the prompt.
TEST(SpecAdapterCommand, PromptStylesDirAndResumeForms) {
  RuntimeSpec s;
  s.Name = "t";
  s.PromptFlag = "-m";
  s.ResumeFlag = "--thread";
  s.DirFlag = "--cwd";
  struct Case {
    const char* style;
    // True joins flag and id into one argument, "--thread=S"; false gives two, "--thread" and "S".
    bool inlineResume;
    const char* dir;
    Args want;
  } cases[] = {
      {"flag-value", false, "/w", {"--cwd", "/w", "--thread", "S", "-m", "p"}},
      {"positional", true, "/w", {"--cwd", "/w", "--thread=S", "p"}},
      {"inline-flag", false, "", {"--thread", "S", "-m=p"}},
      {"", false, "", {"--thread", "S", "--", "p"}},
      {"weird", false, "", {"--thread", "S", "--", "p"}},
  };
  for (const auto& c : cases) {
    // The one spec is changed in place for each row, and a fresh adapter is built from it below,
    // after both fields are set.
    s.PromptStyle = c.style;
    s.ResumeInline = c.inlineResume;
    RunSpec r = MakeRun(false, "S", "p", {});
    // An empty directory must drop the flag together with its value; a lone "--cwd" would swallow
    // the argument after it.
    r.Dir = c.dir;
    EXPECT_EQ(SpecAdapter(s).CommandArgs(r), c.want) << c.style;
  }
  // The spec still holds the last row's settings, so the new switch is what removes the prompt.
  // The empty resume id drops "--thread", which leaves the directory pair that MakeRun's "/w"
  // gives.
  s.PromptOnStdin = true;
  EXPECT_EQ(SpecAdapter(s).CommandArgs(MakeRun(false, "", "p", {})), (Args{"--cwd", "/w"}));
}

TEST(SpecAdapter, DeclaredAnswers) {
  RuntimeSpec s;
  s.Name = "t";
  s.WriteArgs = {"--yes"};
  s.ExecArgs = {"--shell"};
  s.NoExecArgs = {"--no-shell"};
  s.OwnedFlags = {{"--yes", false}, {"--model", true}};
  s.OwnedConfigKeys = {"sandbox"};
  // An empty needle is a substring of every text: if it counted, "please login" would be explained
  // as "out of quota". The second rule repeats "quota" so that a text with that word matches two
  // rules and their order shows in the answer.
  s.Failures = {{{"", "quota"}, "out of quota"}, {{"quota"}, "second rule"}, {{"login"}, "log in first"}};
  SpecAdapter a(s);
  // Both values of the parameter give the same arguments, since the spec has a single list for
  // write mode. Exec mode below has two lists and picks by its parameter.
  EXPECT_EQ(a.WriteModeArgs(false).args, Args{"--yes"});
  EXPECT_EQ(a.WriteModeArgs(true).args, Args{"--yes"});
  EXPECT_TRUE(a.WriteModeArgs(false).enforceable);
  EXPECT_EQ(a.ExecModeArgs(true).args, Args{"--shell"});
  EXPECT_EQ(a.ExecModeArgs(false).args, Args{"--no-shell"});
  // Separate write and exec arguments in the spec do not add up to a combined form: the list is
  // empty and neither enforcement flag is set.
  auto combined = a.CombinedPermArgs(true, true);
  EXPECT_TRUE(combined.args.empty());
  EXPECT_FALSE(combined.readOnlyEnforced || combined.execEnforceable);
  // Empty needles are skipped; the first rule in list order wins.
  EXPECT_EQ(a.ExplainFailure("quota exceeded, please login"), "out of quota");
  EXPECT_EQ(a.ExplainFailure("please login"), "log in first");
  // Needles are compared with case: "Please Login" does not contain "login", so no rule applies
  // and the explanation is empty.
  EXPECT_EQ(a.ExplainFailure("Please Login"), "");
  EXPECT_EQ(a.Owned().flags, s.OwnedFlags);
  EXPECT_EQ(a.Owned().configKeys, s.OwnedConfigKeys);
  // The spec sets neither a resume flag nor stream arguments, and that is what these two answers
  // rest on.
  EXPECT_FALSE(a.SupportsResume());
  EXPECT_FALSE(a.SupportsStream());
  EXPECT_FALSE(a.WebObservable());
}

// `carried` tells whether the runtime has a way to take the tool channel at all, which is a
// different question from whether arguments came out. The spec gains one setting at a time, and
// each adapter is built after the change it is to show.
TEST(SpecAdapter, ToolChannelArguments) {
  RuntimeSpec s;
  s.Name = "t";
  MarrowbayMCPEntry entry{"/opt/vantrel", {"tool-server", "--task", "t1"}};
  auto none = SpecAdapter(s).MCPArgs("/tmp/mcp.json", entry);
  EXPECT_FALSE(none.carried);

  s.MCPFlag = "--mcp-config";
  // A blank path still counts as carried, because the flag exists, but it yields no arguments
  // rather than a flag with an empty value.
  auto blank = SpecAdapter(s).MCPArgs("  ", entry);
  EXPECT_TRUE(blank.carried);
  EXPECT_TRUE(blank.args.empty());
  // Blanks matter only for the emptiness test: a path with a leading blank is passed on exactly as
  // given.
  auto flag = SpecAdapter(s).MCPArgs(" /tmp/mcp.json", entry);
  EXPECT_TRUE(flag.carried);
  EXPECT_EQ(flag.args, (Args{"--mcp-config", " /tmp/mcp.json"}));

  // An injection replaces the flag; its failure gives nothing at all.
  s.MCPInject = [](std::string_view, const MarrowbayMCPEntry& e) {
    MCPArgsResult r;
    r.env["CFG"] = e.Command;
    r.carried = true;
    return r;
  };
  auto injected = SpecAdapter(s).MCPArgs("/tmp/mcp.json", entry);
  EXPECT_TRUE(injected.carried);
  EXPECT_TRUE(injected.args.empty());
  EXPECT_EQ(injected.env.at("CFG"), "/opt/vantrel");
  // This injection leaves `carried` unset, which marks failure. Its "junk" argument must be thrown
  // away, and the flag set earlier must not step in as a fallback.
  s.MCPInject = [](std::string_view, const MarrowbayMCPEntry&) {
    MCPArgsResult r;
    r.args = {"junk"};
    return r;
  };
  auto failed = SpecAdapter(s).MCPArgs("/tmp/mcp.json", entry);
  EXPECT_FALSE(failed.carried);
  EXPECT_TRUE(failed.args.empty());
}

TEST(SpecAdapter, OpenCodeFamilyOwnsFlagsAndInjectsThroughEnvironment) {
  // The list mixes flags with and without values. "--agent plan" and "--session abc" go as pairs,
  // while "--continue" goes alone, which "keep" surviving after it proves. "--yolo" is owned by
  // mimo-code but not by opencode, and removing it must leave "--model m" whole.
  Args user = {"--agent", "plan", "--session", "abc", "--continue", "keep", "--yolo", "--model", "m"};
  auto oc = ScrubOwned(user, SpecAdapter(Builtin("opencode")).Owned());
  EXPECT_EQ(oc.kept, (Args{"keep", "--yolo", "--model", "m"}));
  auto mimo = ScrubOwned(user, SpecAdapter(Builtin("mimo-code")).Owned());
  EXPECT_EQ(mimo.kept, (Args{"keep", "--model", "m"}));

  // The entries below point at this object, so it has to outlive the MCPArgs calls in the loop.
  ToolChannelHooks hooks;
  hooks.openCodeConfigContent = [](const std::string& cmd, const std::vector<std::string>& args) {
    return base::Result<std::string>(cmd + " " + args.at(0));
  };
  for (const char* name : {"opencode", "mimo-code"}) {
    auto r = SpecAdapter(Builtin(name)).MCPArgs("/tmp/mcp.json", {"/opt/vantrel", {"tool-server"}, &hooks});
    EXPECT_TRUE(r.carried) << name;
    EXPECT_TRUE(r.args.empty()) << name;
    // A hard stop is needed here because the checks after it read the first map entry, which an
    // empty map does not have.
    ASSERT_EQ(r.env.size(), 1u) << name;
    EXPECT_EQ(r.env.begin()->first, std::string(name) == "opencode" ? "OPENCODE_CONFIG_CONTENT"
                                                                      : "MIMOCODE_CONFIG_CONTENT");
    EXPECT_EQ(r.env.begin()->second, "/opt/vantrel tool-server");
  }
  // The same spec without hooks has nothing to build the configuration text with, so the channel
  // is not carried even though a path is given.
  EXPECT_FALSE(SpecAdapter(Builtin("opencode")).MCPArgs("/tmp/mcp.json", {"/opt/vantrel", {}}).carried);
}

TEST(SpecAdapterCapabilities, OpenCodeFacts) {
  // The platform is named explicitly so that the facts do not depend on the machine running the
  // test.
  auto caps = SpecAdapter(Builtin("opencode"), platform::Os::kLinux).Capabilities();
  EXPECT_EQ(caps.at("version").level, CapLevel::kYes);
  EXPECT_THAT(caps.at("version").why, HasSubstr("本机实跑 `--version` 拿到版本号（opencode-ai"));
  EXPECT_EQ(caps.at("execute").level, CapLevel::kYes);
  EXPECT_EQ(caps.at("result").level, CapLevel::kYes);
  // The reason for "result" ends with the reason for "execute", so rewording the latter changes
  // both. Building the expected text from the map keeps this check in step.
  EXPECT_EQ(caps.at("result").why, "结论解析形态 opencode-events；" + caps.at("execute").why);
  EXPECT_EQ(caps.at("stream").level, CapLevel::kYes);
  EXPECT_EQ(caps.at("permission").level, CapLevel::kUnenforceable);
  EXPECT_EQ(caps.at("resume").level, CapLevel::kUnknown);
  EXPECT_THAT(caps.at("resume").why, HasSubstr("接续参数 `--session` 已写出但未实跑接续："));
  EXPECT_EQ(caps.at("session").level, CapLevel::kUnknown);
  EXPECT_THAT(caps.at("session").why, HasSubstr("会话标识取自 sessionID，形态未实证："));
  EXPECT_EQ(caps.at("approval").level, CapLevel::kNo);
  EXPECT_THAT(caps.at("approval").why, HasSubstr("step_start / tool_use"));
  // The platform's own facts come from the base set.
  EXPECT_EQ(caps.at("cancel"), BaseCapabilities(platform::Os::kLinux).at("cancel"));
  EXPECT_EQ(SpecAdapter(Builtin("opencode"), platform::Os::kWindows).Capabilities().at("cancel"),
            BaseCapabilities(platform::Os::kWindows).at("cancel"));
  // A missing "detect" becomes an empty fact and shows up as a mismatch, where at() would throw
  // and end the test.
  EXPECT_EQ(caps.count("detect") ? caps.at("detect") : CapabilityFact{},
            BaseCapabilities(platform::Os::kLinux).at("detect"));
}

// The spec declares arguments for many abilities but its evidence holds just a note. The facts
// checked must then stay at unknown, with a reason that quotes the declared arguments joined by
// blanks, such as `-V x`, and ends in the note.
TEST(SpecAdapterCapabilities, UnverifiedAuthStopAndProtocols) {
  RuntimeSpec s;
  s.Name = "t";
  s.StreamArgs = {"--stream"};
  s.ResultStyle = "event-stream";
  s.ProgressStyle = "claude-events";
  s.ResumeFlag = "-r";
  s.ReadEnforceable = true;
  s.ReadArgs = {"--read", "only"};
  s.VersionArgs = {"-V", "x"};
  s.Evidence.Note = "NOTE";
  auto caps = SpecAdapter(s).Capabilities();
  EXPECT_EQ(caps.at("version"), (CapabilityFact{CapLevel::kUnknown, "声明了版本命令 `-V x`，但本机没跑过：NOTE"}));
  EXPECT_EQ(caps.at("execute"), (CapabilityFact{CapLevel::kUnknown, "命令行形态已写出（未注明出处），但本机未真的执行过一次：NOTE"}));
  EXPECT_EQ(caps.at("stream").why, "流式参数 `--stream` 已写出，事件形态按 event-stream 解析，但未实采：NOTE");
  EXPECT_EQ(caps.at("permission"),
            (CapabilityFact{CapLevel::kUnknown, "声明了只读参数 `--read only` 但未实测它是否真的挡得住：NOTE"}));
  EXPECT_EQ(caps.at("session").why, "会话标识取自事件信封的 session_id，形态未实证：NOTE");
  EXPECT_EQ(caps.at("approval").level, CapLevel::kUnknown);

  // Needing a login changes the level of the spec's own facts but not their reasons, hence the
  // comparison with `caps`, taken before this switch was set.
  s.Evidence.AuthRequired = true;
  auto auth = SpecAdapter(s).Capabilities();
  for (const char* name : {"version", "execute", "result", "stream", "permission", "resume", "session", "approval"}) {
    EXPECT_EQ(auth.at(name).level, CapLevel::kAuthRequired) << name;
    EXPECT_EQ(auth.at(name).why, caps.at(name).why) << name;
  }
  // Base facts keep their levels.
  EXPECT_EQ(auth.at("stop"), BaseCapabilities().at("stop"));

  // The login switch is still on, yet "execute" is unknown again: being a protocol outranks it.
  // "detect", otherwise a platform fact, is replaced too, as there is no single program to look
  // for.
  s.IsProtocol = true;
  auto proto = SpecAdapter(s).Capabilities();
  EXPECT_EQ(proto.at("execute").level, CapLevel::kUnknown);
  EXPECT_EQ(proto.at("detect"), (CapabilityFact{CapLevel::kUnknown, "这不是某一个确定的可执行文件，探测无从谈起：NOTE"}));
}

// ---------------------------------------------------------------- answers

TEST(SpecParse, ByResultStyle) {
  // When a style finds nothing usable, the answer is the whole trimmed output with no session. An
  // event stream with an empty result is not such a case: the result event was found, so its empty
  // text stands. A bad record spoils an entire array, whereas among separate lines it is merely
  // skipped.
  struct Case {
    const char* name;
    const char* style;
    // In "last result wins" reading starts at the end: the cut line and the numeric result do not
    // decode, s4 is noted as a session, then "second" with s3 ends the search. The OpenCode rows
    // differ: the first session that is not blank stays, so ses_1 beats ses_2.
    std::string out;
    ParsedAnswer want;
  } cases[] = {
      {"single-json nested", "single-json", R"({"data":{"answer":" ok ","thread":"t9"}})", {"ok", "t9"}},
      {"single-json error field", "single-json", R"({"data":{"answer":""},"error":{"message":"boom"}})",
       {"boom", ""}},
      {"single-json missing field", "single-json", R"(  {"other":1}  )", {R"({"other":1})", ""}},
      {"single-json not an object", "single-json", "plain words", {"plain words", ""}},
      {"event-stream result", "event-stream",
       "{\"type\":\"system\",\"session_id\":\"a\"}\nnoise\n{\"type\":\"result\",\"result\":\" done \",\"session_id\":\"b\"}",
       {"done", "b"}},
      {"event-stream error message", "event-stream",
       R"({"type":"result","result":"","is_error":true,"error":{"message":" quota "},"session_id":"s"})",
       {"quota", "s"}},
      {"event-stream empty result", "event-stream", "{\"type\":\"result\",\"result\":\"\"}\n", {"", ""}},
      {"event-stream session only", "event-stream",
       "{\"type\":\"system\",\"session_id\":\"s1\"}\n{\"type\":\"assistant\",\"session_id\":\"\"}", {"", "s1"}},
      {"event-stream array", "event-stream", R"([{"type":"result","result":"arr","session_id":"x"}])",
       {"arr", "x"}},
      {"event-stream broken array", "event-stream", R"([{"type":"result","result":7}])",
       {R"([{"type":"result","result":7}])", ""}},
      {"event-stream nothing", "event-stream", "hello", {"hello", ""}},
      // The last result answers with its own session, whatever lines come
      // after it or between; lines that do not decode are passed over.
      {"event-stream last result wins", "event-stream",
       "{\"type\":\"result\",\"result\":\"first\",\"session_id\":\"s1\"}\n"
       "{\"type\":\"assistant\",\"session_id\":\"s2\"}\n"
       "{\"type\":\"result\",\"result\":\"second\",\"session_id\":\"s3\"}\n"
       "{\"type\":\"system\",\"session_id\":\"s4\"}\n"
       "{\"type\":\"result\",\"result\":7}\n"
       "{\"type\":\"result\",\"result\":\"cut\r\n",
       {"second", "s3"}},
      {"event-stream result without session", "event-stream",
       "{\"type\":\"system\",\"session_id\":\"s1\"}\r\n{\"type\":\"result\",\"result\":\"r\"}\r\n"
       "{\"type\":\"system\",\"session_id\":\"s2\"}",
       {"r", ""}},
      {"event-stream last session of many", "event-stream",
       "{\"type\":\"system\",\"session_id\":\"s1\"}\n{\"type\":\"system\",\"session_id\":\" s2 \"}\n"
       "{\"type\":\"system\",\"session_id\":\"  \"}\n{\"type\":\"system\",\"session_id\":5}\n\n",
       {"", "s2"}},
      {"kimi", "kimi-messages",
       "{\"role\":\"assistant\",\"content\":\"first\"}\n{\"role\":\"assistant\",\"content\":\"  \"}\n"
       "{\"role\":\"meta\",\"type\":\"session.resume_hint\",\"session_id\":\"k1\"}\n"
       "{\"role\":\"assistant\",\"content\":\" last \"}",
       {"last", "k1"}},
      {"kimi nothing decoded", "kimi-messages", "oops", {"oops", ""}},
      {"opencode texts", "opencode-events",
       "{\"type\":\"step_start\",\"sessionID\":\" \"}\n"
       "{\"type\":\"text\",\"sessionID\":\"ses_1\",\"part\":{\"type\":\"text\",\"text\":\" one \"}}\n"
       "{\"type\":\"text\",\"sessionID\":\"ses_2\",\"part\":{\"type\":\"text\",\"text\":\"two\"}}",
       {"one\n\ntwo", "ses_1"}},
      {"opencode text type spelled with an escape", "opencode-events",
       "{\"type\":\"step_start\",\"sessionID\":\"ses_1\"}\n"
       "{\"type\":\"tool_use\",\"part\":{\"type\":\"tool\",\"tool\":\"read\"}}\n"
       "{\"type\":\"x\",\"part\":{\"type\":\"te\\u0078t\",\"\\u0074ext\":\"esc\"}}\n"
       "{\"part\":{\"text\":\"no type\",\"type\":\"text\"}}",
       {"esc\n\nno type", "ses_1"}},
      {"opencode escapes that cannot spell text", "opencode-events",
       "{\"type\":\"step_start\",\"sessionID\":\"ses_1\"}\n"
       "{\"type\":\"tool_use\",\"part\":{\"type\":\"tool\",\"output\":\"a\\n\\\"b\\\"\\t\\\\\"}}\n"
       "{\"part\":{\"type\":\"te\\\\u0078t\",\"text\":\"not text\"}}\n"
       "{\"part\":{\"type\":\"text\",\"text\":\"a\\nb\"}}",
       {"a\nb", "ses_1"}},
      {"opencode no text", "opencode-events", R"({"type":"step_start","sessionID":"ses_9","part":{"type":"step-start"}})",
       {"", "ses_9"}},
      {"plain", "plain", "  answer  ", {"answer", ""}},
  };
  for (const auto& c : cases) {
    RuntimeSpec s;
    s.Name = "t";
    s.ResultStyle = c.style;
    // ParseSpecOutput uses these three paths for "single-json" alone, so setting them for the
    // other styles changes nothing. A path is split at its dots: "data.answer" looks up "data",
    // which must be an object, then "answer" inside it.
    s.ResultField = "data.answer";
    s.SessionField = "data.thread";
    s.ErrorField = "error.message";
    EXPECT_EQ(SpecAdapter(s).Parse(c.out), c.want) << c.name;
  }
}

// An answer of many megabytes (text parts of a long run) is the same as
// when joined piece by piece.
TEST(SpecParse, LongOpenCodeAnswer) {
  std::string out, want;
  // The loop runs until the wanted answer reaches 5 MiB (5,242,880 bytes). Part i carries 1 + i %
  // 4000 letters, so the parts differ in length and about 3,200 of them are needed.
  for (int i = 0; want.size() < (std::size_t{5} << 20); ++i) {
    const std::string text = "part " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(1 + i % 4000), 'x');
    // The two leading blanks and the escaped newline after the text must be trimmed from each
    // part, since `want` is built without them. The final "\n" is a real line end, outside the
    // JSON.
    out += R"({"type":"text","sessionID":"ses_1","part":{"type":"text","text":"  )" + text + R"(\n"}})" "\n";
    out += R"({"type":"tool_use","sessionID":"ses_1","part":{"type":"tool","tool":"bash","id":"p)" +
           std::to_string(i) + R"("}})" "\n";
    if (!want.empty()) want += "\n\n";
    want += text;
  }
  RuntimeSpec s;
  s.Name = "t";
  s.ResultStyle = "opencode-events";
  ParsedAnswer got = SpecAdapter(s).Parse(out);
  EXPECT_EQ(got.sessionID, "ses_1");
  ASSERT_EQ(got.answer.size(), want.size());
  // Compared as a plain truth value so that a failure does not print two strings of several
  // megabytes.
  EXPECT_TRUE(got.answer == want);
}

// ---------------------------------------------------------------- progress

std::vector<ProgressItem> Feed(SpecAdapter& a, const std::vector<std::string>& lines) {
  // Gathers the items of all lines in order. A line may add none, and the adapter keeps its state
  // between lines and between calls, so feeding it again continues the same run.
  std::vector<ProgressItem> out;
  for (const auto& l : lines) {
    for (auto& it : a.ProgressAll(l)) out.push_back(it);
  }
  return out;
}

std::string KimiCall(const std::string& id, const std::string& name, const std::string& args) {
  // `arguments` is stored as a string that itself contains JSON, so it is decoded twice: once with
  // the line, then again by KimiToolArg. The extra braces around the call make `tool_calls` an
  // array with one element.
  nlohmann::ordered_json j = {{"role", "assistant"},
                              {"tool_calls", {{{"id", id}, {"function", {{"name", name}, {"arguments", args}}}}}}};
  return j.dump();
}

TEST(SpecProgress, KimiMessages) {
  SpecAdapter a(Builtin("kimi-code"));
  // Only the first call of a message becomes an item: c3 gives the edit, while c4 and c5 give
  // none.
  std::string three = R"({"role":"assistant","tool_calls":[)"
                      R"({"id":"c3","function":{"name":"Write","arguments":"{\"file_path\":\"src/a.go\"}"}},)"
                      R"({"id":"c4","function":{"name":"bash","arguments":"{}"}},)"
                      R"({"id":"c5","function":{"name":"read","arguments":"{}"}}]})";
  // Nine lines give five items. The second c1 is a repeat, c7 has no tool name, plain assistant
  // text is no progress, and the last line is not JSON. An empty id is not remembered, so "Fetch"
  // passes. For c6 the blank query is skipped and the url is used, whose last segment gives
  // "Search a".
  auto items = Feed(a, {
                           KimiCall("c1", "Shell", R"({"command":"go test ./...","path":"x"})"),
                           KimiCall("c1", "Shell", R"({"command":"go test ./..."})"),
                           three,
                           KimiCall("c6", "Search", R"({"query":"  ","url":"https://x.example/docs/a"})"),
                           KimiCall("", "Fetch", R"({"url":"u"})"),
                           KimiCall("c7", "", R"({"url":"u"})"),
                           R"({"role":"assistant","content":"just text"})",
                           R"({"role":"tool","content":"  tool said\nthis  "})",
                           "not json",
                       });
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, "test");
  EXPECT_EQ(items[0].action, "跑 shell 命令");
  EXPECT_EQ(items[0].detail, "go test ./...");
  EXPECT_EQ(items[1].kind, "edit");
  EXPECT_EQ(items[1].action, "改 a.go");
  EXPECT_EQ(items[2].kind, "read");
  EXPECT_EQ(items[2].action, "Search a");
  EXPECT_EQ(items[3].kind, "other");
  EXPECT_EQ(items[3].action, "Fetch");
  EXPECT_EQ(items[4].kind, "other");
  EXPECT_EQ(items[4].action, "tool said this");
  EXPECT_EQ(items[4].detail, "tool said\nthis");

  // A tool result over 900 characters keeps its first 900 and an ellipsis.
  std::string longText(1000, 'x');
  nlohmann::ordered_json tool = {{"role", "tool"}, {"content", longText}};
  auto big = a.Progress(tool.dump());
  EXPECT_EQ(big.detail, std::string(900, 'x') + "…");
}

TEST(SpecProgress, OpenCodeEventsAndUsage) {
  SpecAdapter a(Builtin("opencode"), platform::Os::kLinux);
  // Nine lines give six items: the repeated t1, the step with a total of 0 and the text part
  // holding a number add none. The skipped step's input of 5 must not reach the usage either.
  auto items = Feed(a, {
      R"({"type":"text","part":{"id":"p1","type":"text","text":"  thinking   about it "}})",
      R"({"type":"tool_use","part":{"id":"t1","type":"tool","tool":"read","state":{"status":"completed","input":{"filePath":"docs/guide.md"}}}})",
      R"({"type":"tool_use","part":{"id":"t1","type":"tool","tool":"read","state":{"status":"completed","input":{"filePath":"docs/guide.md"}}}})",
      R"({"type":"tool_use","part":{"id":"t2","type":"tool","tool":"edit","state":{"input":{"filePath":"a\\b\\c.txt"}}}})",
      R"({"type":"tool_use","part":{"id":"t3","type":"tool","tool":"bash","state":{"input":{"command":"ls -la"}}}})",
      R"({"type":"tool_use","part":{"id":"t4","type":"tool","tool":"Read","state":{"input":{"filePath":"x"}}}})",
      R"({"type":"step_finish","part":{"type":"step-finish","tokens":{"total":0,"input":5}}})",
      R"({"type":"step_finish","part":{"type":"step-finish","cost":0.25,"tokens":{"total":1200,"input":100,"output":20,"reasoning":5,"cache":{"read":150,"write":7}}}})",
      R"({"type":"text","part":{"type":"text","text":7}})",
  });
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].kind, "think");
  EXPECT_EQ(items[0].action, "thinking about it");
  EXPECT_EQ(items[1].kind, "read");
  EXPECT_EQ(items[1].action, "read guide.md");
  EXPECT_EQ(items[1].detail, "docs/guide.md");
  EXPECT_EQ(items[2].action, "改 a\\b\\c.txt");  // backslashes only: the path stays whole
  EXPECT_EQ(items[3].kind, "shell");
  EXPECT_EQ(items[4].kind, "other");  // tool names are compared as written
  EXPECT_EQ(items[5].kind, "context");
  EXPECT_EQ(items[5].action, "上下文 1200 tokens");
  // The context size is the total of the latest counted step, replaced each time, whereas the
  // usage below is a running sum.
  EXPECT_EQ(a.ContextUsedTokens(), 1200);
  RuntimeUsage want;
  // The values are input, output, cache read and cache write. Output joins two counts: 20 output
  // plus 5 reasoning gives 25.
  want.Tokens = {100, 25, 150, 7};
  want.CostUSD = 0.25;
  EXPECT_EQ(a.Usage(), want);

  // Input that includes cache reads loses them, never going below zero.
  RuntimeSpec inc = Builtin("opencode");
  inc.UsageInput = UsageInputSemantics::kIncludesCache;
  SpecAdapter b(inc);
  // The subtraction is done step by step: 100 - 150 is held at 0, then 300 - 100 adds 200.
  // Subtracting the sums instead would give 400 - 250 = 150, so the two steps tell the methods
  // apart. Cache reads are added in full, 150 + 100.
  b.Progress(R"({"part":{"type":"step-finish","tokens":{"total":10,"input":100,"cache":{"read":150}}}})");
  b.Progress(R"({"part":{"type":"step-finish","tokens":{"total":20,"input":300,"cache":{"read":100}}}})");
  EXPECT_EQ(b.Usage().Tokens.In, 200);
  EXPECT_EQ(b.Usage().Tokens.CacheRead, 250);
}

TEST(SpecProgress, WindowsPathsSplitAtBothSlashes) {
  EXPECT_EQ(FilepathBaseSafe("a\\b/c\\d.txt", platform::Os::kWindows), "d.txt");
  EXPECT_EQ(FilepathBaseSafe("a\\b/c\\d.txt", platform::Os::kLinux), "c\\d.txt");
  // Without a forward slash the text comes back whole, even on Windows. Once there is one,
  // backslashes separate there too, as the first line shows.
  EXPECT_EQ(FilepathBaseSafe("a\\b\\d.txt", platform::Os::kWindows), "a\\b\\d.txt");
  EXPECT_EQ(FilepathBaseSafe("dir/sub/", platform::Os::kLinux), "sub");
}

TEST(SpecProgress, NoStreamArgumentsNoItems) {
  RuntimeSpec s = Builtin("opencode");
  // Clearing the stream arguments is the sole change to the spec, so the missing items can be put
  // down to it. The last check proves the line itself is fit to give one.
  s.StreamArgs.clear();
  SpecAdapter a(s);
  const std::string line = R"({"part":{"type":"text","text":"hello"}})";
  EXPECT_EQ(a.Progress(line).action, "");
  EXPECT_TRUE(a.ProgressAll(line).empty());
  // The same line with stream arguments gives an item.
  EXPECT_EQ(SpecAdapter(Builtin("opencode")).Progress(line).action, "hello");
}

TEST(SpecProgress, ClaudeEventsThroughTheSharedParser) {
  std::istringstream in(Testdata("claude_stream.jsonl"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  RuntimeSpec s = Builtin("codebuddy-code");
  SpecAdapter a(s);
  // The reference gets the same input-token semantics as the adapter; otherwise the usage totals
  // could differ for the same lines.
  ClaudeStream ref(s.UsageInput);
  std::vector<ProgressItem> want;
  for (const auto& l : lines) {
    for (auto& it : ref.ProgressAll(l)) want.push_back(it);
  }
  auto got = Feed(a, lines);
  // Two empty lists would be equal too, so the test first insists on some items. The check for a
  // context size above zero at the end serves the same purpose for the counters.
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].action, want[i].action) << i;
  EXPECT_EQ(a.Usage(), ref.Usage());
  EXPECT_EQ(a.ContextUsedTokens(), ref.ContextUsedTokens());
  EXPECT_GT(a.ContextUsedTokens(), 0);
}

TEST(VersionLine, Tokens) {
  // A version needs a dot, so "version 12" gives nothing. A leading "v" is dropped, but the 1 in
  // "go1.22.3" is attached to a word and passed over, which leaves "22.3". A suffix stays up to
  // the next blank, even a bare dash as in "1.2.3-".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"codex-cli 0.46.0", "0.46.0"},  {"v1.2.3", "1.2.3"},   {"2.1.0-beta.1 (build 7)", "2.1.0-beta.1"},
      {"version 12", ""},              {"x86 build 1.0", "1.0"}, {"go1.22.3", "22.3"},
      {"1.2.3- rc", "1.2.3-"},         {"omp/17.3.0", "17.3.0"}, {"kimi, version\n0.36.0", "0.36.0"},
  };
  SpecAdapter a(Builtin("pi"));
  for (const auto& c : cases) EXPECT_EQ(a.ParseVersion(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace runtimes
