/*
 * Runs the console's repairs and judges each by the evidence it leaves. A repair reads the last
 * hygiene run in local_state.json, acts through `vantrel` or the start callback, and reads the
 * file again; only a newer run counts as done. A request names one action or asks for all, in
 * which case a system check report chooses among the table's automatic actions. Each answer ends
 * with a new check made after the repairs. Two read-only routes show the stored stamp and the
 * tool-channel cache.
 */
#include "desktop/repair.h"

#include <httplib.h>

#include <filesystem>
#include <set>

#include "platform/atomic_file.h"
#include "base/json_record.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

// Takes the last list entry as the newest run, so it relies on the file listing runs oldest first.
// A stamp without runs counts as no evidence, like a missing file.
bool LastRun(const std::string& root, StampRun* run) {
  LocalStateStamp stamp;
  if (!ReadLocalStateStamp(root, &stamp) || stamp.runs.empty()) return false;
  *run = stamp.runs.back();
  return true;
}

base::Json StampJson(const LocalStateStamp& s) {
  base::Json j = base::Json::object();
  j["present"] = true;
  j["schema"] = s.schema;
  j["build"] = s.build;
  j["at"] = base::FormatRFC3339Nano(s.at);
  base::Json runs = base::Json::array();
  for (const auto& r : s.runs) {
    runs.push_back({{"at", base::FormatRFC3339Nano(r.at)},
                    {"from_build", r.from_build},
                    {"to_build", r.to_build},
                    {"actions", r.actions}});
  }
  j["runs"] = std::move(runs);
  return j;
}

}  // namespace

// Built once on first use and never changed, so Run may keep a pointer into it. The order of the
// rows is also the order in which PlanAll runs them.
const std::vector<RepairAction>& RepairActions() {
  static const std::vector<RepairAction> actions = [] {
    std::vector<RepairAction> a = {
        {"refresh_local_state", true, {"console", "--json"}, "",
         "Any ordinary vantrel command runs its start-up hygiene first: it drops tool-channel verdicts of interrupted "
         "or timed-out probes, session links to Runtime homes that are gone, and run locks whose owner is dead. "
         "`console --json` itself only prints state."},
        {"start_local_agent", true, {}, "agent_run_start",
         "Starts one executor for the current workspace through the start route's own path, child chain and ledger. "
         "It only adds: an executor serving another workspace may be running somebody's task and is never stopped."},
    };
    return a;
  }();
  return actions;
}

// Reports only the first fault it meets, going row by row.
std::string RepairTableFault(const std::vector<RepairAction>& actions) {
  std::set<std::string> seen;
  for (const auto& a : actions) {
    if (a.id.empty() || vocab::text::TrimSpace(a.why).empty()) return "repair: every action must declare an ID and a Why";
    // Equal emptiness means both are set or neither is. Either way Run would not have exactly one
    // way to carry out the action.
    if (a.argv.empty() == a.internal.empty()) return "repair: action " + a.id + " must use exactly one of Argv or Internal";
    if (!seen.insert(a.id).second) return "repair: duplicate action id " + a.id;
  }
  return {};
}

bool ReadLocalStateStamp(const std::string& config_root, LocalStateStamp* stamp) {
  // Joining an empty root would give the bare file name, which is looked up in the working
  // directory.
  if (config_root.empty()) return false;
  auto data = platform::ReadStateFile((std::filesystem::path(config_root) / "local_state.json").string());
  if (!data.ok()) return false;
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok() || !parsed->is_object()) return false;
  LocalStateStamp s;
  // int64_t may be long where the field is long long, so the reader gets a variable of its own
  // type and the value is copied over afterwards.
  int64_t schema = 0;
  base::JsonIn in(*parsed, "localState");
  in.Int("schema", &schema);
  in.Str("build", &s.build);
  in.Time("at", &s.at);
  in.List("runs", "localStateRun", &s.runs, [](base::JsonIn& r, StampRun* run) {
    r.Time("at", &run->at);
    r.Str("from_build", &run->from_build);
    r.Str("to_build", &run->to_build);
    r.StrList("actions", &run->actions);
  });
  // The stamp is handed over only after each field was read without error, so a caller's object
  // stays as it was on failure. The schema number is passed on, not judged.
  if (in.error()) return false;
  s.schema = schema;
  *stamp = std::move(s);
  return true;
}

Repairs::Repairs(const Bridge& bridge, std::string config_root, std::function<base::Json()> start_agent,
                 std::function<base::Json()> check)
    : bridge_(bridge),
      config_root_(std::move(config_root)),
      start_agent_(std::move(start_agent)),
      check_(std::move(check)) {}

