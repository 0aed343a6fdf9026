// Runs the fake Runtime programs through their scenarios as direct children
// with pipes, the way the launcher will.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/process_signal.h"
#include "tests/fakes/runtimes/fake_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using Env = fakert::Env;

// Runs the fake programs as real child processes and checks their output, exit codes, records and
// files left behind. A test selects the behaviour through VT_FAKE_* variables, and TurnArgs
// supplies the arguments of an ordinary turn. RunFake covers runs that end by themselves; tests
// about timing, signals or open pipes hold the Child and close its input, wait or kill in a set
// order. Tables that are looked up with at() need a row for each name listed here, or the lookup
// throws.
const std::vector<std::string> kPrograms = {"claude", "codex",    "gemini", "agy",  "qwen", "opencode",
                                            "kimi",   "mimo",     "pi",     "omp",  "codebuddy", "cbc"};

using fakert::Child;
using fakert::Finish;
using fakert::Result;
using fakert::Start;

std::string FakePath(const std::string& program) { return fakert::Path(program); }

// Owns a fresh folder for the length of a test. A folder that cannot be made throws, so the test
// does not go on with an empty path.
class TempDir {
 public:
  TempDir() {
    auto made = platform::MakeTempDir(fs::temp_directory_path().string(), "vt-fakert-");
    if (!made.ok()) throw std::runtime_error(made.error().message());
    path_ = *made;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins text and creates nothing; a nested name such as "out/made.txt" needs its folder made by
  // someone else.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison and
// not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the old content. The parent folder must exist, because an ofstream does not create one.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Starts the fake, pipes in stdinText and collects both outputs until it ends. An empty stdinText
// still closes the pipe, so a program that reads its prompt there sees the end at once.
Result RunFake(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
           const std::string& stdinText = "", const std::string& cwd = "") {
  return Finish(Start(FakePath(program), args, env, cwd), stdinText);
}

// Splits at line feeds and drops empty lines, so counts taken from it are of non-empty lines. A
// carriage return stays on its line, which CrlfLineEnds depends on.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Reads a record file with one JSON object on each line. A missing file gives an empty list, and a
// malformed line throws and so fails the test.
std::vector<Json> Records(const std::string& path) {
  std::vector<Json> recs;
  for (const auto& line : Lines(ReadFile(path))) recs.push_back(Json::parse(line));
  return recs;
}

bool Alive(platform::Pid pid) { return platform::ProcessAlive(pid); }

// Waits for a process that is not ours to end.
bool WaitGone(platform::Pid pid, int ms) {
  // Polls, because the wait calls work only on our own children. With ms = 2000 it looks 100
  // times, 20 ms apart, and there is no further look after the last sleep.
  for (int waited = 0; waited < ms; waited += 20) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits for our child to end (and reaps it).
bool WaitGone(Child& c, int ms) {
  // An error and a timeout both count as not gone. With ms = 0 this is a plain check of whether
  // the child has already ended.
  auto st = c.process->WaitFor(std::chrono::milliseconds(ms));
  return st.ok() && st->has_value();
}

// Up to `n` bytes of the pipe; empty at its end.
std::string ReadSome(platform::PipeEnd& in, std::size_t n = 4096) {
  std::string buf(n, '\0');
  // A failed read becomes length 0, so callers cannot tell it from the end of the pipe. One call
  // returns what a single read delivers, which need not be a whole line.
  buf.resize(in.Read(buf.data(), n).value_or(0));
  return buf;
}

// ASSERT_TRUE leaves only this helper: a failed signal marks the test as failed, but the caller
// continues with its next line.
void Signal(const Child& c, platform::ProcessSignal sig) { ASSERT_TRUE(platform::SignalProcess(c.pid, sig).ok()); }

// The command line of one turn of each program, as its adapter builds it.
std::vector<std::string> TurnArgs(const std::string& program, bool stream, const std::string& resume = "") {
  // The stream flag changes the arguments of the claude family and qwen; the other programs get
  // the same command line either way.
  std::vector<std::string> a;
  if (program == "claude" || program == "codebuddy" || program == "cbc") {
    a = stream ? std::vector<std::string>{"--output-format", "stream-json", "--verbose"}
               : std::vector<std::string>{"--output-format", "json"};
    if (!resume.empty()) a.insert(a.end(), {"--resume", resume});
    a.push_back("--print");
    // Claude gets its prompt on standard input, while its two relatives take it after "--", which
    // ends the options.
    if (program != "claude") a.insert(a.end(), {"--", "fix the bug"});
  } else if (program == "codex") {
    a = {"exec", "--json", "--skip-git-repo-check"};
    if (!resume.empty()) a.insert(a.end(), {"resume", resume});
    // The "-" after the separator stands in the prompt's place and makes codex read the prompt
    // from standard input.
    a.insert(a.end(), {"--", "-"});
  } else if (program == "gemini") {
    a = {"-o", "json"};
    if (!resume.empty()) a.insert(a.end(), {"--resume", resume});
    // The prompt is joined to its option with '=', so a text that begins with a dash cannot be
    // taken for another option.
    a.push_back("--prompt=fix the bug");
  } else if (program == "agy") {
    a = {"--output-format", "json", "--add-dir", "/tmp"};
    if (!resume.empty()) a.insert(a.end(), {"--conversation", resume});
  } else if (program == "qwen") {
    a = {"-o", stream ? "stream-json" : "json"};
    if (!resume.empty()) a.insert(a.end(), {"--resume", resume});
  } else if (program == "opencode" || program == "mimo") {
    a = {"run", "--format", "json"};
    if (!resume.empty()) a.insert(a.end(), {"--session", resume});
    a.insert(a.end(), {"--", "fix the bug"});
  } else if (program == "kimi") {
    a = {"--output-format", "stream-json"};
    if (!resume.empty()) a.insert(a.end(), {"--session", resume});
    a.push_back("--prompt=fix the bug");
  } else {  // pi, omp
    // The resume id is not used for these two, which is why ResumedTurnKeepsTheSessionItWasGiven
    // leaves them out.
    a = {"--print", "fix the bug"};
  }
  return a;
}

// These programs print the bare answer, with neither JSON nor a session id, so the format checks
// skip them.
bool PlainOutput(const std::string& program) { return program == "pi" || program == "omp"; }

TEST(FakeRuntimes, EveryProgramAnswersItsVersionLine) {
  const std::map<std::string, std::string> want = {
      {"claude", "2.1.231 (Claude Code)"}, {"codex", "codex-cli 0.147.0"}, {"gemini", "0.55.1"},
      {"agy", "1.1.12"},                   {"qwen", "0.21.11"},            {"opencode", "1.18.18"},
      {"kimi", "kimi, version 0.36.0"},    {"mimo", "0.1.12"},             {"pi", "0.84.1"},
      {"omp", "omp/17.3.0"},               {"codebuddy", "2.135.0"},       {"cbc", "2.135.0"}};
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program);
    // Stops at a fake that is missing or not executable, before the failure can look like a wrong
    // version.
    ASSERT_EQ(access(FakePath(program).c_str(), X_OK), 0);
    for (const char* flag : {"--version", "-v"}) {
      Result r = RunFake(program, {flag});
      EXPECT_EQ(r.code, 0);
      // The whole output is compared, so an extra line or a missing line feed also fails.
      EXPECT_EQ(r.out, want.at(program) + "\n");
    }
  }
  // VT_FAKE_VERSION replaces the built-in line, which lets a test play a version the table does
  // not have.
  Result r = RunFake("claude", {"--version"}, {{"VT_FAKE_VERSION", "9.9.9 (Claude Code)"}});
  EXPECT_EQ(r.out, "9.9.9 (Claude Code)\n");
}

TEST(FakeRuntimes, RunsThroughALinkAndByNameOnPath) {
  TempDir dir;
  fs::create_directory(dir / "bin");
  // Started through a link, the program sees the link's path as its own, and must still work from
  // a folder that holds nothing else.
  fs::create_symlink(FakePath("codex"), dir / "bin/codex");
  Result viaLink = Finish(Start(dir / "bin/codex", {"--version"}, {}));
  EXPECT_EQ(viaLink.out, "codex-cli 0.147.0\n");

  // A shell looks the name up on PATH, as the launcher does for a bare name.
  Result byName = Finish(Start("/bin/sh", {"-c", "kimi --version"},
                               {{"PATH", std::string(VT_FAKE_RUNTIMES_DIR) + ":/usr/bin:/bin"}}));
  // The shell exits with 127 when it cannot find a name, so 0 shows that the lookup on PATH
  // succeeded.
  EXPECT_EQ(byName.code, 0);
  EXPECT_EQ(byName.out, "kimi, version 0.36.0\n");
}

TEST(FakeRuntimes, HelpNamesTheFlagsTheAdaptersPass) {
  const std::map<std::string, std::vector<std::string>> flags = {
      {"claude",
       {"--output-format", "--verbose", "--resume", "--print", "--dangerously-skip-permissions", "--mcp-config",
        "--strict-mcp-config", "--disallowedTools", "--permission-mode", "--append-system-prompt-file"}},
      {"codex", {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "--config"}},
      {"gemini", {"--output-format", "--resume", "--prompt", "--yolo", "--approval-mode"}},
      {"agy", {"--output-format", "--add-dir", "--print-timeout", "--conversation", "--dangerously-skip-permissions"}},
      {"qwen", {"--output-format", "--resume", "--approval-mode", "--prompt"}},
      {"opencode", {"run", "--format", "--session", "--agent"}},
      {"mimo", {"run", "--format", "--session", "--agent", "--yolo"}},
      {"kimi", {"--prompt", "--output-format", "--session", "--plan"}},
      {"pi", {"--print", "--tools", "--append-system-prompt"}},
      {"omp", {"--print", "--approval-mode"}},
      {"codebuddy", {"--output-format", "--verbose", "--print", "--resume", "--permission-mode", "--mcp-config"}},
      {"cbc", {"--dangerously-skip-permissions", "--append-system-prompt"}},
  };
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program);
    // The grammar probe passes the permission arguments before --help.
    Result r = RunFake(program, {"--dangerously-skip-permissions", "--help"});
    EXPECT_EQ(r.code, 0);
    // This asks only that each flag appears somewhere in the help, so the wording and layout of
    // the help text are free to change.
    for (const auto& flag : flags.at(program)) EXPECT_THAT(r.out, HasSubstr(flag));
  }
}

