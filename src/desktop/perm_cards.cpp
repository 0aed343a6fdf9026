/*
 * Turns the permission report of `vantrel` into a fixed row of cards and grants single tiers on
 * request. The cards are built from the program's own tier list, with the report only filling in
 * states, so a broken report changes what the cards say but not how many there are. A grant checks
 * the tier and its confirmation before any command runs, then reads the report again so that the
 * answer shows the state after the grant. Both routes answer through the same view, whose empty
 * optional fields are left out of the JSON.
 */
#include "desktop/perm_cards.h"

#include <httplib.h>

#include <map>

#include "base/json_record.h"
#include "vocab/perm.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

// Expects a state already reduced to the four known ones. Only "off" looks at the tier: danger
// gives local_only, write gives either.
std::string HintOf(const std::string& key, const std::string& state) {
  if (state == "off") return key == "danger" ? "local_only" : "either";
  if (state == "pending") return "pending_local";
  if (state == "effective") return "effective";
  return "unknown";
}

// The reported states of an accepted report (schema 1), by tier.
bool ReadReport(std::string_view output, PermsView* v, std::map<std::string, std::string>* states) {
  auto parsed = base::ParseJson(vocab::text::TrimSpace(output));
  if (!parsed.ok() || !parsed->is_object()) return false;
  int64_t schema = 0;
  std::string runtime, adapter, warning;
  bool readonly = false;
  base::JsonIn in(*parsed, "permsReport");
  in.Int("schema", &schema);
  in.Str("runtime", &runtime);
  in.Str("adapter_name", &adapter);
  in.Bool("readonly_enforceable", &readonly);
  in.Str("enforce_warning_code", &warning);
  // Everything is read into locals first and copied out only after the check below, so a refused
  // report leaves both the view and the states untouched.
  std::vector<std::pair<std::string, std::string>> found;
  in.List("perms", "perm", &found, [](base::JsonIn& r, std::pair<std::string, std::string>* kv) {
    r.Str("key", &kv->first);
    r.Str("state", &kv->second);
  });
  // The schema starts at 0, so a report that never sets it is refused like one of another version.
  if (in.error() || schema != 1) return false;
  for (auto& [key, state] : found) (*states)[key] = state;  // a later entry wins
  v->runtime = runtime;
  v->adapter = adapter;
  v->readonly_enforceable = readonly;
  v->enforce_warning_code = warning;
  v->accepted = true;
  return true;
}

}  // namespace

base::Json PermsView::ToJson() const {
  base::Json j = base::Json::object();
  j["source"] = source;
  if (cards_null) {
    // Null tells the page that no cards were made, as in a refused grant; it is not the same as an
    // empty list.
    j["cards"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& c : cards) {
      base::Json o = base::Json::object();
      o["key"] = c.key;
      o["state"] = c.state;
      o["local_only"] = c.local_only;
      o["hint_code"] = c.hint_code;
      if (!c.raw.empty()) o["raw"] = c.raw;
      list.push_back(std::move(o));
    }
    j["cards"] = std::move(list);
  }
  if (!runtime.empty()) j["runtime"] = runtime;
  if (!adapter.empty()) j["adapter"] = adapter;
  // Here false is a real answer, so the field depends on whether a report was accepted and not on
  // its value.
  if (accepted) j["readonly_enforceable"] = readonly_enforceable;
  if (!enforce_warning_code.empty()) j["enforce_warning_code"] = enforce_warning_code;
  if (!missing.empty()) {
    j["parse_warning_code"] = "perm_missing";
    j["parse_warning_args"] = missing;
  }
  j["raw"] = raw;
  if (!err.empty()) j["err"] = err;
  if (!err_code.empty()) j["err_code"] = err_code;
  if (!err_args.empty()) j["err_args"] = err_args;
  if (!granted_key.empty()) j["granted_key"] = granted_key;
  if (!grant_output.empty()) j["grant_output"] = grant_output;
  return j;
}

PermsView ParsePerms(std::string_view output) {
  PermsView v;
  v.source = "vantrel-perms-json;schema=1;keys=syncv1.AllPermKeys()";
  v.raw = std::string(output);
  std::map<std::string, std::string> states;
  // The result is not needed: after a refused report the states are empty, so each card below
  // becomes unknown and its tier is listed as missing.
  ReadReport(output, &v, &states);
  for (const auto& tier : vocab::AllPermKeys()) {
    PermCard c;
    c.key = tier.str();
    auto it = states.find(c.key);
    if (it != states.end()) {
      const std::string& s = it->second;
      // A state outside the known three becomes unknown, but raw keeps the reported word: web with
      // "granted" gives the state unknown and the raw text "web=granted".
      c.state = s == "off" || s == "pending" || s == "effective" ? s : "unknown";
      c.raw = c.key + "=" + s;
    } else {
      c.state = "unknown";
    }
    c.local_only = c.key == "danger";
    c.hint_code = HintOf(c.key, c.state);
    // Tested on the reduced state, so it catches both a tier the report left out and one with a
    // state not known here.
    if (c.state == "unknown") v.missing.push_back(c.key);
    v.cards.push_back(std::move(c));
  }
  return v;
}

std::string PermKeyList() {
  std::vector<std::string> keys;
  for (const auto& k : vocab::AllPermKeys()) keys.push_back(k.str());
  return vocab::text::Join(keys, " / ");
}

void AddPermRoutes(RouteTable& routes, const Bridge& bridge) {
  routes.Add("/api/perm-cards", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    CliRun run = bridge.Run({"perms", "--json"});
    // The output is parsed even after a failed run, so the page still gets its cards next to the
    // error.
    PermsView v = ParsePerms(run.out);
    if (run.failure) v.err = run.failure.Message();
    WriteJson(res, v.ToJson());
  });
  routes.Add("/api/perm-grant", PostOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               const std::string key(vocab::text::TrimSpace(req.get_param_value("key")));
               bool known = false;
               // The match is exact after trimming: " write " passes, "Write" does not.
               for (const auto& k : vocab::AllPermKeys()) known = known || k.str() == key;
               if (!known) {
                 PermsView refused;
                 refused.cards_null = true;
                 refused.err_code = "unknown_key";
                 refused.err_args = {key, PermKeyList()};
                 WriteJson(res, refused.ToJson());
                 res.status = 400;
                 return;
               }
               // The tier that reaches past the workspace is granted only
               // with the page's confirmation that names it.
               if (vocab::PermKey(key).Dangerous() && req.get_param_value("confirm") != key) {
                 PermsView refused;
                 refused.cards_null = true;
                 refused.err_code = "confirm_required";
                 refused.err_args = {key};
                 WriteJson(res, refused.ToJson());
                 res.status = 400;
                 return;
               }
               // The grant must come before the report, or the cards would show the state from
               // before it. The report is read even when the grant failed.
               CliRun grant = bridge.Run({"grant", key});
               CliRun perms = bridge.Run({"perms", "--json"});
               PermsView v = ParsePerms(perms.out);
               // A failed report is named first, because the cards then say nothing about the
               // grant. The grant's own output still goes out in grant_output.
               if (perms.failure) {
                 v.err = perms.failure.Message();
               } else if (grant.failure) {
                 v.err_code = "grant_failed";
                 v.err_args = {grant.failure.Message(), grant.out};
               }
               // Names the tier that was asked for, whether or not the grant worked; err_code
               // tells the two apart.
               v.granted_key = key;
               v.grant_output = grant.out;
               WriteJson(res, v.ToJson());
             });
}

}  // namespace desktop
