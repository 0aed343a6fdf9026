// A tier approved while Claude Code runs, inside the Linux OS boundary:
// `vantrel run --once` against the fake-gateway program with Claude Code
// from the peer npm cache, whose model is a loopback stand-in that runs a
// script of the workspace through the tool server's marrowbay_exec. Without
// exec the boundary does not let the script run; the approval restarts
// Claude Code inside the boundary of the new grants, with its session, and
// the script runs there.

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

// The model: load marrowbay_exec when it is deferred, run ./check.sh
// through it until its output says CHECK-OK (at most three times), then
// answer with the turn line.
std::string CheckingModel(const std::string& dir) {
  const std::string path = dir + "/checking_model.py";
  std::ofstream(path)
      << "import os, sys\n"
         "sys.path.insert(0, os.environ['VT_STANDIN_DIR'])\n"
         "import fake_model_server\n"
         "EXEC = 'mcp__marrowbay__marrowbay_exec'\n"
         "def blocks(body, role, kind):\n"
         "    for m in body.get('messages', []):\n"
         "        c = m.get('content')\n"
         "        if m.get('role') == role and isinstance(c, list):\n"
         "            for b in c:\n"
         "                if isinstance(b, dict) and b.get('type') == kind:\n"
         "                    yield b\n"
         "def text_of(b):\n"
         "    c = b.get('content')\n"
         "    return c if isinstance(c, str) else ' '.join(x.get('text', '') for x in c or [] if isinstance(x, dict))\n"
         "def uses(body, name):\n"
         "    return sum(1 for b in blocks(body, 'assistant', 'tool_use') if b.get('name') == name)\n"
         "def plan(body):\n"
         "    tools = [t.get('name') for t in body.get('tools') or []]\n"
         "    if not tools:\n"
         "        return [{'type': 'text', 'text': 'ok'}], 'end_turn'\n"
         "    if any('CHECK-OK' in text_of(b) for b in blocks(body, 'user', 'tool_result')):\n"
         "        return [{'type': 'text', 'text': 'check.sh 跑通了。\\nMARROWBAY_TURN: answer'}], 'end_turn'\n"
         "    n = uses(body, EXEC)\n"
         "    if n >= 3:\n"
         "        return [{'type': 'text', 'text': 'check.sh 没跑通。'}], 'end_turn'\n"
         "    if EXEC in tools:\n"
         "        return [{'type': 'tool_use', 'id': 'toolu_exec_%d' % n, 'name': EXEC,\n"
         "                 'input': {'command': './check.sh'}}], 'tool_use'\n"
         "    k = uses(body, 'ToolSearch')\n"
         "    if 'ToolSearch' in tools and k < 4:\n"
         "        return [{'type': 'tool_use', 'id': 'toolu_search_%d' % k, 'name': 'ToolSearch',\n"
         "                 'input': {'query': 'select:' + EXEC, 'max_results': 1}}], 'tool_use'\n"
         "    return [{'type': 'text', 'text': '没有看到 marrowbay_exec 这个工具。'}], 'end_turn'\n"
         "fake_model_server.plan = plan\n"
         "fake_model_server.main()\n";
  return path;
}

class RestartPeer : public peerturn::ClaudeTurnFixture {
 protected:
};

TEST_F(RestartPeer, AnApprovedExecRestartsClaudeCodeInsideTheWiderBoundary) {
  VT_PEER_REQUIRE_NPM();
  const platform::FsBoundarySupport& support = platform::ProbeFsBoundary();
  if (!support.available) GTEST_SKIP() << "this kernel offers no Landlock: " << support.text;
  peerstreams::StandIn server(CheckingModel(dir_), {dir_ + "/proj"}, dir_,
                              {{"VT_STANDIN_DIR", peerstreams::TestdataDir()}});
  ASSERT_EQ(server.error(), "");
  std::ofstream(dir_ + "/proj/check.sh") << "#!/bin/sh\necho CHECK-OK\n";
  std::error_code ec;
  std::filesystem::permissions(dir_ + "/proj/check.sh", std::filesystem::perms(0755), ec);
  ASSERT_FALSE(ec) << ec.message();
  Grant({"read", "write"});
  UseClaude(server, "on");
  std::string id = Seed("运行工作区里的 check.sh marker-restart-task");
  e2e::Outcome o = ApprovingTheFirstCard(id, {"read", "write", "exec"}, [&] { return RunOnce("--once"); });
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ↻ 批到「执行脚本 / 命令」会改变沙箱边界，同一趟里用新边界重起 claude（第 1 次，attempt 不变，会话接着上一段）"))
      << o.out;
  ASSERT_EQ(Status(id), "done") << o.out << o.err << "\nrequests:\n" << server.Log();
  EXPECT_THAT(Task(id).value("summary", ""), HasSubstr("check.sh 跑通了")) << Task(id).dump();
  // The restarted Claude Code went on with the conversation it had: a
  // request after the restart carries the first exec call of the run
  // before it.
  bool resumed = false;
  for (const std::string& line : peerstreams::Lines(server.Log())) {
    resumed = resumed || (line.find("toolu_exec_0") != std::string::npos && line.find("toolu_exec_1") != std::string::npos);
  }
  EXPECT_TRUE(resumed) << server.Log();
}

}  // namespace
