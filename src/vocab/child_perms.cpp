/*
 * Narrows a task's granted tiers to its permission ceiling and, when that takes some away, writes
 * a note with the first eight characters of the parent's ID, the ceiling and the removed tiers.
 */
#include "vocab/child_perms.h"

#include "vocab/text_util.h"

namespace vocab {

NarrowedPerms NarrowChildPerms(const TierGrants& granted, const CommandPayload& task) {
  NarrowedPerms out;
  Ceiling ceiling = task.PermCeiling();
  if (!ceiling) {
    out.granted = granted;
    return out;
  }
  std::vector<std::string> removed = TiersOutsideCeiling(granted, ceiling);
  out.granted = NarrowByCeiling(granted, ceiling);
  if (removed.empty()) return out;
  std::string parent = task.ParentTaskID();
  out.note = "这是 " + parent.substr(0, 8) + " 派出的子任务，授权上限是它的（" + text::Join(*ceiling, ",") +
             "）—— 收掉了 " + text::Join(removed, "、");
  return out;
}

}  // namespace vocab
