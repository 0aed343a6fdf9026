// The whole turn with a real Runtime: `vantrel run --once` claims a task
// from the fake-gateway program and carries it out with Claude Code from the
// peer npm cache, whose model is a loopback stand-in that writes a file
// through the task's built-in tool server and answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "claude_turn.h"
#include "harness.h"
#include "peer_env.h"
#include "platform/fs_boundary.h"

namespace {

using e2e::Json;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnPeer : public peerturn::ClaudeTurnFixture {
 protected:
};

// Inside the OS boundary the Runtime reaches the tool server of its task
// too: the server it starts, confined with it, rewrites a file of the
// workspace in place (it may not remove names there) and appends to its
// journal.
TEST_F(TurnPeer, InsideTheOsBoundaryClaudeCodeWritesThroughTheToolServer) {
  VT_PEER_REQUIRE_NPM();
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  peerstreams::StandIn server(std::string(VT_PEER_TOOLCHANNEL_DIR) + "/mcp_model_server.py", {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  Grant({"read", "write", "exec"});
  UseClaude(server, "on");
  std::ofstream(dir_ + "/proj/hello.txt") << "before the task\n";
  std::string id = Seed("在工作区里写一个 hello.txt marker-confined-task");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("这一趟带上了内建 marrowbay 工具")) << o.out;
  ASSERT_EQ(Status(id), "done") << o.out << o.err << "\nrequests:\n" << server.Log();
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/hello.txt"), "written through the channel\n") << o.out;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/proj")) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-")));
  }
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  EXPECT_EQ(results[0]["changes"]["files"][0].value("path", ""), "hello.txt") << results[0].dump();
  // The confined server appended to its journal: the write is in the
  // activity list.
  EXPECT_THAT(Log(id).value("activity", Json::array()).dump(), HasSubstr("hello.txt")) << o.out;
}

// The model of the tool-channel stand-in, ending every answer with the turn
// line the turn's frame asks for: an answer-only turn (the resumed task
// below) counts as done only when it says it is an answer.
std::string AnsweringModel(const std::string& dir) {
  const std::string path = dir + "/answering_model.py";
  std::ofstream(path) << "import os, sys\n"
                         "sys.path.insert(0, os.environ['VT_STANDIN_DIR'])\n"
                         "sys.path.insert(0, '" VT_PEER_TOOLCHANNEL_DIR "')\n"
                         "import fake_model_server, mcp_model_server\n"
                         "inner = mcp_model_server.plan\n"
                         "def plan(body):\n"
                         "    blocks, stop = inner(body)\n"
                         "    if stop == 'end_turn':\n"
                         "        blocks = [dict(b, text=b['text'] + '\\nMARROWBAY_TURN: answer') if b.get('type') == 'text'\n"
                         "                  else b for b in blocks]\n"
                         "    return blocks, stop\n"
                         "fake_model_server.plan = plan\n"
                         "fake_model_server.main()\n";
  return path;
}

