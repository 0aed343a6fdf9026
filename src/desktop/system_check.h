// The system check (/api/system-check): eight checks, in a fixed order,
// of whether this machine can take work, each ending in one of four states
// with a detail code the page translates, its arguments, an optional repair
// action and the fixed name of where the verdict comes from. It is worked
// out afresh on every request from `vantrel`'s answers and the state files
// under the configuration root; the independent commands run side by side.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "desktop/bridge.h"
#include "desktop/env_views.h"
#include "desktop/perm_cards.h"
#include "desktop/routes.h"
#include "desktop/runtime_state.h"
#include "desktop/workspace_summary.h"

namespace desktop {

// One recorded tool-channel verdict.
struct ToolChannelRow {
  std::string kind, tier, state, why;
};
// tool_channel_probe.json under the configuration root ("" without a root).
std::string ToolChannelCachePath(const std::string& config_root);
// The recorded verdicts (sorted by their cache key) and how the file read:
// "no_file", "unreadable" or "ok".
std::pair<std::vector<ToolChannelRow>, std::string> ReadToolChannelCache(const std::string& config_root);

// What the checks look at, filled by the collection.
struct SysCheckInput {
  std::string cli_path, cli_version_out, cli_version_err, desktop_commit;
  std::string agent_mismatch, agent_workspace;  // the binding verdict and the served workspace
  bool console_paired = false;
  std::string console_workspace, console_device, console_err;
  std::vector<ToolChannelRow> tool_channel;
  std::string tool_channel_read;
  std::vector<RuntimeStateView> runtimes;
  std::string runtime_err;
  PermsView perms;
  CurrentConfig current;
  std::optional<bool> workspace_path_exists;
  std::optional<EnvStateView> env;
  std::string env_err;
};

// Where the collection reads from.
struct SystemCheckSources {
  const Bridge* bridge = nullptr;
  StoreRoots roots;
  std::string desktop_commit;
  std::string home;
};

SysCheckInput CollectSystemCheck(const SystemCheckSources& from);
// The report: {items, counts, can_start, start_blocked_by, cli_path, generated_at}.
base::Json BuildSystemCheck(const SysCheckInput& in, const base::Time& now);

// Why the detail table or the usable-status table is inconsistent; "" when
// both are sound.
std::string SystemCheckTableFault();

void AddSystemCheckRoutes(RouteTable& routes, SystemCheckSources from);

}  // namespace desktop
