// Output recorded from the real Gemini CLI (0.61.0) against a local stand-in
// for its model API (testdata/fake_gemini_server.py): a run that reads
// notes.txt and runs a failing `make test`, then the same session resumed.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtimes/gemini_adapter.h"
#include "runtimes/testdata_test.h"

namespace runtimes {
namespace {

TEST(GeminiAdapter, RecordedFromTheRealProgram) {
  GeminiAdapter a;
  // The answer object is pretty-printed over many lines, with the run's
  // statistics after the answer.
  const std::string run = Testdata("gemini_recorded_run.json");
  ASSERT_GT(std::count(run.begin(), run.end(), '\n'), 10);
  auto parsed = a.Parse(run);
  EXPECT_EQ(parsed.answer, "notes.txt 读过了，make test 失败在 case_two，已记录。");
  EXPECT_EQ(parsed.sessionID.size(), 36u);
  std::stringstream lines(run);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(a.Progress(line).action, "") << line;

  auto resumed = a.Parse(Testdata("gemini_recorded_resume.json"));
  EXPECT_EQ(resumed.sessionID, parsed.sessionID);
  EXPECT_EQ(resumed.answer, parsed.answer);
}

}  // namespace
}  // namespace runtimes
