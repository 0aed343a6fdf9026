// The opening of a turn with a real Runtime: `vantrel run --once` gives a
// child task to Claude Code from the peer npm cache, whose model (a loopback
// stand-in) tries to write a file through the task's built-in tool server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "claude_turn.h"
#include "harness.h"
#include "peer_env.h"

namespace {

using e2e::Json;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnOpenPeer : public peerturn::ClaudeTurnFixture {
 protected:
};

// A child task whose parent allowed it to read only, on a device granted
// read, write and exec: Claude Code runs read-only and the tool server
// refuses the write its model asks for.
TEST_F(TurnOpenPeer, ClaudeCodeRunsAChildTaskWithinItsParentsCeiling) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::StandIn server(std::string(VT_PEER_TOOLCHANNEL_DIR) + "/mcp_model_server.py", {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  Grant({"read", "write", "exec"});
  UseClaude(server);
  const std::string id =
      Admin("POST", std::string("/__fake/workspaces/") + e2e::kWs + "/tasks",
            Json{{"text", "在工作区里写一个 hello.txt marker-child-task"},
                 {"parent_task", "parent-0123456789"},
                 {"perm_ceiling", Json::array({"read"})}})
          .value("id", std::string());
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  🔒 这是 parent-0 派出的子任务，授权上限是它的（read）—— 收掉了 exec、write")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("本次以只读模式执行")) << o.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/proj/hello.txt")) << o.out << "\nrequests:\n" << server.Log();
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump() << o.out;
  EXPECT_FALSE(results[0].value("files_touched", false)) << results[0].dump();
}

}  // namespace
