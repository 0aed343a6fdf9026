/*
 * Checks the permission cards first as a pure function of report text, then through a served
 * console with a scripted `vantrel`, and last with none installed. The route tests read the
 * script's record of its calls, which shows not only what was answered but also which commands ran
 * and in what order. Refused grants must leave that record unchanged.
 */
#include "desktop/perm_cards.h"

#include <gtest/gtest.h>

#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::OptionsFor;
using testing::ReadText;
using testing::Served;
using testing::TempDir;
using testing::WriteFakeVantrel;

// The perms text is pasted between the list brackets as it is, so a caller can pass several
// entries, repeats or odd states. Schema 1 is the accepted one; another number makes a report that
// must be refused.
std::string PermsReport(const std::string& perms, int schema = 1) {
  return R"({"schema":)" + std::to_string(schema) + R"(,"perms":[)" + perms +
         R"(],"runtime":"claude","adapter_name":"claude-code","readonly_enforceable":true,"enforce_warning_code":""})";
}

TEST(PermCards, SevenCardsWhateverTheReportHolds) {
  // The report has a state not known here (web), leaves push out and names sysops twice, where the
  // later "off" must win.
  PermsView all = ParsePerms(PermsReport(
      R"({"key":"read","state":"effective"},{"key":"write","state":"off"},{"key":"exec","state":"pending"},
         {"key":"web","state":"granted"},{"key":"sysops","state":"effective"},{"key":"danger","state":"off"},
         {"key":"sysops","state":"off"})"));
  ASSERT_EQ(all.cards.size(), 7u);
  struct Want {
    const char* key;
    const char* state;
    const char* hint;
    const char* raw;
  } want[] = {{"read", "effective", "effective", "read=effective"}, {"write", "off", "either", "write=off"},
              {"exec", "pending", "pending_local", "exec=pending"},   {"web", "unknown", "unknown", "web=granted"},
              {"push", "unknown", "unknown", ""},                     {"sysops", "off", "either", "sysops=off"},
              {"danger", "off", "local_only", "danger=off"}};
  // Compared by position, so this also fixes the order of the cards; danger is last and the only
  // local one.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(all.cards[i].key, want[i].key);
    EXPECT_EQ(all.cards[i].state, want[i].state) << want[i].key;
    EXPECT_EQ(all.cards[i].hint_code, want[i].hint) << want[i].key;
    EXPECT_EQ(all.cards[i].raw, want[i].raw) << want[i].key;
    EXPECT_EQ(all.cards[i].local_only, i == 6) << want[i].key;
  }
  base::Json j = all.ToJson();
  // Web was reported with an unusable state and push not at all, yet both count as missing.
  EXPECT_EQ(j["parse_warning_args"], base::Json::parse(R"(["web","push"])"));
  EXPECT_EQ(j["adapter"], "claude-code");
  EXPECT_EQ(j["readonly_enforceable"], true);
  // Card 4 is push: with nothing reported there is no raw text to show.
  EXPECT_FALSE(j["cards"][4].contains("raw"));

  // Another schema, or no JSON: seven unknown cards, nothing else taken.
  for (const std::string& out : {PermsReport(R"({"key":"read","state":"effective"})", 2), std::string("权限读不到")}) {
    base::Json v = ParsePerms(out).ToJson();
    EXPECT_EQ(v["parse_warning_args"].size(), 7u) << out;
    EXPECT_FALSE(v.contains("readonly_enforceable")) << out;
    EXPECT_FALSE(v.contains("runtime")) << out;
    // The output is kept whole even when nothing in it was accepted.
    EXPECT_EQ(v["raw"], out);
  }
}

TEST(PermCards, GrantRoute) {
  TempDir d;
  // Only these two command lines have a scripted answer. Another one, such as "grant danger",
  // prints nothing and succeeds, because a shell case without a match exits with 0.
  WriteFakeVantrel(d.path(), R"(case "$*" in
  "grant write") echo "授权失败：网关拒绝"; exit 1;;
  "perms --json") echo '{"schema":1,"perms":[{"key":"write","state":"off"}]}';;
esac)");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  // Sends the server's own origin, as a request from the console's page would.
  auto post = [&](const std::string& path) { return s.Client().Post(path, {{"Origin", s.Origin()}}, "", "text/plain"); };
  for (std::string key : {"Write", ""}) {
    auto r = post("/api/perm-grant?key=" + key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    base::Json j = base::Json::parse(r->body);
    EXPECT_EQ(j["err_code"], "unknown_key");
    EXPECT_EQ(j["err_args"], base::Json::array({key, "read / write / exec / web / push / sysops / danger"}));
    EXPECT_TRUE(j["cards"].is_null());
  }
  // Both refusals came before any command was run.
  EXPECT_EQ(ReadText(d / "calls"), "");

  auto r = post("/api/perm-grant?key=%20write%20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  base::Json j = base::Json::parse(r->body);
  EXPECT_EQ(j["err_code"], "grant_failed");
  // The script's echo ends in a newline and the expected text has none, so the output reaches the
  // answer without it.
  EXPECT_EQ(j["err_args"], base::Json::array({"exit status 1", "授权失败：网关拒绝"}));
  EXPECT_EQ(j["granted_key"], "write");
  EXPECT_EQ(j["cards"][1]["state"], "off");
  // The grant comes first and the report second, although the grant failed.
  EXPECT_EQ(ReadText(d / "calls"), "grant write\nperms --json\n");

  // The danger tier only with the confirmation that names it.
  for (std::string query : {"key=danger", "key=danger&confirm=yes", "key=danger&confirm=write"}) {
    r = post("/api/perm-grant?" + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query;
    j = base::Json::parse(r->body);
    EXPECT_EQ(j["err_code"], "confirm_required") << query;
    EXPECT_EQ(j["err_args"], base::Json::array({"danger"})) << query;
  }
  // Still the two calls of the write grant: none of the three refusals reached `vantrel`.
  EXPECT_EQ(ReadText(d / "calls"), "grant write\nperms --json\n");
  r = post("/api/perm-grant?key=danger&confirm=danger");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Searched for and not compared whole, since the earlier calls and the report after this grant
  // are in the record too.
  EXPECT_NE(ReadText(d / "calls").find("grant danger\n"), std::string::npos);
}

// No script is written here, so the command cannot be found. The page must still get its seven
// cards, all unknown, with the reason in err.
TEST(PermCards, WithoutVantrelEveryCardIsUnknown) {
  TempDir d;
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  auto r = s.Client().Get("/api/perm-cards");
  ASSERT_TRUE(r);
  base::Json j = base::Json::parse(r->body);
  EXPECT_EQ(j["err"], "cli_not_found");
  EXPECT_EQ(j["parse_warning_args"].size(), 7u);
  EXPECT_EQ(j["cards"][0]["state"], "unknown");
}

}  // namespace
}  // namespace desktop
