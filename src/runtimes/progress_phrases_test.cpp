#include "runtimes/progress_phrases.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace runtimes {
namespace {

base::Json J(const char* s) { return base::Json::parse(s); }

TEST(LooksLikeTest, Table) {
  struct Case {
    const char* cmd;
    bool want;
  } cases[] = {
      {"go test ./...", true},
      {"go test -c ./pkg", false},
      {"GO TEST ./...", true},
      {"pytest --collect-only", false},
      {"pytest --co", false},
      {"npm test -- --list=unit", false},
      {"pytest -q", true},
      {"cd app && npm run test", true},
      {"echo npm test", false},
      {"npm testing", false},
      {"make test|tee log", true},
      {"bash -lc 'cargo test --release'", true},
      {"tox -e lint", true},
      {"jest", true},
      {"python3.11 -m pytest -q", true},
      {"py -3 -m unittest", true},
      {"C:/Python312/python.exe -m pytest", true},
      {"pythonw -m pytest", false},
      {"python -m pip install x", false},
      {"python -m pytest", true},
      {"python -m", false},  // too few words
      {"cargo build; cargo test", true},
      {"ls || ctest", true},
      {"vitest run --dry-run", false},
      {"/bin/zsh -lc 'npm test'", true},
      {"", false},
      // A shell word past ASCII lowers as Unicode text: the Kelvin sign to "k".
      {"\u212Ash -c 'go test ./...'", true},
      // An overlong white space ends the shell word as the field splitter reads it.
      {"bash\xC0\xA0-c 'npm test'", true},
      {"go test '-c' ./pkg", false},
      {"go test -cover ./...", true},
      {"pytest '--co'", false},
      {"cd x && PYTEST -q --maxfail=1", true},
      {"npm test -- --grep case7", true},
      {"echo py && make test", true},
      // Flags among words past ASCII, and after other white space.
      {"pytest -k '\xe4\xb8\xad\xe6\x96\x87' --co", false},
      {"pytest -k '\xe4\xb8\xad\xe6\x96\x87' --maxfail=1", true},
      {"go test -v\v-c\t./pkg", false},
      {"go test -v\v-cover\t./pkg", true},
      {"npm test --\f--list", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeTest(c.cmd), c.want) << c.cmd;
}

TEST(TestHelpers, SegmentsAndInterpreters) {
  EXPECT_EQ(CommandSegments("  a && b ||c ; d; e | f  "),
            (std::vector<std::string>{"a", "b ||c", "d", "e", "f"}));
  EXPECT_TRUE(CommandSegments("   ").empty());
  EXPECT_EQ(TestHeadOf("cd x && python3 -m pytest"), "python -m pytest");
  EXPECT_EQ(TestHeadOf("make test"), "make test");
  EXPECT_EQ(TestHeadOf("make tests"), "");
  EXPECT_EQ(TestHeadOf("ls ; echo x | py -m unittest"), "python -m unittest");
  EXPECT_EQ(InterpreterModuleTestHead("PY -m pytest"), "python -m pytest");
  EXPECT_EQ(InterpreterModuleTestHead("node -m pytest"), "");
  for (const char* w : {"python", "PYTHON3.12", "pypy3", "py", "/usr/bin/python3", "C:\\py\\python.exe"}) {
    EXPECT_TRUE(IsPythonInterpreter(w)) << w;
  }
  for (const char* w : {"pythonw", "pyenv", "node", "py3x"}) EXPECT_FALSE(IsPythonInterpreter(w)) << w;
  EXPECT_EQ(FieldsForTestFlags("pytest '--co'"), (std::vector<std::string>{"pytest", "--co"}));
}

TEST(UnwrapShell, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"bash -lc \"go test ./...\"", "go test ./..."},
      {"node -c x", "node -c x"},
      {"BASH.EXE -c x", "BASH.EXE -c x"},
      {"bash.exe -c x", "x"},
      {"/bin/zsh -lc 'npm test'", "npm test"},
      {"sh -c '", "'"},
      {"bash script.sh", "bash script.sh"},
      {"C:\\Git\\bin\\sh.exe -ic 'make'", "make"},
      {"BaSh -c x", "x"},
      {"\u212Ash -c 'x'", "x"},
      {"bashful -c x", "bashful -c x"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnwrapShell(c.in), c.want) << c.in;
  EXPECT_TRUE(StartsWithShell("  fish -c x"));
  EXPECT_FALSE(StartsWithShell(""));
}

TEST(ToolPhrase, Table) {
  struct Case {
    const char* name;
    const char* input;
    ProgressItem want;
  } cases[] = {
      {"Read", R"({"file_path":"C:\\w\\src\\app.ts"})", {"read", "读 app.ts", "C:\\w\\src\\app.ts"}},
      {"Read", R"({})", {"read", "读", ""}},
      {"read_file", R"({"path":"/w/a/b.txt"})", {"read", "读 b.txt", "/w/a/b.txt"}},
      {"Grep", R"({"query":"TODO  list"})", {"read", "搜 TODO list", "TODO  list"}},
      {"Glob", R"({"pattern":"**/*.go","query":"x"})", {"read", "搜 **/*.go", "**/*.go"}},
      {"Bash", R"({"command":"  go test ./...  "})", {"test", "跑 shell 命令", "go test ./..."}},
      {"run_shell_command", R"({"command":"ls -la"})", {"shell", "跑 shell 命令", "ls -la"}},
      {"mcp__marrowbay__marrowbay_exec", R"({"command":"ls"})", {"shell", "跑 shell 命令", "ls"}},
      {"Write", R"({"file_path":"/w/new.md"})", {"edit", "改 new.md", "/w/new.md"}},
      {"replace", R"({"path":"/w/x.c"})", {"edit", "改 x.c", "/w/x.c"}},
      {"NotebookEdit", R"({"file_path":"/n.ipynb"})", {"edit", "改 n.ipynb", "/n.ipynb"}},
      {"WebFetch", R"({"url":"https://e.com/a"})", {"web", "联网查 https://e.com/a", "https://e.com/a"}},
      {"WebSearch", R"({"query":"weather"})", {"web", "联网查 weather", "weather"}},
      {"TodoWrite", R"({"todos":[]})", {"other", "TodoWrite", ""}},
      {"", R"({})", {"", "", ""}},
      {"Read", R"("not an object")", {"read", "读", ""}},
      {"Read", R"({"file_path":7})", {"read", "读", ""}},
  };
  for (const auto& c : cases) {
    auto got = ToolPhrase(c.name, J(c.input));
    EXPECT_EQ(got.kind, c.want.kind) << c.name << " " << c.input;
    EXPECT_EQ(got.action, c.want.action) << c.name << " " << c.input;
    EXPECT_EQ(got.detail, c.want.detail) << c.name << " " << c.input;
  }
}

TEST(ToolPhrase, LongNamesAndCommandsAreClipped) {
  std::string name(100, 'T');
  auto other = ToolPhrase(name, base::Json::object());
  EXPECT_EQ(other.action, std::string(78, 'T') + "…");

  base::Json in = base::Json::object();
  in["command"] = std::string(1000, 'x');
  auto bash = ToolPhrase("Bash", in);
  EXPECT_EQ(bash.detail, std::string(900, 'x') + "…");
  // Characters, not bytes: 900 CJK characters and the ellipsis.
  std::string cjk;
  for (int i = 0; i < 1000; ++i) cjk += "测";
  in["command"] = cjk;
  EXPECT_EQ(base::RuneCount(ToolPhrase("Bash", in).detail), 901u);
}

TEST(ClipProgress, CollapsesCleansAndClips) {
  EXPECT_EQ(ClipProgress("first   line\n  second\tline\n\nthird "), "first line second line third");
  EXPECT_EQ(ClipProgress("plan\nMARROWBAY_TURN: answer\n"), "plan");
  std::string s(80, 'a');
  EXPECT_EQ(ClipProgress(s), std::string(78, 'a') + "…");
  EXPECT_EQ(ClipProgress(std::string(78, 'a')), std::string(78, 'a'));
  // Terminal escapes and invalid bytes never come out as they are.
  std::string hostile = "red \x1b[31mtext\x07 \xff\xfe end";
  std::string got = ClipProgress(hostile);
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  EXPECT_EQ(got.find('\x07'), std::string::npos);
  EXPECT_TRUE(base::ValidUTF8(got));
  EXPECT_EQ(CleanDetail("a\r\nb\tc\x01"), "a\nb\tc\xEF\xBF\xBD");
}

TEST(ClipProgress, BlanksControlsAndTheClipBoundary) {
  const std::string a76(76, 'a'), a77(77, 'a'), a78(78, 'a');
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"\xC2\xA0 lead\xE3\x80\x80\r\v\ftrail\xE2\x80\x89", "lead trail"},  // Unicode and ASCII blanks
      {"a\xC2\x85" "b\x7f" "c", "a" + fffd + "b" + fffd + "c"},                // NEL and DEL are controls, not blanks
      {"x\xff\xc3", "x" + fffd + fffd},                                 // invalid and cut sequences
      {a76 + "   b", a76 + " b"},                                       // 80 runes written, 78 after collapsing
      {a77 + "  b", a77 + " …"},                                        // the blank is the 78th rune
      {a78 + " b", a78 + "…"},                                          // the blank is the 79th rune
      {a78 + "   ", a78},                                               // trailing blanks are dropped
      {a77 + "测测", a77 + "测…"},                                        // the clip falls between runes
      {a77 + "\x01", a77 + fffd},
      {a78 + "\x01", a78 + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipProgress(c.in), c.want) << c.in;
}

TEST(ClipProgress, HeadAndTextAsOne) {
  const std::string a80(80, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"读 ", "notes.txt"}, {"改 ", ""}, {"", "x"}, {"搜 ", a80}, {"a  ", "  b"},
      {"plan\n", "MARROWBAY_TURN: answer\n"}, {"\xe6", "\xb5\x8b"}, {"x\x1b", "[31m"},
  };
  for (const auto& [head, text] : cases) EXPECT_EQ(ClipProgress(head, text), ClipProgress(head + text)) << head << text;
}

// Printable ASCII words joined by single blanks go in as whole runs; the
// result must be what cleaning the text, splitting it into words, joining
// them by single blanks and clipping gives, wherever a blank pair, a
// control, a broken or wide rune falls against the runs' 16-byte steps and
// the 78th rune.
TEST(ClipProgress, SameAsCleaningSplittingJoiningAndClipping) {
  auto reference = [](std::string_view s) {
    std::string cleaned;
    for (std::size_t i = 0; i < s.size();) {
      const base::DecodedRune d = base::DecodeRune(s, i);
      const char32_t r = d.rune;
      const bool control = r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0);
      const bool kept = r == '\n' || r == '\t' || r == '\r' || r == '\v' || r == '\f';
      if (!d.valid || (control && !kept)) {
        base::AppendRune(cleaned, base::kRuneError);
      } else {
        cleaned.append(s.substr(i, d.size));
      }
      i += d.size == 0 ? 1 : d.size;
    }
    const std::string joined = vocab::text::Join(vocab::text::Fields(cleaned), " ");
    return base::RuneCount(joined) <= 78 ? joined : base::ClipRunes(joined, 78) + "…";
  };
  const std::string fragments[] = {" ",    "  ",         "   ", "\t",    " \n ", "\x01", "\x7f", "\xff",
                                   "\xe6\xb5\x8b", "\xc2\xa0", " \xe6\xb5\x8b", "\xe6\xb5", "~", "a b c"};
  for (const auto& fragment : fragments) {
    for (std::size_t at = 0; at <= 82; ++at) {
      for (const std::string& tail : {std::string(), std::string(" end"), std::string(30, 'z')}) {
        // Words of several lengths before the fragment, so that blanks fall
        // at every place of a step.
        std::string text;
        for (std::size_t w = 1; text.size() < at; ++w) text += std::string(w % 7 + 1, static_cast<char>('a' + w % 26)) + " ";
        text.resize(at);
        text += fragment + tail;
        EXPECT_EQ(ClipProgress(text), reference(text)) << "[" << text << "]";
      }
    }
  }
}

// The detail is cleaned and cut in one pass; it must equal cleaning the
// whole text and cutting it, wherever a CR, a control, a broken sequence or
// a wide rune falls beside the 900th rune (and beside an 8-byte step).
TEST(ClipDetail, SameAsCleaningThenCutting) {
  auto reference = [](std::string_view s) {
    std::string c = CleanDetail(s);
    return base::RuneCount(c) <= 900 ? c : base::ClipRunes(c, 900) + "…";
  };
  std::vector<std::string> texts = {"", "\r", "\r\r\n", "short \x1b[31m red", std::string(20000, 'q')};
  for (std::string_view tail : {"", "\r", "\r\r", "\n", "\t", "\xff", "\x01\x02", "\x7f", "\xC2\x85", "测测",
                                "\xe4\xb8", "\r测", "ab"}) {
    for (std::size_t len : {890, 897, 898, 899, 900, 901, 905}) {
      texts.push_back(std::string(len, 'a') + std::string(tail));
      texts.push_back(std::string(len, 'a') + std::string(tail) + std::string(20, 'b'));
    }
  }
  for (std::size_t at = 880; at < 910; ++at) {
    std::string t(1200, 'x');
    t[at] = '\r';
    texts.push_back(t);
    t[at] = '\x05';
    texts.push_back(t);
  }
  for (const auto& t : texts) EXPECT_EQ(ClipDetail(t), reference(t)) << t.size();
}

}  // namespace
}  // namespace runtimes
