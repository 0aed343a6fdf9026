/*
 * Turns the output of `env probe --json` into the JSON of the environment page and the
 * developer-tool page. The text is parsed into ProbeTool records, BuildEnvState sorts them into
 * tiers and recounts the blocked ones, and ToJson shapes the answer. Developer-tool rows join
 * those views by name with the steps of the install planner, so the rows still come out when the
 * probe fails. Nothing is cached between requests: a page shows what its own probe printed, and an
 * install runs its command first and the probe after it.
 */
#include "desktop/env_views.h"

#include <httplib.h>

#include "base/json_record.h"
#include "provision/plan.h"
#include "provision/records.h"
#include "provision/registry.h"
#include "provision/runtime_installs.h"
#include "provision/toolchain_roots.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;

constexpr std::size_t kEnvOutMax = 400;

// The answer of a failed environment page: every part empty.
base::Json EnvStateFailure(const Failure& failure, const std::string& error) {
  // Same keys as EnvStateView::ToJson, with null in place of the lists, so the page reads a failed
  // answer without testing for missing parts.
  base::Json j = base::Json::object();
  j["tools"] = nullptr;
  j["tiers"] = nullptr;
  j["cli_counts"] = nullptr;
  j["toolchains"] = {{"goos", ""}, {"root", ""}, {"windows_root", ""}, {"legacy_windows_roots", nullptr}};
  // A plain failure has no code; its text reaches the page only through `error`, which the caller
  // fills.
  if (!failure.code.empty()) j["error_code"] = failure.code;
  if (!failure.args.empty()) j["error_args"] = failure.args;
  if (!error.empty()) j["error"] = error;
  return j;
}

base::Json EnvStateAnswer(const Bridge& bridge, const std::string& home) {
  CliRun run = bridge.Run({"env", "probe", "--json"});
  if (run.failure) {
    // With no output the joining space would be left at the end, so the whole text is trimmed
    // after the join.
    return EnvStateFailure(run.failure,
                           std::string(TrimSpace(run.failure.Message() + " " + CutText(run.out, kEnvOutMax))));
  }
  std::vector<ProbeTool> tools;
  base::Json counts;
  // The parser's text already travels in error_args, so `error` shows only the start of the output
  // itself.
  if (Failure f = ParseEnvProbe(run.out, &tools, &counts)) return EnvStateFailure(f, CutText(run.out, kEnvOutMax));
  return BuildEnvState(tools, counts, platform::HostOs(), home).ToJson();
}

// The probe's views by name; false when the probe could not be had.
bool ProbedViews(const Bridge& bridge, std::map<std::string, EnvToolView>* views, Failure* failure) {
  CliRun run = bridge.Run({"env", "probe", "--json"});
  std::vector<ProbeTool> tools;
  base::Json counts;
  // The output of a failed run is not parsed. Either way `f` ends up holding the one reason to
  // report.
  Failure f = run.failure ? run.failure : ParseEnvProbe(run.out, &tools, &counts);
  if (f) {
    if (failure != nullptr) *failure = f;
    return false;
  }
  // Only the tools are used, so the home folder is left empty. If a name is listed twice, the
  // later entry wins. The loop binds to a member of the temporary view, which keeps that view
  // alive; going through a getter that returns a reference would not.
  for (auto& v : BuildEnvState(tools, counts, platform::HostOs(), "").tools) (*views)[v.tool.name] = v;
  return true;
}

// Picks the reason shown when a row has no install steps. A planner error outranks the rest. A
// Runtime that has a recipe without automatic install gets its own code, and one with no recipe,
// or with an automatic recipe that gave no step, gets "no_route_here".
std::string NoInstallCode(const std::string& name, bool runtime, bool planner_failed) {
  if (planner_failed) return "unknown_tool";
  if (runtime) {
    auto recipe = provision::RuntimeInstallFor(name);
    return recipe && !recipe->AutoInstall ? "runtime_not_auto" : "no_route_here";
  }
  auto entry = provision::EnvEntryFor(name);
  if (!entry) return "unknown_tool";
  if (entry->Level == "none") return "bootstrap_none";
  if (entry->Level == "system") return "system_no_unattended";
  // The entry's level does not rule out an install, yet the plan held no command to run.
  return "no_route_here";
}

}  // namespace

