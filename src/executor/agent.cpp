/*
 * Tells the gateway who this executor is, what it is doing and which Runtimes it offers.
 * RegisterAgent starts from the identity record, adds the permissions the gateway grants, merges
 * in a contract block and sends the result. The block comes from a cache shared by the whole
 * process behind one mutex, or is probed anew when the entry is missing or too old.
 */
#include "executor/agent.h"

#include <map>
#include <mutex>

#include "front/run_singleton.h"
#include "gateway/tasks.h"
#include "gateway/workspace_ops.h"
#include "runtimes/agent_contract.h"

namespace executor {
namespace {

struct CachedContract {
  std::chrono::steady_clock::time_point at;
  gateway::AgentState block;
};

std::mutex& CacheMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CachedContract>& Cache() {
  static std::map<std::string, CachedContract> c;
  return c;
}

// Touches the contract fields only, so identity, state and permissions already in the target
// survive. A contract field left out here would not reach the posted record, whether the block is
// cached or fresh.
void CopyContract(const gateway::AgentState& from, gateway::AgentState& to) {
  to.contract_version = from.contract_version;
  to.runtime_version = from.runtime_version;
  to.capabilities = from.capabilities;
  to.health = from.health;
  to.health_detail = from.health_detail;
  to.supported_runtimes = from.supported_runtimes;
  to.runtime_inventory = from.runtime_inventory;
}

}  // namespace

gateway::AgentState AgentRecord(const front::Config& cfg, const std::string& adapter_name, const std::string& host,
                                const std::string& state, const std::string& task_id) {
  return gateway::AgentIdentity(cfg.ws, cfg.device, adapter_name, host, cfg.path, state,
                                state == "idle" ? std::string() : task_id);
}

base::Error RegisterAgent(const platform::CancelToken& ctx, gateway::Client& c, Printer& out,
                          const runtimes::ContractHooks& contract, const runtimes::RuntimeAdapter* adapter, const std::string& state,
                          const std::string& task_id, std::chrono::seconds contract_ttl) {
  const front::Config& cfg = c.config();
  std::string name = adapter ? adapter->Name() : std::string();
  gateway::AgentState rec = AgentRecord(cfg, name, front::Hostname(), state, task_id);
  // A failed or empty answer keeps the permissions from AgentRecord, and registration goes on.
  gateway::PermsResult perms = gateway::PermissionsFor(c, ctx);
  if (!perms.error && !perms.perms.effective.empty()) rec.perms = perms.perms.effective;

  std::string key = name + "\n" + cfg.runtime + "\n" + cfg.runtime_kind;
  auto now = std::chrono::steady_clock::now();
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(CacheMu());
    auto it = Cache().find(key);
    if (it != Cache().end() && now - it->second.at < contract_ttl) {
      CopyContract(it->second.block, rec);
      cached = true;
    }
  }
  if (!cached) {
    // Probing runs without the lock, so two callers that miss together both probe and the later
    // store wins. The age counts from now, taken before the probe.
    gateway::AgentState block;
    runtimes::FillContract(ctx, block, cfg, adapter, contract);
    CopyContract(block, rec);
    std::lock_guard<std::mutex> lock(CacheMu());
    Cache()[key] = CachedContract{now, block};
  }
  base::Error err = gateway::PutAgent(c, ctx, rec);
  if (err) out.Line("  ⚠️ Agent 登记未成功（不影响执行）: " + Safe(err.message()));
  return err;
}

}  // namespace executor
