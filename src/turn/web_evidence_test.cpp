/*
 * Checks the web-evidence rules of a turn: the verdict on a finished run, the gate that depends on
 * an observable stream, and the treatment of employees whose skills use the web. The first test
 * fills a WebFacts from each table row and compares the kind and a message fragment that
 * JudgeWebEvidence returns. The last one puts a fake TurnWorkforce behind DegradedWebNote,
 * AddSkillWebNeed and SkillWebMode, so the skill table in that fake decides each expected answer.
 */
#include "turn/web_evidence.h"

#include <gtest/gtest.h>

#include "turn/turn_services.h"
#include "vocab/needs.h"

namespace turn {
namespace {

TEST(WebEvidence, JudgesARunByWhatItAskedAndWhatItShowed) {
  using K = WebJudgement::Kind;
  struct Case {
    const char* name;
    bool text_asks, any_need, granted, observable, seen;
    const char* status;
    // Three-valued: an unknown change (nullopt) fails a run that asked for the web and made no
    // call, just as a known change does. A known false alone turns the same facts into kNone.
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
    // An empty fragment makes no claim about the message; the kNone rows use it.
    if (*c.said) {
      EXPECT_NE(j.message.find(c.said), std::string::npos) << c.name << ": " << j.message;
    }
  }
  EXPECT_NE(WebUnobservableNote("Gemini CLI").find("这家 Runtime（Gemini CLI）的进度流里"), std::string::npos);
}

TEST(WebEvidence, TheGateNeedsAnObservableStream) {
  // The last argument decides here: with false the gate stays open although the third is true, and
  // with true it blocks although the third is nullopt.
  EXPECT_FALSE(WebGateBlocks(true, "done", true, false, false));
  EXPECT_TRUE(WebGateBlocks(true, "done", std::nullopt, false, true));
  EXPECT_FALSE(WebObservabilityOf(nullptr));
}

// An employee whose skills use the web only as an extra runs without it on
// a device without the web tier, and says so; one that needs the web asks
// for it instead.
TEST(WebEvidence, AnEmployeeWithOptionalWebRunsDegradedWithoutTheTier) {
  // Three skills cover the cases: summarise needs no web, search-maybe can do without it (last
  // field true), and search-always cannot. Unknown ids give nullopt from both lookups.
  struct Workforce : TurnWorkforce {
    std::optional<EmployeeTemplate> TemplateById(std::string_view id) override {
      EmployeeTemplate t;
      t.id = std::string(id);
      if (id == "researcher") t.skills = {{"summarise", ""}, {"search-maybe", ""}};
      else if (id == "scout") t.skills = {{"search-maybe", ""}, {"search-always", ""}};
      else if (id == "coder") t.skills = {{"summarise", ""}};
      else return std::nullopt;
      return t;
    }
    std::optional<vocab::SkillRequirement> SkillRequirement(std::string_view id) override {
      if (id == "search-maybe") return vocab::SkillRequirement{{"read", "web"}, "查资料", true};
      if (id == "search-always") return vocab::SkillRequirement{{"web"}, "查最新行情", false};
      if (id == "summarise") return vocab::SkillRequirement{{"read"}, "读材料", false};
      return std::nullopt;
    }
    DeliveryAnswer DeliveryContract(const DeliveryFacts&) override { return {}; }
  } h;
  struct Case {
    const char* template_id;
    bool web_granted;
    bool degraded;  // the note is given
    bool web_need;  // a web need is added
  } cases[] = {
      {"researcher", false, true, false}, {"researcher", true, false, false}, {"scout", false, false, true},
      {"coder", false, false, false},     {"nobody", false, false, false},
  };
  for (const auto& c : cases) {
    // The researcher has two rows, so the trace adds the grant to tell them apart.
    SCOPED_TRACE(c.template_id + std::string(c.web_granted ? " with web" : ""));
    vocab::GrantedTiers granted{{"read", true}};
    if (c.web_granted) granted["web"] = true;
    const std::string note = DegradedWebNote(h, c.template_id, granted);
    EXPECT_EQ(!note.empty(), c.degraded) << note;
    if (c.degraded) {
      // rfind from position 0 can match at index 0 alone, so this tests that the note begins with
      // the text.
      EXPECT_EQ(note.rfind("DEGRADED_EXECUTION：这个员工的技能里，联网检索是**可选**的加分项", 0), 0u) << note;
      EXPECT_NE(note.find("「访问互联网」"), std::string::npos) << note;
    }
    std::vector<vocab::CapabilityNeed> needs;
    // The grants are not passed here, so the researcher gets no need in either of its rows, while
    // one required skill is enough for the scout.
    AddSkillWebNeed(h, c.template_id, needs);
    EXPECT_EQ(AnyWebNeed(needs), c.web_need);
  }
  // One optional skill lifts the mode from none to optional, and one required skill outweighs an
  // optional one; an unknown skill adds nothing.
  EXPECT_EQ(SkillWebMode(h, {"summarise", "search-maybe"}), "optional");
  EXPECT_EQ(SkillWebMode(h, {"search-maybe", "search-always"}), "required");
  EXPECT_EQ(SkillWebMode(h, {"summarise", "unknown"}), "none");
}

}  // namespace
}  // namespace turn
