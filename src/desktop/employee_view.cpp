/*
 * Turns what vantrel reports about employees and provisioning into the JSON of two routes. For the
 * list, ListView runs the command, and BuildEmployeeView joins the base tools probed on this
 * machine with one Card per row; a failed run or unusable output becomes a FailedList of the same
 * outer shape. Card decodes the row's readiness record first, then derives the environment chips,
 * the checks and the gate from it. ProvisionAnswer decodes the plan into a typed record and writes
 * it out again. Nothing is kept between requests.
 */
#include "desktop/employee_view.h"

#include <httplib.h>

#include <algorithm>

#include "base/json_record.h"
#include "provision/probe.h"
#include "provision/registry.h"
#include "vocab/text_util.h"
#include "workforce/manifest.h"
#include "workforce/provision_plan.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;

// The readiness record as the view reads it; the gap lists stay as sent.
struct Readiness {
  std::string template_id, state, state_why;
  int64_t checks_passed = 0, checks_total = 0, env_percent = 0;
  // Both start as empty arrays, so Card can walk them even when the record lacks them or holds
  // another type there.
  base::Json reasons = base::Json::array(), env_items = base::Json::array();
  std::vector<std::string> auto_fixable, missing_perms, missing_core_perms, pending_perms;
  std::vector<std::string> acceptance_not_run, acceptance_failed;
  // These stay null when absent; PutRaw then leaves them out of the card.
  base::Json unverified_skills, domain_sources, auth_gaps;
};

void ReadReadiness(const base::Json& r, Readiness* out) {
  base::JsonIn in(r, "EmployeeReadiness");
  in.Str("template_id", &out->template_id);
  in.Str("state", &out->state);
  in.Str("state_why", &out->state_why);
  in.Int("checks_passed", &out->checks_passed);
  in.Int("checks_total", &out->checks_total);
  in.Int("env_percent", &out->env_percent);
  in.StrList("auto_fixable", &out->auto_fixable);
  in.StrList("missing_perms", &out->missing_perms);
  in.StrList("missing_core_perms", &out->missing_core_perms);
  in.StrList("pending_perms", &out->pending_perms);
  in.StrList("acceptance_not_run", &out->acceptance_not_run);
  in.StrList("acceptance_failed", &out->acceptance_failed);
  in.Raw("unverified_skills", &out->unverified_skills);
  in.Raw("domain_sources", &out->domain_sources);
  in.Raw("auth_gaps", &out->auth_gaps);
  for (const char* key : {"reasons", "env_items"}) {
    auto v = r.find(key);
    // `key` is wrapped in a std::string because comparing two `const char*` would compare
    // addresses, not texts.
    if (v != r.end() && v->is_array()) (key == std::string("reasons") ? out->reasons : out->env_items) = *v;
  }
}

// Only a real JSON true counts. A missing key, null, 1 or the text "true" all read as false, and
// so does a value that is no object.
bool Truth(const base::Json& o, const char* key) {
  auto v = o.find(key);
  return v != o.end() && v->is_boolean() && v->get<bool>();
}

// The first matching tier wins, so the order is part of the meaning. A need with both `unknown`
// and `ok` set is "unknown", and one that requires a system change but is marked `auto_fixable` is
// "fixable", not "system". Whatever matches nothing stays "blocked".
base::Json EnvChip(const base::Json& need) {
  std::string tier = "blocked";
  if (Truth(need, "unknown")) {
    tier = "unknown";
  } else if (Truth(need, "ok")) {
    tier = "ok";
  } else if (Truth(need, "auto_fixable")) {
    tier = "fixable";
  } else if (TextOf(need, "state") == provision::kEnvRequiresSystemChange) {
    tier = "system";
  }
  base::Json j = base::Json::object();
  j["tool"] = TextOf(need, "tool");
  j["category"] = TextOf(need, "category");
  j["tier"] = tier;
  j["required"] = Truth(need, "required");
  // An empty text leaves the key out, so a reader can test for its presence.
  if (const std::string why = TextOf(need, "why_needed"); !why.empty()) j["why"] = why;
  if (const std::string next = TextOf(need, "next_step"); !next.empty()) j["next"] = next;
  return j;
}

