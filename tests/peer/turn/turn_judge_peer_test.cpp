// A task of two turns with Claude Code: the first writes the file through
// the task's tool server and leaves a plan step open, the second ticks it
// off without touching a file. The ledger the loop posts after the first
// turn counts what it did; the second is no zero delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "claude_turn.h"
#include "harness.h"
#include "peer_env.h"

namespace {

using e2e::Json;
using ::testing::HasSubstr;

// The model of the tool-channel stand-in (which writes hello.txt through
// marrowbay_write), its first answer ending with a plan that leaves a step
// open; every answer after that closes the plan without another call.
std::string PlanningModel(const std::string& dir) {
  const std::string path = dir + "/planning_model.py";
  std::ofstream(path) << "import os, sys\n"
                         "sys.path.insert(0, os.environ['VT_STANDIN_DIR'])\n"
                         "sys.path.insert(0, '" VT_PEER_TOOLCHANNEL_DIR "')\n"
                         "import fake_model_server, mcp_model_server\n"
                         "inner = mcp_model_server.plan\n"
                         "answered = []\n"
                         "def plan(body):\n"
                         "    if body.get('tools') and answered:\n"
                         "        return [{'type': 'text', 'text': '核对过了，hello.txt 在。\\n'\n"
                         "                 'MARROWBAY_PLAN: 1[x] 写 hello.txt | 2[x] 核对内容'}], 'end_turn'\n"
                         "    blocks, stop = inner(body)\n"
                         "    if stop == 'end_turn' and body.get('tools'):\n"
                         "        answered.append(True)\n"
                         "        blocks = [dict(b, text=b['text'] + '\\nMARROWBAY_PLAN: 1[x] 写 hello.txt | 2[>] 核对内容')\n"
                         "                  if b.get('type') == 'text' else b for b in blocks]\n"
                         "    return blocks, stop\n"
                         "fake_model_server.plan = plan\n"
                         "fake_model_server.main()\n";
  return path;
}

class TurnJudgePeer : public peerturn::ClaudeTurnFixture {
 protected:
};

TEST_F(TurnJudgePeer, ClaudeCodesFirstTurnIsCountedInTheLedgerAndTheSecondIsNoZeroDelivery) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::StandIn server(PlanningModel(dir_), {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  Grant({"read", "write", "exec"});
  UseClaude(server);
  const std::string id = Seed("在工作区里写一个 hello.txt，再核对内容 marker-plan-task");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Status(id), "done") << o.out << o.err << "\nrequests:\n" << server.Log();
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/hello.txt"), "written through the channel\n") << o.out;
  EXPECT_THAT(o.out, HasSubstr("↻ 这一趟没到头，接着干：")) << o.out;

  std::vector<Json> loops;
  for (const auto& r : Requests()) {
    const std::string path = r.value("path", "");
    if (r.value("method", "") != "POST" || path.find("/commands/" + id + "/loop") == std::string::npos) continue;
    Json body = Json::parse(r.value("body", ""), nullptr, false);
    loops.push_back(body.is_object() ? body.value("loop", Json::object()) : Json::object());
  }
  ASSERT_EQ(loops.size(), 1u) << o.out;
  EXPECT_EQ(loops[0].value("turns", 0), 1) << loops[0].dump();
  EXPECT_EQ(loops[0].value("file_change_turns", 0), 1) << loops[0].dump();
  EXPECT_EQ(loops[0].value("spin_rounds", 0), 0) << loops[0].dump();
  EXPECT_EQ(loops[0]["plan"].value("revision", 0), 1) << loops[0].dump();
  EXPECT_EQ(loops[0]["plan"]["steps"][1].value("state", ""), "current") << loops[0].dump();

  const Json t = Task(id);
  EXPECT_EQ(t.value("verdict", ""), "SUCCESS") << o.out;
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  EXPECT_EQ(results[0]["changes"]["files"][0].value("path", ""), "hello.txt") << results[0].dump();
}

}  // namespace
