/*
 * Answers /api/runtime-state by asking the vantrel program for its inventory through the bridge
 * and turning each entry into a state record with its evidence. FetchInventory picks the backend's
 * copy or a live probe and notes why it fell back. LoadCooldownLedger reads the cooldown rows, and
 * ProjectRuntimeStates joins the two by kind, validating each record as it goes. A record that
 * fails validation is still shown, with the error beside it, and a damaged ledger becomes a
 * warning, so only a missing inventory makes the answer an error. The caller passes `now` in, so
 * freshness, cooldowns and age are judged at one instant.
 */
#include "desktop/runtime_state.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "platform/atomic_file.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;

// The shortest decimal form of a number.
std::string Number(double v) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // r.ec needs no look. 1.5 gives "1.5".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Decodes one entry strictly: a wrong type is an error, while an absent or null `installed` or
// `health` is simply left unset. On an error *it may be half filled, and the caller drops it.
base::Error DecodeItem(const base::Json& o, InvItem* it) {
  if (!o.is_object()) return base::Error::New("json: inventory entry is not an object");
  base::JsonIn in(o, "invItem");
  in.Str("kind", &it->kind);
  in.Str("display", &it->display);
  in.Str("usability", &it->usability);
  in.Str("version", &it->version);
  in.Str("path", &it->path);
  in.Bool("protocol", &it->protocol);
  if (base::Error err = in.error()) return err;
  // The optional stays empty when the key is absent or null, which is not the same as false:
  // ProjectOne then falls back to health.installed.
  if (auto v = o.find("installed"); v != o.end() && !v->is_null()) {
    if (!v->is_boolean()) return base::Error::New("json: installed is not a truth value");
    it->installed = v->get<bool>();
  }
  // Kept as raw JSON because it comes as a text or as an object; Authenticated sorts the two out.
  if (auto v = o.find("auth"); v != o.end()) it->auth = *v;
  if (auto h = o.find("health"); h != o.end() && !h->is_null()) {
    if (!h->is_object()) return base::Error::New("json: health is not an object");
    base::JsonIn hin(*h, "health");
    hin.Bool("installed", &it->health_installed);
    hin.Str("version", &it->health_version);
    hin.Str("path", &it->health_path);
    if (base::Error err = hin.error()) return err;
    // Set only once the whole health object has decoded, since ProjectOne reads the health_*
    // fields on the strength of it.
    it->has_health = true;
  }
  return {};
}

// An absent or null key counts as an empty list, because DecodeInventory looks for both "items"
// and "runtimes" in either command's output. One bad entry fails the whole document.
base::Error DecodeInventoryItems(const base::Json& doc, const char* key, std::vector<InvItem>* out) {
  auto list = doc.find(key);
  if (list == doc.end() || list->is_null()) return {};
  if (!list->is_array()) return base::Error::New(std::string("json: ") + key + " is not a list");
  for (const auto& o : *list) {
    InvItem it;
    if (base::Error err = DecodeItem(o, &it)) return err;
    out->push_back(std::move(it));
  }
  return {};
}

// An inventory document of either command.
base::Error DecodeInventory(std::string_view output, Inventory* inv) {
  auto parsed = base::ParseJson(TrimSpace(output));
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return base::Error::New("json: the inventory is not an object");
  base::JsonIn in(*parsed, "invDoc");
  in.Time("generated_at", &inv->generated_at);
  if (base::Error err = in.error()) return err;
  if (base::Error err = DecodeInventoryItems(*parsed, "items", &inv->items)) return err;
  return DecodeInventoryItems(*parsed, "runtimes", &inv->runtimes);
}

// Decodes into a local and moves it over at the end, so *inv is untouched on failure. On success
// the move replaces the whole struct, so callers must set source and the fallback fields
// afterwards.
Failure LocalProbeInventory(const Bridge& bridge, Inventory* inv) {
  CliRun run = bridge.Run({"runtimes", "--json"});
  if (run.failure) return run.failure;
  Inventory probe;
  if (base::Error err = DecodeInventory(run.out, &probe)) return NotJson("runtimes --json", err.message());
  *inv = std::move(probe);
  return {};
}

