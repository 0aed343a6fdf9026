// Before a task run spends model quota: does the chosen Runtime really write
// and run commands through the built-in tool server? Each needed tier is
// answered from the verdict cache or probed in two stages: the registration
// the adapter produces is started and driven over MCP by us, then the
// Runtime itself runs a tiny prompt in a scratch folder; both are judged by
// the side effect on disk and the tool journal.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "enforce/exec_gate.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "runtimes/launch.h"
#include "toolchannel/verdicts.h"

namespace toolchannel {

// "mb" and 24 lower-case hex digits of 12 random bytes ("mb" and the time in
// nanoseconds when the system has no random bytes to give).
std::string ToolChannelProbeNonce();
// "echo <nonce>>probe_exec.txt".
std::string ToolChannelExecCommand(std::string_view nonce);
// The prompt of the Runtime stage for a tier.
std::string ToolChannelProbePrompt(std::string_view tier, std::string_view nonce);
// The texts of an MCP tool result's "content" list, one per line.
std::string McpResultText(const base::Json& result);

// Starts the Runtime for a spec, waits for it, and returns its decoded
// standard output and error (and "[exit] ..." when it failed). Only a
// failure to start is an error.
using RuntimeProbeRunner = std::function<std::pair<std::string, base::Error>(
    const platform::CancelToken& ctx, runtimes::RuntimeAdapter& adapter, const runtimes::RunSpec& spec)>;
std::pair<std::string, base::Error> RunToolChannelRuntimeProbe(const platform::CancelToken& ctx,
                                                               const runtimes::LaunchServices& launch,
                                                               runtimes::RuntimeAdapter& adapter,
                                                               const runtimes::RunSpec& spec);

// What the preflight reads of the process and the machine; empty members
// read this process. Tests replace them.
struct PreflightEnv {
  // The exec gate's environment: where gates are made, the program the
  // shims and the tool server start from.
  enforce::GateEnv gate;
  std::function<std::string(const std::string&)> getenv;
  RuntimeProbeRunner run_runtime;  // empty: RunToolChannelRuntimeProbe with plain starts
  std::ostream* out = nullptr;             // standard output when null
  std::string tmp_dir;                     // the system's temporary folder when empty
  // The configuration root handed to the tool server (--config-dir);
  // MARROWBAY_CONFIG_DIR of this process when empty.
  std::string config_dir;
  // The agent program's version for the MCP handshake.
  std::string program_version;
  std::chrono::milliseconds registration_limit{30000};
  std::chrono::milliseconds runtime_limit{180000};
};

struct RegistrationStageInput {
  std::string dir;
  std::string journal;
  std::string tier;
  std::string nonce;
};
struct RegistrationStageResult {
  bool ok = false;
  std::vector<std::string> tools;
  std::string reason;
};
// Starts the server command line exactly as registered (the Runtime's
// environment for children plus `extra_env`), sends initialize, tools/list
// and one call of the tier's tool, and checks the side effect; prints the
// start diagnostics.
RegistrationStageResult ProbeToolServerRegistration(const platform::CancelToken& ctx,
                                                    const std::vector<std::string>& command_line,
                                                    const std::map<std::string, std::string>& extra_env,
                                                    const RegistrationStageInput& in, const PreflightEnv& env = {});

// Both stages for one tier; never reads or writes the cache's verdicts
// (its clock and probe budget are used).
ToolChannelVerdict ProbeToolChannelUncached(const platform::CancelToken& ctx, ToolChannelCache& cache,
                                            runtimes::RuntimeAdapter& adapter, std::string_view kind,
                                            std::string_view bin, std::string_view version, std::string_view tier,
                                            std::string_view fingerprint, const PreflightEnv& env = {});

// One tier: a fresh cached verdict, else a probe (one per key in the
// process at a time) whose verdict is stored unless it says nothing about
// the Runtime.
ToolChannelVerdict ToolChannelPreflightTier(const platform::CancelToken& ctx, ToolChannelCache& cache,
                                            std::string_view kind, std::string_view bin, std::string_view version,
                                            std::string_view tier, const PreflightEnv& env = {});

// The worst verdict over the tiers the grants need (write, then exec).
ToolChannelVerdict ToolChannelPreflight(const platform::CancelToken& ctx, ToolChannelCache& cache,
                                        std::string_view kind, std::string_view bin, std::string_view version,
                                        const Granted& granted, const PreflightEnv& env = {});

}  // namespace toolchannel