// `ok` and `unknown` are passed on side by side, so a check that could not be judged stays
// distinct from one that failed.
base::Json Check(const base::Json& reason) {
  base::Json j = base::Json::object();
  j["check"] = TextOf(reason, "check");
  j["ok"] = Truth(reason, "ok");
  j["unknown"] = Truth(reason, "unknown");
  j["detail"] = TextOf(reason, "detail");
  if (const std::string next = TextOf(reason, "next"); !next.empty()) j["next"] = next;
  if (const std::string owner = TextOf(reason, "owner"); !owner.empty()) j["owner"] = owner;
  return j;
}

// The first thing standing in an employee's way; "" for a ready one.
std::string AttentionGate(const Readiness& r) {
  if (r.state == "READY") return {};
  // A missing core permission outranks everything below, even a failed acceptance test.
  if (!r.missing_core_perms.empty()) return "perm";
  std::vector<std::string> blocking;
  for (const auto& reason : r.reasons) {
    // A check that is merely unknown has no true `ok` and therefore blocks as well.
    if (!Truth(reason, "ok")) blocking.push_back(TextOf(reason, "check"));
  }
  // The acceptance gates apply only when nothing else blocks. With "acceptance_task" and
  // "skills_loaded" both open, the result is "env" if something can be fixed automatically, else
  // "blocked".
  const bool only_acceptance = blocking.size() == 1 && blocking[0] == "acceptance_task";
  // A failed test goes before one that has not been run when the record lists both.
  if (only_acceptance && !r.acceptance_failed.empty()) return "acceptance_failed";
  if (only_acceptance && !r.acceptance_not_run.empty()) return "unverified";
  if (!r.auto_fixable.empty()) return "env";
  return "blocked";
}

void PutList(base::Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Drops anything that is not a filled array, including the null of a field that was never sent.
void PutRaw(base::Json& j, const char* key, const base::Json& v) {
  if (v.is_array() && !v.empty()) j[key] = v;
}

base::Json Card(const base::Json& row) {
  // A row without a template object gets an empty one, so the lookups below still work on an
  // object.
  const base::Json tmpl = row.contains("template") && row["template"].is_object() ? row["template"] : base::Json::object();
  const std::string readiness_error = TextOf(row, "readiness_error");
  base::Json c = base::Json::object();
  c["id"] = TextOf(row, "id");
  c["name"] = TextOf(row, "name");
  c["template_name"] = TextOf(tmpl, "name");
  c["role"] = TextOf(tmpl, "role");
  c["run_face"] = TextOf(row, "status");
  auto rd = row.find("readiness");
  // Without a readiness object nothing can be computed. The card still carries the fields a reader
  // expects, with empty lists and zero counts, and is always gated as "blocked".
  if (rd == row.end() || !rd->is_object()) {
    c["registration_state"] = "";
    c["registration_state_code"] = "UNCOMPUTABLE";
    c["state_why"] = readiness_error;
    // -1 marks a percentage that is not known, as opposed to a real 0.
    c["env_percent"] = -1;
    c["checks_passed"] = 0;
    c["checks_total"] = 0;
    c["env_chips"] = base::Json::array();
    c["checks"] = base::Json::array();
    c["attention_gate"] = "blocked";
    if (!readiness_error.empty()) c["error"] = readiness_error;
    return c;
  }
  Readiness r;
  ReadReadiness(*rd, &r);
  c["registration_state"] = r.state;
  c["state_why"] = r.state_why;
  c["env_percent"] = r.env_percent;
  c["checks_passed"] = r.checks_passed;
  c["checks_total"] = r.checks_total;
  base::Json chips = base::Json::array();
  for (const auto& need : r.env_items) chips.push_back(EnvChip(need));
  c["env_chips"] = std::move(chips);
  base::Json checks = base::Json::array();
  for (const auto& reason : r.reasons) checks.push_back(Check(reason));
  c["checks"] = std::move(checks);
  PutList(c, "auto_fixable", r.auto_fixable);
  PutList(c, "missing_perms", r.missing_perms);
  PutList(c, "missing_core_perms", r.missing_core_perms);
  PutList(c, "pending_perms", r.pending_perms);
  // The template named by the row wins; the one in the readiness record serves only when the row's
  // id is empty. The goals of the acceptance tests are looked up under it.
  const std::string tid = TextOf(tmpl, "id").empty() ? r.template_id : TextOf(tmpl, "id");
  if (!r.acceptance_not_run.empty()) c["acceptance_not_run"] = AcceptanceTaskViews(tid, r.acceptance_not_run);
  if (!r.acceptance_failed.empty()) c["acceptance_failed"] = AcceptanceTaskViews(tid, r.acceptance_failed);
  // A ready employee has an empty gate, and its card then has no `attention_gate` key.
  if (const std::string gate = AttentionGate(r); !gate.empty()) c["attention_gate"] = gate;
  PutRaw(c, "skill_gaps", r.unverified_skills);
  PutRaw(c, "domain_gaps", r.domain_sources);
  PutRaw(c, "auth_gaps", r.auth_gaps);
  // A row may carry both a readiness record and an error; the error is then added to the full
  // card.
  if (!readiness_error.empty()) c["error"] = readiness_error;
  return c;
}

// `base` is null rather than an empty array, which tells a failed listing from one that was built,
// while `employees` stays an array that can be walked.
base::Json FailedList(const Failure& f, const std::string& error) {
  base::Json j = base::Json::object();
  j["base"] = nullptr;
  j["base_ok"] = false;
  j["employees"] = base::Json::array();
  if (!f.code.empty()) j["error_code"] = f.code;
  if (!f.args.empty()) j["error_args"] = f.args;
  if (!error.empty()) j["error"] = error;
  return j;
}

base::Json ListView(const Bridge& bridge) {
  CliRun run = bridge.Run({"employee", "list", "--json"});
  if (run.failure) {
    // The message is followed by at most 400 of the command's output. Trimming removes the joining
    // space when there was no output.
    return FailedList(run.failure, std::string(TrimSpace(run.failure.Message() + " " + CutText(run.out, 400))));
  }
  auto parsed = base::ParseJson(run.out);
  // The order of these tests matters: the lookup by key is valid only on a parsed object that has
  // the key.
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("employees") || !(*parsed)["employees"].is_array()) {
    return FailedList(NotJson("employee list --json", parsed.ok() ? "no employees list" : parsed.error().message()),
                      CutText(run.out, 300));
  }
  // The machine is probed only once the list has been read, so a failed command costs no probing.
  return BuildEmployeeView((*parsed)["employees"], [](std::string_view name) { return provision::ProbeEnv(name); });
}

