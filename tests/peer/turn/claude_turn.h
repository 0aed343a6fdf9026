// Turns of the shipped program with Claude Code from the peer npm cache.
#pragma once

#include <string>

#include "executor_fixture.h"
#include "harness.h"

namespace peerturn {

class ClaudeTurnFixture : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
  }
  // Claude Code from the cache, talking to `server`; its configuration is
  // the default one under the test's HOME (the OS boundary lets it keep
  // its sessions there). The tool-channel preflight stops after its
  // registration stage (the stand-in plays one turn only).
  void UseClaude(const peerstreams::StandIn& server, const std::string& boundary = "off") {
    extra_env_ = "MARROWBAY_RUNTIME=" + peerstreams::Program("claude") +
                 " MARROWBAY_TOOL_CHANNEL_PROBE=off ANTHROPIC_BASE_URL=" + server.base() +
                 " ANTHROPIC_API_KEY=sk-ant-peer-test-dummy CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"
                 " DISABLE_AUTOUPDATER=1 IS_SANDBOX=1 MARROWBAY_OS_BOUNDARY=" + boundary;
  }
};

}  // namespace peerturn
