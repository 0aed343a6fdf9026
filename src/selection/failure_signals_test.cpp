/*
 * Feeds literal log lines and recorded program output to the failure-text functions and checks the
 * verdict, the source tag and the exact evidence bytes. The early tests take one detector at a
 * time; later ones follow the whole path, where RuntimeEvidenceOf gathers the text,
 * ClassifyRuntimeSwitch names the class, and the quota or rate-limit line is handed to
 * CooldownUntil. The tests share no state, and the recorded test alone reads files, found below
 * VT_SOURCE_TREE.
 */
#include "selection/failure_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "selection/cooldown.h"
#include "selection/retry_after.h"

namespace selection {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RateLimitTest, Lines) {
  struct Case {
    std::string name, text;
    bool hit;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"retry notice never counts",
       R"({"type":"system","subtype":"api_retry","error":{"type":"rate_limit_error","message":"Rate limited"}})", false, ""},
      {"allowed status hides the 429",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1777629600},"api_error_status":429})",
       false, ""},
      {"unknown status", R"({"type":"rate_limit_event","rate_limit_info":{"status":"queued"}})", false, ""},
      {"429 status", R"({"type":"result","is_error":true,"api_error_status":429,"result":"API Error"})", true,
       "api_error_status:429"},
      {"error object type", R"({"type":"error","error":{"type":"too_many_requests","message":"slow down"}})", true,
       "api_error_status:too_many_requests"},
      {"error object phrase", R"({"error":{"type":"x","message":"You exceeded your rate limit for today"}})", true,
       "phrase:exceeded your rate limit"},
      {"error channel result",
       R"({"type":"result","subtype":"error_during_execution","result":"API Error: 429 rate_limit"})", true,
       "phrase:429+rate_limit"},
      {"keys in any case", R"({"Type":"turn.failed","Message":"Too Many Requests"})", true, "phrase:too many requests"},
      {"phrase outside the error channel", R"({"type":"assistant","message":"we were rate limited yesterday"})", false,
       ""},
      {"not JSON after all", "{not json, too many requests", false, ""},
      {"plain line", "Error: 429 Too Many Requests", true, "phrase:too many requests"},
      {"429 and rate limit words", "HTTP 429: rate limit for this model", true, "phrase:429+rate_limit"},
      {"429 alone", "Processed 429 files", false, ""},
      {"chinese", "请求被限流，请稍后再试", true, "phrase:被限流"},
      {"escaped phrase", R"({"type":"error","message":"too many \u0072equests"})", true, "phrase:too many requests"},
  };
  for (const auto& c : cases) {
    RateLimitHit h = DetectRateLimit(c.text);
    EXPECT_EQ(h.hit, c.hit) << c.name;
    EXPECT_EQ(h.source, c.source) << c.name;
    if (c.hit) {
      // The evidence must be the raw input, escapes included. Rows that hit therefore have to stay
      // within 300 bytes, without outer blanks and without a usable reset time, or the expected
      // text would differ.
      EXPECT_EQ(h.evidence, c.text) << c.name;
    }
  }
}

