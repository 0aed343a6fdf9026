/*
 * Keeps the restart state behind three separate locks, for the plan, the waiting tier with its
 * commands, and the run's cancel token, and decides whether an approved tier needs a new boundary.
 * The decider's hook loads the plan, notes the command, records the tier and cancels the run only
 * if no tier was waiting.
 */
#include "turn/boundary_restart.h"

#include <memory>
#include <utility>

#include "enforce/sandbox_plan.h"
#include "vocab/perm.h"
#include "vocab/text_util.h"

namespace turn {

void BoundaryRestart::StorePlan(executor::BoundaryPlan plan) {
  std::lock_guard lock(plan_mu_);
  plan_ = std::move(plan);
}

executor::BoundaryPlan BoundaryRestart::LoadPlan() const {
  std::lock_guard lock(plan_mu_);
  return plan_;
}

bool BoundaryRestart::Request(const std::string& tier) {
  std::lock_guard lock(tier_mu_);
  // The empty string stands for "none waiting", so a caller must not pass an empty tier; the hook
  // below has ruled that out by then.
  if (!tier_.empty()) return false;
  tier_ = tier;
  return true;
}

std::string BoundaryRestart::Take() {
  std::lock_guard lock(tier_mu_);
  return std::exchange(tier_, std::string());
}

void BoundaryRestart::NoteCommand(const std::string& command) {
  std::lock_guard lock(tier_mu_);
  if (!command.empty()) commands_.push_back(command);
}

std::vector<std::string> BoundaryRestart::TakeCommands() {
  std::lock_guard lock(tier_mu_);
  return std::exchange(commands_, {});
}

void BoundaryRestart::SetRun(platform::CancelToken run) {
  std::lock_guard lock(run_mu_);
  run_ = std::move(run);
}

void BoundaryRestart::CancelRun() const {
  platform::CancelToken run;
  {
    std::lock_guard lock(run_mu_);
    // Copied so that Cancel runs without the lock: whatever it sets off may call SetRun without a
    // deadlock.
    run = run_;
  }
  run.Cancel("boundary_restart");
}

bool BoundaryRestartNeeded(const executor::BoundaryPlan& plan, std::string_view tier) {
  const std::string_view t = vocab::text::TrimSpace(tier);
  if (!plan || t.empty() || t == vocab::tier::kRead) return false;
  return !vocab::IsGranted(plan->Granted, t);
}

std::function<bool(const std::string&, const std::string&)> BoundaryRestartDecider(
    std::shared_ptr<BoundaryRestart> restart) {
  return [restart = std::move(restart)](const std::string& tier, const std::string& command) {
    if (!BoundaryRestartNeeded(restart->LoadPlan(), tier)) return false;
    // Noted before the cancel, so the command is already listed when the stopped run is handled,
    // and noted even when another tier is waiting.
    restart->NoteCommand(command);
    if (restart->Request(std::string(vocab::text::TrimSpace(tier)))) restart->CancelRun();
    return true;
  };
}

std::string BoundaryRestartNotice(std::string_view label, std::string_view kind, int n, bool resumable) {
  std::string s = "批到「" + std::string(label) + "」会改变沙箱边界，同一趟里用新边界重起 " + std::string(kind) +
                  "（第 " + std::to_string(n) + " 次，attempt 不变";
  if (resumable) return s + "，会话接着上一段）";
  return s + "）—— 这一趟 Runtime 没有留下会话标识，重起后是一个新会话：" +
         "上一段的上下文不在了，接下来的指令要把前文交代清楚";
}

}  // namespace turn
