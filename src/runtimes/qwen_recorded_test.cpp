// Event lines recorded from the real Qwen Code (0.15.10) against a local
// stand-in for an OpenAI-compatible chat API (testdata/fake_chat_server.py):
// a run that reads notes.txt and runs a failing `make test`, then the same
// session resumed.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtimes/qwen_adapter.h"
#include "runtimes/runtime_spec.h"
#include "runtimes/spec_adapter.h"
#include "runtimes/testdata_test.h"

namespace runtimes {
namespace {

QwenAdapter NewQwen() { return QwenAdapter(std::make_unique<SpecAdapter>(BuiltinSpec("qwen-code").value())); }

TEST(QwenAdapter, RecordedFromTheRealProgram) {
  QwenAdapter a = NewQwen();
  const std::string stream = Testdata("qwen_recorded_stream.jsonl");
  std::vector<std::pair<std::string, std::string>> got;
  std::string readDetail;
  std::stringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& it : a.ProgressAll(line)) {
      got.emplace_back(it.kind, it.action);
      if (it.kind == "read") readDetail = it.detail;
    }
  }
  // The failing `make test` comes back without the error mark: its outcome
  // is not reported at all rather than reported as passed.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"think", "先读一下 notes.txt。"},
                     {"read", "读 notes.txt"},
                     {"test", "跑 shell 命令"},
                     {"think", "notes.txt 读过了，make test 失败在 case_two，已记录。"}}));
  EXPECT_EQ(readDetail.substr(readDetail.size() - 10), "/notes.txt");
  auto parsed = a.Parse(stream);
  EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。");
  EXPECT_EQ(parsed.sessionID.size(), 36u);
  // Input counted with cache reads: 3600 in of which 1200 cached.
  EXPECT_EQ(a.Usage().Tokens, (RuntimeUsageTokens{2400, 90, 1200, 0}));
  EXPECT_EQ(a.ContextUsedTokens(), 400);

  QwenAdapter r = NewQwen();
  auto resumed = r.Parse(Testdata("qwen_recorded_resume.jsonl"));
  EXPECT_EQ(resumed.sessionID, parsed.sessionID);
  EXPECT_EQ(resumed.answer, parsed.answer);
}

// An error-marked shell result (the command could not run) is still a
// failed test; Progress gives the same first item as ProgressAll.
TEST(QwenAdapter, TestOutcomeOnlyFromTheErrorMark) {
  QwenAdapter a = NewQwen();
  auto call = [](const char* id) {
    return std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")") + id +
           R"(","name":"run_shell_command","input":{"command":"npm test"}}]}})";
  };
  auto result = [](const char* id, bool err) {
    return std::string(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")") + id +
           R"(","is_error":)" + (err ? "true" : "false") + R"(,"content":"boom"}]}})";
  };
  EXPECT_EQ(a.Progress(call("c1")).kind, "test");
  EXPECT_EQ(a.Progress(result("c1", false)).action, "");
  EXPECT_EQ(a.Progress(call("c2")).kind, "test");
  ProgressItem failed = a.Progress(result("c2", true));
  EXPECT_EQ(failed.kind, "test_fail");
  EXPECT_EQ(failed.action, "测试失败");
  EXPECT_EQ(failed.detail, "boom");
}

}  // namespace
}  // namespace runtimes