TEST(FakeRuntimes, HelpRejectScenarioPrintsAKnownRejection) {
  const std::map<std::string, std::string> phrase = {
      {"claude", "unknown option '--permission-mode'"},
      {"codex", "unexpected argument '--ask-for-approval'"},
      {"gemini", "invalid value for '--approval-mode'"},
      {"qwen", "invalid approval mode"},
  };
  for (const auto& [program, needle] : phrase) {
    SCOPED_TRACE(program);
    // The rejection needs an argument besides --help. The same scenario with --help alone exits 0,
    // as the last check of the loop shows.
    Result r = RunFake(program, {"--approval-mode", "yolo", "--help"}, {{"VT_FAKE_SCENARIO", "help-reject"}});
    EXPECT_NE(r.code, 0);
    std::string lower = r.err;
    // The needles are in lower case, so the output is lowered before the search. The lambda takes
    // unsigned char because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_THAT(lower, HasSubstr(needle));
    // Plain help still answers.
    EXPECT_EQ(RunFake(program, {"--help"}, {{"VT_FAKE_SCENARIO", "help-reject"}}).code, 0);
  }
}

TEST(FakeRuntimes, RecordsArgvCwdEnvironmentAndStdin) {
  TempDir dir;
  const std::string rec = dir / "record.jsonl";
  std::vector<std::string> args = {"--output-format", "json", "--print"};
  Result r = RunFake("claude", args, {{"VT_FAKE_RECORD", rec}, {"MARROWBAY_TOOL_TASK", "t-42"}},
                 "修复登录页\n第二行", dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // A prompt that comes on the command line leaves stdin unread.
  ASSERT_EQ(RunFake("gemini", {"-o", "json", "--prompt=hi"}, {{"VT_FAKE_RECORD", rec}}, "ignored", dir.path()).code, 0);

  std::vector<Json> recs = Records(rec);
  // Both runs name the same record file and each adds its own line, so the records stand in the
  // order of the runs.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["program"], "claude");
  EXPECT_EQ(recs[0]["argv"], Json(args));
  // The temporary folder may itself be reached through a link; canonical resolves it to the path
  // that the child reports.
  EXPECT_EQ(recs[0]["cwd"], fs::canonical(dir.path()).string());
  EXPECT_EQ(recs[0]["env"]["MARROWBAY_TOOL_TASK"], "t-42");
  EXPECT_EQ(recs[0]["stdin"], "修复登录页\n第二行");
  EXPECT_EQ(recs[0]["prompt"], "修复登录页\n第二行");
  EXPECT_EQ(recs[1]["program"], "gemini");
  // Null means that standard input was not read, which differs from an empty string for input that
  // was read and had nothing in it.
  EXPECT_TRUE(recs[1]["stdin"].is_null());
  EXPECT_EQ(recs[1]["prompt"], "hi");

  // The prompt however the program takes it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> forms = {
      {"opencode", {"run", "--format", "json", "--", "-v please"}},
      {"kimi", {"--output-format", "stream-json", "--prompt=-v please"}},
      {"pi", {"--print", "-v please"}},
  };
  for (const auto& [program, argv] : forms) {
    SCOPED_TRACE(program);
    // The record file is appended to, so it is removed first; otherwise at(0) would return the
    // record of an earlier run.
    fs::remove(rec);
    Result f = RunFake(program, argv, {{"VT_FAKE_RECORD", rec}});
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out.find("version"), std::string::npos);  // not taken for -v
    // Pi has no "--", so a prompt that looks like an option is not one it takes.
    if (program == "pi") {
      // Compared as Json, since the recorded prompt may be null or some other text here; the one
      // thing ruled out is the option-like string.
      EXPECT_NE(Records(rec).at(0)["prompt"], Json("-v please"));
    } else {
      EXPECT_EQ(Records(rec).at(0)["prompt"], "-v please");
    }
  }
  fs::remove(rec);
  ASSERT_EQ(RunFake("pi", {"--print", "fix it"}, {{"VT_FAKE_RECORD", rec}}).code, 0);
  EXPECT_EQ(Records(rec).at(0)["prompt"], "fix it");
  // Without one on its command line Pi takes the prompt piped in, as it is.
  fs::remove(rec);
  ASSERT_EQ(RunFake("pi", {"--print"}, {{"VT_FAKE_RECORD", rec}}, "--continue @notes").code, 0);
  // The piped text begins with a dash and holds an '@' word on purpose: neither may be interpreted
  // when the prompt comes from the pipe.
  EXPECT_EQ(Records(rec).at(0)["prompt"], "--continue @notes");
}