TEST_F(TurnPeer, ClaudeCodeCarriesATaskToDoneAndTheNextTaskResumesItsSession) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::StandIn server(AnsweringModel(dir_), {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  Grant({"read", "write", "exec"});
  UseClaude(server);

  std::string first = Seed("在工作区里写一个 hello.txt marker-first-task");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("这一趟带上了内建 marrowbay 工具")) << o.out;
  ASSERT_EQ(Status(first), "done") << o.out << o.err << "\nrequests:\n" << server.Log();
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/hello.txt"), "written through the channel\n") << o.out;
  EXPECT_THAT(Task(first).value("summary", ""), HasSubstr("hello.txt 已经通过 marrowbay_write 写好了"));
  Json results = Log(first).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(first).dump();
  const Json& r = results[0];
  EXPECT_EQ(r.value("ran_runtime", ""), "claude") << r.dump();
  EXPECT_GT(r["evidence"].value("tokens_in", 0), 0) << r.dump();
  ASSERT_TRUE(r["changes"]["files"].is_array()) << r.dump();
  ASSERT_EQ(r["changes"]["files"].size(), 1u) << r.dump();
  EXPECT_EQ(r["changes"]["files"][0].value("path", ""), "hello.txt");
  EXPECT_EQ(r["changes"]["files"][0].value("added", 0), 1);
  // The write is in the activity list, from the tool journal.
  EXPECT_THAT(Log(first).value("activity", Json::array()).dump(), HasSubstr("hello.txt"));

  // The next task continues the same conversation: its first request to
  // the model carries the first task's text.
  std::string second = Seed("再看一眼 hello.txt marker-second-task");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(second), "done") << o.out << o.err;
  bool resumed = false;
  for (const std::string& line : peerstreams::Lines(server.Log())) {
    resumed = resumed || (line.find("marker-first-task") != std::string::npos &&
                          line.find("marker-second-task") != std::string::npos);
  }
  EXPECT_TRUE(resumed) << server.Log();
}

// In a git project Claude Code runs git itself around the task (the
// status in its prompt, the refs it reads through the repository's
// alternates): none of it is refused, and the user is told of no refusal.
TEST_F(TurnPeer, ClaudeCodeInAGitProjectIsRefusedNothing) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::StandIn server(AnsweringModel(dir_), {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  Grant({"read", "write", "exec"});
  UseClaude(server);
  std::ofstream(dir_ + "/proj/README.md") << "# proj\n";
  ASSERT_EQ(e2e::RunShell("cd " + dir_ + "/proj && git init -q && git add README.md && "
                          "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -qm init"),
            0);
  std::string id = Seed("在工作区里写一个 hello.txt marker-git-task");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Status(id), "done") << o.out << o.err << "\nrequests:\n" << server.Log();
  EXPECT_THAT(o.out, Not(HasSubstr("拦下"))) << o.out;
  EXPECT_THAT(o.out, Not(HasSubstr("判不出真身"))) << o.out;
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  EXPECT_FALSE(results[0].contains("blocked_actions")) << results[0].dump();
  EXPECT_EQ(results[0].value("verdict", ""), "SUCCESS") << results[0].dump();
  // Its git did run, through the command gate: the refs of the alternates
  // read by the function it defines among the settings.
  EXPECT_THAT(Log(id).value("activity", Json::array()).dump(), HasSubstr("core.alternateRefsCommand=f()"))
      << Log(id).dump();
}

// A read-only task: the Runtime's own file tools are switched off, and it
// finds the files it needs through the tool server's glob tool.
TEST_F(TurnPeer, AReadOnlyTaskFindsFilesThroughGlob) {
  VT_PEER_REQUIRE_NPM();
  peerstreams::StandIn server(std::string(VT_PEER_TOOLCHANNEL_DIR) + "/glob_model_server.py", {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  Grant({"read"});
  UseClaude(server);
  std::filesystem::create_directories(dir_ + "/proj/docs/deep");
  std::ofstream(dir_ + "/proj/docs/guide.md") << "# guide\n";
  std::ofstream(dir_ + "/proj/docs/deep/notes.md") << "# notes\n";
  std::ofstream(dir_ + "/proj/main.go") << "package main\n";
  std::string id = Seed("列出工作区里所有的 Markdown 文件 marker-glob-task");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("这一趟带上了内建 marrowbay 工具")) << o.out;
  ASSERT_EQ(Status(id), "done") << o.out << o.err << "\nrequests:\n" << server.Log();
  EXPECT_THAT(Task(id).value("summary", ""), HasSubstr("docs/deep/notes.md\ndocs/guide.md")) << Task(id).dump();
  Json results = Log(id).value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << Log(id).dump();
  // Nothing changed: the result carries no change list at all.
  EXPECT_FALSE(results[0].contains("changes")) << results[0].dump();
}

}  // namespace