TEST(RateLimitTest, StreamEventsAndResetNote) {
  const std::string rejected =
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1777629600,"rateLimitType":"five_hour"}})";
  // The event sits between two harmless lines, so the evidence also proves that just the matching
  // line is taken. 1777629600 seconds is 2026-05-01 10:00 UTC, the time the note must show.
  RateLimitHit h = DetectRateLimit("starting\n" + rejected + "\n{\"type\":\"result\"}");
  EXPECT_TRUE(h.hit);
  EXPECT_EQ(h.source, "stream_event:rejected");
  EXPECT_EQ(h.evidence, rejected + "  [resets at 2026-05-01T10:00:00Z]");
  // Reset times of zero, in 2017 and in 2103 add no note, yet the hit itself stands. The status "
  // Throttled " must reach the source trimmed and in lower case.
  for (const char* resets : {"0", "1500000000", "4200000000"}) {
    const std::string line = std::string(R"({"rate_limit_info":{"status":" Throttled ","resetsAt":)") + resets + "}}";
    RateLimitHit r = DetectRateLimit(line);
    EXPECT_EQ(r.source, "stream_event:throttled");
    EXPECT_EQ(r.evidence, line) << resets;
  }
  // A first hit ends the scan; a JSON line never matches by phrase.
  EXPECT_EQ(DetectRateLimit("{\"x\": \"too many requests\"}\nrate limit hit\ntoo many requests").source, "phrase:rate limit hit");
  // A 400-byte line is clipped to 300 bytes and an ellipsis; a cut inside a
  // character keeps the text valid.
  const std::string longLine = "too many requests " + std::string(382, 'x');
  // The prefix has 18 bytes, so 18 + 382 gives 400.
  EXPECT_EQ(DetectRateLimit(longLine).evidence, longLine.substr(0, 300) + "…");
  const std::string wide = "too many requests " + std::string(281, 'x') + "限流限流";
  // Here 18 + 281 puts the first three-byte character at offset 299. A cut at 300 would keep one
  // of its bytes, so the clip steps back to 299.
  EXPECT_EQ(DetectRateLimit(wide).evidence, wide.substr(0, 299) + "…");
  EXPECT_FALSE(DetectRateLimit("  \n\t").hit);
}

TEST(FailureSignalsTest, Detectors) {
  // The result is the matching line alone, without its indent and trailing blanks and without the
  // neighbouring lines.
  EXPECT_EQ(IsQuotaExhausted("ok\n  You've hit your usage limit · resets 3pm  \nbye"),
            "You've hit your usage limit · resets 3pm");
  EXPECT_EQ(IsQuotaExhausted("insufficient_quota"), "insufficient_quota");
  EXPECT_FALSE(IsQuotaExhausted("all fine"));
  EXPECT_TRUE(IsWorkspaceTrustError("Gemini CLI is not running in a trusted directory"));
  EXPECT_TRUE(IsWorkspaceTrustError("exit status 55"));
  // The marker has the form that RuntimeEvidenceOf appends. A 401 counts as a missing login; the
  // same marker with 403 does not.
  EXPECT_TRUE(IsAuthRequiredError("[marrowbay] http_status=401"));
  EXPECT_TRUE(IsAuthRequiredError("Invalid API key · Please run /login"));
  EXPECT_FALSE(IsAuthRequiredError("[marrowbay] http_status=403"));

  struct Case {
    std::string text;
    bool outage;
  };
  // A 502 or 503 counts only beside words that make it a status: "HTTP/1.1 503" does, the line
  // number in "main.go:502" does not, nor do the digits inside 1502 and 5030. The git messages
  // hold "upstream", some next to "error" or "fatal", and must still not pass for an outage.
  const std::vector<Case> outages = {
      {"API Error: 503 {\"type\":\"error\"}", true},
      {"[marrowbay] http_status=502", true},
      {"HTTP/1.1 503", true},
      {"Request failed with status code 502", true},
      {R"({"status": 503})", true},
      {"upstream connect error or disconnect/reset before headers", true},
      {"error from upstream provider", true},
      {"Service Unavailable", true},
      {"502 Bad Gateway", true},
      {"[API Error: IneligibleTier]", true},
      {"main.go:502: undefined: foo", false},
      {"error: line 503 has a syntax error", false},
      {"Processed 1502 records, 5030 bytes", false},
      {"fatal: The current branch main has no upstream branch.", false},
      {"hint: git push --set-upstream origin main", false},
      {"error: failed to push some refs to 'upstream'", false},
  };
  for (const auto& c : outages) EXPECT_EQ(IsProviderUnavailableError(c.text), c.outage) << c.text;
}