TEST(FakeRuntimes, RecordKeepsStdinBytesThatAreNotText) {
  TempDir dir;
  const std::string rec = dir / "record.jsonl";
  // The length is given because these bytes are data and not text; 0xff and 0xfe cannot occur in
  // valid UTF-8.
  Result r = RunFake("codex", TurnArgs("codex", true), {{"VT_FAKE_RECORD", rec}}, std::string("a\xff\xfe", 3));
  ASSERT_EQ(r.code, 0);
  std::vector<Json> recs = Records(rec);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0]["stdin"].is_null());
  // Bytes 61 ff fe split into the six-bit groups 24, 31, 63 and 62, which base64 writes as Y, f, /
  // and +. The record thus keeps input that a JSON string cannot hold.
  EXPECT_EQ(recs[0]["stdin_b64"], "Yf/+");
}

// Every program's successful turn: exit 0, the answer and the session id in
// its own output format, every JSON line well formed.
TEST(FakeRuntimes, SuccessfulTurnCarriesAnswerAndSession) {
  for (const auto& program : kPrograms) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(program + (stream ? " stream" : " whole"));
      // Prompt text is piped to each program, including those that take it from the command line;
      // Finish tolerates a child that leaves it unread.
      Result r = RunFake(program, TurnArgs(program, stream), {{"VT_FAKE_ANSWER", "答复：已修好"}, {"VT_FAKE_SESSION", "s-77"}},
                     "fix the bug");
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr("答复：已修好"));
      if (PlainOutput(program)) {
        EXPECT_EQ(r.out, "答复：已修好\n");
        // Plain output carries no session id and is not JSON, so the remaining checks do not
        // apply.
        continue;
      }
      EXPECT_THAT(r.out, HasSubstr("s-77"));
      // Output that starts with '[' or with a brace and a line feed is one document over several
      // lines and is parsed whole. Anything else, such as {"type":...} on one line, must be valid
      // line by line.
      if (r.out[0] == '[' || r.out.find("{\n") == 0) {
        EXPECT_TRUE(Json::accept(r.out)) << r.out;
      } else {
        for (const auto& line : Lines(r.out)) EXPECT_TRUE(Json::accept(line)) << line;
      }
    }
  }
}

TEST(FakeRuntimes, ClaudeFormatsFollowTheOutputFlag) {
  Result whole = RunFake("claude", TurnArgs("claude", false), {}, "x");
  // The json format is a single line holding the result object, while the stream-json run below
  // must give more than three lines.
  ASSERT_EQ(Lines(whole.out).size(), 1u);
  Json res = Json::parse(whole.out);
  EXPECT_EQ(res["type"], "result");
  EXPECT_EQ(res["is_error"], false);
  EXPECT_GT(res["usage"]["cache_read_input_tokens"].get<int>(), 0);

  Result stream = RunFake("claude", TurnArgs("claude", true), {}, "x");
  std::vector<std::string> lines = Lines(stream.out);
  ASSERT_GT(lines.size(), 3u);
  // The order matters to a stream reader: the system event opens the turn and the result event
  // closes it.
  EXPECT_EQ(Json::parse(lines.front())["type"], "system");
  EXPECT_EQ(Json::parse(lines.back())["type"], "result");
  EXPECT_THAT(stream.out, HasSubstr("\"tool_use\""));

  // The whole-output form of qwen is one JSON array of events.
  Result qwen = RunFake("qwen", TurnArgs("qwen", false), {}, "x");
  Json arr = Json::parse(qwen.out);
  ASSERT_TRUE(arr.is_array());
  EXPECT_EQ(arr.back()["type"], "result");
}