// Both outputs are written only after every check has passed, so on a failure the caller's `tools`
// and `counts` keep their old values.
Failure ParseEnvProbe(std::string_view output, std::vector<ProbeTool>* tools, base::Json* counts) {
  auto parsed = base::ParseJson(TrimSpace(output));
  if (!parsed.ok()) return NotJson("env probe --json", parsed.error().message());
  if (!parsed->is_object()) return NotJson("env probe --json", "not an object");
  std::vector<ProbeTool> read;
  base::JsonIn in(*parsed, "envProbeDoc");
  in.List("tools", "envTool", &read, [](base::JsonIn& r, ProbeTool* t) {
    r.Str("name", &t->name);
    r.Str("version", &t->version);
    r.Str("binary_path", &t->binary_path);
    r.Str("state", &t->state);
    r.Str("source", &t->source);
    r.Str("container_name", &t->container_name);
    r.Str("why", &t->why);
  });
  if (base::Error err = in.error()) return NotJson("env probe --json", err.message());
  // `required` may be absent: read it apart from the record.
  const base::Json& list = (*parsed)["tools"];
  // Raw items and records are paired by index. If `tools` is absent, the [] above yields null and
  // is_array() ends the loop at once.
  for (std::size_t i = 0; list.is_array() && i < list.size() && i < read.size(); ++i) {
    auto req = list[i].find("required");
    // A null counts as absent: `required` stays unset, and EnvTierOf then treats the tool as
    // needed.
    if (req == list[i].end() || req->is_null()) continue;
    if (!req->is_boolean()) return NotJson("env probe --json", "required is not a truth value");
    read[i].required = req->get<bool>();
  }
  // A document without `counts` gives null here, which is accepted and later shown as a null
  // `cli_counts`.
  base::Json c = parsed->contains("counts") ? (*parsed)["counts"] : base::Json();
  if (!c.is_null()) {
    if (!c.is_object()) return NotJson("env probe --json", "counts is not an object");
    for (const auto& [k, v] : c.items()) {
      // BuildEnvState reads a count with get<long long>() and no check of its own, so the type has
      // to be settled here.
      if (!v.is_number_integer()) return NotJson("env probe --json", "counts." + k + " is not an integer");
    }
  }
  *tools = std::move(read);
  *counts = std::move(c);
  return {};
}

// The order in which the answer lists the tiers. It also seeds the tier map, whose own order is
// alphabetical, so a new tier has to be added here to be shown.
const std::vector<std::string>& EnvTierOrder() {
  static const std::vector<std::string> order = {"ready",         "available_elsewhere", "fixable",
                                                 "system_change", "blocked",             "not_required"};
  return order;
}

std::string EnvTierOf(const std::string& state, const std::optional<bool>& required) {
  // An unset `required` goes on to the state: {"state":"ENV_READY"} alone is "ready", but with
  // "required":false it is "not_required".
  if (required.has_value() && !*required) return "not_required";
  if (state == provision::kEnvReady) return "ready";
  if (state == provision::kEnvAvailableRemote || state == provision::kEnvAvailableContainer ||
      state == provision::kEnvAvailableManagedRuntime) {
    return "available_elsewhere";
  }
  if (state == provision::kEnvBootstrappableUserspace) return "fixable";
  if (state == provision::kEnvRequiresSystemChange) return "system_change";
  // Takes in states this code does not know as well as the blocked ones, so a new state word from
  // the probe shows up as a problem instead of vanishing.
  return "blocked";
}

base::Json EnvToolView::ToJson() const {
  base::Json j = base::Json::object();
  j["name"] = tool.name;
  j["state"] = tool.state;
  j["tier"] = tier;
  PutText(j, "version", tool.version);
  PutText(j, "binary_path", tool.binary_path);
  PutText(j, "source", tool.source);
  PutText(j, "container_name", tool.container_name);
  PutText(j, "why", tool.why);
  // Left out when the probe did not say, so the page can tell "not stated" from false.
  if (tool.required.has_value()) j["required"] = *tool.required;
  return j;
}