// Rounds to whole seconds, halves away from zero: 95.4 gives "95". A stamp 6 s in the future gives
// "-6".
std::string RoundedSeconds(double seconds) { return std::to_string(std::llround(seconds)); }

double InSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Only the exact word "ok" counts. Other words, other JSON types and the null of an entry without
// `auth` all give false.
bool Authenticated(const base::Json& auth) {
  if (auth.is_string()) return auth.get<std::string>() == "ok";
  return auth.is_object() && TextOf(auth, "state") == "ok";
}

RuntimeStateView ProjectOne(const InvItem& it, const CooldownLedger& ledger, const std::string& device,
                            const base::Time& generated_at, const base::Time& now) {
  RuntimeStateView v;
  selection::RuntimeState& s = v.state;
  s.RuntimeID = it.kind;
  s.DeviceID = device;
  // A reported `installed` wins even when it is false; health is asked only when nothing was
  // reported. Version and path below follow the same order, with an empty text as "not reported".
  s.Installed = it.installed ? *it.installed : it.has_health && it.health_installed;
  s.Authenticated = Authenticated(it.auth);
  s.Version = !it.version.empty() ? it.version : it.has_health ? it.health_version : std::string();
  s.ExecutablePath = !it.path.empty() ? it.path : it.has_health ? it.health_path : std::string();
  s.GeneratedAt = generated_at;
  // -1 is the one value outside 0..1 that ValidateRuntimeState accepts, and it means unknown. A 0
  // here would claim a measured headroom of nothing.
  s.QuotaHeadroom = -1;
  // An empty circuit is not among CircuitStates(), so a record that passes the earlier checks ends
  // with validate_error_code "unknown_circuit".
  s.CircuitState.clear();  // nothing on this machine knows the circuit

  v.sources["runtime_id"] = "inventory.kind";
  v.sources["device_id"] = "~/.marrowbay/config.json 的 device";
  v.sources["installed"] = "inventory.installed（本机 probe 时取 health.installed）";
  v.sources["authenticated"] = "inventory.auth == \"ok\"（其余四态一律 false，「问不出来」不算已登录）";
  v.sources["version"] = "inventory.version";
  v.sources["executable_path"] = "inventory.path";
  v.sources["generated_at"] = "inventory.generated_at（探测那一刻，不是收到那一刻）";

  // Exactly one of the two is filled, so the status gets either a missing reason or a source, not
  // both.
  auto [status, reason] = UsabilityToStatus(it.usability);
  if (!reason.empty()) {
    MissingReason m{"status", reason, {}};
    if (reason == "status_unrecognized") m.why_args = {std::string(TrimSpace(it.usability))};
    v.missing.push_back(std::move(m));
  } else {
    v.sources["status"] = "inventory.usability=" + it.usability + " → 九档";
  }

  // A row applies only while `now` is strictly before `until`; one that ends at `now` is ignored.
  // Rows match on the exact kind.
  auto row = ledger.rows.find(it.kind);
  if (row != ledger.rows.end() && now.Before(row->second.until)) {
    const CooldownRow& r = row->second;
    s.CooldownUntil = r.until;
    v.cooldown_evidence_raw = r.reason;
    v.cooldown_until_source = r.until_source;
    if (!r.provider_until.IsZero()) v.cooldown_provider_until = r.provider_until;
    v.sources["status"] = "runtime_cooldown.json 有未到期的行 → COOLDOWN（压过 usability=" + it.usability + "）";
    v.sources["cooldown_until"] = "runtime_cooldown.json 的 until" + CooldownSourceNote(r);
    v.missing.push_back({"status", "cooldown_not_quota", {}});
    // COOLDOWN now fills the status, so the "not installed" reason for its absence goes. The
    // cooldown_not_quota entry just added has another code and stays.
    std::erase_if(v.missing, [](const MissingReason& m) {
      return m.field == "status" && m.why_code.starts_with("status_not_installed");
    });
    status = "COOLDOWN";
  } else {
    v.missing.push_back({"cooldown_until", "cooldown_absent", {}});
  }
  s.Status = status;
  // A failed check does not drop the record. Its code and text go into the view, and ToJson prints
  // them next to the state.
  if (base::Error err = ValidateRuntimeState(&s)) {
    std::tie(v.validate_error_code, v.validate_error) = ClassifyValidate(err);
  }
  return v;
}