TEST(FakeRuntimes, ResumedTurnKeepsTheSessionItWasGiven) {
  for (const std::string program : {"claude", "codex", "gemini", "agy", "qwen", "opencode", "kimi", "cbc"}) {
    SCOPED_TRACE(program);
    // The environment offers a different session, so the output shows which one wins: the resumed
    // id must appear and the offered one must not.
    Result r = RunFake(program, TurnArgs(program, true, "prev-123"), {{"VT_FAKE_SESSION", "new-999"}}, "again");
    ASSERT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("prev-123"));
    EXPECT_THAT(r.out, Not(HasSubstr("new-999")));
  }
}

TEST(FakeRuntimes, PiRefusesTheDashDashSeparator) {
  Result r = RunFake("pi", {"--print", "--", "-v please"});
  // This refusal is the reason TurnArgs gives pi its prompt without a separator.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Unknown option: --"));
}

// Failure texts: each must hold the phrase that the adapters and the
// failure readers look for.
TEST(FakeRuntimes, FailureScenariosCarryTheRecognisedPhrases) {
  const std::map<std::string, std::string> auth = {
      {"claude", "Please run /login"},          {"codex", "401 Unauthorized"},
      {"gemini", "IneligibleTier"},             {"agy", "not signed in"},
      {"qwen", "No auth type is selected"},     {"opencode", "authentication required"},
      {"kimi", "use /login"},                   {"mimo", "authentication required"},
      {"pi", "credentials_not_configured"},     {"omp", "no credentials"},
      {"codebuddy", "Authentication required"}, {"cbc", "Please use /login"}};
  const std::vector<std::string> quota = {"reached your usage limit", "hit your usage limit", "usage limit reached",
                                          "usage limit for this billing cycle", "insufficient_quota",
                                          "credit balance is too low", "exceeded your current quota"};
  const std::vector<std::string> rate = {"rate limit exceeded", "rate limit reached", "rate_limit_error",
                                         "too many requests"};
  // Only the searched text is lowered, so the phrases in the quota and rate lists must be written
  // in lower case to match.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  auto holdsAny = [&](const std::string& text, const std::vector<std::string>& needles) {
    std::string l = lower(text);
    return std::any_of(needles.begin(), needles.end(), [&](const std::string& n) { return l.find(n) != std::string::npos; });
  };
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program);
    // Both outputs are searched together, because the programs differ in where they report a
    // failure.
    Result a = RunFake(program, TurnArgs(program, true), {{"VT_FAKE_SCENARIO", "auth-fail"}}, "x");
    EXPECT_EQ(a.code, 1);
    // This phrase is matched with its case, unlike the quota and rate phrases, so the auth table
    // must be spelled exactly as the fake prints it.
    EXPECT_THAT(a.out + a.err, HasSubstr(auth.at(program)));
    Result q = RunFake(program, TurnArgs(program, true), {{"VT_FAKE_SCENARIO", "quota"}}, "x");
    EXPECT_EQ(q.code, 1);
    EXPECT_TRUE(holdsAny(q.out + q.err, quota)) << q.out << q.err;
    Result rl = RunFake(program, TurnArgs(program, true), {{"VT_FAKE_SCENARIO", "rate-limit"}}, "x");
    EXPECT_EQ(rl.code, 1);
    EXPECT_TRUE(holdsAny(rl.out + rl.err, rate)) << rl.out << rl.err;
  }
  // Claude's stream also carries the structured rate-limit event.
  Result rl = RunFake("claude", TurnArgs("claude", true), {{"VT_FAKE_SCENARIO", "rate-limit"}}, "x");
  // The match includes the quotes and has no spaces, so the event must be written as compact JSON
  // with status as the first key.
  EXPECT_THAT(rl.out, HasSubstr("\"rate_limit_info\":{\"status\":\"rejected\""));
}

TEST(FakeRuntimes, StatusCommandsOfTheHealthTest) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string okNeedle;
    std::string failNeedle;
  };
  const std::vector<Case> cases = {
      {"claude", {"auth", "status"}, "\"loggedIn\":true", "\"loggedIn\":false"},
      {"codex", {"login", "status"}, "Logged in", "Not logged in"},
      {"agy", {"models"}, "Fetching available models", "sign in to view available models"},
      {"kimi", {"provider", "list"}, "Default model:", "No providers configured"},
      {"pi", {"auth", "check", "--provider", "google", "--json", "--no-refresh"}, "\"status\":\"ready\"",
       "credentials_not_configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Result ok = RunFake(c.program, c.args);
    EXPECT_EQ(ok.code, 0);
    EXPECT_THAT(ok.out + ok.err, HasSubstr(c.okNeedle));
    Result out = RunFake(c.program, c.args, {{"VT_FAKE_SCENARIO", "auth-fail"}});
    // The failing exit code is only required to be non-zero, so a program may choose its own.
    EXPECT_NE(out.code, 0);
    EXPECT_THAT(out.out + out.err, HasSubstr(c.failNeedle));
    // Guards against a failure text that also reads as success. The comparison respects case: "Not
    // logged in" does not contain "Logged in".
    EXPECT_THAT(out.out + out.err, Not(HasSubstr(c.okNeedle)));
  }
}

