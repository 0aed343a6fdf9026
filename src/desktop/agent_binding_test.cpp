/*
 * Checks the reading of printed documents and their projection with fixed JSON texts, without
 * starting the program. View chains DecodeLocalAgents and ProjectAgentBinding as a successful
 * fetch does; the other cases feed failures or status output straight to the functions.
 */
#include "desktop/agent_binding.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

// The expectations only record a failure and go on, so a text that decodes badly is still
// projected and can cause further mismatches.
base::Json View(const std::string& doc_text) {
  LocalAgentDoc doc;
  auto parsed = base::ParseJson(doc_text);
  EXPECT_TRUE(parsed.ok());
  EXPECT_FALSE(DecodeLocalAgents(*parsed, &doc));
  return ProjectAgentBinding(doc);
}

TEST(AgentBinding, ProjectsTheLocalAgentsDocument) {
  base::Json v = View(R"({"code":"mismatch","current_workspace":" ws-a ","serving":["  ws-b ",""],
    "agents":[{"pid":41,"workspace":"ws-b","binary":"/bin/vantrel","serves_current":false,"liveness":"alive"}],
    "next":{"code":"kill_other","kill_candidates":[41]}})");
  // Compared as text, which also fixes the order of the members. Both workspaces come out trimmed,
  // and the empty entry in "serving" adds no " / ".
  EXPECT_EQ(base::WriteJson(v),
            R"({"mismatch":"MISMATCH","config_workspace":"ws-a","workspace":"ws-b","pid":41,"binary":"/bin/vantrel","next_code":"kill_other","kill_candidates":[41]})");

  EXPECT_EQ(View(R"({"code":"other"})")["unknown_reason"], "cli_code_other");
  EXPECT_EQ(View(R"({"code":"other"})")["mismatch"], "UNKNOWN");
  EXPECT_EQ(View(R"({"code":"unknown","unknown_reason":"no_current_workspace"})")["unknown_reason"],
            "no_current_workspace");
  // A null list and a missing one both have to come out as an empty array.
  for (const char* doc : {R"({"code":"ok","next":{"kill_candidates":null}})", R"({"code":"ok"})"}) {
    EXPECT_EQ(View(doc)["kill_candidates"], base::Json::array()) << doc;
  }
  EXPECT_EQ(View(R"({"code":"none"})")["mismatch"], "NO_AGENT");
}

TEST(AgentBinding, WithoutADocumentTheViewSaysUnknownWithTheCode) {
  base::Json v = BindingFailureView(Coded("cli_not_found"));
  EXPECT_EQ(v["mismatch"], "UNKNOWN");
  EXPECT_EQ(v["binding_error_code"], "cli_not_found");
  EXPECT_EQ(v["kill_candidates"], base::Json::array());
  // A plain failure has no code, so the fallback is expected.
  EXPECT_EQ(BindingFailureView(Plain("exit status 1"))["binding_error_code"], "cli_not_found");

  LocalAgents missing;
  missing.failure = NotJson("agents --json", "bad");
  base::Json doc = AgentsDocument(missing);
  EXPECT_EQ(doc["unknown_reason"], "cli_output_not_json");
  EXPECT_EQ(doc["cli_error_args"], base::Json::parse(R"(["agents --json","bad"])"));
}

TEST(AgentBinding, AFieldOfTheWrongTypeIsNoDocument) {
  LocalAgentDoc doc;
  // The pid is a text here; one bad member inside an entry refuses the whole document.
  EXPECT_EQ(DecodeLocalAgents(base::Json::parse(R"({"agents":[{"pid":"77"}]})"), &doc).code, "not_json");
}

TEST(AgentStatus, ReadsTheDaemonStatus) {
  // The schema 2 case expects an empty raw state although it says "running": nothing is read from
  // an unknown schema. "strange" is readable, so it keeps its raw state and has no unreadable
  // reason.
  struct Case {
    std::string out;
    Failure failure;
    std::string word, raw, unreadable;
  } cases[] = {
      {R"({"schema":1,"state":"installed_not_loaded","running":false})", {}, "PLIST_ORPHAN", "installed_not_loaded", ""},
      {R"({"schema":1,"state":"running","running":true,"pid":"12"})", {}, "RUNNING", "running", ""},
      {R"({"schema":1,"state":"strange"})", {}, "UNKNOWN", "strange", ""},
      {R"({"schema":2,"state":"running"})", {}, "UNKNOWN", "", "cli_output_not_json"},
      {"", Coded("cli_not_found"), "UNKNOWN", "", "cli_unavailable"},
      {"错误: 还没做", Plain("exit status 1"), "UNKNOWN", "", "cli_output_not_json"},
  };
  for (const auto& c : cases) {
    DaemonStatus s = ParseAgentStatus(c.out, c.failure);
    EXPECT_EQ(s.word, c.word) << c.out;
    EXPECT_EQ(s.raw_state, c.raw) << c.out;
    EXPECT_EQ(s.unreadable, c.unreadable) << c.out;
  }
  EXPECT_EQ(ParseAgentStatus(R"({"schema":1,"state":"running","running":null})", {}).running, base::Json());
}

}  // namespace
}  // namespace desktop
