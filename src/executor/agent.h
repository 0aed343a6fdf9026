// The agent record the executor posts to the gateway: its stable identity,
// its state ("idle" or "running" with the task), the device's granted tiers
// and the contract block of the Runtimes on this machine.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "executor/printer.h"
#include "gateway/agent_state.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "runtimes/agent_contract.h"

namespace executor {

// The record without the contract block.
gateway::AgentState AgentRecord(const front::Config& cfg, const std::string& adapter_name, const std::string& host,
                                const std::string& state, const std::string& task_id);

// Builds and posts the record; a failure is printed and returned. The
// contract block (which probes every Runtime kind, without spending quota,
// and judges each through `contract`) is reused for `contract_ttl` after it
// was built.
base::Error RegisterAgent(const platform::CancelToken& ctx, gateway::Client& c, Printer& out,
                          const runtimes::ContractHooks& contract,
                          const runtimes::RuntimeAdapter* adapter, const std::string& state,
                          const std::string& task_id,
                          std::chrono::seconds contract_ttl = std::chrono::seconds(60));

}  // namespace executor
