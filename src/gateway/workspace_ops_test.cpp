/*
 * Runs the workspace calls against a fake gateway that records requests, then checks both what was
 * sent (path, query, exact body) and what the call made of the answer. The fixture supplies the
 * client, the context and the fake, and a test can script an answer to reach cases the fake would
 * not produce itself. The last two tests need no gateway: they check how an agent record is read,
 * identified and written.
 */
#include "gateway/workspace_ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gateway/test_util.h"

namespace gateway {
namespace {

using fakes::Answer;
using namespace gateway::testing;
using Json = nlohmann::ordered_json;

class WorkspaceOpsTest : public GatewayTest {};

TEST_F(WorkspaceOpsTest, WorkspaceObjectIsReadAtItsOwnAddress) {
  auto ws = Workspace(*client, ctx);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(ws->at("id"), kWs);
  EXPECT_EQ(gw.Requests().back().path, WsPath(""));
}

TEST_F(WorkspaceOpsTest, AgentRecordRoundTripsThroughTheGateway) {
  AgentState a = AgentIdentity(kWs, kDevice, "claude-code", "laptop", "/home/u/proj", "idle", "");
  a.runtime_inventory.generated_at = base::Time::FromUnix(1767225600, 0);
  RuntimeInventoryItem item;
  item.kind = "codex";
  item.display = "Codex";
  item.installed = true;
  item.auth = "ok";
  item.version = "0.30.1";
  item.path = "/usr/bin/codex";
  a.runtime_inventory.items = {item};
  ASSERT_FALSE(PutAgent(*client, ctx, a));
  std::string body = gw.Requests().back().body;
  // The comparison is on the exact text, so it fixes key order as well as values. Empty
  // workspace_id and model are still written, while the empty current task is left out. The time
  // 1767225600 must appear as 2026-01-01T00:00:00Z.
  EXPECT_EQ(body, R"({"id":")" + a.id + R"(","workspace_id":"","agent_id":"cli-testhost/claude-code",)"
                  R"("name":"claude-code @ laptop","model":"","workdir":"/home/u/proj","state":"idle",)"
                  R"("runtime_inventory":{"generated_at":"2026-01-01T00:00:00Z","items":[{"kind":"codex",)"
                  R"("display":"Codex","installed":true,"auth":"ok","version":"0.30.1","path":"/usr/bin/codex"}]},)"
                  R"("device":"cli-testhost","runtime":"claude-code"})");
  auto agents = Agents(*client, ctx);
  ASSERT_TRUE(agents.ok()) << agents.error().message();
  EXPECT_NE(base::WriteJson(*agents).find(a.id), std::string::npos);
}

TEST_F(WorkspaceOpsTest, ResumePostsAnEmptyObject) {
  ASSERT_FALSE(Resume(*client, ctx));
  EXPECT_EQ(gw.Requests().back().path, WsPath("/resume"));
  EXPECT_EQ(gw.Requests().back().body, "{}");
}

TEST_F(WorkspaceOpsTest, ManifestPushPullAndConflicts) {
  vocab::FileManifestPayload m;
  m.baseline_kind = "none";
  m.files = {vocab::FileEntry{"a.txt", std::string(64, 'a'), 3, "untracked", "", false, ""}};
  auto shards = PutManifest(*client, ctx, m);
  ASSERT_TRUE(shards.ok()) << shards.error().message();
  EXPECT_EQ(gw.Requests().back().body, base::WriteJson(vocab::ToJson(m)));

  auto got = GetManifest(*client, ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(gw.Requests().back().query, "");
  EXPECT_EQ(got->source_device, kDevice);
  ASSERT_TRUE(got->manifest.has_value());
  EXPECT_EQ(got->manifest->files.at(0).path, "a.txt");
  GetManifest(*client, ctx, "cli-other host");  // the answer does not matter here
  EXPECT_EQ(gw.Requests().back().query, "device=cli-other+host");

  // Clearing the log first lets the check below prove that an empty conflict list causes no
  // request at all.
  gw.ClearRequests();
  auto none = ReportConflicts(*client, ctx, "cli-x", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(gw.Requests().empty());
  vocab::FileConflict fc{"a.txt", std::string(64, 'a'), "", "remote_deleted"};
  auto raised = ReportConflicts(*client, ctx, "cli-x", {fc});
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(*raised, 1);
  EXPECT_EQ(gw.Requests().back().body,
            R"({"conflicts":[)" + base::WriteJson(vocab::ToJson(fc)) + R"(],"source_device":"cli-x"})");
  // A scripted failure shows that the HTTP status survives in the error that PutManifest returns,
  // rather than being replaced by a complaint about the body.
  gw.Script("POST", WsPath("/files/manifest"), {Answer::Error(500, "满了")});
  EXPECT_EQ(HttpStatusOf(PutManifest(*client, ctx, m).error()), 500);
}

TEST_F(WorkspaceOpsTest, EnvironmentReportAndInstructions) {
  Json report{{"device_id", kDevice}, {"reported_at", "2026-12-14T10:00:00Z"}, {"items", Json::array()}};
  ASSERT_FALSE(ReportEnv(*client, ctx, report));
  EXPECT_EQ(gw.Requests().back().body, base::WriteJson(report));
  gw.SetEnvInstructions(kWs, Json::array({Json{{"tool", "node"}, {"action", "install"}}}));
  auto ins = GetEnvInstructions(*client, ctx, kDevice);
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  EXPECT_EQ(gw.Requests().back().body, std::string(R"({"device_id":")") + kDevice + "\"}");
  ASSERT_EQ(ins->instructions.size(), 1u);
  EXPECT_EQ(ins->instructions[0].at("tool"), "node");
  // Covers the uneven answer: null instructions must read as an empty list, and warnings and
  // deferred entries must still arrive beside it.
  gw.Script("POST", WsPath("/env/instructions"),
            {Answer::Status(200, R"({"instructions":null,"warnings":["慢"],"deferred":[{"tool":"go"}]})")});
  ins = GetEnvInstructions(*client, ctx, kDevice);
  ASSERT_TRUE(ins.ok());
  EXPECT_TRUE(ins->instructions.empty());
  EXPECT_EQ(ins->warnings, std::vector<std::string>{"慢"});
  EXPECT_EQ(ins->deferred.size(), 1u);
}

// The cases fix the order of preference: "prompt" is used alone, loses to "system_prompt" when
// both are there, and is ignored without an error when it is a number.
TEST(AgentStateTest, PromptKeyStandsForSystemPrompt) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"id":"a","prompt":"be brief"})", "be brief"},
      {R"({"id":"a","prompt":"old","system_prompt":"new"})", "new"},
      {R"({"id":"a","prompt":42})", ""},
  };
  for (const auto& c : cases) {
    AgentState a;
    auto j = base::ParseJson(c.doc);
    ASSERT_TRUE(j.ok());
    ASSERT_FALSE(FromJson(*j, &a)) << c.doc;
    EXPECT_EQ(a.system_prompt, c.want) << c.doc;
    EXPECT_EQ(a.id, "a");
  }
  AgentState a;
  // Unlike a numeric prompt, a numeric state must make the whole read fail.
  auto bad = base::ParseJson(R"({"state": 3})");
  EXPECT_TRUE(FromJson(*bad, &a));
}