TEST(FakeRuntimes, ScenarioFileReplaysStepsAndExitCode) {
  TempDir dir;
  WriteFile(dir / "s.json", R"({
    "steps": [
      {"out": "first"},
      {"err": "warn: something", "delay": 0.01},
      {"out_json": {"type": "note", "text": "二"}},
      {"out_hex": "6869"},
      {"write_file": {"path": "sub/made.txt", "content": "made"}}
    ],
    "exit": 7,
    "version": "custom 1.2.3"
  })");
  // The working folder is the temporary one, so the relative path sub/made.txt lands there; the
  // fake has to create sub itself.
  Result r = RunFake("opencode", TurnArgs("opencode", true), {{"VT_FAKE_SCENARIO", dir / "s.json"}}, "", dir.path());
  EXPECT_EQ(r.code, 7);
  // The out and out_json steps end with a line feed, while out_hex writes raw bytes: 68 69 becomes
  // "hi" with nothing after it.
  EXPECT_EQ(r.out, "first\n{\"type\":\"note\",\"text\":\"二\"}\nhi");
  EXPECT_EQ(r.err, "warn: something\n");
  EXPECT_EQ(ReadFile(dir / "sub/made.txt"), "made");
  // The version in the scenario file answers the probe, and the steps and the exit code 7 belong
  // to turns.
  EXPECT_EQ(RunFake("opencode", {"--version"}, {{"VT_FAKE_SCENARIO", dir / "s.json"}}).out, "custom 1.2.3\n");

  // A file can start from a built-in scenario and add steps around it.
  WriteFile(dir / "b.json", R"({"base": "ok", "before": [{"out": "pre"}], "after": [{"err": "post"}]})");
  Result b = RunFake("pi", {"--print", "x"}, {{"VT_FAKE_SCENARIO", dir / "b.json"}});
  EXPECT_EQ(b.code, 0);
  // The before steps come ahead of the built-in answer. The after step writes to standard error,
  // so it is seen in the other stream.
  EXPECT_EQ(b.out, "pre\nfake pi: task done\n");
  EXPECT_EQ(b.err, "post\n");

  // The exit scenario and the exit override.
  EXPECT_EQ(RunFake("pi", {"--print", "x"}, {{"VT_FAKE_SCENARIO", "exit"}}).code, 1);
  // VT_FAKE_EXIT replaces the scenario's own exit code of 1.
  EXPECT_EQ(RunFake("pi", {"--print", "x"}, {{"VT_FAKE_SCENARIO", "exit"}, {"VT_FAKE_EXIT", "42"}}).code, 42);
}

TEST(FakeRuntimes, PerProgramScenarioAndRunsInTurn) {
  // One program fails while the others succeed, as a Runtime switch needs.
  Env env = {{"VT_FAKE_SCENARIO", "ok"}, {"VT_FAKE_SCENARIO_CLAUDE", "quota"}};
  // The variable with the program's name at its end beats the general one, so claude fails here
  // while codex still follows "ok".
  EXPECT_EQ(RunFake("claude", TurnArgs("claude", false), env, "x").code, 1);
  EXPECT_EQ(RunFake("codex", TurnArgs("codex", true), env, "x").code, 0);

  TempDir dir;
  WriteFile(dir / "runs.json", R"({"runs": [
    "rate-limit",
    {"base": "ok", "before": [{"out": "second"}]},
    {"steps": [{"out": "third"}]}
  ]})");
  Env runs = {{"VT_FAKE_SCENARIO", dir / "runs.json"}};
  // The position in the list lasts from one process to the next. The first turn is the rate limit
  // with exit 1, the second adds a line to the normal answer, and the third has its own steps.
  EXPECT_EQ(RunFake("pi", {"--print", "x"}, runs).code, 1);
  EXPECT_EQ(RunFake("pi", {"--version"}, runs).code, 0);  // probes do not count as turns
  EXPECT_EQ(RunFake("pi", {"--print", "x"}, runs).out, "second\nfake pi: task done\n");
  // This run has steps and no base, so the usual answer of the fake does not follow.
  EXPECT_EQ(RunFake("pi", {"--print", "x"}, runs).out, "third\n");
  EXPECT_EQ(RunFake("pi", {"--print", "x"}, runs).out, "third\n");  // the last run repeats
}

TEST(FakeRuntimes, ProgramSpecificScenarios) {
  struct Case {
    std::string program;
    std::string scenario;
    int code;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"claude", "root-refusal", 1, "cannot be used with root/sudo privileges"},
      {"claude", "denied", 0, "\"subtype\":\"permission_denied\",\"session_id\":\"sess-fake-0001\",\"tool_use_id\":\"toolu_09\""},
      {"qwen", "denied", 0, "\"subtype\":\"permission_denied\""},
      {"gemini", "untrusted", 55, "trusted folder"},
      {"codex", "untrusted", 1, "Not inside a trusted directory"},
      {"agy", "waiting", 0, "\"status\":\"WAITING\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.scenario);
    Result r = RunFake(c.program, TurnArgs(c.program, true), {{"VT_FAKE_SCENARIO", c.scenario}}, "x");
    // The codes differ by program and scenario: denied and waiting end with 0, so a caller cannot
    // rely on the exit code alone to notice them.
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.needle));
  }
  // Another program refuses the turn but still answers its probes.
  Result turn = RunFake("pi", {"--print", "x"}, {{"VT_FAKE_SCENARIO", "waiting"}});
  // 96 is also the code that MisusedScenariosFailLoudly expects, so a wrongly set up test stands
  // apart from a simulated failure, which exits with 1 in these tests.
  EXPECT_EQ(turn.code, 96);
  EXPECT_THAT(turn.err, HasSubstr("not offered by pi"));
  EXPECT_EQ(RunFake("pi", {"--version"}, {{"VT_FAKE_SCENARIO", "waiting"}}).out, "0.84.1\n");
  // The grandchild scenario refuses a turn without VT_FAKE_PID_FILE, but a version probe starts no
  // grandchild and so needs no such file.
  EXPECT_EQ(RunFake("pi", {"--version"}, {{"VT_FAKE_SCENARIO", "grandchild"}}).code, 0);
}

