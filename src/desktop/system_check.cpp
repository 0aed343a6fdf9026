/*
 * Works in two stages: CollectSystemCheck runs the commands, reads the state files and fills a
 * SysCheckInput, then BuildSystemCheck judges that struct without touching disk or processes, so
 * it can be driven with hand-made input. A Check function picks only a detail code and its
 * arguments; state and repair action come from the detail table, keyed by that code. Command
 * failures travel as text in the err fields of the input, so one failed command leaves the other
 * checks able to answer. SystemCheckTableFault verifies the tables that this lookup depends on.
 */
#include "desktop/system_check.h"

#include <httplib.h>
#include <re2/re2.h>

#include <filesystem>
#include <future>
#include <map>

#include "platform/atomic_file.h"
#include "base/json_record.h"
#include "desktop/agent_binding.h"
#include "desktop/identity.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;

// SystemCheckTableFault tests the table's check names against this list. The order of the report
// comes from the items array in BuildSystemCheck, not from here.
const char* const kCheckIds[] = {"cli",     "local_agent", "server",    "tool_channel",
                                 "runtime", "permission",  "workspace", "environment"};
const char* const kStates[] = {"OK", "NEEDS_REPAIR", "NEEDS_USER", "UNKNOWN"};

// One row per detail code. The pointers refer to string literals, so copies of a row stay valid.
struct Detail {
  const char* code;
  const char* check;
  const char* state;
  const char* repair;
  // How many arguments go with the code; cli.mismatch has 2, the program's commit followed by the
  // desktop's.
  int args;
};

// Kept as a list because a map would silently drop a repeated code, and SystemCheckTableFault has
// to see it.
const std::vector<Detail>& DetailRows() {
  static const std::vector<Detail> rows = {
      {"cli.ok", "cli", "OK", "", 1},
      {"cli.not_found", "cli", "NEEDS_USER", "", 0},
      {"cli.unreadable", "cli", "UNKNOWN", "", 0},
      {"cli.mismatch", "cli", "NEEDS_USER", "", 2},
      {"agent.ok", "local_agent", "OK", "", 0},
      {"agent.none", "local_agent", "NEEDS_REPAIR", "start_local_agent", 0},
      {"agent.mismatch", "local_agent", "NEEDS_REPAIR", "start_local_agent", 1},
      {"agent.unknown", "local_agent", "UNKNOWN", "", 0},
      {"server.ok", "server", "OK", "", 1},
      {"server.unreadable", "server", "UNKNOWN", "", 0},
      {"server.not_paired", "server", "NEEDS_USER", "", 0},
      {"toolchannel.ok", "tool_channel", "OK", "", 1},
      {"toolchannel.never_probed", "tool_channel", "UNKNOWN", "", 0},
      {"toolchannel.unreadable", "tool_channel", "UNKNOWN", "", 0},
      {"toolchannel.defect", "tool_channel", "NEEDS_REPAIR", "refresh_local_state", 1},
      {"toolchannel.no_capable", "tool_channel", "UNKNOWN", "", 1},
      {"runtime.ok", "runtime", "OK", "", 1},
      {"runtime.unreadable", "runtime", "UNKNOWN", "", 0},
      {"runtime.none", "runtime", "NEEDS_USER", "", 0},
      {"runtime.none_usable", "runtime", "NEEDS_USER", "", 1},
      {"perm.ok", "permission", "OK", "", 1},
      {"perm.unreadable", "permission", "UNKNOWN", "", 0},
      {"perm.parse_gap", "permission", "UNKNOWN", "", 1},
      {"perm.pending", "permission", "NEEDS_USER", "", 1},
      {"perm.off", "permission", "NEEDS_USER", "", 1},
      {"workspace.ok", "workspace", "OK", "", 1},
      {"workspace.none", "workspace", "NEEDS_USER", "", 0},
      {"workspace.no_path", "workspace", "NEEDS_USER", "", 0},
      {"workspace.path_gone", "workspace", "NEEDS_USER", "", 1},
      {"env.ok", "environment", "OK", "", 1},
      {"env.unreadable", "environment", "UNKNOWN", "", 0},
      {"env.fixable", "environment", "NEEDS_USER", "", 1},
      {"env.blocked", "environment", "NEEDS_USER", "", 1},
  };
  return rows;
}