// The four lists of a plan have the same item shape. The caller ignores the error returned here
// and asks `in.error()` once, after the last field.
base::Error DecodePlanItems(base::JsonIn& in, const char* key, std::vector<workforce::ProvisionItem>* out) {
  in.List(key, "ProvisionItem", out, [](base::JsonIn& r, workforce::ProvisionItem* i) {
    r.Str("tool", &i->Tool);
    r.Str("category", &i->Category);
    r.Str("action", &i->Action);
    r.Str("state", &i->State);
    r.StrList("needed_by", &i->NeededBy);
    r.Bool("required", &i->Required);
    r.Str("why", &i->Why);
    r.Bool("base", &i->Base);
    r.StrList("skills", &i->Skills);
  });
  return in.error();
}

base::Json ProvisionAnswer(const Bridge& bridge) {
  CliRun run = bridge.Run({"env", "plan", "--json"});
  // Cut once up front because each failure below returns this piece of the output next to its
  // message.
  const std::string cut = CutText(run.out, 600);
  if (run.failure) return ErrFields("error", run.failure, cut);
  auto parsed = base::ParseJson(run.out);
  if (!parsed.ok() || !parsed->is_object()) {
    return ErrFields("error", NotJson("env plan --json", parsed.ok() ? "not an object" : parsed.error().message()), cut);
  }
  workforce::ProvisionPlan plan;
  base::JsonIn in(*parsed, "ProvisionPlan");
  in.Str("workspace_uuid", &plan.WorkspaceUUID);
  in.Bool("env_probed", &plan.EnvProbed);
  DecodePlanItems(in, "auto_fix", &plan.AutoFix);
  DecodePlanItems(in, "needs_user", &plan.NeedsUser);
  DecodePlanItems(in, "blocked", &plan.Blocked);
  DecodePlanItems(in, "excluded", &plan.Excluded);
  in.Str("why", &plan.Why);
  if (base::Error err = in.error()) return ErrFields("error", NotJson("env plan --json", err.message()), cut);
  // The answer is written from the typed plan and not from the parsed text, so a field that is not
  // decoded above does not reach the page.
  return workforce::ToJson(plan);
}

}  // namespace

