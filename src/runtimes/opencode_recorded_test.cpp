// Event lines recorded from the real OpenCode (1.19.5) against a local
// stand-in for an OpenAI-compatible chat API (testdata/fake_chat_server.py):
// a run that reads notes.txt and runs a failing `make test`, then the same
// session resumed.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtimes/runtime_spec.h"
#include "runtimes/spec_adapter.h"
#include "runtimes/testdata_test.h"

namespace runtimes {
namespace {

TEST(OpenCodeStream, RecordedFromTheRealProgram) {
  SpecAdapter a(BuiltinSpec("opencode").value());
  const std::string stream = Testdata("opencode_recorded_stream.jsonl");
  std::vector<std::pair<std::string, std::string>> got;
  std::string readDetail, testDetail;
  std::stringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& it : a.ProgressAll(line)) {
      got.emplace_back(it.kind, it.action);
      if (it.kind == "read") readDetail = it.detail;
      if (it.kind == "test") testDetail = it.detail;
    }
  }
  // Each tool is reported once, when it has finished; every step ends with
  // the context in use.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"think", "先读一下 notes.txt。"},
                     {"read", "read notes.txt"},
                     {"context", "上下文 1230 tokens"},
                     {"test", "跑 shell 命令"},
                     {"context", "上下文 1230 tokens"},
                     {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"},
                     {"context", "上下文 1230 tokens"}}));
  EXPECT_EQ(readDetail.substr(readDetail.size() - 10), "/notes.txt");
  EXPECT_EQ(testDetail, "make test");
  auto parsed = a.Parse(stream);
  EXPECT_EQ(parsed.answer, "先读一下 notes.txt。\n\nnotes.txt 读过了，make test 失败在 case_two，已记录。");
  EXPECT_EQ(parsed.sessionID.rfind("ses_", 0), 0u) << parsed.sessionID;
  // Input counted without cache reads: three steps of 800, 30 out, 400 read.
  EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{2400, 90, 1200, 0}));
  EXPECT_EQ(a.ContextUsedTokens(), 1230);

  SpecAdapter r(BuiltinSpec("opencode").value());
  auto resumed = r.Parse(Testdata("opencode_recorded_resume.jsonl"));
  EXPECT_EQ(resumed.sessionID, parsed.sessionID);
  EXPECT_EQ(resumed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。");
}

}  // namespace
}  // namespace runtimes