base::Json MissingList(const std::vector<MissingReason>& rows) {
  base::Json list = base::Json::array();
  for (const auto& m : rows) {
    base::Json j = base::Json::object();
    j["field"] = m.field;
    j["why_code"] = m.why_code;
    if (!m.why_args.empty()) j["why_args"] = m.why_args;
    list.push_back(std::move(j));
  }
  return list;
}

base::Json AbsentList(std::initializer_list<const char*> words) {
  base::Json list = base::Json::array();
  // `list` is an array, so the two pairs become one object appended to it: "model" gives
  // {"asked":"model","why_code":"model"}.
  for (const char* w : words) list.push_back({{"asked", w}, {"why_code", w}});
  return list;
}

}  // namespace

const std::vector<std::string>& RuntimeStatuses() {
  static const std::vector<std::string> v = {"READY",        "DEGRADED",       "COOLDOWN",  "QUOTA_EXHAUSTED", "AUTH_REQUIRED",
                                             "TRUST_REQUIRED", "UNHEALTHY", "OFFLINE",   "INELIGIBLE"};
  return v;
}

const std::vector<std::string>& CircuitStates() {
  static const std::vector<std::string> v = {"CLOSED", "OPEN", "HALF_OPEN"};
  return v;
}

// A stamp that does not parse counts as stale. The rule itself is RuntimeState::Fresh, the same
// one FetchInventory applies, so both agree on the edge cases.
bool InventoryFresh(const base::Json& object, const base::Time& now) {
  auto stamp = base::ParseRFC3339(TextOf(object, "generated_at"));
  if (!stamp.ok()) return false;
  selection::RuntimeState s;
  s.GeneratedAt = *stamp;
  return s.Fresh(now, kInventoryTtl);
}

// Tries the backend copy first. If it is unusable, the probe must answer, and its failure is
// returned. If it is merely stale, the probe is preferred but the old copy remains as a last
// resort, so that path does not fail. Only the stale paths set a fallback code.
Failure FetchInventory(const Bridge& bridge, const base::Time& now, Inventory* inv) {
  Inventory backend;
  CliRun listed = bridge.Run({"runtime", "list", "--json"});
  // The order matters: the output is decoded only after a run that succeeded, and `items` is
  // looked at only after a decode without error. An empty list counts as no copy.
  const bool usable = !listed.failure && !DecodeInventory(listed.out, &backend) && !backend.items.empty();
  if (!usable) {
    if (Failure f = LocalProbeInventory(bridge, inv)) return f;
    inv->source = "local_probe";
    return {};
  }
  // Fresh and RuntimeStateAge work on a state record, so an otherwise empty one carries the stamp.
  selection::RuntimeState stamp;
  stamp.GeneratedAt = backend.generated_at;
  if (stamp.Fresh(now, kInventoryTtl)) {
    *inv = std::move(backend);
    inv->source = "backend_inventory";
    return {};
  }
  // This is the age of the stale backend copy, even when the probe's inventory is the one
  // returned; it explains why the copy was passed over.
  const std::string age = RoundedSeconds(InSeconds(RuntimeStateAge(&stamp, now)));
  // A Failure that tests true means the probe failed too, so the stale copy is handed out with its
  // age as the only argument.
  if (LocalProbeInventory(bridge, inv)) {
    *inv = std::move(backend);
    inv->source = "backend_inventory";
    inv->fallback_code = "fallback_stale_no_local";
    inv->fallback_args = {age};
    return {};
  }
  inv->source = "local_probe";
  inv->fallback_code = "fallback_local_probe";
  // The age and the limit, both in seconds: a copy 95 s old gives {"95", "90"}.
  inv->fallback_args = {age, std::to_string(kInventoryTtl.count())};
  return {};
}