TEST(AgentStateTest, StableUuidAndIdentity) {
  // First 16 bytes of the SHA-256 with version 5 and the 10 variant bits.
  std::string u = StableUUID("marrowbay-agent:ws:cli-h/codex");
  // The version is the 5 that opens the third group, 575c. The variant is in the b that opens the
  // fourth group, b742: b is 1011 in binary, so its top two bits are 10.
  EXPECT_EQ(u, "06413f4c-a92e-575c-b742-d45563cd259d");
  EXPECT_NE(u, StableUUID("marrowbay-agent:ws:cli-h/claude-code"));
  // A display name made only of blanks counts as none, so the name is plain "codex" without the "@
  // laptop" style suffix.
  AgentState a = AgentIdentity("ws", "cli-h", "codex", "  ", "/p", "running", "t1");
  EXPECT_EQ(a.id, u);
  EXPECT_EQ(a.name, "codex");
  EXPECT_EQ(a.agent_id, "cli-h/codex");
  EXPECT_EQ(a.current_task, "t1");
  // A default record shows which keys are written even when empty, and that an inventory without
  // items is written as null, not as [].
  EXPECT_EQ(base::WriteJson(ToJson(AgentState{})),
            R"({"id":"","workspace_id":"","name":"","model":"","state":"",)"
            R"("runtime_inventory":{"generated_at":"0001-01-01T00:00:00Z","items":null}})");
}

}  // namespace
}  // namespace gateway
