/*
 * Under one mutex, keeps the runs in progress and a separate set of overlap marks, so a mark
 * outlasts the other run's departure until its own Leave consumes it.
 */
#include "turn/overlap.h"

namespace turn {

void ExecOverlap::Enter(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_.empty()) {
    overlapped_.insert(task_id);
    // Marks the runs already in progress too, not just the newcomer.
    overlapped_.insert(running_.begin(), running_.end());
  }
  running_.insert(task_id);
}

bool ExecOverlap::Leave(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(task_id);
  return overlapped_.erase(task_id) > 0;
}

bool ExecOverlap::Peek(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return overlapped_.count(task_id) > 0;
}

ExecOverlap& ProcessOverlap() {
  static ExecOverlap reg;
  return reg;
}

}  // namespace turn
