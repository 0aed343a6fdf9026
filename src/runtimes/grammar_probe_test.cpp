/*
 * Exercises the grammar table, the argument hash, the probe and its cache file. Small shell
 * scripts stand in for the Runtimes and record each start in a side file, so a test can tell a
 * cached verdict from a fresh run by counting lines. Each test that touches files uses its own
 * temporary folder, whose cache lives in a subfolder that does not exist at first. The last test
 * runs the fake Runtimes from the source tree instead of scripts written on the spot.
 */
#include "runtimes/grammar_probe.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/file.h"

namespace runtimes {
namespace {

namespace fs = std::filesystem;

// Owns one scratch folder and deletes it with everything inside when the test ends; the error code
// overload keeps the destructor from throwing.
struct TempDir {
  fs::path path;
  TempDir() {
    path = platform::MakeTempDir(fs::temp_directory_path().string(), "vt-grammar-").value_or("");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A program that counts its runs in <name>.runs, then runs `body`.
  std::string Program(const std::string& name, const std::string& body) const {
    auto p = (path / name).string();
    // The counting line comes before the body, so a start is recorded even when the body exits at
    // once or with an error.
    std::ofstream(p) << "#!/bin/sh\necho x >> '" << p << ".runs'\n" << body << "\n";
    fs::permissions(p, static_cast<fs::perms>(0755));
    return p;
  }
  // A program that was never started has no .runs file, which reads as zero.
  int Runs(const std::string& name) const {
    std::ifstream in(path / (name + ".runs"));
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  // The cfg folder is not created here, so a save has to make it, and its absence shows that
  // nothing was saved.
  std::string Cache() const { return (path / "cfg" / "grammar_probe.json").string(); }
  // The probe's options: this folder's cache file, the fake programs run
  // outside any boundary.
  GrammarProbeOptions Options() const {
    GrammarProbeOptions o;
    o.cachePath = Cache();
    o.wrap = ProbeWrap::Unconfined();
    return o;
  }
};

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GrammarTable, RowsAndPhrases) {
  ASSERT_EQ(RuntimePermGrammars().size(), 4u);
  // One term for each row in table order. The gemini and qwen rows hold the same two phrases, and
  // both pairs are counted.
  EXPECT_EQ(RuntimePrivateInvalidNeedles().size(), 4u + 3u + 2u + 2u);
  EXPECT_EQ(GrammarFor(" Claude ")->Name, "claude/allow-deny-tools@2.x");
  EXPECT_FALSE(GrammarFor("claude-code"));  // no aliases
  EXPECT_FALSE(GrammarFor("kimi"));
}

TEST(GrammarProbe, ArgvHash) {
  auto h = GrammarProbeArgvHash({"--yolo"});
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The zero byte separates arguments; order matters.
  EXPECT_NE(GrammarProbeArgvHash({"a b"}), GrammarProbeArgvHash({"a", "b"}));
  EXPECT_NE(GrammarProbeArgvHash({"a", "b"}), GrammarProbeArgvHash({"b", "a"}));
  EXPECT_NE(GrammarProbeArgvHash({"ab"}), GrammarProbeArgvHash({"a", "b"}));
}

TEST(GrammarProbe, NothingToProbeTouchesNoFile) {
  TempDir d;
  platform::CancelToken ctx;
  // First no arguments with a usable name, then arguments with a blank executable; either one
  // alone is enough to skip the probe.
  for (auto [exe, args] : {std::pair<std::string, std::vector<std::string>>{"claude", {}},
                           {"  ", {"--yolo"}}}) {
    GrammarProbe g = ProbeRuntimeGrammar(ctx, "claude", exe, "2.1.0", args, d.Options());
    EXPECT_TRUE(g.OK);
    EXPECT_EQ(g.Why, "没有权限参数要探（这一家原生一格都不表达）");
  }
  EXPECT_FALSE(fs::exists(d.path / "cfg"));
}

TEST(GrammarProbe, AcceptedArgumentsAreCachedPerKindVersionAndArguments) {
  TempDir d;
  platform::CancelToken ctx;
  std::string exe = d.Program("claude", "echo 'Usage: claude [options]'; exit 0");
  // One rule names a tool the contract knows and the other, Frob(x), does not, so exactly one
  // entry should come back as unknown.
  std::vector<std::string> args = {"--permission-mode", "acceptEdits", "--allowedTools", "Bash(git:*),Frob(x)"};

  GrammarProbe first = ProbeRuntimeGrammar(ctx, "Claude", exe, "2.1.0", args, d.Options());
  EXPECT_TRUE(first.OK) << first.Why;
  EXPECT_EQ(first.Grammar, "claude/allow-deny-tools@2.x");
  // Accepted arguments and unknown tools are independent findings: OK stays true although a rule
  // names an unknown tool.
  EXPECT_EQ(first.UnknownPermTools, std::vector<std::string>{"Frob(x)"});
  EXPECT_EQ(d.Runs("claude"), 1);
  // The form 2000-01-01T00:00:00Z has 20 characters, so this length and the final Z rule out
  // fractions and other offsets.
  ASSERT_EQ(first.At.size(), 20u);
  EXPECT_EQ(first.At.back(), 'Z');

  auto doc = base::ParseJson(Slurp(d.Cache()));
  ASSERT_TRUE(doc.ok());
  const std::string key = "Claude|2.1.0|" + first.ArgvHash;  // the kind as passed
  ASSERT_TRUE(doc->contains(key)) << doc->dump();
  // Fields that are never stored or are empty must be missing from the entry, not present with an
  // empty value.
  EXPECT_FALSE((*doc)[key].contains("unknown_perm_tools"));
  EXPECT_FALSE((*doc)[key].contains("why"));
  // The file must be 0600 and the folder made for it 0700, that is, open to their owner alone.
  EXPECT_EQ((fs::status(d.Cache()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ((fs::status(d.path / "cfg").permissions() & fs::perms::all), fs::perms::owner_all);

  // Times have whole seconds, so after more than one second a fresh probe would carry another
  // time. Equal At values then prove that the stored verdict was returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  GrammarProbe again = ProbeRuntimeGrammar(ctx, "Claude", exe, "2.1.0", args, d.Options());
  EXPECT_EQ(d.Runs("claude"), 1);  // no process
  EXPECT_TRUE(again.OK);
  EXPECT_EQ(again.At, first.At);
  // This list is not in the file, so it must have been worked out again for the cached verdict.
  EXPECT_EQ(again.UnknownPermTools, std::vector<std::string>{"Frob(x)"});

  // Another version, argument order or kind spelling is probed anew.
  ProbeRuntimeGrammar(ctx, "Claude", exe, "2.2.0", args, d.Options());
  // The two option pairs change places; the meaning is the same but the hash differs.
  std::vector<std::string> swapped = {args[2], args[3], args[0], args[1]};
  ProbeRuntimeGrammar(ctx, "Claude", exe, "2.1.0", swapped, d.Options());
  ProbeRuntimeGrammar(ctx, "claude", exe, "2.1.0", args, d.Options());
  // One start from the first probe plus one for each of the three variations; the repeated probe
  // added none.
  EXPECT_EQ(d.Runs("claude"), 4);
  doc = base::ParseJson(Slurp(d.Cache()));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->size(), 4u);
}

TEST(GrammarProbe, RejectionsAndFailures) {
  TempDir d;
  platform::CancelToken ctx;
  const std::vector<std::string> args = {"--permission-mode", "plan"};

  // A known phrase in any letter case, from another kind's row too.
  std::string rej = d.Program("rej", "echo 'error: Unknown Option '\\''--PERMISSION-MODE'\\'''; exit 2");
  // The quoting in the script makes the shell print '--PERMISSION-MODE' in single quotes, as the
  // phrase needs. The probed kind is codex while the phrase belongs to the claude row.
  GrammarProbe g = ProbeRuntimeGrammar(ctx, "codex", rej, "0.9", args, d.Options());
  EXPECT_FALSE(g.OK);
  EXPECT_FALSE(g.SpawnFailed);
  // The reason quotes the phrase as the table spells it, not as the program printed it.
  EXPECT_EQ(g.Why, "这一版不认我们下发的权限参数：unknown option '--permission-mode'");
  EXPECT_EQ(g.Grammar, "codex/sandbox-mode+approval-policy@0.x");
  ProbeRuntimeGrammar(ctx, "codex", rej, "0.9", args, d.Options());
  EXPECT_EQ(d.Runs("rej"), 1);  // cached

  // An unknown failure names the exit and the last line, and is not cached.
  std::string odd = d.Program("odd", "printf 'first line\\n  something   went\\twrong  \\n\\n'; exit 3");
  g = ProbeRuntimeGrammar(ctx, "gemini", odd, "0.1", args, d.Options());
  EXPECT_FALSE(g.OK);
  // The trailing blank line is dropped, the last remaining line is taken and its runs of blanks
  // and tabs shrink to single spaces.
  EXPECT_EQ(g.Why, "这一版不认我们下发的权限参数（exit exit status 3）：something went wrong");
  ProbeRuntimeGrammar(ctx, "gemini", odd, "0.1", args, d.Options());
  // A second start shows that the unexplained failure was not stored.
  EXPECT_EQ(d.Runs("odd"), 2);

  // A program that cannot start.
  g = ProbeRuntimeGrammar(ctx, "qwen", (d.path / "missing").string(), "1", args, d.Options());
  EXPECT_FALSE(g.OK);
  EXPECT_TRUE(g.SpawnFailed);
  EXPECT_EQ(g.Why.rfind("起不了这个 Runtime 的进程（不是参数不兼容）：", 0), 0u) << g.Why;
  auto doc = base::ParseJson(Slurp(d.Cache()));
  ASSERT_TRUE(doc.ok());
  // Of the three kinds probed here only the codex rejection left an entry.
  EXPECT_EQ(doc->size(), 1u);
}

TEST(GrammarProbe, MalformedCacheIsEmptyAndGetsReplaced) {
  TempDir d;
  platform::CancelToken ctx;
  fs::create_directories(d.path / "cfg");
  // The folder is made beforehand so that a broken cache file can be planted; loading must treat
  // it as a miss and saving must start afresh.
  std::ofstream(d.Cache()) << "{not json";
  std::string exe = d.Program("gemini", "exit 0");
  GrammarProbe g = ProbeRuntimeGrammar(ctx, "gemini", exe, "0.2", {"--yolo"}, d.Options());
  EXPECT_TRUE(g.OK);
  auto doc = base::ParseJson(Slurp(d.Cache()));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ(doc->begin().key(), "gemini|0.2|" + g.ArgvHash);
  EXPECT_EQ(Slurp(d.Cache()).substr(0, 4), "{\n  ");  // two-space indentation
}

// Eight threads save different versions to one file. If the read and the write of a save were not
// under one lock, a thread could write back an old copy and lose another's entry.
TEST(GrammarProbe, ConcurrentSavesKeepEveryVerdict) {
  TempDir d;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      GrammarProbe g;
      g.Kind = "claude";
      g.Version = std::to_string(i);
      g.ArgvHash = "0123456789abcdef";
      g.OK = true;
      SaveGrammarProbeAt(d.Cache(), g);
    });
  }
  // Every save must have finished before the entries are counted.
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(LoadGrammarProbeAt(d.Cache(), "claude", std::to_string(i), "0123456789abcdef")) << i;
  }
}

TEST(GrammarProbe, FakeRuntimesReadTheirHelpAndCacheIt) {
  const std::string fakes = std::string(VT_SOURCE_TREE) + "/tests/fakes/runtimes/";
  TempDir d;
  platform::CancelToken ctx;
  struct Case {
    const char* kind;
    std::vector<std::string> args;
  } cases[] = {
      {"claude", {"--permission-mode", "acceptEdits", "--allowedTools", "Bash(git:*)"}},
      {"codex", {"-c", "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"never\""}},
      {"gemini", {"--approval-mode", "auto_edit"}},
      {"qwen", {"--approval-mode", "yolo"}},
  };
  // The kind is also the file name of the fake, and all four verdicts go into the same cache file.
  for (const auto& c : cases) {
    GrammarProbe g = ProbeRuntimeGrammar(ctx, c.kind, fakes + c.kind, "1.0", c.args, d.Options());
    EXPECT_TRUE(g.OK) << c.kind << ": " << g.Why;
    EXPECT_FALSE(g.Grammar.empty()) << c.kind;
    auto cached = LoadGrammarProbeAt(d.Cache(), c.kind, "1.0", g.ArgvHash);
    ASSERT_TRUE(cached) << c.kind;
    EXPECT_TRUE(cached->OK);
    // The same time in both shows that the entry read back is the one this probe saved.
    EXPECT_EQ(cached->At, g.At);
  }
}

}  // namespace
}  // namespace runtimes