// Reports trouble through warning_code instead of failing. An empty root or an absent file is the
// normal case of no cooldowns and gives no warning.
CooldownLedger LoadCooldownLedger(const std::string& root) {
  CooldownLedger ledger;
  if (root.empty()) return ledger;
  const std::string path = (std::filesystem::path(root) / "runtime_cooldown.json").string();
  std::error_code ec;
  // Returns early only when the file is known to be absent. If the lookup itself failed, the read
  // below goes ahead, so a failure there shows up as ledger_unreadable.
  if (!std::filesystem::exists(path, ec) && !ec) return ledger;
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) {
    ledger.warning_code = "ledger_unreadable";
    ledger.warning_args = {data.error().message()};
    return ledger;
  }
  auto parsed = base::ParseJson(*data);
  std::string problem;
  std::vector<CooldownRow> rows;
  if (!parsed.ok()) {
    problem = parsed.error().message();
  } else if (!parsed->is_array()) {
    problem = "json: the ledger is not a list";
  } else {
    // Rows are collected aside and the first bad one ends the loop, so a corrupt ledger applies
    // none of its rows rather than the ones before the damage.
    for (const auto& o : *parsed) {
      CooldownRow r;
      base::JsonIn in(o, "runtimeCooldown");
      in.Str("kind", &r.kind);
      in.Str("reason", &r.reason);
      in.Time("at", &r.at);
      in.Time("until", &r.until);
      in.Time("provider_until", &r.provider_until);
      in.Str("until_source", &r.until_source);
      if (base::Error err = in.error()) {
        problem = err.message();
        break;
      }
      rows.push_back(std::move(r));
    }
  }
  if (!problem.empty()) {
    ledger.warning_code = "ledger_corrupt";
    ledger.warning_args = {problem};
    return ledger;
  }
  for (auto& r : rows) {
    // The later row in the file replaces an earlier one of the same kind, whichever `until` is
    // later. The key is read before the row is moved, as std::move is only a cast until the
    // assignment runs.
    if (!r.kind.empty()) ledger.rows[r.kind] = std::move(r);
  }
  return ledger;
}

// Matches after trimming and lower-casing, so " Ready " gives READY. A word that describes no
// status gives a reason instead; ProjectOne then leaves the status empty unless a cooldown fills
// it.
std::pair<std::string, std::string> UsabilityToStatus(std::string_view usability) {
  const std::string u = vocab::text::AsciiLower(TrimSpace(usability));
  if (u.empty()) return {"", "status_no_usability"};
  if (u == "ready") return {"READY", ""};
  if (u == "degraded") return {"DEGRADED", ""};
  if (u == "unsupported") return {"", "status_protocol"};
  if (u == "not_installed") return {"", "status_not_installed"};
  if (u == "user_supplied") return {"", "status_explicit_binary"};
  if (u == "login_required" || u == "credentials_required") return {"AUTH_REQUIRED", ""};
  return {"", "status_unrecognized"};
}

std::string CooldownSourceNote(const CooldownRow& row) {
  if (row.until_source.empty() && row.provider_until.IsZero()) {
    return "（老台账行，没记 until_source —— 采信的窗口来路不明）";
  }
  std::string note = "（来源 " + row.until_source;
  if (!row.provider_until.IsZero()) note += "；provider 原话解析出的时刻 " + base::FormatRFC3339(row.provider_until);
  return note + "）";
}

