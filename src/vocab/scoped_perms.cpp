/*
 * Checks a run's task-level tiers and merges them with the device's; Effective drops a task's
 * danger tier by itself, so that holds even when Validate was not called first.
 */
#include "vocab/scoped_perms.h"

#include "vocab/text_util.h"

namespace vocab {

base::Error ErrDangerNotPerTask() {
  return base::Error::New("syncv1: 删除 / 迁移数据这一档不能按任务授权，只能在那台机器上显式授予", kDangerNotPerTaskKind);
}

base::Error ScopedPerms::Validate() const {
  if (!Task.empty() && text::TrimSpace(TaskID).empty()) {
    return base::Error::New("syncv1: 带了任务级授权却没有任务 id —— 那等于把它当成了设备级永久授权", "task_grant_without_task");
  }
  // The key alone counts: danger mapped to false is refused too.
  if (Task.count(tier::kDanger)) return ErrDangerNotPerTask();
  return {};
}

GrantedTiers ScopedPerms::Effective() const {
  GrantedTiers out;
  for (const auto& [t, on] : Device) {
    if (on) out[t] = true;
  }
  for (const auto& [t, on] : Task) {
    if (on && t != tier::kDanger) out[t] = true;
  }
  return out;
}

std::vector<PermKey> ScopedPerms::FromTask() const {
  std::vector<PermKey> out;
  for (const PermKey& k : AllPermKeys()) {
    // Danger is not filtered here, so a task-only danger is listed although Effective drops it.
    if (IsGranted(Task, k.str()) && !IsGranted(Device, k.str())) out.push_back(k);
  }
  return out;
}

}  // namespace vocab
