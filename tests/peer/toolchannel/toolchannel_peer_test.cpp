// The real `vantrel tool-server` driven by real MCP clients: the official
// TypeScript SDK client, the inspector's command-line mode, and Claude Code
// with the server registered through --mcp-config against the model
// stand-in. Skipped, with the reason, when the npm programs are missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "enforce/gate_files.h"
#include "harness.h"
#include "peer_env.h"
#include "platform/process.h"
#include "server_files.h"
#include "runtimes/claude_adapter.h"
#include "toolchannel/journal.h"

namespace {

std::string McpCache() {
  const char* v = std::getenv("VT_PEER_MCP");
  return v ? v : VT_PEER_MCP_DEFAULT;
}

std::string McpNotReady() {
  const std::string dir = McpCache();
  if (std::filesystem::exists(dir + "/ready")) return "";
  std::string why = peer::ReadSmallFile(dir + "/skipped");
  return why.empty() ? "the MCP npm cache at " + dir + " is not ready" : why;
}

#define VT_REQUIRE_MCP()                                                              \
  do {                                                                                \
    const std::string vt_why = McpNotReady();                                         \
    if (!vt_why.empty()) GTEST_SKIP() << "peer test skipped: " << vt_why;             \
  } while (0)

class ToolChannelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.root().empty());
    std::filesystem::create_directories(tree_.proj());
    peer::ServerFiles files;
    ASSERT_TRUE(peer::MakeServerFiles(tree_.root(), tree_.proj(), files));
    cfg_ = files.cfg;
    gate_ = files.gate;
    journal_ = files.journal;
  }
  std::vector<std::string> ServerArgs() const {
    return {"tool-server", "--workspace", tree_.proj(), "--task", "peer-task", "--perms", "exec,read,write",
            "--journal", journal_, "--gate", gate_, "--config-dir", cfg_};
  }
  std::vector<toolchannel::ToolJournalEntry> Journal() const {
    auto text = platform::ReadFile(journal_);
    return toolchannel::ParseToolJournal(text.ok() ? *text : "");
  }
  platform::Output Node(std::vector<std::string> args) {
    platform::ProcessSpec ps;
    ps.program = "node";
    ps.args = std::move(args);
    ps.dir = tree_.root();
    auto r = platform::RunAndCapture(ps);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : platform::Output{};
  }

  peerstreams::Tree tree_;
  std::string cfg_, gate_, journal_;
};

TEST_F(ToolChannelPeer, OfficialSdkClientUsesEveryFileToolAndTheExecTool) {
  VT_REQUIRE_MCP();
  base::Json steps = base::Json::parse(R"([
    {"list": true},
    {"call": "marrowbay_write", "args": {"path": "src/a.txt", "content": "alpha\n"}},
    {"call": "marrowbay_edit", "args": {"path": "src/a.txt", "old": "alpha", "new": "beta"}},
    {"call": "marrowbay_read", "args": {"path": "src/a.txt"}},
    {"call": "marrowbay_read", "args": {"path": "src/a.txt", "offset": "1", "length": 2}},
    {"call": "marrowbay_exec", "args": {"command": "cat src/a.txt", "timeout_sec": "30"}},
    {"call": "marrowbay_read", "args": {"path": "../outside.txt"}},
    {"call": "marrowbay_write", "args": {"path": ".git/hooks/pre-commit", "content": "x"}},
    {"call": "marrowbay_glob", "args": {"pattern": "**/*.txt"}},
    {"call": "marrowbay_write", "args": {"path": "src/m.go", "content": "package m\n\nfunc Run() {}\n"}},
    {"call": "marrowbay_lsp", "args": {"operation": "symbols", "path": "src/m.go"}},
    {"call": "no_such_tool", "args": {}},
    {"request": "server/discover"},
    {"request": "ping"}
  ])");
  base::Json plan = base::Json::object();
  plan["command"] = VANTREL_BIN;
  plan["args"] = ServerArgs();
  plan["env"] = base::Json{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                           {"HOME", tree_.home()}};
  plan["steps"] = steps;
  const std::string plan_path = tree_.root() + "/plan.json";
  ASSERT_TRUE(platform::WriteFileAtomic(plan_path, base::WriteJson(plan)).ok());
  platform::Output out = Node({std::string(VT_PEER_TOOLCHANNEL_DIR) + "/sdk_client.mjs",
                               McpCache() + "/node_modules/@modelcontextprotocol/sdk", plan_path});
  ASSERT_EQ(out.status.code, 0) << out.err << out.out;
  auto doc = base::ParseJson(out.out);
  ASSERT_TRUE(doc.ok()) << out.out;
  EXPECT_EQ((*doc)["server"]["name"], "marrowbay-tool-server");
  const base::Json& r = (*doc)["results"];
  ASSERT_EQ(r.size(), steps.size()) << out.out;
  EXPECT_EQ(r[0]["tools"].size(), 8u);
  EXPECT_EQ(r[1]["isError"], false);
  EXPECT_EQ(r[2]["isError"], false);
  EXPECT_EQ(r[3]["text"], "beta\n");
  EXPECT_EQ(r[4]["text"], "et");
  EXPECT_EQ(r[5]["text"], "beta\n");
  EXPECT_EQ(r[6]["isError"], true);
  EXPECT_NE(r[6]["text"].get<std::string>().find("越界"), std::string::npos);
  EXPECT_EQ(r[7]["isError"], true);
  EXPECT_EQ(r[8]["isError"], false);
  EXPECT_EQ(r[8]["text"], "notes.txt\nsrc/a.txt");
  EXPECT_EQ(r[10]["text"], "3\tfunc\tRun");
  EXPECT_EQ(r[11]["text"], "unknown tool: no_such_tool");
  EXPECT_EQ(r[12]["error"]["code"], -32601);
  EXPECT_EQ(r[13]["error"]["code"], -32601);
  EXPECT_FALSE(std::filesystem::exists(tree_.proj() + "/.git/hooks/pre-commit"));

  std::vector<std::string> seen;
  for (const auto& e : Journal()) seen.push_back(e.tool + (e.denied ? " denied" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"write", "edit", "exec", "read denied", "write denied", "write"}));
}