TEST(FakeRuntimes, StreamsLineByLineAndWaitsForStdinToEnd) {
  // Lines come out while the turn still runs.
  Child slow = Start(FakePath("codex"), TurnArgs("codex", true), {{"VT_FAKE_SCENARIO", "slow"}, {"VT_FAKE_DELAY", "1.5"}});
  // Codex reads its prompt to the end of standard input first, so without this close no line would
  // come out and the read below would block.
  slow.in->Close();
  const std::string first = ReadSome(*slow.out);
  ASSERT_FALSE(first.empty());
  // Checked right after the first read: with a delay of 1.5 s the turn must still be running,
  // which shows that its output is not held back until exit.
  EXPECT_FALSE(WaitGone(slow, 0));
  // The whole read is parsed as one JSON value, which works because the delay keeps the second
  // line out of it.
  EXPECT_EQ(Json::parse(first)["type"], "thread.started");
  Signal(slow, platform::ProcessSignal::kKill);
  // Drains the pipes and reaps the killed child; its result is of no interest here.
  Finish(std::move(slow));

  // A prompt on stdin is read to its end: an open pipe holds the turn.
  TempDir dir;
  Child held = Start(FakePath("codex"), TurnArgs("codex", true), {{"VT_FAKE_WRITE", "out/made.txt"}}, dir.path());
  ASSERT_TRUE(held.in->Write("prompt").ok());
  // The prompt has been written but the pipe is still open, so 300 ms later the child must still
  // be waiting for more.
  EXPECT_FALSE(WaitGone(held, 300));
  Result r = Finish(std::move(held));  // closes stdin
  EXPECT_EQ(r.code, 0);
  // VT_FAKE_WRITE is relative to the working folder, and the fake makes the missing out folder.
  // The file appears once the held turn is let go.
  EXPECT_EQ(ReadFile(dir / "out/made.txt"), "changed by fake codex\n");

  // A failed turn writes nothing.
  TempDir dir2;
  EXPECT_EQ(RunFake("codex", TurnArgs("codex", true), {{"VT_FAKE_WRITE", "made.txt"}, {"VT_FAKE_SCENARIO", "quota"}},
                    "x", dir2.path()).code, 1);
  // The quota scenario exits with 1, so a test of a Runtime switch can rely on a failed turn
  // leaving the folder as it was.
  EXPECT_FALSE(fs::exists(dir2 / "made.txt"));
}

TEST(FakeRuntimes, MisusedScenariosFailLoudly) {
  TempDir dir;
  WriteFile(dir / "bad.json", "{not json");
  WriteFile(dir / "base.json", R"({"base": "nope"})");
  WriteFile(dir / "runs.json", R"({"runs": []})");
  WriteFile(dir / "badexit.json", R"({"steps": [], "exit": "three"})");
  // Each pair is a wrong scenario and the words its error must hold. The broken files differ in
  // kind: unreadable JSON, an unknown base, an empty run list and an exit that is not a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no-such-scenario", "unknown scenario"},
      {dir / "missing.json", "not found"},
      {dir / "bad.json", "cannot read scenario file"},
      {dir / "base.json", "unknown base"},
      {dir / "runs.json", "runs must be a non-empty list"},
      {"grandchild", "needs VT_FAKE_PID_FILE"},
      {dir / "badexit.json", "internal error"},
  };
  for (const auto& [scenario, needle] : cases) {
    SCOPED_TRACE(scenario);
    Result r = RunFake("claude", TurnArgs("claude", false), {{"VT_FAKE_SCENARIO", scenario}}, "x");
    EXPECT_EQ(r.code, 96);
    EXPECT_THAT(r.err, HasSubstr(needle));
    // Standard output must stay empty, so that a misused scenario cannot be read as the start of
    // an answer.
    EXPECT_EQ(r.out, "");
  }
}

TEST(FakeRuntimes, CrlfLineEnds) {
  Result r = RunFake("codex", TurnArgs("codex", true), {{"VT_FAKE_SCENARIO", "crlf"}}, "x");
  ASSERT_EQ(r.code, 0);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    ASSERT_FALSE(line.empty());
    // getline removes the line feed only, so a line that ended in CRLF still has its carriage
    // return as the last character.
    EXPECT_EQ(line.back(), '\r') << line;
  }
}

TEST(FakeRuntimes, InvalidUtf8OnBothStreams) {
  // Three kinds of invalid UTF-8: bytes that never occur in it, the lead byte c3 without a
  // continuation byte after it, and ed a0 80, an encoded surrogate. A decoder that handles one may
  // still fail on another.
  const std::string bad = "\xff\xfe bad \xc3\x28 bytes \xed\xa0\x80 end\n";
  Result r = RunFake("pi", {"--print", "x"}, {{"VT_FAKE_SCENARIO", "invalid-utf8"}});
  ASSERT_EQ(r.code, 0);
  // The bytes are compared as they are, so neither the fake nor the pipe reading may replace or
  // drop invalid ones.
  EXPECT_EQ(r.out, bad + "fake pi: task done\n");
  EXPECT_EQ(r.err, bad);
  // In a JSON stream the bad line stands before the final event.
  Result c = RunFake("claude", TurnArgs("claude", true), {{"VT_FAKE_SCENARIO", "invalid-utf8"}}, "x");
  std::vector<std::string> lines = Lines(c.out);
  ASSERT_GE(lines.size(), 2u);
  // Lines took off the line feed, so it is put back before the comparison. Being second to last,
  // the bad line must be survived by a reader that wants the result.
  EXPECT_EQ(lines[lines.size() - 2] + "\n", bad);
  EXPECT_EQ(Json::parse(lines.back())["type"], "result");
}

TEST(FakeRuntimes, LineOverFourMebibytes) {
  Result r = RunFake("claude", TurnArgs("claude", true), {{"VT_FAKE_SCENARIO", "big-line"}}, "x");
  ASSERT_EQ(r.code, 0);
  std::vector<std::string> lines = Lines(r.out);
  size_t longest = 0;
  for (const auto& l : lines) longest = std::max(longest, l.size());
  // The limit is 4,194,304 bytes in a single line, so a reader with a 4 MiB line buffer would
  // overflow on it.
  EXPECT_GT(longest, 4u * 1024 * 1024);
  // The last line is still the result event, so a reader that gets past the long line can finish
  // the turn normally.
  EXPECT_EQ(Json::parse(lines.back())["type"], "result");
}

