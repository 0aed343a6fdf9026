// The end of a whole turn with a real Runtime: Claude Code from the peer npm
// cache, whose model is a loopback stand-in, writes hello.txt through the
// task's tool server; the file goes to the fake-gateway program as a blob
// and the result's change set names it by its hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "claude_turn.h"
#include "harness.h"
#include "peer_env.h"

namespace {

using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;

// SHA-256 of "written through the channel\n", what the stand-in model has
// the tool server write.
constexpr const char* kWrittenHash = "dc0e35fbd553fdba054f840f35e64ff7e00537ac5664e0da07727377f7ddf100";

class SettlePeer : public peerturn::ClaudeTurnFixture {
 protected:
};

TEST_F(SettlePeer, ClaudeCodeWritesAFileAndItIsPostedAsABlobNamedInTheChangeSet) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::StandIn server(std::string(VT_PEER_TOOLCHANNEL_DIR) + "/mcp_model_server.py", {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  Grant({"read", "write", "exec"});
  UseClaude(server);
  const std::string id = Seed("在工作区里写一个 hello.txt marker-settle-task");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(e2e::ReadFile(dir_ + "/proj/hello.txt"), "written through the channel\n")
      << o.out << o.err << "\nrequests:\n" << server.Log();
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  const Json& files = results[0]["changes"]["files"];
  ASSERT_TRUE(files.is_array() && files.size() == 1) << results[0].dump();
  EXPECT_EQ(files[0].value("path", ""), "hello.txt");
  EXPECT_EQ(files[0].value("hash", ""), kWrittenHash) << results[0].dump();
  EXPECT_EQ(files[0].value("size", 0), 28) << results[0].dump();
  bool posted = false;
  for (const Json& r : Requests()) {
    posted = posted || (r.value("method", "") == "POST" &&
                        r.value("path", "") == std::string("/api/workspaces/") + kWs + "/blobs/" + kWrittenHash);
  }
  EXPECT_TRUE(posted) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⓘ 已上传 1 份产物，手机上可以直接打开")) << o.out;
}

}  // namespace