TEST(FailureSignalsTest, Evidence) {
  // The executor's own stop wins over everything else, even a 401 in the stream.
  EXPECT_EQ(RuntimeEvidenceOf("boom", "stderr", R"({"type":"error","api_error_status":401})", true), "");
  EXPECT_EQ(RuntimeEvidenceOf("", " ", "{\"type\":\"assistant\"}\nplain", false), "");
  // Only the middle line may survive: the retry notice is dropped although it sets is_error, and
  // the assistant line although its message is "error".
  const std::string out =
      "{\"type\":\"system\",\"subtype\":\"api_retry\",\"is_error\":true}\n"
      "{\"type\":\"result\",\"is_error\":true,\"api_error_status\":401,\"result\":\"Invalid API key\"}\n"
      "{\"type\":\"assistant\",\"message\":\"error\"}\n";
  const std::string ev = RuntimeEvidenceOf("Runtime 退出异常: exit status 1", "  warn  ", out, false);
  // The order is prior text, trimmed standard error, kept stream lines, then the status on a line
  // of its own, where IsAuthRequiredError can find it.
  EXPECT_EQ(ev,
            "Runtime 退出异常: exit status 1\nwarn\n"
            "{\"type\":\"result\",\"is_error\":true,\"api_error_status\":401,\"result\":\"Invalid API key\"}\n"
            "[marrowbay] http_status=401");
  EXPECT_TRUE(IsAuthRequiredError(ev));
}

TEST(FailureSignalsTest, SwitchClasses) {
  // Several rows fit more than one class, so they pin the order of the tests. An exit status line
  // alone gives process_failure, but the same kind of line followed by a missing module gives
  // process_failure_structural.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"nothing to see", ""},
      {"hit your weekly limit", "quota_exhausted"},
      {"Too Many Requests", "rate_limit"},
      {"not inside a trusted folder", "workspace_trust"},
      {"Not logged in · Please run /login", "auth_required"},
      {"API Error: 503 overloaded", "provider_unavailable"},
      {"Runtime 退出异常: exit status 1\nError: Cannot find module '/x/cli.js'", "process_failure_structural"},
      {"Runtime 退出异常: exit status 1\n--dangerously-skip-permissions cannot be used with root/sudo privileges",
       "process_failure_structural"},
      {"Runtime 退出异常: exit status 2", "process_failure"},
      {"runtime_spawn_failed: no such file", "runtime_spawn_failed"},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(ClassifyRuntimeSwitch(text), cls) << text;
  // The quota test comes before the rate-limit test.
  EXPECT_TRUE(DetectRateLimit("hit your weekly limit").hit);
  EXPECT_THAT(*StructuralRefusalOf("ERROR: MODULE_NOT_FOUND"), StartsWith("起得来 node 却 require 不到"));
  EXPECT_FALSE(StructuralRefusalOf("").has_value());
}

// Provider texts of megabytes with invalid UTF-8: no crash, the verdicts
// still come from the lines that carry them.
TEST(FailureSignalsTest, HugeAndInvalidTexts) {
  std::string noise;
  // Each round adds 47 bytes in two lines, about 1.4 MB in all. The plain line carries a 429
  // without rate-limit words, so it must stay a miss 30000 times over.
  for (int i = 0; i < 30000; ++i) noise += "{\"type\":\"assistant\",\"x\":\"\xff\xfe\"}\nplain \xc3 line 429\n";
  EXPECT_FALSE(DetectRateLimit(noise).hit);
  EXPECT_EQ(ClassifyRuntimeSwitch(noise), "");
  const std::string tail = "{\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"\xff\"}}";
  // The noise ends in a newline, which keeps the tail a line of its own. Its message is one
  // invalid byte, so the verdict rests on the error type, and the evidence must give that byte
  // back unchanged.
  RateLimitHit h = DetectRateLimit(noise + tail);
  EXPECT_EQ(h.source, "api_error_status:rate_limit_error");
  EXPECT_EQ(h.evidence, tail);
  EXPECT_EQ(ClassifyRuntimeSwitch(noise + "\n" + std::string(1 << 20, '\xff') + "\nusage limit reached"), "quota_exhausted");
}

}  // namespace
}  // namespace selection

