/*
 * Checks the employee cards on two levels. The first two tests call BuildEmployeeView and
 * AcceptanceTaskViews directly, with rows made by Row and Readiness and with FakeProbe in place of
 * the real machine, so the result does not depend on the tools installed. The last one goes
 * through the HTTP routes with a vantrel that fails, to see how its output is cut and how `view`
 * is read.
 */
#include "desktop/employee_view.h"

#include <gtest/gtest.h>

#include "desktop/test_util.h"
#include "provision/registry.h"
#include "workforce/templates.h"

namespace desktop {
namespace {

using testing::OptionsFor;
using testing::Served;
using testing::TempDir;
using testing::WriteFakeVantrel;

// Base tools: the first is missing but installable, the others ready.
provision::EnvStatus FakeProbe(std::string_view name) {
  provision::EnvStatus s;
  s.Name = std::string(name);
  // The missing tool is taken from the registry and not named here, so the tests still hold when
  // the list of base tools changes.
  const bool first = name == provision::BaseToolchains().front();
  s.State = first ? provision::kEnvBootstrappableUserspace : provision::kEnvReady;
  s.Version = first ? "" : "1.0";
  return s;
}

// `readiness` is pasted in as raw JSON, so passing "null" makes a row without a record.
base::Json Row(const std::string& readiness) {
  return base::Json::parse(R"({"id":"e1","name":"<img src=x onerror=alert(1)>","status":"idle",
      "template":{"id":"finance","name":"财务","role":"analyst"},"readiness":)" + readiness + "}");
}

// `extra` is pasted right before the closing brace and has to begin with its own comma.
std::string Readiness(const std::string& state, const std::string& reasons, const std::string& extra = "") {
  return R"({"state":")" + state + R"(","reasons":)" + reasons + R"(,"env_percent":50,"checks_passed":8,"checks_total":9)" +
         extra + "}";
}

TEST(EmployeeView, AttentionGateAndCards) {
  // One check passed and one open, so "acceptance_task" is the single blocking check; most cases
  // of the table start from this.
  const std::string only_acceptance =
      R"([{"check":"skills_loaded","ok":true},{"check":"acceptance_task","ok":false,"detail":"d","next":"n"}])";
  struct Case {
    const char* name;
    std::string readiness;
    const char* gate;  // "" when the card has none
  } cases[] = {
      {"ready even with fixable tools", Readiness("READY", "[]", R"(,"auto_fixable":["uv"])"), ""},
      {"core permissions first", Readiness("PENDING", only_acceptance,
                                           R"(,"missing_core_perms":["write"],"acceptance_failed":["fin.model_from_sheet"])"),
       "perm"},
      {"only acceptance left, failed", Readiness("PENDING", only_acceptance, R"(,"acceptance_failed":["x"],"acceptance_not_run":["y"])"),
       "acceptance_failed"},
      {"only acceptance left, not run", Readiness("PENDING", only_acceptance, R"(,"acceptance_not_run":["y"])"),
       "unverified"},
      {"only acceptance left, nothing listed, fixable", Readiness("PENDING", only_acceptance, R"(,"auto_fixable":["uv"])"),
       "env"},
      {"nothing else", Readiness("PENDING", only_acceptance), "blocked"},
      {"no readiness", "null", "blocked"},
  };
  for (const auto& c : cases) {
    base::Json v = BuildEmployeeView(base::Json::array({Row(c.readiness)}), FakeProbe);
    const base::Json& card = v["employees"][0];
    // A card without a gate reads as "" through the default, which is how the ready case is
    // expressed.
    EXPECT_EQ(card.value("attention_gate", ""), c.gate) << c.name;
  }

  // A null readiness takes the short path of the card: its error text must appear both as
  // `state_why` and as `error`.
  base::Json unc = BuildEmployeeView(
      base::Json::parse(R"([{"id":"e2","name":"n","readiness":null,"readiness_error":"网关算不出"}])"), FakeProbe)["employees"][0];
  EXPECT_EQ(unc["registration_state_code"], "UNCOMPUTABLE");
  EXPECT_EQ(unc["env_percent"], -1);
  EXPECT_EQ(unc["state_why"], "网关算不出");
  EXPECT_EQ(unc["error"], "网关算不出");
  EXPECT_EQ(unc["env_chips"], base::Json::array());

  // One need for each tier, with conflicts built in: a is unknown although `ok` is true, and b
  // needs a system change but can be fixed automatically. c is b without that mark and so becomes
  // "system".
  base::Json chips = BuildEmployeeView(base::Json::array({Row(Readiness("PENDING", "[]", R"(,"env_items":[
      {"tool":"a","unknown":true,"ok":true},
      {"tool":"b","state":"ENV_REQUIRES_SYSTEM_CHANGE","auto_fixable":true,"why_needed":"w"},
      {"tool":"c","state":"ENV_REQUIRES_SYSTEM_CHANGE"},
      {"tool":"d","ok":true,"next_step":"n"},
      {"tool":"e","state":"BLOCKED_ENVIRONMENT","required":true}])"))}),
                                       FakeProbe)["employees"][0]["env_chips"];
  std::vector<std::string> tiers;
  for (const auto& c : chips) tiers.push_back(c["tier"]);
  EXPECT_EQ(tiers, (std::vector<std::string>{"unknown", "fixable", "system", "ok", "blocked"}));
  EXPECT_EQ(chips[1]["why"], "w");
  EXPECT_EQ(chips[4]["required"], true);
}

TEST(EmployeeView, BaseRowAndAcceptanceGoals) {
  base::Json v = BuildEmployeeView(base::Json::array(), FakeProbe);
  EXPECT_EQ(v["hint_code"], "no_employees");
  EXPECT_EQ(v["employees"], base::Json::array());
  // One tool that is only installable is enough to make the whole base not ok.
  EXPECT_EQ(v["base_ok"], false);
  // Only the missing tool is offered for fixing, not those already usable.
  EXPECT_EQ(v["base_fixable"], base::Json::array({provision::BaseToolchains().front()}));
  EXPECT_EQ(v["base"].size(), provision::BaseToolchains().size());
  // The views are sorted by name, so index 1 is a ready tool only as long as the missing one does
  // not sort into second place.
  EXPECT_EQ(v["base"][1]["ok"], true);

  const std::string goal = workforce::AcceptanceTestsFor("finance").at(0).Goal;
  // The first id has spaces around it and the second exists nowhere: the first must find its goal
  // and keep its spaces, the second must stay in the list without a goal.
  base::Json views = AcceptanceTaskViews("finance", {" fin.model_from_sheet ", "nope"});
  EXPECT_EQ(views[0]["id"], " fin.model_from_sheet ");
  EXPECT_EQ(views[0]["goal"], goal);
  EXPECT_FALSE(views[1].contains("goal"));
  EXPECT_FALSE(AcceptanceTaskViews("no-such-template", {"fin.model_from_sheet"})[0].contains("goal"));
  // The template comes from the readiness record when the row names none.
  base::Json row = base::Json::parse(R"({"id":"e3","template":{"id":""},
      "readiness":{"template_id":"finance","state":"PENDING","acceptance_not_run":["fin.model_from_sheet"]}})");
  EXPECT_EQ(BuildEmployeeView(base::Json::array({row}), FakeProbe)["employees"][0]["acceptance_not_run"][0]["goal"], goal);
}

TEST(EmployeeView, RouteFailuresAndViewDispatch) {
  TempDir d;
  // Prints 500 zeros and then fails, which is longer than the list's limit of 400 and shorter than
  // the plan's limit of 600.
  WriteFakeVantrel(d.path(), "printf '%0500d' 0; exit 1");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  base::Json failed = base::Json::parse(s.Client().Get("/api/employee-view")->body);
  // The message, a space, 400 of the 500 zeros and the mark for the cut.
  EXPECT_EQ(failed["error"], "exit status 1 " + std::string(400, '0') + "…");
  EXPECT_TRUE(failed["base"].is_null());
  EXPECT_EQ(failed["employees"], base::Json::array());
  // " detail " opens the detail view; "Detail" is the list view.
  EXPECT_EQ(base::Json::parse(s.Client().Get("/api/employee-view?view=%20detail%20")->body)["error_code"],
            "missing_employee_id");
  EXPECT_TRUE(base::Json::parse(s.Client().Get("/api/employee-view?view=Detail")->body).contains("employees"));
  base::Json plan = base::Json::parse(s.Client().Get("/api/employee-provision")->body);
  EXPECT_EQ(plan["error"], "exit status 1");
  // All 500 zeros fit under 600, so the output comes back whole and without a mark, in a field of
  // its own apart from the message.
  EXPECT_EQ(plan["out"], std::string(500, '0'));
}

}  // namespace
}  // namespace desktop
