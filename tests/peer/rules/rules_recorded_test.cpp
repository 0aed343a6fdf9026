// The permission arguments we build for each Runtime, checked against the
// help pages recorded from the real programs (tests/peer/probes/testdata):
// every option we put on a command line must be one the program defines.
// Runs without npm; the peer test checks the same against today's release.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "command_lines.h"
#include "enforce/perm_args.h"
#include "runtimes/registry.h"

namespace {

std::string Recorded(const std::string& name) {
  std::ifstream in(std::string(VT_PROBES_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PermArgsAgainstRecordedHelp, EveryOptionIsDefined) {
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"claude", "claude_help.txt"}, {"codex", "codex_exec_help.txt"},   {"gemini", "gemini_help.txt"},
      {"qwen", "qwen_help.txt"},     {"opencode", "opencode_run_help.txt"}, {"pi", "pi_help.txt"}};
  const std::vector<vocab::GrantedTiers> grants = {
      {{"read", true}}, {{"read", true}, {"write", true}}, {{"read", true}, {"write", true}, {"exec", true}}, {{"exec", true}}};
  for (const auto& [kind, page] : programs) {
    const std::string help = Recorded(page);
    ASSERT_FALSE(help.empty()) << page;
    const auto defined = probes::HelpFlags(help);
    auto adapter = runtimes::NewAdapterForKind(kind);
    ASSERT_TRUE(adapter.ok()) << kind;
    for (const auto& g : grants) {
      vocab::ScopedPerms scope;
      scope.Device = g;
      auto built = enforce::BuildPermArgs(**adapter, scope);
      ASSERT_TRUE(built.ok()) << kind;
      for (const auto& flag : probes::CommandFlags(built->args)) {
        EXPECT_TRUE(defined.count(flag)) << kind << ": " << flag << " is not an option of " << page;
      }
    }
  }
}

}  // namespace