namespace selection {
namespace {

// Reads a recording byte for byte. A file that cannot be opened yields an empty string rather than
// an error, so the caller has to check.
std::string Recorded(const std::string& name) {
  std::ifstream f(std::string(VT_SOURCE_TREE) + "/src/selection/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What the real programs printed when their model API refused them as rate
// limited or out of quota (recorded by tests/peer/rules): the class, the
// reason noted in the cooldown ledger and the cooldown it gives.
TEST(FailureSignalsTest, RecordedProgramAnswers) {
  // A fixed instant, 2026-03-10 06:00 UTC, keeps the results independent of the clock.
  const base::Time at = base::Time::FromUnix(1773122400, 0, 8 * 3600);
  struct Case {
    std::string name, cls, reason, source;
  };
  // The word quota does not decide the class: "check quota" in gemini_rate stays a rate limit,
  // while "exceeded your current quota" is used-up quota.
  const std::vector<Case> cases = {
      {"claude_rate", "rate_limit",
       "API Error: Request rejected (429) · This request would exceed the rate limit for your organization of 50 requests "
       "per minute. Please try again in 42 seconds.",
       "floored_1min"},
      {"claude_quota", "quota_exhausted", "Credit balance is too low", "default_30min"},
      {"codex_rate", "rate_limit", R"({"type":"error","message":"exceeded retry limit, last status: 429 Too Many Requests"})",
       "default_30min"},
      {"codex_quota", "quota_exhausted", R"({"type":"error","message":"Quota exceeded. Check your plan and billing details."})",
       "default_30min"},
      {"gemini_rate", "rate_limit", "Attempt 1 failed: Resource has been exhausted (e.g. check quota).", "default_30min"},
      {"gemini_quota", "quota_exhausted",
       "Attempt 1 failed: You exceeded your current quota, please check your plan and billing details.", "default_30min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Recorded(c.name + ".out"), err = Recorded(c.name + ".err");
    // One stream may be empty, not both. Without this stop the row would be judged on the prior
    // text alone.
    ASSERT_FALSE(out.empty() && err.empty());
    const std::string evidence = RuntimeEvidenceOf("Runtime 退出异常: exit status 1", err, out, false);
    EXPECT_EQ(ClassifyRuntimeSwitch(evidence), c.cls);
    std::string reason;
    // Quota is asked first, in the same order as ClassifyRuntimeSwitch, so the reason belongs to
    // the class checked above.
    if (auto q = IsQuotaExhausted(evidence)) {
      reason = *q;
    } else {
      reason = DetectRateLimit(evidence).evidence;
    }
    EXPECT_EQ(reason, c.reason);
    // Only the single reason line is passed on, not the whole evidence. That is why gemini_rate
    // falls to the default here, although its full error text names a pause.
    const CooldownEnd end = CooldownUntil(reason, at);
    EXPECT_EQ(end.Source, c.source);
  }
  // The retry time the programs pass on is read from their words (the
  // stand-in asked Gemini CLI for a one-second pause).
  const std::vector<std::pair<std::string, std::chrono::seconds>> waits = {
      {cases[0].reason, std::chrono::seconds(42)}, {Recorded("gemini_rate.err"), std::chrono::seconds(1)}};
  for (const auto& [text, wait] : waits) {
    auto t = ParseRetryAfter(text, at);
    ASSERT_TRUE(t.has_value()) << text;
    // The parsed wait is exact: 42 seconds stays 42, even though the cooldown for the same text
    // reports floored_1min.
    EXPECT_EQ(t->Sub(at), wait) << text;
  }
}

}  // namespace
}  // namespace selection
