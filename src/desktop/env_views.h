// The environment and developer-tool views of the console. The
// environment view sorts every tool that `vantrel env probe --json` lists
// into one of six tiers and shows where managed toolchains live
// (/api/env-state); the developer-tool view lists every tool of the
// registry and every installable Runtime with the install steps that would
// run (/api/dev-tools); one tool is installed through `vantrel env
// bootstrap <tool>` (/api/dev-tools/install).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/bridge.h"
#include "desktop/routes.h"
#include "platform/os.h"

namespace desktop {

// A tool as the probe printed it.
struct ProbeTool {
  std::string name, version, binary_path, state, source, container_name, why;
  std::optional<bool> required;
};

// Reads `env probe --json`: its tools and its counts (an object, or null).
Failure ParseEnvProbe(std::string_view output, std::vector<ProbeTool>* tools, base::Json* counts);

// ready, available_elsewhere, fixable, system_change, blocked; not_required
// for a tool the plan does not need, whatever its state.
std::string EnvTierOf(const std::string& state, const std::optional<bool>& required);
const std::vector<std::string>& EnvTierOrder();

struct EnvToolView {
  ProbeTool tool;
  std::string tier;
  base::Json ToJson() const;
};

struct EnvStateView {
  std::vector<EnvToolView> tools;
  std::map<std::string, std::vector<std::string>> tiers;  // tier -> names in probe order
  base::Json cli_counts;
  std::optional<std::pair<long long, long long>> counts_disagree;  // (cli, recomputed)
  std::string goos, root, windows_root;
  std::vector<std::string> legacy_windows_roots;
  // The count of a tier (0 when it is not there).
  std::size_t TierSize(const std::string& tier) const;
  base::Json ToJson() const;
};

EnvStateView BuildEnvState(const std::vector<ProbeTool>& tools, const base::Json& counts, platform::Os os,
                           const std::string& home);

// One row of the developer-tool view.
base::Json BuildDevToolRow(const std::string& name, bool runtime, const std::map<std::string, EnvToolView>& views);
base::Json BuildDevTools(platform::Os os, const std::map<std::string, EnvToolView>& views, bool probed);
// A registry tool or a Runtime kind with an install recipe.
bool DevToolKnown(const std::string& name);

// /api/env-state, /api/dev-tools, /api/dev-tools/install; `home` is the
// user's home folder ("" when unknown).
void AddEnvRoutes(RouteTable& routes, const Bridge& bridge, const std::string& home);

}  // namespace desktop