TEST(FakeRuntimes, StallRunsUntilKilled) {
  Child c = Start(FakePath("claude"), TurnArgs("claude", true), {{"VT_FAKE_SCENARIO", "stall"}});
  c.in->Close();
  // The first event arrives, then nothing until the process is stopped.
  const std::string first = ReadSome(*c.out);
  ASSERT_FALSE(first.empty());
  EXPECT_THAT(first, HasSubstr("\"subtype\":\"init\""));
  // The first event has been read and the input is closed, so a child still alive after 300 ms is
  // stalling and not waiting for its prompt.
  EXPECT_FALSE(WaitGone(c, 300));
  Signal(c, platform::ProcessSignal::kTerminate);
  Result r = Finish(std::move(c));
  // Result uses -1 for an end by signal, so this tells the termination from an exit the fake chose
  // itself.
  EXPECT_EQ(r.code, -1);
}

TEST(FakeRuntimes, StallIgnoringTermNeedsKill) {
  Child c = Start(FakePath("codex"), TurnArgs("codex", true), {{"VT_FAKE_SCENARIO", "stall-ignore-term"}});
  c.in->Close();
  // The signal must not be sent earlier: before its first output the fake may not have begun to
  // ignore termination, and would simply die.
  ASSERT_FALSE(ReadSome(*c.out).empty());  // it is past its start-up
  Signal(c, platform::ProcessSignal::kTerminate);
  // The child must outlive the termination request; this is the case that makes a caller go on to
  // a kill.
  EXPECT_FALSE(WaitGone(c, 300));
  Signal(c, platform::ProcessSignal::kKill);
  // Waits directly instead of through Finish, because Result would reduce the status to -1 and the
  // test wants to see which signal ended the child.
  auto status = c.process->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->ToString(), "signal: killed");
}

// A minimal MCP server over stdio: logs the methods it receives and echoes
// the written path and one variable of its environment.
const char* kEchoServer = R"PY(
import json, os, sys
log = open(sys.argv[1], "a")
for line in sys.stdin:
    msg = json.loads(line)
    log.write(msg.get("method", "?") + "\n")
    log.flush()
    if "id" not in msg:
        continue
    m = msg["method"]
    if m == "initialize":
        res = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
               "serverInfo": {"name": "echo", "version": "1"}}
    elif m == "tools/list":
        res = {"tools": [{"name": "marrowbay_write", "inputSchema": {"type": "object"}}]}
    elif m == "tools/call":
        text = "wrote %s for %s" % (msg["params"]["arguments"].get("path"), os.environ.get("MARROWBAY_TOOL_TASK", "?"))
        res = {"content": [{"type": "text", "text": text}], "isError": False}
    else:
        res = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": res}) + "\n")
    sys.stdout.flush()
)PY";

