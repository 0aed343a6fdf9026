/*
 * Pins the behaviour of exclusion rows: how messages are classed, when a row stops binding, which
 * source decides for a kind, and what the JSON looks like. Times are derived from a fixed `now`,
 * so the results do not depend on the machine's clock.
 */
#include "vocab/runtime_exclusion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vocab {
namespace {

// Several cases guard the order of the checks or the normalising before them: the first needs
// trimming and lowercasing before its prefix matches, and "oauth token expired" matches through
// the "auth" inside it.
TEST(RuntimeExclusion, Classify) {
  struct Case {
    const char* text;
    const char* klass;
  } cases[] = {
      {"  Exec_Denied: shell ", "exec_denied"},
      {"x exec_denied", "unknown"},
      {"tool_channel_incompatible", "tool_channel_incompatible"},
      {"runtime_spawn_failed: x", "runtime_spawn_failed"},
      {"runtime_cooldown", "quota_exhausted"},
      {"provider quota", "quota_exhausted"},
      {"额度用尽", "quota_exhausted"},
      {"Rate Limit hit", "rate_limit"},
      {"被限流", "rate_limit"},
      {"oauth token expired", "auth_required"},
      {"workspace TRUST needed", "workspace_trust"},
      {"provider down", "provider_unavailable"},
      {"it crashed", "process_failure"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyExclusion(c.text), c.klass) << c.text;
}

TEST(RuntimeExclusion, Binding) {
  base::Time now = base::Time::FromUnix(1800000000, 0);
  RuntimeExclusion timed;
  timed.retry_after = now.Add(std::chrono::hours(1));
  EXPECT_TRUE(timed.Binding(now));
  EXPECT_FALSE(timed.Binding(now.Add(std::chrono::hours(1) + std::chrono::seconds(1))));
  timed.recovery_condition = "login";
  // Two hours on, the one-hour limit has passed, and the condition set above does not keep the row
  // binding.
  EXPECT_FALSE(timed.Binding(now.Add(std::chrono::hours(2))));

  RuntimeExclusion cond;
  cond.recovery_condition = "auth";
  EXPECT_TRUE(cond.Binding(now.Add(std::chrono::hours(10000))));
  // A row with neither a time nor a condition holds nothing back.
  EXPECT_FALSE(RuntimeExclusion{}.Binding(now));
}

TEST(RuntimeExclusion, StillExcluded) {
  base::Time now = base::Time::FromUnix(1800000000, 0);
  std::vector<std::string> tried = {" Claude "};
  EXPECT_TRUE(RuntimeStillExcluded({}, tried, "claude", now));
  EXPECT_FALSE(RuntimeStillExcluded({}, tried, "codex", now));
  // A blank kind trims to empty and matches no entry.
  EXPECT_FALSE(TriedRuntimeIn(tried, "  "));

  RuntimeExclusion codex;
  codex.runtime = "Codex";
  codex.recovery_condition = std::string("x");
  std::vector<RuntimeExclusion> rows = {codex};
  EXPECT_FALSE(RuntimeStillExcluded(rows, tried, "claude", now));  // rows present: tried list ignored
  EXPECT_TRUE(RuntimeStillExcluded(rows, tried, " CODEX ", now));
}

TEST(RuntimeExclusion, JsonRoundTrip) {
  // The comparison is on text, so it also fixes the key order, the .25 fraction of a second and
  // the omission of the empty recovery_condition.
  const std::string golden =
      R"({"runtime":"codex","class":"quota_exhausted","at":"2026-12-14T10:00:00Z","retry_after":"2026-12-14T11:00:00.25Z","why":"q"})";
  RuntimeExclusion e;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &e).ok());
  EXPECT_EQ(e.klass, "quota_exhausted");
  EXPECT_EQ(base::WriteJson(ToJson(e)), golden);
  EXPECT_FALSE(FromJson(*base::ParseJson(R"({"retry_after":"tomorrow"})"), &e).ok());
  EXPECT_EQ(e.runtime, "codex");  // unchanged on error
}

}  // namespace
}  // namespace vocab
