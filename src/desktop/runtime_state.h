// The Runtime state view (/api/runtime-state): for every Runtime the
// machine knows, the ranking package's state record as this machine would
// fill it, where each field came from, which fields have no source, and
// whether the record would pass validation. The inventory is the gateway's
// copy of the executor's last report while it is fresh (`runtime list
// --json`), else a live probe (`runtimes --json`); cooldowns come from
// runtime_cooldown.json. The system check builds its Runtime check on the
// same projection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "desktop/bridge.h"
#include "desktop/routes.h"
#include "desktop/workspace_summary.h"
#include "selection/rank.h"

namespace desktop {

// How long an inventory stays usable.
inline constexpr std::chrono::seconds kInventoryTtl{90};

// The nine statuses of a Runtime, in order, and the circuit states.
const std::vector<std::string>& RuntimeStatuses();
const std::vector<std::string>& CircuitStates();

// Whether a printed inventory's `generated_at` is an RFC 3339 time fresh
// for 90 s at `now`.
bool InventoryFresh(const base::Json& object, const base::Time& now);

// One Runtime of either inventory command.
struct InvItem {
  std::string kind, display;
  std::optional<bool> installed;
  base::Json auth;  // a text, or an object with `state`
  std::string usability, version, path;
  bool protocol = false;
  bool has_health = false;
  bool health_installed = false;
  std::string health_version, health_path;
};

struct Inventory {
  base::Time generated_at;
  std::vector<InvItem> items;     // `runtime list --json`
  std::vector<InvItem> runtimes;  // `runtimes --json`
  std::string source;             // backend_inventory / local_probe
  std::string fallback_code;
  std::vector<std::string> fallback_args;
};

// The backend copy while fresh, else the live probe; a stale copy when the
// probe fails (marked "fallback_stale_no_local").
Failure FetchInventory(const Bridge& bridge, const base::Time& now, Inventory* inv);

struct CooldownRow {
  std::string kind, reason;
  base::Time at, until, provider_until;
  std::string until_source;
};
struct CooldownLedger {
  std::map<std::string, CooldownRow> rows;  // the last row of each kind
  std::string warning_code;                 // ledger_unreadable / ledger_corrupt
  std::vector<std::string> warning_args;
};
// runtime_cooldown.json in `root`, read without the writer's lock.
CooldownLedger LoadCooldownLedger(const std::string& root);

// (status, missing reason): exactly one is not empty.
std::pair<std::string, std::string> UsabilityToStatus(std::string_view usability);

struct MissingReason {
  std::string field, why_code;
  std::vector<std::string> why_args;
};

struct RuntimeStateView {
  selection::RuntimeState state;
  base::Json sources = base::Json::object();
  std::vector<MissingReason> missing;
  std::string cooldown_until_source;
  base::Time cooldown_provider_until;
  std::string cooldown_evidence_raw, validate_error, validate_error_code;
  base::Json ToJson() const;
};

std::vector<RuntimeStateView> ProjectRuntimeStates(const Inventory& inv, const CooldownLedger& ledger,
                                                   const std::string& device, const base::Time& now);
std::string CooldownSourceNote(const CooldownRow& row);

// The ranking package's rules for a state record; the error's kind names a
// sentinel (unknown_status, unknown_circuit, bad_quota, no_generated_at).
base::Error ValidateRuntimeState(const selection::RuntimeState* s);
// (code, text): the sentinel's code, or no code and the error's text.
std::pair<std::string, std::string> ClassifyValidate(const base::Error& err);
// now - generated_at; 0 for a missing state or the zero time.
base::Duration RuntimeStateAge(const selection::RuntimeState* s, const base::Time& now);

// The whole answer of /api/runtime-state at `now`.
base::Json RuntimeStateAnswer(const Bridge& bridge, const StoreRoots& roots, const base::Time& now);

void AddRuntimeStateRoutes(RouteTable& routes, const Bridge& bridge, const StoreRoots& roots);

}  // namespace desktop