// Success of the command alone is not enough for "done": on a machine with nothing to repair it
// succeeds too, and the answer is nothing_to_do.
base::Json Repairs::Run(const std::string& id) const {
  base::Json out = base::Json::object();
  out["action"] = id;
  const RepairAction* action = nullptr;
  for (const auto& a : RepairActions()) {
    if (a.id == id) action = &a;
  }
  if (action == nullptr) {
    out["outcome_code"] = "unknown_action";
    return out;
  }
  StampRun before;
  // Must be read before the action, or the run it records would look like an old one.
  const bool had_before = LastRun(config_root_, &before);
  std::string raw;
  bool failed = false;
  if (action->internal == "agent_run_start") {
    base::Json answer = start_agent_();
    // Sorted so that the raw text does not depend on the order in which the start route filled its
    // answer.
    base::SortKeysDeep(answer);
    raw = base::WriteJson(answer);
    // A start has no exit status to look at; an err_code in the answer is what marks it as failed.
    failed = answer.contains("err_code");
  } else {
    CliRun run = bridge_.Run(action->argv);
    raw = run.out;
    failed = static_cast<bool>(run.failure);
  }
  raw = CutOutput(raw);
  StampRun after;
  // After a failure the file is not read again, so a run recorded along the way cannot turn
  // "failed" into "done".
  const bool had_after = !failed && LastRun(config_root_, &after);
  // The new run must be strictly later: 09:00 before and 10:00 after is done, 09:00 both times is
  // nothing_to_do. With no run before, one found now is enough.
  if (failed) {
    out["outcome_code"] = "failed";
  } else if (had_after && (!had_before || before.at.Before(after.at))) {
    out["outcome_code"] = "done";
  } else {
    out["outcome_code"] = "nothing_to_do";
  }
  if (!raw.empty()) out["raw"] = raw;
  // Evidence goes out only with "done"; otherwise an older run would pass for the work of this
  // repair.
  if (out["outcome_code"] == "done") {
    if (!after.actions.empty()) out["evidence"] = after.actions;
    out["evidence_at"] = base::FormatRFC3339Nano(after.at);
  }
  return out;
}

// Each table row ends up either to run or skipped. Walking the table and not the report means that
// an action wanted by several items runs once and an id the table lacks is ignored.
std::pair<std::vector<std::string>, base::Json> Repairs::PlanAll(const base::Json& report) const {
  std::set<std::string> wanted;
  if (report.contains("items") && report["items"].is_array()) {
    for (const auto& it : report["items"]) {
      const std::string repair = TextOf(it, "repair");
      if (TextOf(it, "state") == "NEEDS_REPAIR" && !repair.empty()) wanted.insert(repair);
    }
  }
  std::vector<std::string> run;
  base::Json skipped = base::Json::array();
  for (const auto& a : RepairActions()) {
    if (a.automatic && wanted.count(a.id)) {
      run.push_back(a.id);
    } else {
      skipped.push_back({{"action", a.id}, {"reason_code", a.automatic ? "not_needed" : "not_automatic"}});
    }
  }
  return {run, skipped};
}

base::Json Repairs::Answer(const base::Json& body) const {
  const std::string action(vocab::text::TrimSpace(TextOf(body, "action")));
  // Only a JSON true counts; the string "true" or the number 1 does not.
  const bool all = body.contains("all") && body["all"].is_boolean() && body["all"].get<bool>();
  base::Json ran = base::Json::array();
  base::Json skipped = base::Json::array();
  // A named action wins over "all", so a body with both runs just that one.
  if (!action.empty()) {
    ran.push_back(Run(action));
  } else if (all) {
    auto [ids, skips] = PlanAll(check_());
    for (const auto& id : ids) ran.push_back(Run(id));
    skipped = std::move(skips);
  } else {
    ran.push_back({{"action", ""}, {"outcome_code", "unknown_action"}});
  }
  base::Json j = base::Json::object();
  j["ran"] = std::move(ran);
  // Built after the repairs so that the page sees their effect. With "all" this is the second
  // report; the first one only made the plan.
  j["check"] = check_();
  if (!skipped.empty()) j["skipped"] = std::move(skipped);
  return j;
}

// The repairs are held by reference and must outlive the routes, while the root is copied into
// each handler.
void AddRepairRoutes(RouteTable& routes, const Repairs& repairs, const std::string& config_root) {
  routes.Add("/api/repair", PostOnly(), [&repairs](const httplib::Request& req, httplib::Response& res, std::string_view) {
    WriteJson(res, repairs.Answer(BodyObject(req)));
  });
  routes.Add("/api/local-state", ReadOnly(),
             [config_root](const httplib::Request&, httplib::Response& res, std::string_view) {
               LocalStateStamp stamp;
               if (!ReadLocalStateStamp(config_root, &stamp)) {
                 // A missing or unreadable stamp is a normal answer with an empty list, so the
                 // page need not treat it as an error.
                 WriteJson(res, {{"present", false}, {"runs", base::Json::array()}});
                 return;
               }
               WriteJson(res, StampJson(stamp));
             });
  routes.Add("/api/tool-channel", ReadOnly(),
             [config_root](const httplib::Request&, httplib::Response& res, std::string_view) {
               auto [rows, read] = ReadToolChannelCache(config_root);
               base::Json list = base::Json::array();
               for (const auto& r : rows) {
                 list.push_back({{"kind", r.kind}, {"tier", r.tier}, {"state", r.state}, {"why", r.why}});
               }
               // The path is sent whatever the read gave, so the page can name the file even when
               // there is none.
               WriteJson(res, {{"read", read}, {"rows", std::move(list)}, {"path", ToolChannelCachePath(config_root)}});
             });
}

}  // namespace desktop
