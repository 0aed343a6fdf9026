/*
 * Checks the state view from its pure parts up to the whole answer. The first tests feed hand-made
 * records, inventories and ledger files to the validation, projection and ledger reader. The later
 * ones put a fake vantrel script behind a real Bridge, so that the choice between backend copy and
 * probe runs through actual command output. Except in the route test, times are fixed, which keeps
 * the freshness limits exact.
 */
#include "desktop/runtime_state.h"

#include <gtest/gtest.h>

#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::TempDir;
using testing::WriteFakeVantrel;
using testing::WriteText;

base::Time At(const char* text) { return *base::ParseRFC3339(text); }

// The default auth "unknown" is not "ok", so such an item projects as not authenticated.
InvItem Item(std::string kind, std::string usability, base::Json auth = "unknown") {
  InvItem it;
  it.kind = std::move(kind);
  it.usability = std::move(usability);
  it.auth = std::move(auth);
  return it;
}

TEST(RuntimeState, UsabilityAndValidation) {
  struct U {
    const char* usability;
    const char* status;
    const char* reason;
  } us[] = {{" Ready ", "READY", ""},       {"degraded", "DEGRADED", ""}, {"login_required", "AUTH_REQUIRED", ""},
            {"credentials_required", "AUTH_REQUIRED", ""}, {"", "", "status_no_usability"},
            {"unsupported", "", "status_protocol"}, {"user_supplied", "", "status_explicit_binary"},
            {"beta", "", "status_unrecognized"}};
  for (const auto& u : us) {
    EXPECT_EQ(UsabilityToStatus(u.usability), std::make_pair(std::string(u.status), std::string(u.reason)))
        << u.usability;
  }

  // Starts from a record that passes and then breaks it step by step, so each failure can be put
  // down to the field just changed.
  selection::RuntimeState s;
  s.RuntimeID = "claude";
  s.DeviceID = "dev-1";
  s.Status = "READY";
  s.CircuitState = "CLOSED";
  s.GeneratedAt = At("2026-12-17T10:00:00Z");
  for (double q : {-1.0, 0.0, 1.0}) {
    s.QuotaHeadroom = q;
    // An Error tests true when it holds an error, so EXPECT_FALSE here means the record is valid.
    EXPECT_FALSE(ValidateRuntimeState(&s)) << q;
  }
  for (double q : {1.5, -0.5}) {
    s.QuotaHeadroom = q;
    EXPECT_EQ(ClassifyValidate(ValidateRuntimeState(&s)).first, "bad_quota") << q;
  }
  s.QuotaHeadroom = -1;
  s.CircuitState = "";
  EXPECT_EQ(ClassifyValidate(ValidateRuntimeState(&s)),
            std::make_pair(std::string("unknown_circuit"), std::string("runtimerouter: 未知断路器状态: \"\"")));
  // The circuit is still empty, yet the device error is the one reported, because that check comes
  // first. It has no sentinel, hence the empty code with a text.
  s.DeviceID = "";
  auto [code, text] = ClassifyValidate(ValidateRuntimeState(&s));
  EXPECT_EQ(code, "");
  EXPECT_EQ(text, "runtimerouter: RuntimeState.DeviceID 为空 —— 状态必须绑到具体机器");
  EXPECT_EQ(RuntimeStateAge(nullptr, s.GeneratedAt).count(), 0);
}

