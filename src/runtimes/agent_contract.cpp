/*
 * Gathers what an agent reports about its Runtimes by combining registry rows with live probes.
 * FillContract runs the whole sequence: it settles on an executable, asks it for version and
 * health, projects the adapter's capabilities, then surveys the registry. The survey probes each
 * row that has an executable and passes the findings to an optional readiness judge. Failures end
 * up as words and details in the record, not as returned errors. Nothing is cached between steps,
 * so the configured executable may be probed several times in one call.
 */
#include "runtimes/agent_contract.h"

#include <algorithm>
#include <mutex>

#include "base/timefmt.h"
#include "runtimes/registry.h"
#include "runtimes/status.h"
#include "runtimes/trim.h"

namespace runtimes {
namespace {

// Returns null both for a row with no factory and for a factory that fails. The lookups by name
// skip such a row, while the inventory probes it through a generic adapter.
std::unique_ptr<RuntimeAdapter> AdapterOf(const RuntimeDescriptor& d) {
  if (!d.New) return nullptr;
  auto a = d.New();
  if (!a.ok()) return nullptr;
  return std::move(a).value();
}

}  // namespace

std::map<std::string, bool> CapabilityProjection(const CapabilitySet& caps) {
  // The contract name comes first, the capability key second. They differ only for write_gate,
  // which is read from "permission". Capabilities outside this list are not reported.
  static const std::vector<std::pair<const char*, const char*>> names = {
      {"execute", "execute"}, {"stream", "stream"},   {"resume", "resume"}, {"write_gate", "permission"},
      {"diff", "diff"},       {"cancel", "cancel"},   {"session", "session"}, {"logs", "logs"},
      {"result", "result"}};
  std::map<std::string, bool> out;
  for (const auto& [contract, cap] : names) {
    auto it = caps.find(cap);
    // Unknown is left out so that the receiver can tell it from a firm no. A "permission" level of
    // kUnenforceable does give write_gate = false.
    if (it == caps.end() || it->second.level == CapLevel::kUnknown) continue;
    out[contract] = it->second.level == CapLevel::kYes;
  }
  return out;
}

std::string BinForAdapter(const RuntimeAdapter& adapter) {
  const std::string name = adapter.Name();
  // An adapter does not know its registry row, so one is built from each row and compared by name.
  // The first match wins, even if its probe executable is empty.
  for (const auto& d : *RuntimeRegistry()) {
    auto a = AdapterOf(d);
    if (a && a->Name() == name) return ProbeBinOf(d);
  }
  return {};
}

std::string RuntimeVersionOf(const platform::CancelToken& ctx, const RuntimeAdapter* adapter, std::string_view bin,
                             const ProbeWrap& wrap) {
  if (!adapter || TrimWs(bin).empty()) return {};
  RuntimeHealth h = ProbeRuntime(ctx, *adapter, bin, wrap);
  // Output without a recognisable version is rejected, so an error message printed by the program
  // is not reported as its version.
  if (!h.Installed || h.RawVersion.empty() || h.Version.empty()) return {};
  // If there is no newline, find returns npos and the whole text is taken. Trimming after the cut
  // also removes a carriage return at the end of the line.
  std::string first = TrimWs(std::string_view(h.RawVersion).substr(0, h.RawVersion.find('\n')));
  if (first.size() > 120) first.resize(120);
  return first;
}

std::pair<std::string, std::string> ProbeContractHealth(const platform::CancelToken& ctx,
                                                        const RuntimeAdapter* adapter, std::string_view bin,
                                                        const ProbeWrap& wrap) {
  const std::string exe = TrimWs(bin);
  if (exe.empty()) return {"unavailable", "没有配置 Runtime 可执行文件"};
  if (!adapter) return {"unavailable", "找不到可执行文件：" + exe};
  RuntimeHealth h = ProbeRuntime(ctx, *adapter, exe, wrap);
  if (!h.Installed) return {"unavailable", "找不到可执行文件：" + exe};
  // A parsed version is enough for "ok"; h.Err is consulted only when there is none.
  if (!h.Version.empty()) return {"ok", ""};
  if (h.Err.empty()) return {"degraded", "可执行文件在，但版本问不出来（版本未知）"};
  return {"degraded", "可执行文件在，但版本问不出来：" + h.Err};
}

std::vector<std::string> SupportedRuntimes() {
  std::vector<std::string> names;
  for (const auto& d : *RuntimeRegistry()) {
    const std::string bin = ProbeBinOf(d);
    // Only the presence of the executable counts here. One whose version can't be read is still
    // listed, and its trouble shows in the inventory.
    if (bin.empty() || !DetectRuntime(bin).ok()) continue;
    if (auto a = AdapterOf(d)) names.push_back(a->Name());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The order of the tests decides when several apply. An installed Runtime that needs a login and
// has no parsed version gives "login_required", not "degraded", because the login is what the user
// can act on. Any login state not named here counts as fine once the version is known.
std::string RuntimeUsability(bool userSupplied, bool protocol, bool installed, std::string_view authState,
                             bool versionParsed) {
  if (userSupplied) return "user_supplied";
  if (protocol) return "unsupported";
  if (!installed) return "not_installed";
  if (authState == "login_required") return "login_required";
  if (authState == "credentials_required") return "credentials_required";
  if (!versionParsed) return "degraded";
  if (authState == "unknown") return "degraded";
  return "ready";
}

gateway::RuntimeInventory ProbeRuntimeInventory(const platform::CancelToken& ctx, const ContractHooks& hooks,
                                                const ProbeEnv& probeEnv) {
  // The copy lets the wrap be replaced: whatever wrap the caller's environment held, the login
  // probes start the same way as the version probes.
  ProbeEnv env = probeEnv;
  env.wrap = hooks.probeWrap;
  gateway::RuntimeInventory inv;
  inv.generated_at = base::Time::NowUTC();

  // A copy again, so the generic row is added to this list and not to the shared registry.
  std::vector<RuntimeDescriptor> rows = *RuntimeRegistry();
  RuntimeDescriptor generic;
  generic.Kind = "generic";
  generic.Display = "Custom Runtime";
  generic.UserSupplied = true;
  rows.push_back(std::move(generic));

  for (const auto& d : rows) {
    gateway::RuntimeInventoryItem item;
    item.kind = d.Kind;
    item.display = d.Display;
    ReadinessInput in;
    const std::string bin = ProbeBinOf(d);
    if (bin.empty()) {
      // Nothing to probe (a protocol entry, or the user-supplied generic
      // row): unsupported, judged as a protocol entry and nothing else.
      item.protocol = true;
      item.installed = false;
      item.usability = "unsupported";
      // The judge's input keeps an empty kind, although the item itself carries the row's name.
      in.protocol = true;
    } else {
      in.kind = d.Kind;
      in.userSupplied = d.UserSupplied;
      auto adapter = AdapterOf(d);
      if (!adapter) adapter = NewGenericAdapter(d.Kind);
      RuntimeHealth h = ProbeRuntime(ctx, *adapter, bin, hooks.probeWrap);
      // The probe was given an adapter and a path, not the row, so the registry kind is filled in
      // here.
      h.Kind = d.Kind;
      item.installed = h.Installed;
      item.version = h.Version;
      item.path = h.Path;
      item.unlinked_path = h.UnlinkedPath;
      AuthReport auth = ProbeAuth(ctx, h.Path, h.Installed, d.Auth, env);
      item.auth = auth.State;
      item.usability = RuntimeUsability(d.UserSupplied, false, h.Installed, auth.State, !h.Version.empty());
      // Without the hook the value stays absent, which means unchecked and not false. With it, a
      // Runtime that is not installed gets false and the hook is not called.
      if (hooks.toolChannelSupported) in.toolChannel = h.Installed && hooks.toolChannelSupported(d.Kind);
      // The moves come last because the item and the tool channel check above still read from h
      // and auth.
      in.probe = std::move(h);
      in.auth = std::move(auth);
    }
    if (hooks.readiness) {
      ReadinessVerdict v = hooks.readiness(in);
      item.readiness = v.readiness;
      item.readiness_why = v.why;
    } else if (in.protocol) {
      item.readiness = "NOT_APPLICABLE";
    }
    inv.items.push_back(std::move(item));
  }
  return inv;
}

void FillContract(const platform::CancelToken& ctx, gateway::AgentState& state, const front::Config& cfg,
                  const RuntimeAdapter* adapter, const ContractHooks& hooks, const ProbeEnv& env) {
  std::string bin = adapter ? BinForAdapter(*adapter) : std::string();
  // Used when there is no adapter or its row names no executable. The configured line may hold
  // arguments, so just its first part is taken.
  if (bin.empty()) bin = SplitRuntime(cfg.runtime).first;
  state.contract_version = 1;
  state.runtime_version = RuntimeVersionOf(ctx, adapter, bin, hooks.probeWrap);
  state.capabilities = adapter ? CapabilityProjection(adapter->Capabilities()) : std::map<std::string, bool>{};
  auto [health, detail] = ProbeContractHealth(ctx, adapter, bin, hooks.probeWrap);
  state.health = health;
  state.health_detail = detail;
  state.supported_runtimes = SupportedRuntimes();
  state.runtime_inventory = ProbeRuntimeInventory(ctx, hooks, env);
}

}  // namespace runtimes
