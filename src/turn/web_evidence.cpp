/*
 * Judges whether a finished run really used the web when its task or its employee's skills called
 * for it. Needs from skills are added to those from the text, and the facts of the run then go
 * through one judgement that gives a failure, a note or nothing. The skill helpers read the
 * workforce's tables and treat an unknown template or skill as having no web need.
 */
#include "turn/web_evidence.h"

#include <algorithm>

#include "turn/turn_services.h"
#include "vocab/needs.h"
#include "vocab/perm.h"

namespace turn {

bool WebObservabilityOf(const runtimes::RuntimeAdapter* adapter) { return adapter && adapter->WebObservable(); }

bool WebGateBlocks(bool web_required, const std::string& status, std::optional<bool> touched, bool web_seen,
                   bool observable) {
  // An unknown `touched` counts as changed, so it can block; only a run known to have changed
  // nothing is let by.
  return observable && web_required && status == "done" && !web_seen && (!touched || *touched);
}

std::string WebUnobservableNote(const std::string& adapter_name) {
  return "这一趟**看不到联网证据**：这家 Runtime（" + adapter_name + "）的进度流里，" +
         "我们分辨不出联网调用 —— 工具层的 Web 计数在它身上恒为 0，" +
         "所以「零次」的意思是**我们看不见**，不是「它确实一次都没查」。" +
         "这一条不作为判失败的依据；结果里如果有「当前 / 最新」的说法，" + "请自行核对是不是刚查到的。";
}

WebJudgement JudgeWebEvidence(const WebFacts& f) {
  WebJudgement j;
  // Only the task's own text can fail a run. A need that comes from skills alone leads to a note
  // at most.
  if (WebGateBlocks(f.text_asks_web, f.status, f.touched, f.web_seen, f.observable)) {
    j.kind = WebJudgement::Kind::kFail;
    j.message = std::string("这条任务需要联网检索当前信息，但这一趟**一次都没有真的联网**（工具层零次 Web 调用）。") +
                (f.web_granted ? "权限是给了的，但 Runtime 没有真的调用 Web 工具 —— 这可能是工具本身故障，不是任务做完了。"
                               : "原因是没有「访问互联网」这一档权限 —— 去手机上批一下，然后让它接着跑。") +
                "（拒绝按「已完成」收场：那会让你拿到一份看起来正常、其实没查过任何资料的结果。）";
    j.action = "联网检索没有真的发生";
    return j;
  }
  if (f.status != "done" || f.web_seen || !f.any_need_web) return j;
  // Comes before the "no web" note, because a count of zero proves nothing when the stream does
  // not show web calls.
  if (!f.observable) {
    j.kind = WebJudgement::Kind::kNote;
    j.message = WebUnobservableNote(f.adapter_name);
    j.action = "看不到联网证据";
  } else if (!f.text_asks_web) {
    j.kind = WebJudgement::Kind::kNote;
    j.message =
        "这一趟**没有联网**（工具层零次 Web 调用）。这个员工的技能里声明了联网检索，但这条任务的原话没有要当前信息，"
        "所以按做完收场 —— 结果里如果有任何「当前 / 最新」的说法，那是模型的知识库，不是刚查到的。";
    j.action = "这一趟没有联网";
  }
  return j;
}

bool AnyWebNeed(const std::vector<vocab::CapabilityNeed>& needs) {
  for (const auto& n : needs) {
    if (n.perm.str() == vocab::tier::kWeb) return true;
  }
  return false;
}

std::string SkillWebMode(TurnWorkforce& workforce, const std::vector<std::string>& skill_ids) {
  bool optional = false;
  for (const auto& id : skill_ids) {
    std::optional<vocab::SkillRequirement> r = workforce.SkillRequirement(id);
    if (!r || std::find(r->tiers.begin(), r->tiers.end(), vocab::tier::kWeb) == r->tiers.end()) continue;
    // A single outright need decides, wherever it stands in the list: optional then required gives
    // "required", while two optional ones give "optional".
    if (!r->web_optional) return "required";
    optional = true;
  }
  return optional ? "optional" : "none";
}

std::string DegradedWebNote(TurnWorkforce& workforce, const std::string& template_id,
                            const vocab::GrantedTiers& granted) {
  // With the tier granted nothing is degraded, so the template is not looked up.
  if (vocab::IsGranted(granted, vocab::tier::kWeb)) return {};
  std::optional<EmployeeTemplate> t = workforce.TemplateById(template_id);
  if (!t) return {};
  std::vector<std::string> ids;
  for (const auto& sk : t->skills) ids.push_back(sk.id);
  // "required" also ends here, since this note promises a run on local material, which only suits
  // skills that can do without the web.
  if (SkillWebMode(workforce, ids) != "optional") return {};
  const std::string web = vocab::PermKey(vocab::tier::kWeb).Label();
  return "DEGRADED_EXECUTION：这个员工的技能里，联网检索是**可选**的加分项，而本设备没有「" + web +
         "」这一档 —— 这一趟只用本地已有的材料，不带任何最新信息；要让它联网查资料，请给本设备批上「" + web + "」";
}

void AddSkillWebNeed(TurnWorkforce& workforce, const std::string& template_id,
                     std::vector<vocab::CapabilityNeed>& needs) {
  // Keeps the list at one web need when the text already gave one or this is called again.
  if (AnyWebNeed(needs)) return;
  std::optional<EmployeeTemplate> t = workforce.TemplateById(template_id);
  if (!t) return;
  std::vector<std::string> ids;
  for (const auto& sk : t->skills) ids.push_back(sk.id);
  const vocab::SkillRequirementLookup lookup = [&workforce](std::string_view id) {
    return workforce.SkillRequirement(id);
  };
  if (auto n = vocab::WebNeedFromSkills(ids, lookup)) needs.push_back(*n);
}

}  // namespace turn
