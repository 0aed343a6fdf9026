/*
 * Chooses what follows a finished turn from its verdict, its intent, the loop's ledger and the
 * budget. A chain of early returns picks a code and a reason, and the limit of turns then
 * overrides the codes that would go on. Deciding changes nothing; the functions after it update
 * the loop context, keeping the proof of a passed verification and the streak of switch signals.
 */
#include "executor/next_step.h"

namespace executor {
namespace {

std::string UnfinishedPlanReason(const std::string& current) {
  if (current.empty()) return "这一趟交付得成，但计划里还有没做完的步骤 —— Agent SUCCESS 不等于 Task DONE，接着干";
  return "这一趟交付得成，但计划里还有没做完的步骤（正在做：" + current + "）—— Agent SUCCESS 不等于 Task DONE，接着干";
}

std::string VerifyStepReason(const std::string& current) {
  std::string r = "点名的交付物已经在盘上。这一轮只核计划里剩下的那一步";
  if (!current.empty()) r += "（" + current + "）";
  return r + "，不要重做已经交付的东西；没有事可做就把它标成 [x] 并交答复";
}

// The decision on the verdict alone, before the limit of turns.
NextStepDecision DecideOnVerdict(const NextStepInput& in) {
  const vocab::LoopState* st = in.state;
  const vocab::LoopBudget& b = in.budget;
  // A missing ledger or plan counts as nothing unfinished, so a SUCCESS can then deliver.
  bool unfinished = st && st->plan && st->plan->HasUnfinished();
  std::string current = st && st->plan ? st->plan->Current() : std::string();
  const std::string& v = in.verdict;

  // The order settles overlaps: a missing login or permission waits for a person even when the
  // turn is marked as an answer or the spin limit is reached.
  if (v == "WAITING_CREDENTIAL") return {kWaitForPerson, "这一家 Runtime 没登录 —— 去那台机器上登录，不是重发"};
  if (v == "WAITING_PERMISSION") return {kWaitForPerson, "缺一档权限 —— 去批一下，然后它会接着跑"};
  if (in.intent.IsBlocking()) {
    return {kWaitForPerson,
            "目标存在真正无法推断的歧义：在任何合理假设下继续都可能产生不同的业务结果 —— 这一条只有你能定"};
  }
  // A limit of zero or less turns this check off, unlike MaxContentRecoveries below, where zero
  // leaves no retry.
  if (b.MaxSpinRounds > 0 && st && st->spin_rounds >= b.MaxSpinRounds) {
    return {kStop, "连续 " + std::to_string(st->spin_rounds) +
                       " 轮没有任何推进（同一个结论、没动文件、没有新证据）—— 按这一趟已有的结论收场"};
  }
  // An answer whose verdict does not allow the answer card falls through to the checks on the
  // verdict.
  if (in.intent.IsAnswer() && vocab::VerdictAllowsAnswerCard(v)) {
    if (!unfinished) {
      return {kDelivered,
              "Runtime 明确标了这一轮交的是答复／结果 —— 没有文件副作用不代表没做完（研究、法务、分析、售前、客服这几类任务本来就不动文件）"};
    }
    if (!in.deliverable_on_disk) return {kContinue, UnfinishedPlanReason(current)};
    // This ends the loop of checking turns: one that changed no file stops, while one that did
    // earns another check.
    if (in.verify_step_turn && in.files_changed == 0) {
      return {kStop, "上一轮已经只为计划里剩下的那一步再跑了一轮，这一轮没有动任何文件 —— 交付物在盘上，按已有结论收场"};
    }
    return {kCheckPlanStep, VerifyStepReason(current)};
  }
  if (v == "SUCCESS") {
    if (unfinished) return {kContinue, UnfinishedPlanReason(current)};
    return {kDelivered, "交付闸判这一趟交付成了"};
  }
  if (v == "FAILED") {
    // With a budget of 3, a FAILED turn is retried at 0, 1 or 2 recoveries and stops at 3. Without
    // a ledger none count as used.
    if (b.MaxContentRecoveries <= 0 || (st && st->content_recoveries >= b.MaxContentRecoveries)) {
      return {kStop, "内容级恢复预算已用尽（" + std::to_string(b.MaxContentRecoveries) + " 次）—— 按失败收场"};
    }
    return {kRetryAfterFailure, "这一趟没做成 —— 诊断、换个做法、再来一轮"};
  }
  if (v == "PARTIAL_SUCCESS") return {kContinue, "有真实产出但不完整 —— 接着把缺的那块补上"};
  if (v == "INSUFFICIENT_EVIDENCE") return {kContinue, "结果在，但证不出成没成 —— 接着去补证据"};
  if (v == "TOOL_CHANNEL_INCOMPATIBLE") return {kStop, "这一家 Runtime 承载不了当前的安全 Contract —— 换一家，别重试"};
  // An unknown or empty verdict stops, so a new verdict word needs its own case above before it
  // can go on.
  return {kStop, "认不出的结论（" + v + "）—— 不自作主张继续，按已有结论收场"};
}

bool AnotherTurn(int code) { return code == kContinue || code == kRetryAfterFailure || code == kCheckPlanStep; }

}  // namespace

// A turn that concludes the task (a person to wait for, a delivery, a
// stop) does so at any count of turns; one that would go on stops once the
// loop has had its turns, whatever the verdict.
NextStepDecision DecideNextStep(const NextStepInput& in) {
  NextStepDecision d = DecideOnVerdict(in);
  const vocab::LoopBudget& b = in.budget;
  // Without a ledger there is no count of turns, so the limit cannot apply.
  if (AnotherTurn(d.code) && in.state && in.state->TurnsExhausted(b)) {
    return {kStop, "已经跑满 " + std::to_string(b.MaxTurns) + " 轮"};
  }
  return d;
}

int PlanUnfinishedCount(const std::optional<vocab::TaskPlan>& plan) {
  if (!plan) return 0;
  int n = 0;
  for (const auto& s : plan->steps) {
    if (s.state != vocab::kStepDone) ++n;
  }
  return n;
}

bool NoteExecVerification(LoopContext* lc, int passed, int failed, int files_changed) {
  if (!lc) return false;
  vocab::LoopState& st = lc->state;
  // A pass outweighs failures and changed files of the same turn: one passed and one failed still
  // leaves the proof set.
  if (passed > 0) {
    // Compared before the fields are overwritten, or a change would go unnoticed.
    bool changed = !st.exec_verified || st.exec_verified_segment != lc->requirement_segment;
    st.exec_verified = true;
    st.exec_verified_segment = lc->requirement_segment;
    return changed;
  }
  // A failure or a changed file withdraws the proof. The old segment number stays, but it has no
  // effect while the flag is false.
  if ((failed > 0 || files_changed > 0) && st.exec_verified) {
    st.exec_verified = false;
    return true;
  }
  return false;
}

bool ExecVerifiedEarlierOf(const LoopContext* lc) {
  return lc && lc->state.exec_verified && lc->state.exec_verified_segment == lc->requirement_segment;
}

// Counts signals of one class in a row; a different class restarts at 1 and an empty one clears
// the streak.
int LoopContext::NoteSwitchSignal(const std::string& klass) {
  if (klass.empty()) {
    switch_class.clear();
    switch_streak = 0;
    return 0;
  }
  if (klass == switch_class) {
    ++switch_streak;
  } else {
    switch_class = klass;
    switch_streak = 1;
  }
  return switch_streak;
}

}  // namespace executor