std::vector<RuntimeStateView> ProjectRuntimeStates(const Inventory& inv, const CooldownLedger& ledger,
                                                   const std::string& device, const base::Time& now) {
  // `items` wins when it has entries; the probe's document fills `runtimes` instead.
  const std::vector<InvItem>& input = inv.items.empty() ? inv.runtimes : inv.items;
  std::vector<RuntimeStateView> views;
  for (const auto& it : input) views.push_back(ProjectOne(it, ledger, device, inv.generated_at, now));
  // Sorting by id makes the answer independent of the order the program printed. Being stable, it
  // keeps entries of equal id in inventory order.
  std::stable_sort(views.begin(), views.end(), [](const RuntimeStateView& a, const RuntimeStateView& b) {
    return a.state.RuntimeID < b.state.RuntimeID;
  });
  return views;
}

// Optional keys are left out when empty rather than printed as "" or a zero time, so a reader can
// test for their presence.
base::Json RuntimeStateView::ToJson() const {
  base::Json j = base::Json::object();
  j["state"] = selection::ToJson(state);
  j["sources"] = sources;
  if (!missing.empty()) j["missing"] = MissingList(missing);
  if (!cooldown_until_source.empty()) j["cooldown_until_source"] = cooldown_until_source;
  if (!cooldown_provider_until.IsZero()) j["cooldown_provider_until"] = base::FormatRFC3339Nano(cooldown_provider_until);
  if (!cooldown_evidence_raw.empty()) j["cooldown_evidence_raw"] = cooldown_evidence_raw;
  if (!validate_error.empty()) j["validate_error"] = validate_error;
  if (!validate_error_code.empty()) j["validate_error_code"] = validate_error_code;
  return j;
}