// Four Runtimes, each taking another path through the projection: a cooldown over a missing
// install, a plain ready one, an unknown usability with health data, and a cooldown that has just
// run out.
TEST(RuntimeState, ProjectionFillsWhatHasASourceAndNamesWhatHasNone) {
  const base::Time now = At("2026-12-17T10:00:00Z");
  Inventory inv;
  inv.generated_at = now;
  // The object form of auth; claude below uses the text form, and both must count as
  // authenticated.
  InvItem codex = Item("codex", " Ready ", base::Json::parse(R"({"state":"ok"})"));
  InvItem claude = Item("claude", "not_installed", "ok");
  claude.installed = false;
  // Has no `installed` or `version` of its own, so both must come from the health fields.
  InvItem gemini = Item("gemini", "beta", "expired");
  gemini.has_health = true;
  gemini.health_installed = true;
  gemini.health_version = "0.9";
  InvItem qwen = Item("qwen", "ready");
  // Deliberately out of order: the views must come back as claude, codex, gemini, qwen.
  inv.items = {gemini, codex, qwen, claude};

  CooldownLedger ledger;
  // Runs for five more minutes and has neither until_source nor provider time, which selects the
  // note for old rows checked below.
  ledger.rows["claude"] = {"claude", "429 rate limit", now, now.Add(std::chrono::minutes(5)), {}, ""};
  ledger.rows["qwen"] = {"qwen", "quota", now, now, {}, "provider"};  // ends now: does not apply

  auto views = ProjectRuntimeStates(inv, ledger, "dev-1", now);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].state.RuntimeID, "claude");
  EXPECT_EQ(views[1].state.RuntimeID, "codex");
  EXPECT_EQ(views[2].state.RuntimeID, "gemini");

  const RuntimeStateView& cl = views[0];
  EXPECT_EQ(cl.state.Status, "COOLDOWN");
  EXPECT_FALSE(cl.state.Installed);
  EXPECT_TRUE(cl.state.Authenticated);
  // One entry only: the cooldown removed status_not_installed, and cooldown_absent is not added
  // while a row applies.
  ASSERT_EQ(cl.missing.size(), 1u);
  EXPECT_EQ(cl.missing[0].why_code, "cooldown_not_quota");
  EXPECT_EQ(cl.sources["cooldown_until"], "runtime_cooldown.json 的 until（老台账行，没记 until_source —— 采信的窗口来路不明）");
  EXPECT_EQ(cl.cooldown_evidence_raw, "429 rate limit");

  const RuntimeStateView& cx = views[1];
  EXPECT_EQ(cx.state.Status, "READY");
  EXPECT_TRUE(cx.state.Authenticated);
  // The source quotes the usability as received, spaces included, although the status was matched
  // on the trimmed word.
  EXPECT_EQ(cx.sources["status"], "inventory.usability= Ready  → 九档");
  // Nothing fills the circuit: a valid status still fails validation, visibly.
  EXPECT_EQ(cx.validate_error_code, "unknown_circuit");
  EXPECT_EQ(cx.missing.back().why_code, "cooldown_absent");

  const RuntimeStateView& ge = views[2];
  EXPECT_EQ(ge.state.Status, "");
  EXPECT_TRUE(ge.state.Installed);
  EXPECT_EQ(ge.state.Version, "0.9");
  EXPECT_FALSE(ge.state.Authenticated);
  EXPECT_EQ(ge.missing[0].why_code, "status_unrecognized");
  EXPECT_EQ(ge.missing[0].why_args, std::vector<std::string>{"beta"});
  // The circuit is empty here too, but the status is checked first.
  EXPECT_EQ(ge.validate_error_code, "unknown_status");

  EXPECT_EQ(views[3].state.Status, "READY");  // the expired row does not apply

  base::Json j = cl.ToJson();
  EXPECT_EQ(j["state"]["circuit_state"], "");
  EXPECT_EQ(j["state"]["quota_headroom"], -1);
  // The row's provider time is the zero time, so the key is left out.
  EXPECT_FALSE(j.contains("cooldown_provider_until"));
}

TEST(RuntimeState, CooldownLedgerReading) {
  TempDir d;
  // No file has been written yet: an absent ledger is not a warning.
  EXPECT_EQ(LoadCooldownLedger(d.path()).warning_code, "");
  // Two codex rows and one without a kind: the second codex row must win and the last must be
  // skipped, leaving a single row.
  WriteText(d / "runtime_cooldown.json",
            R"([{"kind":"codex","reason":"a","until":"2026-12-17T10:00:00Z"},
                {"kind":"codex","reason":"b","until":"2026-12-17T11:00:00Z","until_source":"provider",
                 "provider_until":"2026-12-17T11:00:00+08:00"},
                {"kind":"","reason":"c"}])");
  CooldownLedger l = LoadCooldownLedger(d.path());
  ASSERT_EQ(l.rows.size(), 1u);
  EXPECT_EQ(l.rows["codex"].reason, "b");
  // The provider's time keeps its +08:00 offset in the note instead of being turned into UTC.
  EXPECT_EQ(CooldownSourceNote(l.rows["codex"]), "（来源 provider；provider 原话解析出的时刻 2026-12-17T11:00:00+08:00）");
  // "soon" is not a time, and this one bad row must spoil the whole ledger.
  WriteText(d / "runtime_cooldown.json", R"([{"kind":"codex","until":"soon"}])");
  l = LoadCooldownLedger(d.path());
  EXPECT_EQ(l.warning_code, "ledger_corrupt");
  EXPECT_TRUE(l.rows.empty());
}

// A bridge whose vantrel prints `list` for `runtime list --json` and
// `probe` (or fails when empty) for `runtimes --json`.
struct InventoryFixture {
  TempDir d;
  Bridge bridge = testing::BridgeIn(d.path());
  // Rewrites both files and the script, so one fixture serves many cases. The script tests the
  // probe file with -s: an empty `probe` makes the command print a message and exit 1.
  void Answers(const std::string& list, const std::string& probe) {
    WriteText(d / "list.json", list);
    WriteText(d / "probe.json", probe);
    WriteFakeVantrel(d.path(), "D='" + d.path() + R"('
case "$*" in
  "runtime list --json") cat "$D/list.json";;
  "runtimes --json") [ -s "$D/probe.json" ] || { echo "probe failed"; exit 1; }; cat "$D/probe.json";;
esac)");
  }
};

// A one-entry inventory. `list_key` is "items" for the backend's shape and "runtimes" for the
// probe's; the stamp is written in whole seconds.
std::string Doc(const std::string& list_key, const base::Time& at) {
  return R"({"generated_at":")" + base::FormatRFC3339(at) + R"(",")" + list_key +
         R"(":[{"kind":"codex","usability":"ready"}]})";
}