// Index of DetailRows by code. With a repeated code, emplace keeps the first row. The static is
// built once, on first use, and that initialization is thread-safe.
const std::map<std::string, Detail>& Details() {
  static const std::map<std::string, Detail> by_code = [] {
    std::map<std::string, Detail> m;
    for (const auto& d : DetailRows()) m.emplace(d.code, d);
    return m;
  }();
  return by_code;
}

// Whether a Runtime in each status can take work.
const std::map<std::string, bool>& RuntimeStatusUsable() {
  // SystemCheckTableFault wants an entry here for every status in RuntimeStatuses(), so a new
  // status has to be classified. CheckRuntime counts a status that is absent here as not usable.
  static const std::map<std::string, bool> m = {
      {"READY", true},          {"DEGRADED", true},   {"COOLDOWN", false},
      {"QUOTA_EXHAUSTED", false}, {"AUTH_REQUIRED", false}, {"TRUST_REQUIRED", false},
      {"UNHEALTHY", false},     {"OFFLINE", false},   {"INELIGIBLE", false},
  };
  return m;
}

// Keyed by check id. BuildSystemCheck reads it with at(), which throws on a missing key, so a new
// check needs a row here too.
const std::map<std::string, std::string>& Sources() {
  static const std::map<std::string, std::string> m = {
      {"cli", "findVantrel() + `vantrel version`"},
      {"local_agent", "`vantrel agents --json` -> projectAgentBinding()"},
      {"server", "`vantrel console --json`"},
      {"tool_channel", "~/.marrowbay/tool_channel_probe.json (recorded verdicts, not recomputed)"},
      {"runtime", "`vantrel runtime list --json` -> projectRuntimeStates()"},
      {"permission", "`vantrel perms --json` -> parsePerms()"},
      {"workspace", "readSummary() <- config.json + workspaces/*.json"},
      {"environment", "`vantrel env probe --json` -> buildEnvState()"},
  };
  return m;
}

// The verdict of one check. It holds no state of its own: that is derived from the detail code, so
// the two cannot disagree.
struct Item {
  std::string check, detail;
  std::vector<std::string> args;
};

bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

// Cuts after 8 bytes: "ws-123456789" becomes "ws-12345...", while an id of exactly 8, such as
// "12345678", stays whole.
std::string ShortId(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) + "..." : id; }

// The code of a failed command: its own, else "cli_error".
std::string CodeOf(const Failure& f) { return f.code.empty() ? "cli_error" : f.code; }

Item CheckCli(const SysCheckInput& in) {
  if (Blank(in.cli_path)) return {"cli", "cli.not_found", {}};
  // Compiled once and shared by later calls. The match is partial, so other text may surround the
  // line. "vantrel 1.0.2 (build 202612140000, commit 5eedc0de0001)" yields 1.0.2, 202612140000 and
  // 5eedc0de0001.
  static const RE2 kLine(R"(vantrel\s+(\S+)\s+\(build\s+(\S+),\s+commit\s+(\S+)\))");
  std::string version, build, commit;
  const bool matched = RE2::PartialMatch(in.cli_version_out, kLine, &version, &build, &commit);
  // A reported error wins even when the output matches, since a failed command's text is not taken
  // as proof.
  if (!in.cli_version_err.empty() || !matched) return {"cli", "cli.unreadable", {}};
  // Commits are compared only when the desktop knows its own and it is not a development stamp.
  // The comparison is exact, so a shortened commit counts as different.
  if (!in.desktop_commit.empty() && !IsDevelopmentStamp(in.desktop_commit) && in.desktop_commit != commit) {
    return {"cli", "cli.mismatch", {commit, in.desktop_commit}};
  }
  return {"cli", "cli.ok", {version + " / " + build}};
}

