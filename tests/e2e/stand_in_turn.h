// Turns of the shipped program with a stand-in Runtime.
#pragma once

#include <string>

#include "executor_fixture.h"

namespace e2e {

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