// Takes the system interpreter when it can be executed, and otherwise leaves the bare name to be
// looked up on PATH.
std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Each program finds the tool server where its adapter registers it.
TEST(FakeRuntimes, CallsTheRegisteredToolServer) {
  TempDir dir;
  const std::string server = dir / "server.py";
  WriteFile(server, kEchoServer);
  // The scenario makes one tool call before the ordinary answer. With required set, a call that
  // cannot be made fails the turn, as the pi run at the end shows.
  WriteFile(dir / "scenario.json", R"({"base": "ok", "before": [{"mcp": {"required": true,
      "calls": [{"tool": "marrowbay_write", "arguments": {"path": "a.txt", "content": "x"}}]}}]})");
  const Json entry = {{"command", Python()}, {"args", {server, dir / "methods.log"}}};
  // The same mcpServers text goes to several places below; only the file's location differs
  // between these programs.
  const std::string servers = Json{{"mcpServers", {{"marrowbay", entry}}}}.dump();
  WriteFile(dir / "mcp.json", servers);
  fs::create_directories(dir / "qwen-home");
  WriteFile(dir / "qwen-home/settings.json", servers);
  fs::create_directories(dir / "gemini-home/.gemini");
  WriteFile(dir / "gemini-home/.gemini/settings.json", servers);
  fs::create_directories(dir / "kimi-home");
  WriteFile(dir / "kimi-home/mcp.json", servers);
  fs::create_directories(dir / "home/.gemini/config");
  WriteFile(dir / "home/.gemini/config/mcp_config.json", servers);
  const std::string content =
      Json{{"mcp", {{"marrowbay", {{"type", "local"}, {"command", {Python(), server, dir / "methods.log"}}, {"enabled", true}}}}}}
          .dump();
  // Puts the extra flags in front of the turn's arguments. Added at the end they would fall behind
  // cbc's "--" and count as prompt text.
  auto with = [](std::vector<std::string> front, const std::vector<std::string>& rest) {
    front.insert(front.end(), rest.begin(), rest.end());
    return front;
  };
  // Codex gets its registration as -c overrides on the command line. The args list mixes single
  // and double quotes, so both string forms have to be understood.
  std::vector<std::string> codex = {"exec", "-c", "mcp_servers.marrowbay.command='" + Python() + "'", "-c",
                                    "mcp_servers.marrowbay.args=['" + server + "',\"" + (dir / "methods.log") + "\"]"};
  auto codexRest = TurnArgs("codex", true);
  // The first element is skipped because the list already begins with "exec".
  codex.insert(codex.end(), codexRest.begin() + 1, codexRest.end());

  struct Case {
    std::string program;
    std::vector<std::string> args;
    Env env;
  };
  const std::vector<Case> cases = {
      {"claude", with({"--mcp-config", dir / "mcp.json", "--strict-mcp-config"}, TurnArgs("claude", true)), {}},
      {"cbc", with({"--mcp-config", dir / "mcp.json"}, TurnArgs("cbc", false)), {}},
      {"codex", codex, {}},
      {"gemini", TurnArgs("gemini", false), {{"GEMINI_CLI_HOME", dir / "gemini-home"}}},
      {"qwen", TurnArgs("qwen", true), {{"QWEN_HOME", dir / "qwen-home"}}},
      {"kimi", TurnArgs("kimi", true), {{"KIMI_CODE_HOME", dir / "kimi-home"}}},
      {"opencode", TurnArgs("opencode", true), {{"OPENCODE_CONFIG_CONTENT", content}}},
      {"mimo", TurnArgs("mimo", true), {{"MIMOCODE_CONFIG_CONTENT", content}}},
      {"agy", TurnArgs("agy", false), {{"HOME", dir / "home"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The server opens its log for appending and the record file grows too, so both are removed to
    // keep one program's lines out of the next one's checks.
    fs::remove(dir / "methods.log");
    fs::remove(dir / "rec.jsonl");
    Env env = c.env;
    env["VT_FAKE_SCENARIO"] = dir / "scenario.json";
    env["VT_FAKE_RECORD"] = dir / "rec.jsonl";
    // Set on the fake only: it must pass the variable on to the server it starts, and the server's
    // answer shows whether it did.
    env["MARROWBAY_TOOL_TASK"] = "t-9";
    Result r = RunFake(c.program, c.args, env, "x");
    ASSERT_EQ(r.code, 0) << r.err;
    // The exact order of the handshake: initialize, the notification that gets no reply, the tool
    // list, then one call. A second start of the server or a repeated request would add lines.
    EXPECT_EQ(ReadFile(dir / "methods.log"), "initialize\nnotifications/initialized\ntools/list\ntools/call\n");
    std::vector<Json> recs = Records(dir / "rec.jsonl");
    // The turn leaves two records, and the second one holds the outcome of the tool calls.
    ASSERT_EQ(recs.size(), 2u);
    const Json& mcp = recs[1]["mcp"];
    EXPECT_TRUE(mcp["error"].is_null()) << mcp.dump();
    EXPECT_EQ(mcp["tools"], Json({"marrowbay_write"}));
    // The server fills "wrote %s for %s" with the path argument and its own variable, so this line
    // proves that both the arguments and the environment arrived.
    EXPECT_EQ(mcp["calls"][0]["result"]["content"][0]["text"], "wrote a.txt for t-9");
    EXPECT_THAT(r.out, HasSubstr("fake " + c.program + ": task done"));
  }

  // Claude's stream shows the calls as tool events of the server.
  Result claude = RunFake("claude", with({"--mcp-config", dir / "mcp.json"}, TurnArgs("claude", true)),
                          {{"VT_FAKE_SCENARIO", dir / "scenario.json"}}, "x");
  // The tool name in the stream is built from the server and the tool: mcp, marrowbay and
  // marrowbay_write joined by double underscores.
  EXPECT_THAT(claude.out, HasSubstr("\"name\":\"mcp__marrowbay__marrowbay_write\""));

  // Without a registration a required call fails the turn.
  Result pi = RunFake("pi", {"--print", "x"}, {{"VT_FAKE_SCENARIO", dir / "scenario.json"}});
  // Pi is given no server entry in this test, so the required call cannot be made and the turn
  // ends with 1 instead of answering without it.
  EXPECT_EQ(pi.code, 1);
  EXPECT_THAT(pi.err, HasSubstr("no marrowbay tool server registered for pi"));
}

// Orphans of the fake: stopped at the end of each test (an exited one
// counts as gone until whoever adopted it reaps it).
class GrandchildTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a test that stops early leaves no process behind once
  // it has read the pid. The test for a positive pid matters: on POSIX, kill with 0 or -1
  // addresses many processes.
  void TearDown() override {
    if (grandchild_ > 0 && Alive(grandchild_)) (void)platform::SignalProcess(grandchild_, platform::ProcessSignal::kKill);
  }
  platform::Pid ReadPid(const std::string& path) {
    // Stores the pid for TearDown before the test uses it. A missing or empty pid file makes stoll
    // throw, which fails the test.
    grandchild_ = std::stoll(ReadFile(path));
    return grandchild_;
  }
  platform::Pid grandchild_ = -1;
};

TEST_F(GrandchildTest, GrandchildOutlivesTheFake) {
  TempDir dir;
  Result r = RunFake("opencode", TurnArgs("opencode", true),
                 {{"VT_FAKE_SCENARIO", "grandchild"}, {"VT_FAKE_PID_FILE", dir / "gc.pid"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("fake opencode: task done"));
  platform::Pid gc = ReadPid(dir / "gc.pid");
  ASSERT_GT(gc, 0);
  // RunFake has already reaped the fake itself, so what is alive here is the process it left
  // behind.
  EXPECT_TRUE(Alive(gc));
  // It stays in the fake's process group, so a group kill reaches it.
  EXPECT_TRUE(platform::SignalProcess(gc, platform::ProcessSignal::kKill).ok());
  // The grandchild is not our child and cannot be waited for, so its end is found by polling for
  // up to two seconds.
  EXPECT_TRUE(WaitGone(gc, 2000));
}

TEST_F(GrandchildTest, GrandchildHoldingStdoutKeepsThePipeOpen) {
  TempDir dir;
  Child c = Start(FakePath("pi"), {"--print", "x"},
                  {{"VT_FAKE_SCENARIO", "grandchild-stdio"}, {"VT_FAKE_PID_FILE", dir / "gc.pid"}});
  c.in->Close();
  // Waits on the process and leaves the output alone; Finish would keep reading until the pipe
  // ended or had been silent for 10 seconds.
  auto status = c.process->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->ToString(), "exit status 0");
  platform::Pid gc = ReadPid(dir / "gc.pid");

  // The fake is gone but its output pipe does not end: the grandchild holds it.
  std::string got;
  // Collects output until the pipe has been quiet for 300 ms. The end of a pipe also counts as
  // readable and then gives an empty read, so the assertion inside catches a pipe that closed too
  // soon.
  while (platform::WaitReadable(*c.out, std::chrono::milliseconds(300)).value_or(false)) {
    std::string more = ReadSome(*c.out);
    ASSERT_FALSE(more.empty()) << "pipe ended while the grandchild lives";
    got += more;
  }
  EXPECT_EQ(got, "fake pi: task done\n");

  ASSERT_TRUE(platform::SignalProcess(gc, platform::ProcessSignal::kKill).ok());
  EXPECT_TRUE(WaitGone(gc, 2000));
  // With its last holder dead the pipe must become readable again, this time to report its end.
  ASSERT_TRUE(platform::WaitReadable(*c.out, std::chrono::seconds(2)).value_or(false));
  // The empty read is that end: the grandchild kept the pipe open but wrote nothing to it.
  EXPECT_EQ(ReadSome(*c.out), "");
}

}  // namespace