Item CheckLocalAgent(const SysCheckInput& in) {
  if (in.agent_mismatch == "MATCH") return {"local_agent", "agent.ok", {}};
  if (in.agent_mismatch == "MISMATCH") {
    // The dash stands in for a blank workspace, so the argument is never empty.
    return {"local_agent", "agent.mismatch", {Blank(in.agent_workspace) ? std::string("—") : in.agent_workspace}};
  }
  if (in.agent_mismatch == "NO_AGENT") return {"local_agent", "agent.none", {}};
  // Reached by any other verdict, including the empty text left when no binding could be worked
  // out.
  return {"local_agent", "agent.unknown", {}};
}

Item CheckServer(const SysCheckInput& in) {
  // Has to come first: after a failed read console_paired may still hold its default false, which
  // would pass for a machine that is not paired.
  if (!in.console_err.empty()) return {"server", "server.unreadable", {}};
  if (!in.console_paired || Blank(in.console_workspace)) return {"server", "server.not_paired", {}};
  return {"server", "server.ok", {ShortId(in.console_workspace)}};
}

Item CheckToolChannel(const SysCheckInput& in) {
  // Tested before emptiness, because an unreadable file also comes back with no rows and would
  // otherwise look never probed.
  if (in.tool_channel_read == "unreadable") return {"tool_channel", "toolchannel.unreadable", {}};
  if (in.tool_channel_read == "no_file" || in.tool_channel.empty()) return {"tool_channel", "toolchannel.never_probed", {}};
  std::size_t defects = 0, capable = 0;
  for (const auto& r : in.tool_channel) {
    if (r.state == "MARROWBAY_TOOL_CHANNEL_DEFECT") ++defects;
    if (r.state == "CAPABLE") ++capable;
  }
  // One defect outranks any number of capable rows: ten capable and one defective give
  // toolchannel.defect with "1".
  if (defects > 0) return {"tool_channel", "toolchannel.defect", {std::to_string(defects)}};
  // The argument is the number of recorded rows, as the capable count is zero here.
  if (capable == 0) return {"tool_channel", "toolchannel.no_capable", {std::to_string(in.tool_channel.size())}};
  return {"tool_channel", "toolchannel.ok", {std::to_string(capable)}};
}

Item CheckRuntime(const SysCheckInput& in) {
  if (!in.runtime_err.empty()) return {"runtime", "runtime.unreadable", {}};
  if (in.runtimes.empty()) return {"runtime", "runtime.none", {}};
  std::size_t usable = 0;
  for (const auto& v : in.runtimes) {
    auto it = RuntimeStatusUsable().find(v.state.Status);
    if (it != RuntimeStatusUsable().end() && it->second) ++usable;
  }
  if (usable > 0) return {"runtime", "runtime.ok", {std::to_string(usable)}};
  // Reports how many runtimes exist, not how many work: two in COOLDOWN and one with an empty
  // status give "3".
  return {"runtime", "runtime.none_usable", {std::to_string(in.runtimes.size())}};
}

Item CheckPermission(const SysCheckInput& in) {
  // No cards at all counts as unreadable; otherwise the four counts below would all be zero and
  // the result would be perm.ok.
  if (!in.perms.err_code.empty() || !in.perms.err.empty() || in.perms.cards.empty()) {
    return {"permission", "perm.unreadable", {}};
  }
  std::size_t effective = 0, pending = 0, off = 0, unread = 0;
  for (const auto& c : in.perms.cards) {
    if (c.state == "effective") ++effective;
    else if (c.state == "pending") ++pending;
    else if (c.state == "off") ++off;
    else ++unread;
  }
  // The order sets the precedence: a card whose state is none of the three known words hides
  // pending ones, and pending hides off. One pending and six unread cards give perm.parse_gap with
  // "6".
  if (unread > 0) return {"permission", "perm.parse_gap", {std::to_string(unread)}};
  if (pending > 0) return {"permission", "perm.pending", {std::to_string(pending)}};
  if (off > 0) return {"permission", "perm.off", {std::to_string(off)}};
  return {"permission", "perm.ok", {std::to_string(effective)}};
}

