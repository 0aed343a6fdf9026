// The contract block of the agent record sent to the gateway at
// registration: contract version, the configured Runtime's version and
// health, the capabilities the gateway may count on, the Runtimes
// installed here and an inventory of every known Runtime kind. Everything
// comes from local probes that spend no model quota.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/config.h"
#include "gateway/agent_state.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "runtimes/descriptors.h"
#include "runtimes/health.h"
#include "runtimes/login_state.h"
#include "runtimes/lookup.h"

namespace runtimes {

// What the readiness judge of the selection layer reads for one row.
struct ReadinessInput {
  std::string kind;
  bool userSupplied = false;
  bool protocol = false;
  RuntimeHealth probe;
  AuthReport auth;
  HealthTestReport health;  // empty: no health test runs for the inventory
  std::optional<bool> toolChannel;  // absent: no check of the tool channel is registered
};
struct ReadinessVerdict {
  std::string readiness;
  std::string why;
};
// The judges of the selection layer and the tool channel, passed in by the
// caller. Without them: a protocol row is "NOT_APPLICABLE" and any other
// row has no readiness word; no kind carries the tool channel.
struct ContractHooks {
  std::function<ReadinessVerdict(const ReadinessInput&)> readiness;
  std::function<bool(std::string_view kind)> toolChannelSupported;
  ProbeWrap probeWrap;  // how every probe of the record starts (probe_wrap.h)
};

// The nine contract names read from the adapter's facts: true at "yes",
// false at any level but "unknown"; absent when missing or unknown.
std::map<std::string, bool> CapabilityProjection(const CapabilitySet& caps);

// The probe executable of the first registry row whose adapter has the same
// Name; empty when none.
std::string BinForAdapter(const RuntimeAdapter& adapter);
// First line of the version output, trimmed, at most 120 bytes; empty
// unless a version was parsed.
std::string RuntimeVersionOf(const platform::CancelToken& ctx, const RuntimeAdapter* adapter, std::string_view bin,
                             const ProbeWrap& wrap);
// ("ok" | "degraded" | "unavailable", detail).
std::pair<std::string, std::string> ProbeContractHealth(const platform::CancelToken& ctx,
                                                        const RuntimeAdapter* adapter, std::string_view bin,
                                                        const ProbeWrap& wrap);
// Sorted adapter names of the registry rows whose executable resolves here.
std::vector<std::string> SupportedRuntimes();

// "user_supplied", "unsupported", "not_installed", "login_required",
// "credentials_required", "degraded" or "ready".
std::string RuntimeUsability(bool userSupplied, bool protocol, bool installed, std::string_view authState,
                             bool versionParsed);

gateway::RuntimeInventory ProbeRuntimeInventory(const platform::CancelToken& ctx, const ContractHooks& hooks,
                                                const ProbeEnv& env = {});

// Fills contract_version, runtime_version, capabilities, health,
// health_detail, supported_runtimes and runtime_inventory of `state`.
// `env` is passed on to the login probes of the inventory; every probe
// starts through the hooks' wrap.
void FillContract(const platform::CancelToken& ctx, gateway::AgentState& state, const front::Config& cfg,
                  const RuntimeAdapter* adapter, const ContractHooks& hooks, const ProbeEnv& env = {});

}  // namespace runtimes
