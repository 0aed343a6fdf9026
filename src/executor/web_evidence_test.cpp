/*
 * Checks how a run's facts about web use become a verdict of failure, note or nothing, and when
 * the gate blocks. A table feeds JudgeWebEvidence one combination of facts per row; the gate and
 * the lookup of observability are called directly.
 */
#include "executor/web_evidence.h"

#include <gtest/gtest.h>

namespace executor {
namespace {

TEST(WebEvidence, JudgesARunByWhatItAskedAndWhatItShowed) {
  using K = WebJudgement::Kind;
  // In these rows a failure needs a text that asks for the web, an observable stream without a web
  // call, status "done", and files not known to be unchanged. An unobservable stream, or a need
  // that does not come from the text, yields only a note.
  struct Case {
    const char* name;
    bool text_asks, any_need, granted, observable, seen;
    const char* status;
    // Empty means it is unknown whether files changed; the second row expects that to fail just as
    // a known change does.
    std::optional<bool> touched;
    K want;
    const char* said;  // in the message
  } cases[] = {
      {"asked, observable, changed files, no call", true, true, true, true, false, "done", true, K::kFail,
       "权限是给了的"},
      {"asked without the tier, unknown change", true, true, false, true, false, "done", std::nullopt, K::kFail,
       "原因是没有「访问互联网」这一档权限"},
      {"asked, nothing changed: an answer, not refused", true, true, true, true, false, "done", false, K::kNone, ""},
      {"asked and looked", true, true, true, true, true, "done", true, K::kNone, ""},
      {"asked, already failed", true, true, true, true, false, "failed", true, K::kNone, ""},
      {"stream cannot show web calls", true, true, true, false, false, "done", true, K::kNote, "看不到联网证据"},
      {"skill wants the web, the text does not", false, true, true, true, false, "done", true, K::kNote,
       "这一趟**没有联网**"},
      {"nothing about the web", false, false, true, true, false, "done", true, K::kNone, ""},
  };
  for (const Case& c : cases) {
    WebFacts f;
    f.text_asks_web = c.text_asks;
    f.any_need_web = c.any_need;
    f.web_granted = c.granted;
    f.observable = c.observable;
    f.web_seen = c.seen;
    f.status = c.status;
    f.touched = c.touched;
    f.adapter_name = "Gemini CLI";
    WebJudgement j = JudgeWebEvidence(f);
    EXPECT_EQ(j.kind, c.want) << c.name;
    // Rows with an empty `said` check the kind alone.
    if (*c.said) {
      EXPECT_NE(j.message.find(c.said), std::string::npos) << c.name << ": " << j.message;
    }
  }
  EXPECT_NE(WebUnobservableNote("Gemini CLI").find("这家 Runtime（Gemini CLI）的进度流里"), std::string::npos);
}

TEST(WebEvidence, TheGateNeedsAnObservableStream) {
  EXPECT_FALSE(WebGateBlocks(true, "done", true, false, false));
  // An unknown change does not hold the gate back once the stream is observable.
  EXPECT_TRUE(WebGateBlocks(true, "done", std::nullopt, false, true));
  EXPECT_FALSE(WebObservabilityOf(nullptr));
}

}  // namespace
}  // namespace executor