Item CheckWorkspace(const SysCheckInput& in) {
  if (Blank(in.current.workspace)) return {"workspace", "workspace.none", {}};
  if (Blank(in.current.path)) return {"workspace", "workspace.no_path", {}};
  // An unset value is not taken as a missing path. CollectSystemCheck leaves it unset only for a
  // blank path, which the line above has already answered.
  if (in.workspace_path_exists.has_value() && !*in.workspace_path_exists) {
    return {"workspace", "workspace.path_gone", {in.current.path}};
  }
  return {"workspace", "workspace.ok", {ShortId(in.current.workspace)}};
}

Item CheckEnvironment(const SysCheckInput& in) {
  // Guards the dereference below: env stays unset when the probe failed or could not be parsed.
  if (!in.env_err.empty() || !in.env || in.env->tools.empty()) return {"environment", "env.unreadable", {}};
  const EnvStateView& e = *in.env;
  // Fixable tools are reported before blocked ones and counted alone: one fixable, one blocked and
  // one system_change give env.fixable with "1".
  if (e.TierSize("fixable") >= 1) return {"environment", "env.fixable", {std::to_string(e.TierSize("fixable"))}};
  const std::size_t hard = e.TierSize("blocked") + e.TierSize("system_change");
  if (hard >= 1) return {"environment", "env.blocked", {std::to_string(hard)}};
  return {"environment", "env.ok", {std::to_string(e.TierSize("ready") + e.TierSize("available_elsewhere"))}};
}

// Each failure path sets console_err, which CheckServer looks at before the other console fields.
// Valid JSON that is not an object also ends as "not_json".
void ReadConsole(const CliRun& run, SysCheckInput* in) {
  if (run.failure) {
    in->console_err = CodeOf(run.failure);
    return;
  }
  auto parsed = base::ParseJson(run.out);
  if (!parsed.ok() || !parsed->is_object()) {
    in->console_err = "not_json";
    return;
  }
  base::JsonIn r(*parsed, "consoleDoc");
  r.Bool("paired", &in->console_paired);
  r.Str("workspace", &in->console_workspace);
  r.Str("device", &in->console_device);
  if (r.error()) in->console_err = "not_json";
}

void ReadEnv(const CliRun& run, const std::string& home, SysCheckInput* in) {
  if (run.failure) {
    in->env_err = CodeOf(run.failure);
    return;
  }
  std::vector<ProbeTool> tools;
  base::Json counts;
  // A true result means that parsing failed; env is then left unset.
  if (ParseEnvProbe(run.out, &tools, &counts)) {
    in->env_err = "not_json";
    return;
  }
  in->env = BuildEnvState(tools, counts, platform::HostOs(), home);
}

}  // namespace

std::string ToolChannelCachePath(const std::string& config_root) {
  // Joining an empty root would give a bare file name, resolved against the working directory.
  if (config_root.empty()) return {};
  return (std::filesystem::path(config_root) / "tool_channel_probe.json").string();
}

