/*
 * Counts the open waits of each task and calls its hooks only when the count leaves zero or
 * returns to it, with one mutex over counts and hooks.
 */
#include "selection/human_wait.h"

#include <algorithm>

namespace selection {

void HumanWaitLedger::Enter(const std::string& task) {
  if (task.empty()) return;
  std::lock_guard lock(mu_);
  // A new entry starts at 0, so the first call makes 1 and a second makes 2, which stays silent.
  if (++waiting_[task] != 1) return;
  auto it = hooks_.find(task);
  if (it == hooks_.end()) return;
  for (const auto& h : it->second) (*h)(true);
}

void HumanWaitLedger::Leave(const std::string& task) {
  if (task.empty()) return;
  std::lock_guard lock(mu_);
  auto w = waiting_.find(task);
  if (w == waiting_.end()) return;
  if (--w->second > 0) return;
  // Watch takes the mere presence of a key as waiting, so a zero count must not remain.
  waiting_.erase(w);
  auto it = hooks_.find(task);
  if (it == hooks_.end()) return;
  for (const auto& h : it->second) (*h)(false);
}

std::function<void()> HumanWaitLedger::Watch(const std::string& task, Hook fn) {
  auto hook = std::make_shared<Hook>(std::move(fn));
  {
    std::lock_guard lock(mu_);
    hooks_[task].push_back(hook);
    // Still under the lock, so no Enter or Leave slips in between.
    if (waiting_.count(task)) (*hook)(true);
  }
  std::weak_ptr<Hook> weak = hook;
  return [this, task, weak] {
    std::lock_guard lock(mu_);
    auto it = hooks_.find(task);
    if (it == hooks_.end()) return;
    // After removal this is null and matches no entry, so a repeated call is harmless.
    auto mine = weak.lock();
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), mine), list.end());
    if (list.empty()) hooks_.erase(it);
  };
}

int HumanWaitLedger::Waiting(const std::string& task) const {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(task);
  return it == waiting_.end() ? 0 : it->second;
}

HumanWaitLedger& ProcessHumanWaits() {
  static HumanWaitLedger* ledger = new HumanWaitLedger;  // lives as long as the process
  return *ledger;
}

}  // namespace selection
