// Turns of the shipped program with a stand-in Runtime.
#pragma once

#include <string>

#include "executor_fixture.h"

namespace e2e {

// Steps of the stand-in Claude Code's scenarios. One that calls the task's
// tool server with `calls` (a turn without its answer when a call fails):
inline Json ToolCallsStep(const Json& calls) { return Json{{"mcp", Json{{"calls", calls}, {"required", true}}}}; }
inline Json WriteCall(const std::string& path, const std::string& content) {
  return Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", path}, {"content", content}}}};
}
inline Json ExecCall(const std::string& command) {
  return Json{{"tool", "marrowbay_exec"}, {"arguments", Json{{"command", command}}}};
}
// A turn's last line: Claude Code's result with `answer`.
inline Json ClaudeResult(const std::string& answer, const std::string& session) {
  return Json{{"out_json", Json{{"type", "result"},
                                {"subtype", "success"},
                                {"is_error", false},
                                {"result", answer},
                                {"session_id", session}}}};
}

class StandInTurnFixture : public ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
    record_ = dir_ + "/runtime.jsonl";
    UseRuntime("claude", "");
  }
  // The stand-in `program` as the configured Runtime, with more VT_FAKE_*
  // assignments. The stand-in keeps its record and scenarios beside the
  // workspace, where an OS boundary would not let it write: these runs go
  // without one (tests/e2e/boundary runs turns inside it). The tool-channel
  // preflight stops after its registration stage: the stand-ins cannot
  // follow the probe's prompt, and their runs would count.
  void UseRuntime(const std::string& program, const std::string& more) {
    extra_env_ = "MARROWBAY_OS_BOUNDARY=off MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR "/" + program +
                 " VT_FAKE_RECORD=" + record_ + " MARROWBAY_TOOL_CHANNEL_PROBE=off " + more;
  }

  std::string record_;
  int scenarios_ = 0;
};

}  // namespace e2e
