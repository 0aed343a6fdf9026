// Our adapters against the help pages and version lines recorded from the
// real programs (testdata/, taken with `<program> [subcommand] --help` and
// `<program> --version` in the offline sandbox of probes_peer_test.cpp, the
// npm versions named in the table). Runs without npm, so a change to an
// adapter's command line that the recorded version would refuse is caught
// on every machine; the peer test checks the same against today's release.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_lines.h"
#include "runtimes/adapter.h"
#include "runtimes/grammar_probe.h"
#include "runtimes/registry.h"

namespace {

using probes::CommandFlags;
using probes::HelpFlags;
using probes::Joined;

std::string Recorded(const std::string& name) {
  std::ifstream in(std::string(VT_PROBES_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HelpFlagsReader, OptionLinesOfTheUsualLayouts) {
  const std::string help =
      "Usage: prog [options]\n"
      "  -c, --continue                        Continue the conversation; see --resume\n"
      "  --allowedTools, --allowed-tools <tools...>\n"
      "      Comma list (e.g. --not-an-option)\n"
      "  --tools, -t <tools>            Allowlist\n"
      "      --approval-mode             Set the mode  [string]\n"
      "  -d, --debug [filter]\n"
      "  --mode=<m>                            Mode; wraps onto\n"
      "                                        --wrapped-mention, which is no option\n"
      "  --                                    End of options\n";
  EXPECT_EQ(HelpFlags(help), (std::set<std::string>{"-c", "--continue", "--allowedTools", "--allowed-tools", "--tools",
                                                    "-t", "--approval-mode", "-d", "--debug", "--mode"}));
  EXPECT_EQ(CommandFlags({"exec", "--json", "--prompt=-x", "-", "-o", "json", "--", "--not-a-flag"}),
            (std::vector<std::string>{"--json", "--prompt", "-o"}));
  EXPECT_EQ(probes::UnlistedOptions({"run", "--agent", "build", "--share"}, {"run"}, {"--agent"}),
            std::vector<std::string>{"--share"});
  EXPECT_EQ(probes::UnlistedOptions({"--agent", "build"}, {"run"}, {"--agent"}).size(), 1u);
}

// The reader on the recorded pages: options are taken from their own
// lines only, never from descriptions or examples that mention them.
TEST(HelpFlagsReader, RecordedPages) {
  const struct {
    std::string file;
    std::vector<std::string> defined, mentionedOnly;
  } cases[] = {
      // Wrapped description lines of Claude Code's help start with options
      // it mentions ("--print: ...", "--permission-prompt-tool) or ...").
      {"claude_help.txt",
       {"--allowedTools", "--allowed-tools", "-p", "--print", "--disallowedTools", "--dangerously-skip-permissions"},
       {"--print:", "--permission-prompt-tool", "--permission-prompt-tool)", "--plugin-dir."}},
      {"codex_exec_help.txt", {"-c", "--config", "--skip-git-repo-check", "--json", "-o"}, {}},
      {"gemini_help.txt", {"-y", "--yolo", "--approval-mode", "-o", "--output-format"}, {}},
      {"pi_help.txt", {"--tools", "-t", "-nt", "--export"}, {}},
  };
  for (const auto& c : cases) {
    const std::set<std::string> flags = HelpFlags(Recorded(c.file));
    for (const auto& f : c.defined) EXPECT_TRUE(flags.count(f)) << c.file << ": " << f;
    for (const auto& f : c.mentionedOnly) EXPECT_FALSE(flags.count(f)) << c.file << ": " << f;
  }
}

struct Recording {
  std::string kind;
  std::string release;  // npm package and version the files come from
  std::string help;     // help page of the subcommand below
  std::vector<std::string> sub;
  std::string versionOutput;
  std::string version;
};

const std::vector<Recording> kRecordings = {
    {"claude", "@anthropic-ai/claude-code 2.1.346", "claude_help.txt", {}, "claude_version.txt", "2.1.346"},
    // Under a home in the temporary folder codex prints a warning line
    // before its version line.
    {"codex", "@openai/codex 0.172.0", "codex_exec_help.txt", {"exec"}, "codex_version.txt", "0.172.0"},
    {"gemini", "@google/gemini-cli 0.61.0", "gemini_help.txt", {}, "gemini_version.txt", "0.61.0"},
    {"qwen", "@qwen-code/qwen-code 0.15.10", "qwen_help.txt", {}, "qwen_version.txt", "0.15.10"},
    {"opencode", "opencode-ai 1.19.5", "opencode_run_help.txt", {"run"}, "opencode_version.txt", "1.19.5"},
    {"pi", "@earendil-works/pi-coding-agent 0.74.2", "pi_help.txt", {}, "pi_version.txt", "0.74.2"},
};

void PrintTo(const Recording& r, std::ostream* os) { *os << r.release; }

class RecordedHelp : public ::testing::TestWithParam<Recording> {};

TEST_P(RecordedHelp, AdapterReadsTheVersionLine) {
  const Recording& r = GetParam();
  auto desc = runtimes::LookupDescriptorByKind(r.kind);
  ASSERT_TRUE(desc);
  auto adapter = desc->New();
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  const std::string out = Recorded(r.versionOutput);
  ASSERT_FALSE(out.empty()) << r.versionOutput;
  EXPECT_EQ((*adapter)->ParseVersion(out), r.version) << out;
}

TEST_P(RecordedHelp, RunCommandLinesUseOnlyRecordedOptions) {
  const Recording& r = GetParam();
  auto desc = runtimes::LookupDescriptorByKind(r.kind);
  ASSERT_TRUE(desc);
  auto adapter = desc->New();
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  const std::set<std::string> listed = HelpFlags(Recorded(r.help));
  ASSERT_TRUE(listed.count("--help")) << r.help << " not read";

  if (auto grammar = runtimes::GrammarFor(r.kind)) {
    for (const auto& key : grammar->ArgKeys) {
      if (key.rfind("-", 0) == 0) {
        EXPECT_TRUE(listed.count(key)) << r.release << " has no " << key;
      }
    }
  }
  for (const auto& args : probes::RunCommandLines(**adapter, "/opt/bin/" + r.kind, "/work", "/cfg/mcp.json")) {
    EXPECT_EQ(probes::UnlistedOptions(args, r.sub, listed), std::vector<std::string>{})
        << r.release << " does not define these; command line: " << Joined(args);
  }
}

INSTANTIATE_TEST_SUITE_P(Releases, RecordedHelp, ::testing::ValuesIn(kRecordings),
                         [](const ::testing::TestParamInfo<Recording>& info) { return info.param.kind; });

}  // namespace