TEST(RuntimeState, InventoryChoice) {
  InventoryFixture f;
  const base::Time now = At("2026-12-17T10:00:00Z");
  // One second off `now`, and unlike any backend stamp below, so generated_at shows which
  // inventory was taken.
  const base::Time probe_at = now.Add(-std::chrono::seconds(1));
  // `used` is the stamp expected in the result and `args` the expected fallback arguments. The
  // empty-items case expects no fallback code, since that copy counts as absent rather than stale;
  // the last case has neither valid JSON nor a working probe.
  struct Case {
    const char* name;
    std::string list, probe;
    std::string source, fallback;
    std::vector<std::string> args;
    base::Time used;
    bool fails;
  } cases[] = {
      {"fresh copy", Doc("items", now.Add(-std::chrono::seconds(30))), Doc("runtimes", probe_at),
       "backend_inventory", "", {}, now.Add(-std::chrono::seconds(30)), false},
      {"4 s in the future is fresh", Doc("items", now.Add(std::chrono::seconds(4))), "", "backend_inventory", "", {},
       now.Add(std::chrono::seconds(4)), false},
      {"6 s in the future is not", Doc("items", now.Add(std::chrono::seconds(6))), Doc("runtimes", probe_at),
       "local_probe", "fallback_local_probe", {"-6", "90"}, probe_at, false},
      {"empty items fall to the probe", R"({"generated_at":")" + base::FormatRFC3339(now) + R"(","items":[]})",
       Doc("runtimes", probe_at), "local_probe", "", {}, probe_at, false},
      {"stale copy, working probe", Doc("items", now.Add(-std::chrono::seconds(95))), Doc("runtimes", probe_at),
       "local_probe", "fallback_local_probe", {"95", "90"}, probe_at, false},
      {"stale copy, failing probe", Doc("items", now.Add(-std::chrono::seconds(95))), "", "backend_inventory",
       "fallback_stale_no_local", {"95"}, now.Add(-std::chrono::seconds(95)), false},
      {"no copy, failing probe", "nope", "", "", "", {}, base::Time(), true},
  };
  for (const auto& c : cases) {
    f.Answers(c.list, c.probe);
    Inventory inv;
    Failure fail = FetchInventory(f.bridge, now, &inv);
    EXPECT_EQ(static_cast<bool>(fail), c.fails) << c.name;
    // After a failure there is no inventory to compare.
    if (c.fails) continue;
    EXPECT_EQ(inv.source, c.source) << c.name;
    EXPECT_EQ(inv.fallback_code, c.fallback) << c.name;
    EXPECT_EQ(inv.fallback_args, c.args) << c.name;
    EXPECT_EQ(base::FormatRFC3339(inv.generated_at), base::FormatRFC3339(c.used)) << c.name;
  }
}

TEST(RuntimeState, RouteAnswer) {
  InventoryFixture f;
  StoreRoots roots{f.d / "state", f.d / "state-protected"};
  WriteText(f.d / "state-protected/config.json", R"({"workspace":"ws","device":"dev-9"})");
  // A truncated ledger: the answer must still list the Runtime and only add the warning.
  WriteText(f.d / "state/runtime_cooldown.json", "{");
  const base::Time now = base::Time::NowUTC();
  // The probe is set to fail, so a successful answer can only come from the backend copy.
  f.Answers(Doc("items", now.Add(-std::chrono::seconds(10))), "");
  base::Json j = RuntimeStateAnswer(f.bridge, roots, now);
  EXPECT_EQ(j["source"], "backend_inventory");
  EXPECT_EQ(j["device_id"], "dev-9");
  EXPECT_EQ(j["fresh"], true);
  EXPECT_FALSE(j.contains("stale_reason"));
  // Cutting the stamp to whole seconds adds up to one second to the 10, so the age lies between 10
  // and 11.
  EXPECT_NEAR(j["age_seconds"].get<double>(), 10.5, 0.5);  // the stamp has whole seconds
  EXPECT_EQ(j["ledger_warning_code"], "ledger_corrupt");
  ASSERT_EQ(j["runtimes"].size(), 1u);
  EXPECT_EQ(j["runtimes"][0]["state"]["device_id"], "dev-9");
  EXPECT_EQ(j["fields_without_source"].size(), 9u);
  EXPECT_EQ(j["not_in_schema"][2], base::Json::parse(R"({"asked":"last_failure","why_code":"last_failure"})"));

  // An empty directory holds no vantrel, so the fetch fails and the answer must keep its initial
  // values: no runtimes, an empty source and the 90 s limit.
  TempDir empty;
  Bridge none = testing::BridgeIn(empty.path());
  base::Json failed = RuntimeStateAnswer(none, roots, now);
  EXPECT_EQ(failed["error_code"], "cli_not_found");
  EXPECT_EQ(failed["runtimes"], base::Json::array());
  EXPECT_EQ(failed["source"], "");
  EXPECT_EQ(failed["ttl_seconds"], 90);
}

}  // namespace
}  // namespace desktop