std::pair<std::vector<ToolChannelRow>, std::string> ReadToolChannelCache(const std::string& config_root) {
  const std::string path = ToolChannelCachePath(config_root);
  std::error_code ec;
  // A file counts as absent only when the existence test itself succeeded. If that test errs, the
  // read below decides instead.
  if (path.empty() || (!std::filesystem::exists(path, ec) && !ec)) return {{}, "no_file"};
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return {{}, "unreadable"};
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok() || !parsed->is_object()) return {{}, "unreadable"};
  // The map orders rows by key whatever order the parser yields: "b" before "a" in the file comes
  // out as a, b.
  std::map<std::string, ToolChannelRow> by_key;
  for (const auto& [key, verdict] : parsed->items()) {
    ToolChannelRow row;
    base::JsonIn r(verdict, "toolChannelVerdict");
    r.Str("kind", &row.kind);
    r.Str("tier", &row.tier);
    r.Str("state", &row.state);
    r.Str("why", &row.why);
    // One malformed verdict rejects the whole file, so no partial list is ever counted.
    if (r.error()) return {{}, "unreadable"};
    by_key[key] = std::move(row);
  }
  std::vector<ToolChannelRow> rows;
  for (auto& [key, row] : by_key) rows.push_back(std::move(row));
  return {std::move(rows), "ok"};
}

// from.bridge must not be null. All futures are collected before returning, and those from
// std::async also wait in their destructors, so no task outlives the call.
SysCheckInput CollectSystemCheck(const SystemCheckSources& from) {
  const Bridge& bridge = *from.bridge;
  SysCheckInput in;
  in.desktop_commit = from.desktop_commit;
  in.cli_path = bridge.Find();
  // The commands do not depend on one another: they run side by side.
  auto run = [&bridge](std::vector<std::string> args) {
    // The arguments are moved into the task because the caller's list is gone by the time the
    // thread runs. The async policy forces a thread; the default one could defer the work until
    // get().
    return std::async(std::launch::async, [&bridge, args = std::move(args)] { return bridge.Run(args); });
  };
  std::future<CliRun> version;
  // Without a program this future stays empty, and get() on it would throw, hence the valid() test
  // below. The other commands are started regardless, and their failures become error codes.
  if (!in.cli_path.empty()) version = run({"version"});
  auto agents = std::async(std::launch::async, [&bridge] { return BindingView(FetchLocalAgents(bridge)); });
  auto console = run({"console", "--json"});
  // Taken once, so fetching the inventory and projecting the runtime states use the same moment.
  const base::Time now = base::Time::NowUTC();
  auto inventory = std::async(std::launch::async, [&bridge, now] {
    Inventory inv;
    Failure f = FetchInventory(bridge, now, &inv);
    return std::make_pair(std::move(inv), std::move(f));
  });
  auto perms = run({"perms", "--json"});
  auto env = run({"env", "probe", "--json"});

  if (version.valid()) {
    CliRun v = version.get();
    in.cli_version_out = v.out;
    if (v.failure) in.cli_version_err = v.failure.Message();
  }
  base::Json binding = agents.get();
  in.agent_mismatch = TextOf(binding, "mismatch");
  in.agent_workspace = TextOf(binding, "workspace");
  // Must run before the runtimes are projected, since that step needs console_device.
  ReadConsole(console.get(), &in);
  std::tie(in.tool_channel, in.tool_channel_read) = ReadToolChannelCache(from.roots.config_root);
  auto [inv, inv_failure] = inventory.get();
  if (inv_failure) {
    in.runtime_err = CodeOf(inv_failure);
  } else {
    in.runtimes = ProjectRuntimeStates(inv, LoadCooldownLedger(from.roots.config_root), in.console_device, now);
  }
  CliRun p = perms.get();
  // The output is parsed even after a failure; the code set below then makes CheckPermission
  // answer perm.unreadable.
  in.perms = ParsePerms(p.out);
  if (p.failure) {
    in.perms.err_code = CodeOf(p.failure);
    in.perms.err_args = p.failure.args;
  }
  in.current = ReadCurrentConfig(from.roots);
  // Trimmed only for the existence test; current.path keeps its original text and is what
  // workspace.path_gone shows.
  const std::string path(TrimSpace(in.current.path));
  if (!path.empty()) {
    std::error_code ec;
    in.workspace_path_exists = std::filesystem::exists(path, ec);
  }
  ReadEnv(env.get(), from.home, &in);
  return in;
}