// A tool can be usable, fixable or neither. One unusable tool makes `all_usable` false, whether or
// not it can be fixed; with no tools at all it stays true.
BaseRow BuildBaseRow(const ToolProbe& probe) {
  BaseRow row;
  std::vector<provision::EnvStatus> statuses;
  for (const auto& name : provision::ToolsInCategory("A_BASE")) statuses.push_back(probe(name));
  std::sort(statuses.begin(), statuses.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& s : statuses) {
    const bool ok = provision::Usable(s.State);
    const bool fixable = provision::AutoFixable(s.State);
    base::Json v = base::Json::object();
    v["name"] = s.Name;
    v["state"] = s.State;
    v["ok"] = ok;
    if (!s.Version.empty()) v["version"] = s.Version;
    v["fixable"] = fixable;
    if (!s.Why.empty()) v["why"] = s.Why;
    row.views.push_back(std::move(v));
    if (!ok) row.all_usable = false;
    // A usable tool is not offered for fixing, even if its state also counts as fixable.
    if (!ok && fixable) row.fixable.push_back(s.Name);
  }
  std::sort(row.fixable.begin(), row.fixable.end());
  return row;
}

base::Json BuildEmployeeView(const base::Json& rows, const ToolProbe& probe) {
  BaseRow base_row = BuildBaseRow(probe);
  base::Json j = base::Json::object();
  // Only `views` is moved out; the other two members of `base_row` are still read below.
  j["base"] = std::move(base_row.views);
  j["base_ok"] = base_row.all_usable;
  if (!base_row.fixable.empty()) j["base_fixable"] = base_row.fixable;
  base::Json cards = base::Json::array();
  if (rows.is_array()) {
    // A row that is not an object yields a blank card and is not skipped, so the cards match the
    // rows in number and order.
    for (const auto& row : rows) cards.push_back(Card(row.is_object() ? row : base::Json::object()));
  }
  // Has to be asked before `cards` is moved into the answer.
  if (cards.empty()) j["hint_code"] = "no_employees";
  j["employees"] = std::move(cards);
  return j;
}

// The id goes out exactly as it came and is trimmed only for the comparison: "
// fin.model_from_sheet " keeps its spaces in the answer and still finds its goal. An unknown
// template or id gives an entry without `goal`, so no id is lost.
base::Json AcceptanceTaskViews(const std::string& template_id, const std::vector<std::string>& ids) {
  base::Json list = base::Json::array();
  auto manifest = workforce::EmployeeManifestByTemplate(template_id);
  for (const auto& id : ids) {
    base::Json v = base::Json::object();
    v["id"] = id;
    if (manifest) {
      const std::string_view want = TrimSpace(id);
      for (const auto& t : manifest->AcceptanceTests) {
        if (t.ID == want) {
          if (!t.Goal.empty()) v["goal"] = t.Goal;
          break;
        }
      }
    }
    list.push_back(std::move(v));
  }
  return list;
}

// The handlers hold `bridge` and `account` by reference, so both must live as long as the routes
// can be called.
void AddEmployeeRoutes(RouteTable& routes, const Bridge& bridge, const Account& account) {
  routes.Add("/api/employee-view", ReadOrPost(),
             [&bridge, &account](const httplib::Request& req, httplib::Response& res, std::string_view) {
               // A POST is an account action whatever its `view` says; the parameter is looked at
               // only for reads.
               if (req.method == "POST") {
                 WriteJson(res, account.Action(req.body));
                 return;
               }
               // Surrounding spaces are ignored but case is not: " detail " opens the detail view,
               // while "Detail", like any other unknown value, falls through to the list.
               const std::string view(TrimSpace(req.get_param_value("view")));
               if (view == "detail") {
                 WriteJson(res, account.Detail(req.get_param_value("id")));
               } else if (view == "account") {
                 WriteJson(res, account.View());
               } else {
                 WriteJson(res, ListView(bridge));
               }
             });
  routes.Add("/api/employee-provision", ReadOnly(),
             [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
               WriteJson(res, ProvisionAnswer(bridge));
             });
}

}  // namespace desktop
