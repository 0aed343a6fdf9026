/*
 * Pins down which native tools a role keeps or loses, and how saved probe evidence is merged. The
 * role tests read the decision rows for a role, either one by one or reduced by Kept to the names
 * not denied. The evidence test saves three times to one file in a temporary folder, then checks
 * both the loaded rows and the raw text.
 */
#include "toolchannel/native_tools.h"

#include <gtest/gtest.h>

#include "enforce/enforce_test_util.h"

namespace toolchannel {
namespace {

// Names keep the order of the decision rows, so comparisons with the result are order-sensitive.
std::vector<std::string> Kept(std::string_view role) {
  std::vector<std::string> kept;
  for (const auto& d : ToolChainDecisionsFor(role)) {
    if (!d.deny) kept.push_back(d.tool);
  }
  return kept;
}

TEST(NativeTools, RolesKeepOnlyWhatTheChannelCannotDo) {
  EXPECT_EQ(CapabilitiesForRole(" Developer ").size(), 5u);
  EXPECT_EQ(CapabilitiesForRole("lawyer"), (std::set<std::string>{"file_io", "project_discovery", "shell"}));
  EXPECT_EQ(CapabilitiesForRole("sre").count("code_intelligence"), 1u);
  EXPECT_TRUE(Kept("lawyer").empty());
  EXPECT_EQ(Kept("developer"), std::vector<std::string>{"DesignSync"});
  EXPECT_EQ(Kept("fullstack"), std::vector<std::string>{"DesignSync"});
  EXPECT_EQ(DeniedNativeToolsUnion(),
            (std::vector<std::string>{"Bash", "DesignSync", "Edit", "Glob", "Grep", "LSP", "Monitor", "MultiEdit",
                                      "NotebookEdit", "NotebookRead", "Read", "Write"}));
}

TEST(NativeTools, DecisionDetails) {
  auto ds = ToolChainDecisionsFor("developer");
  // Stops the test before ds[11] is read. The rows are addressed by position, so adding or moving
  // a tool means renumbering 7, 10 and 11.
  ASSERT_EQ(ds.size(), 12u);
  const auto& bash = ds[7];
  EXPECT_EQ(bash.tool, "Bash");
  EXPECT_EQ(bash.classes, (std::vector<std::string>{"EXEC", "READ"}));
  EXPECT_EQ(bash.verdict, "CAPABILITY_INCOMPATIBLE");
  EXPECT_NE(bash.why.find("，而同一件事有受控等价通道 mcp__marrowbay__marrowbay_exec"), std::string::npos);
  const auto& lsp = ds[10];
  EXPECT_EQ(lsp.classes, (std::vector<std::string>{"CREDENTIAL", "EXEC", "NETWORK", "READ", "WRITE"}));
  EXPECT_EQ(lsp.widest_scope, "workspace+allowed_roots");
  const auto& design = ds[11];
  EXPECT_TRUE(design.mounted);
  EXPECT_NE(design.why.find("」是这个岗位干活必需的能力"), std::string::npos);
  const auto lawyer = ToolChainDecisionsFor("lawyer")[11];
  EXPECT_TRUE(lawyer.deny);
  EXPECT_NE(lawyer.why.find("这项能力没有挂在这个岗位上"), std::string::npos);
}

TEST(NativeTools, EvidenceKeepsOneEntryPerKindAndVersion) {
  enforce::testing::TempDir t;
  const std::string path = t / "cfg/tool_contract_evidence.json";
  // 1800000000 seconds plus 500000000 nanoseconds is the expected 08:00:00.5Z; the fraction is
  // written without trailing zeros.
  const base::Time at = base::Time::FromUnix(1800000000, 500000000, 0);
  // The padded, capitalised kind must land on the same entry as "codex", or three rows would load
  // instead of two.
  SaveToolContractEvidence(path, " Codex ", "0.5", {{"write", "CAPABLE"}, {"exec", "INCONCLUSIVE"}}, at);
  SaveToolContractEvidence(path, "codex", "0.5", {{"write", "UNAVAILABLE"}, {"exec", "UNAVAILABLE"}}, at);
  SaveToolContractEvidence(path, "codex", "0.6", {{"write", "CAPABLE"}, {"exec", "CAPABLE"}}, at);
  auto rows = LoadToolContractEvidence(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "codex");
  // The second save replaced the tiers of the first, so CAPABLE is gone.
  EXPECT_EQ(rows[0].tiers.at("write"), "UNAVAILABLE");
  EXPECT_EQ(rows[1].version, "0.6");
  EXPECT_NE(enforce::testing::ReadText(path).find("\"at\": \"2027-01-15T08:00:00.5Z\""), std::string::npos);
}

}  // namespace
}  // namespace toolchannel