// Returns the first broken rule, so the order decides what is reported: a record with both a bad
// status and a bad circuit yields unknown_status. A missing id is reported before either, without
// a code.
base::Error ValidateRuntimeState(const selection::RuntimeState* s) {
  auto in = [](const std::vector<std::string>& list, const std::string& w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  if (s == nullptr) return base::Error::New("runtimerouter: RuntimeState 为空");
  if (s->RuntimeID.empty()) return base::Error::New("runtimerouter: RuntimeState.RuntimeID 为空");
  if (s->DeviceID.empty()) return base::Error::New("runtimerouter: RuntimeState.DeviceID 为空 —— 状态必须绑到具体机器");
  if (!in(RuntimeStatuses(), s->Status)) {
    return base::Error::New("runtimerouter: 未知 Runtime 状态: " + base::Quote(s->Status), "unknown_status");
  }
  if (!in(CircuitStates(), s->CircuitState)) {
    return base::Error::New("runtimerouter: 未知断路器状态: " + base::Quote(s->CircuitState), "unknown_circuit");
  }
  // -1 is let through exactly; -0.5 and 1.5 are both bad_quota.
  if (s->QuotaHeadroom != -1 && (s->QuotaHeadroom < 0 || s->QuotaHeadroom > 1)) {
    return base::Error::New("runtimerouter: 额度余量取值非法: " + Number(s->QuotaHeadroom) + "（合法值：-1=未知，或 0..1）",
                            "bad_quota");
  }
  if (s->GeneratedAt.IsZero()) return base::Error::New("runtimerouter: 状态缺 GeneratedAt", "no_generated_at");
  if (s->Concurrency < 0 || s->MaxConcurrency < 0) {
    return base::Error::New("runtimerouter: 并发数不能为负（" + std::to_string(s->Concurrency) + "/" +
                            std::to_string(s->MaxConcurrency) + "）");
  }
  if (s->ErrorRate < 0 || s->ErrorRate > 1) {
    return base::Error::New("runtimerouter: 错误率必须在 0..1，收到 " + Number(s->ErrorRate));
  }
  return {};
}

std::pair<std::string, std::string> ClassifyValidate(const base::Error& err) {
  for (const char* code : {"unknown_status", "unknown_circuit", "bad_quota", "no_generated_at"}) {
    if (err.Is(code)) return {code, err.message()};
  }
  return {"", err.message()};
}

// Not clamped: a stamp ahead of `now` gives a negative age.
base::Duration RuntimeStateAge(const selection::RuntimeState* s, const base::Time& now) {
  if (s == nullptr || s->GeneratedAt.IsZero()) return base::Duration(0);
  return now.Sub(s->GeneratedAt);
}

base::Json RuntimeStateAnswer(const Bridge& bridge, const StoreRoots& roots, const base::Time& now) {
  // `j` is the complete answer for a failed fetch, with empty or zero values, so the reader finds
  // the same basic keys either way. The success path builds `out` and copies the fixed parts from
  // here.
  base::Json j = base::Json::object();
  j["schema"] = "server/internal/runtimerouter#RuntimeState+RuntimeFailureState";
  j["source"] = "";
  j["device_id"] = "";
  j["generated_at"] = base::FormatRFC3339Nano(base::Time());
  j["age_seconds"] = 0.0;
  j["ttl_seconds"] = kInventoryTtl.count();
  j["fresh"] = false;
  j["runtimes"] = base::Json::array();
  base::Json without = base::Json::array();
  for (const char* w : {"enabled", "circuit_state", "quota_headroom", "health", "latency_p50", "error_rate",
                        "concurrency", "max_concurrency", "workspace_uuid"}) {
    without.push_back({{"field", w}, {"why_code", w}});
  }
  j["fields_without_source"] = std::move(without);
  j["not_in_schema"] = AbsentList({"current_task", "current_session", "last_failure"});
  j["capability_only"] = AbsentList({"provider", "model"});
  j["last_failure_blocked_code"] = "last_failure_blocked";

  Inventory inv;
  if (Failure f = FetchInventory(bridge, now, &inv)) {
    if (!f.code.empty()) j["error_code"] = f.code;
    if (!f.args.empty()) j["error_args"] = f.args;
    if (!f.text.empty()) j["error"] = f.text;
    return j;
  }
  CooldownLedger ledger = LoadCooldownLedger(roots.config_root);
  // The device comes from the local configuration, not the inventory. If it is empty, the records
  // fail validation.
  const std::string device = ReadCurrentConfig(roots).device;
  selection::RuntimeState stamp;
  stamp.GeneratedAt = inv.generated_at;

  base::Json out = base::Json::object();
  out["schema"] = j["schema"];
  out["source"] = inv.source;
  out["device_id"] = device;
  out["generated_at"] = base::FormatRFC3339Nano(inv.generated_at);
  // Fractional seconds, unlike the rounded age in the fallback arguments.
  out["age_seconds"] = InSeconds(RuntimeStateAge(&stamp, now));
  out["ttl_seconds"] = kInventoryTtl.count();
  out["fresh"] = stamp.Fresh(now, kInventoryTtl);
  const std::string stale = stamp.StaleReason(now, kInventoryTtl);
  if (!stale.empty()) out["stale_reason"] = stale;
  if (!inv.fallback_code.empty()) out["fallback_reason_code"] = inv.fallback_code;
  if (!inv.fallback_args.empty()) out["fallback_reason_args"] = inv.fallback_args;
  base::Json views = base::Json::array();
  for (const auto& v : ProjectRuntimeStates(inv, ledger, device, now)) views.push_back(v.ToJson());
  out["runtimes"] = std::move(views);
  for (const char* key : {"fields_without_source", "not_in_schema", "capability_only", "last_failure_blocked_code"}) {
    out[key] = j[key];
  }
  // A warning goes beside the runtimes, which are then listed as though no cooldown were recorded.
  if (!ledger.warning_code.empty()) out["ledger_warning_code"] = ledger.warning_code;
  if (!ledger.warning_args.empty()) out["ledger_warning_args"] = ledger.warning_args;
  return out;
}

void AddRuntimeStateRoutes(RouteTable& routes, const Bridge& bridge, const StoreRoots& roots) {
  routes.Add("/api/runtime-state", ReadOnly(),
             [&bridge, roots](const httplib::Request&, httplib::Response& res, std::string_view) {
               WriteJson(res, RuntimeStateAnswer(bridge, roots, base::Time::NowUTC()));
             });
}

}  // namespace desktop