base::Json BuildSystemCheck(const SysCheckInput& in, const base::Time& now) {
  // This order is the order of the report's items.
  const Item items[] = {CheckCli(in),     CheckLocalAgent(in), CheckServer(in),    CheckToolChannel(in),
                        CheckRuntime(in), CheckPermission(in), CheckWorkspace(in), CheckEnvironment(in)};
  base::Json list = base::Json::array();
  base::Json counts = base::Json::object();
  // Seeds all four states with 0, so unused ones still appear and the get<int>() below finds a
  // number rather than null.
  for (const char* s : kStates) counts[s] = 0;
  std::map<std::string, std::string> state_of;
  for (const auto& it : items) {
    auto d = Details().find(it.detail);
    // A code without a table row is reported as UNKNOWN with no repair, instead of failing the
    // whole report.
    const std::string state = d == Details().end() ? "UNKNOWN" : d->second.state;
    const std::string repair = d == Details().end() ? "" : d->second.repair;
    base::Json j = base::Json::object();
    j["check"] = it.check;
    j["state"] = state;
    j["detail_code"] = it.detail;
    if (!it.args.empty()) j["detail_args"] = it.args;
    if (!repair.empty()) j["repair"] = repair;
    j["source"] = Sources().at(it.check);
    list.push_back(std::move(j));
    counts[state] = counts[state].get<int>() + 1;
    state_of[it.check] = state;
  }
  std::vector<std::string> blocked;
  // Just these four decide whether work can start, and any state but OK blocks, UNKNOWN included.
  // start_blocked_by follows this order, not that of the items.
  for (const char* id : {"cli", "server", "workspace", "local_agent"}) {
    if (state_of[id] != "OK") blocked.push_back(id);
  }
  base::Json report = base::Json::object();
  report["items"] = std::move(list);
  report["counts"] = std::move(counts);
  report["can_start"] = blocked.empty();
  if (!blocked.empty()) report["start_blocked_by"] = blocked;
  if (!in.cli_path.empty()) report["cli_path"] = in.cli_path;
  report["generated_at"] = base::FormatRFC3339(now);
  return report;
}

std::string SystemCheckTableFault() {
  const auto& usable = RuntimeStatusUsable();
  // The size test catches rows for statuses that no longer exist; the loop below catches statuses
  // without a row.
  if (usable.size() != RuntimeStatuses().size()) {
    return "systemcheck: runtimeStatusUsable and runtimerouter.RuntimeStatuses disagree in size";
  }
  for (const auto& s : RuntimeStatuses()) {
    if (!usable.count(s)) return "systemcheck: runtime status " + s + " has not declared itself usable or not";
  }
  std::map<std::string, bool> seen;
  for (const auto& d : DetailRows()) {
    const std::string code = d.code;
    if (seen[code]) return "systemcheck: duplicate detail code " + code;
    seen[code] = true;
    if (std::find(std::begin(kCheckIds), std::end(kCheckIds), std::string_view(d.check)) == std::end(kCheckIds)) {
      return "systemcheck: detail code " + code + " points at an unknown check";
    }
    // Fails when exactly one side is true. agent.none has both the state and a repair,
    // cli.not_found has neither, and both pass.
    if ((std::string_view(d.state) == "NEEDS_REPAIR") != (std::string_view(d.repair) != "")) {
      return "systemcheck: detail code " + code + " must carry a repair action exactly when it is NEEDS_REPAIR";
    }
  }
  return {};
}

// The handler keeps its own copy of the sources, but that copy holds a plain pointer, so the
// Bridge must outlive the routes.
void AddSystemCheckRoutes(RouteTable& routes, SystemCheckSources from) {
  routes.Add("/api/system-check", ReadOnly(), [from](const httplib::Request&, httplib::Response& res, std::string_view) {
    WriteJson(res, BuildSystemCheck(CollectSystemCheck(from), base::Time::NowUTC()));
  });
}

}  // namespace desktop
