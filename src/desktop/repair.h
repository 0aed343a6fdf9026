// Repairs the console can make itself, judged by evidence: a repair counts
// as done only when `vantrel`'s start-up hygiene recorded a new run in
// local_state.json. /api/repair runs one action or every one the system
// check asks for; /api/local-state and /api/tool-channel show the evidence.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "desktop/routes.h"
#include "desktop/system_check.h"

namespace desktop {

struct RepairAction {
  std::string id;
  bool automatic = false;
  std::vector<std::string> argv;  // arguments for vantrel
  std::string internal;           // an operation of the console itself
  std::string why;                // for maintainers, never shown
};
const std::vector<RepairAction>& RepairActions();
// Why the table is unsound; "" when it is.
std::string RepairTableFault(const std::vector<RepairAction>& actions);

// One hygiene run of the local state stamp.
struct StampRun {
  base::Time at;
  std::string from_build, to_build;
  std::vector<std::string> actions;
};
struct LocalStateStamp {
  long long schema = 0;
  std::string build;
  base::Time at;
  std::vector<StampRun> runs;
};
// local_state.json under the configuration root; false when it cannot be had.
bool ReadLocalStateStamp(const std::string& config_root, LocalStateStamp* stamp);

// Runs the actions against the machine.
class Repairs {
 public:
  // `start_agent` starts one executor for the current workspace and answers
  // like the start route; `check` builds a system check report.
  Repairs(const Bridge& bridge, std::string config_root, std::function<base::Json()> start_agent,
          std::function<base::Json()> check);

  // {action, outcome_code, raw, evidence, evidence_at}.
  base::Json Run(const std::string& id) const;
  // The ids to run and the skips ({action, reason_code}) for a report.
  std::pair<std::vector<std::string>, base::Json> PlanAll(const base::Json& report) const;
  // The answer of /api/repair for a request body.
  base::Json Answer(const base::Json& body) const;

 private:
  const Bridge& bridge_;
  std::string config_root_;
  std::function<base::Json()> start_agent_;
  std::function<base::Json()> check_;
};

// /api/repair, /api/local-state, /api/tool-channel.
void AddRepairRoutes(RouteTable& routes, const Repairs& repairs, const std::string& config_root);

}  // namespace desktop