std::size_t EnvStateView::TierSize(const std::string& tier) const {
  auto it = tiers.find(tier);
  return it == tiers.end() ? 0 : it->second.size();
}

base::Json EnvStateView::ToJson() const {
  base::Json j = base::Json::object();
  base::Json list = base::Json::array();
  for (const auto& t : tools) list.push_back(t.ToJson());
  j["tools"] = std::move(list);
  base::Json tier_list = base::Json::array();
  // Walks the fixed order and not the map, so tiers keep their places in the list and an empty one
  // still appears with an empty array.
  for (const auto& tier : EnvTierOrder()) {
    auto it = tiers.find(tier);
    base::Json names = it == tiers.end() ? base::Json::array() : base::Json(it->second);
    tier_list.push_back({{"tier", tier}, {"tools", std::move(names)}});
  }
  j["tiers"] = std::move(tier_list);
  j["cli_counts"] = cli_counts;
  if (counts_disagree) j["counts_disagree"] = {{"cli", counts_disagree->first}, {"recomputed", counts_disagree->second}};
  // An empty legacy list is written as null, the same value the failure answer uses.
  j["toolchains"] = {{"goos", goos},
                     {"root", root},
                     {"windows_root", windows_root},
                     {"legacy_windows_roots", legacy_windows_roots.empty() ? base::Json() : base::Json(legacy_windows_roots)}};
  return j;
}

EnvStateView BuildEnvState(const std::vector<ProbeTool>& tools, const base::Json& counts, platform::Os os,
                           const std::string& home) {
  EnvStateView v;
  // Indexing creates the entry, so every tier exists even when no tool falls into it.
  for (const auto& tier : EnvTierOrder()) v.tiers[tier];
  long long blocked = 0;
  for (const auto& t : tools) {
    EnvToolView tv{t, EnvTierOf(t.state, t.required)};
    v.tiers[tv.tier].push_back(t.name);
    // Counted by tier and not by state, so unknown states are included. One BLOCKED_ENVIRONMENT
    // tool and one with an unknown state give 2.
    if (tv.tier == "blocked") ++blocked;
    v.tools.push_back(std::move(tv));
  }
  v.cli_counts = counts;
  // Compared only when the probe gave a blocked count. A probe that says 1 where two tools land in
  // the tier yields the pair (1, 2); equal numbers leave the field unset.
  if (counts.is_object() && counts.contains("blocked") && counts["blocked"].get<long long>() != blocked) {
    v.counts_disagree = std::make_pair(counts["blocked"].get<long long>(), blocked);
  }
  v.goos = std::string(platform::OsWord(os));
  v.root = provision::ManagedToolchainsRootFor(os, home);
  // Windows paths are shown on every system, built from an example user folder; `os` and `home`
  // shape only `root`.
  v.windows_root = provision::ManagedToolchainsRootFor(platform::Os::kWindows, "C:\\Users\\<you>");
  v.legacy_windows_roots =
      provision::LegacyManagedToolchainsRootsFor(platform::Os::kWindows, "C:\\Users\\<you>\\AppData\\Local");
  return v;
}

// Joins three sources under one name: the registry's categories (not for a Runtime), the planner's
// steps and the probe's view. The page gets either steps or a `no_install_code`, never both.
base::Json BuildDevToolRow(const std::string& name, bool runtime, const std::map<std::string, EnvToolView>& views) {
  base::Json j = base::Json::object();
  j["tool"] = name;
  j["runtime"] = runtime;
  if (!runtime) {
    const auto& cats = provision::ToolCategories();
    auto c = cats.find(name);
    if (c != cats.end() && !c->second.empty()) j["categories"] = c->second;
  }
  base::Json steps = base::Json::array();
  auto planned = provision::PlannedActions(name);
  if (planned.ok()) {
    for (const auto& a : *planned) {
      // An action without a command is nothing to run. Skipping it lets a plan made only of such
      // actions count as having no steps.
      if (TrimSpace(a.Command).empty()) continue;
      steps.push_back({{"method", a.Method}, {"command", a.Command}, {"network", a.Network}, {"level", a.Level}});
    }
  }
  // Has to be read before `steps` is moved into the row.
  const bool no_steps = steps.empty();
  j["install"] = std::move(steps);
  if (no_steps) j["no_install_code"] = NoInstallCode(name, runtime, !planned.ok());
  auto v = views.find(name);
  // Here `probed` means that the probe listed this very name; a tool it did not list is also not
  // usable.
  j["probed"] = v != views.end();
  if (v != views.end()) PutText(j, "state", v->second.tool.state);
  j["usable"] = v != views.end() && provision::Usable(v->second.tool.state);
  if (v != views.end()) {
    PutText(j, "tier", v->second.tier);
    PutText(j, "version", v->second.tool.version);
    PutText(j, "binary_path", v->second.tool.binary_path);
    PutText(j, "container_name", v->second.tool.container_name);
  }
  return j;
}