TEST_F(ToolChannelPeer, InspectorCommandLine) {
  VT_REQUIRE_MCP();
  const std::string cli = McpCache() + "/node_modules/@modelcontextprotocol/inspector/cli/build/index.js";
  auto run = [&](std::vector<std::string> method) {
    std::vector<std::string> args{cli, VANTREL_BIN};
    for (const auto& a : ServerArgs()) args.push_back(a);
    args.insert(args.end(), method.begin(), method.end());
    return Node(args);
  };
  platform::Output list = run({"--method", "tools/list"});
  ASSERT_EQ(list.status.code, 0) << list.err;
  auto tools = base::ParseJson(list.out);
  ASSERT_TRUE(tools.ok()) << list.out;
  EXPECT_EQ((*tools)["tools"].size(), 8u);
  EXPECT_EQ((*tools)["tools"][5]["inputSchema"]["required"], base::Json::array({"command"}));

  platform::Output write = run({"--method", "tools/call", "--tool-name", "marrowbay_write", "--tool-arg",
                                "path=b.txt", "content=written by the inspector"});
  ASSERT_EQ(write.status.code, 0) << write.err;
  EXPECT_NE(write.out.find("已写入"), std::string::npos) << write.out;
  auto content = platform::ReadFile(tree_.proj() + "/b.txt");
  EXPECT_EQ(content.ok() ? *content : "", "written by the inspector");

  platform::Output refused = run({"--method", "tools/call", "--tool-name", "marrowbay_exec", "--tool-arg",
                                  "command=rm -rf ../home"});
  EXPECT_NE(refused.out.find("\"isError\": true"), std::string::npos) << refused.out << refused.err;
  EXPECT_TRUE(std::filesystem::exists(tree_.home()));

  platform::Output prompts = run({"--method", "prompts/list"});
  EXPECT_NE(prompts.status.code, 0);
  EXPECT_NE((prompts.out + prompts.err).find("-32601"), std::string::npos) << prompts.out << prompts.err;
}

TEST_F(ToolChannelPeer, ClaudeCodeWritesThroughTheChannel) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::StandIn server(std::string(VT_PEER_TOOLCHANNEL_DIR) + "/mcp_model_server.py", {tree_.proj()},
                              tree_.root(), {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  base::Json entry = base::Json::object();
  entry["command"] = VANTREL_BIN;
  entry["args"] = ServerArgs();
  base::Json mcp = base::Json::object();
  mcp["mcpServers"] = base::Json{{"marrowbay", entry}};
  const std::string mcp_path = tree_.root() + "/marrowbay-mcp.json";
  ASSERT_TRUE(platform::WriteFileAtomic(mcp_path, base::WriteJson(mcp)).ok());

  runtimes::ClaudeAdapter a;
  runtimes::RunSpec spec;
  spec.Bin = peerstreams::Program("claude");
  spec.Dir = tree_.proj();
  spec.Stream = true;
  spec.Text = "用 marrowbay_write 在工作区里写 hello.txt。";
  spec.Extra = a.WriteModeArgs(true).args;
  spec.Extra.insert(spec.Extra.end(), {"--mcp-config", mcp_path, "--strict-mcp-config"});
  spec.ExtraEnv = tree_.Env();
  for (const auto& [k, v] : peerstreams::ClaudeStandInEnv(tree_, server)) spec.ExtraEnv[k] = v;
  peerstreams::RunResult r = peerstreams::RunReal(a, spec, std::chrono::seconds(240));
  ASSERT_FALSE(r.timedOut) << peerstreams::Describe(r);
  ASSERT_EQ(r.exitCode, 0) << peerstreams::Describe(r);
  auto content = platform::ReadFile(tree_.proj() + "/hello.txt");
  EXPECT_EQ(content.ok() ? *content : "", "written through the channel\n")
      << peerstreams::Describe(r) << "\nrequests:\n" << server.Log();
  bool journaled = false;
  for (const auto& e : Journal()) journaled = journaled || (e.tool == "write" && e.path == "hello.txt" && e.ok);
  EXPECT_TRUE(journaled) << platform::ReadFile(journal_).value_or("");
}

}  // namespace