// `probed` tells whether the probe as a whole worked, unlike the field of the same name in each
// row. After a failed probe `views` is empty, and the rows still carry their install steps.
base::Json BuildDevTools(platform::Os os, const std::map<std::string, EnvToolView>& views, bool probed) {
  base::Json tools = base::Json::array();
  for (const auto& [name, entry] : provision::EnvRegistry()) tools.push_back(BuildDevToolRow(name, false, views));
  std::vector<std::string> kinds;
  for (const auto& r : provision::AllRuntimeInstalls()) kinds.push_back(r.Kind);
  // Sorted by name, so the list does not depend on the order of the recipes.
  std::sort(kinds.begin(), kinds.end());
  base::Json runtimes = base::Json::array();
  for (const auto& k : kinds) runtimes.push_back(BuildDevToolRow(k, true, views));
  base::Json j = base::Json::object();
  j["tools"] = std::move(tools);
  j["runtimes"] = std::move(runtimes);
  j["goos"] = std::string(platform::OsWord(os));
  j["probed"] = probed;
  return j;
}

bool DevToolKnown(const std::string& name) {
  if (name.empty()) return false;
  return provision::EnvRegistry().count(name) > 0 || provision::RuntimeInstallFor(name).has_value();
}

// The handlers keep a reference to `bridge`, which must outlive the routes, but their own copy of
// `home`.
void AddEnvRoutes(RouteTable& routes, const Bridge& bridge, const std::string& home) {
  routes.Add("/api/env-state", ReadOnly(), [&bridge, home](const httplib::Request&, httplib::Response& res, std::string_view) {
    WriteJson(res, EnvStateAnswer(bridge, home));
  });
  routes.Add("/api/dev-tools", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    std::map<std::string, EnvToolView> views;
    Failure failure;
    const bool probed = ProbedViews(bridge, &views, &failure);
    base::Json j = BuildDevTools(platform::HostOs(), views, probed);
    if (!probed) {
      j["probe_error_code"] = failure.code.empty() ? std::string("not_json") : failure.code;
      if (!failure.args.empty()) j["probe_error_args"] = failure.args;
    }
    WriteJson(res, j);
  });
  routes.Add("/api/dev-tools/install", PostOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               const std::string name(TrimSpace(TextOf(BodyObject(req), "tool")));
               // The name becomes an argument of the command line, so only a registry tool or a
               // Runtime kind gets through. " --help " is trimmed to "--help", matches neither and
               // is answered without running anything.
               if (!DevToolKnown(name)) {
                 base::Json j = base::Json::object();
                 j["error_code"] = "unknown_tool";
                 j["error_args"] = std::vector<std::string>{name};
                 WriteJson(res, j);
                 return;
               }
               // A failed install does not end the request: its error fields are kept, and the
               // probe below still reports the state the tool is in now.
               CliRun run = bridge.Run({"env", "bootstrap", name});
               base::Json j = ErrFields("err", run.failure, run.out);
               j["tool"] = name;
               std::map<std::string, EnvToolView> views;
               std::string after;
               if (ProbedViews(bridge, &views, nullptr)) {
                 auto v = views.find(name);
                 if (v != views.end()) after = v->second.tool.state;
               }
               // Stays "" when the probe failed or did not list the tool.
               j["installed_state"] = after;
               WriteJson(res, j);
             });
}

}  // namespace desktop
