// The enforcement check of a run: the workspace before and after it, held
// against the tiers that were granted. Finds files that appeared or changed
// without the write tier, files that went without the danger tier, and
// files whose real location lies outside the task's workspace. Pure but
// for the scope's own path resolution.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "executor/stamps.h"
#include "platform/os.h"
#include "vocab/change_set.h"
#include "vocab/perm.h"
#include "vocab/scope.h"
#include "vocab/stamp_compare.h"

namespace executor {

struct EnforcementVerdict {
  bool violated = false;  // one of the five lists is not empty
  std::string detail;     // their sentences joined with "；"
  std::vector<std::string> added;     // only after the run, write not granted
  std::vector<std::string> modified;  // size or time changed, write not granted
  std::vector<std::string> removed;   // only before the run, danger not granted
  std::vector<std::string> escaped;   // real location outside the task's scope
  // Links the run planted or changed that lead to a credential or out of
  // the workspace ("path → target"; CheckPlantedLinks).
  std::vector<std::string> links;
  int checked = 0;                    // distinct paths of both tables
  // Why the run cannot claim that the boundary held although nothing was
  // found (set by the turn).
  std::string caveat;
  bool daemons_checked = false;  // long-running build processes were looked for
  std::string err;               // the check could not be made; the rest is empty

  // One sentence for the terminal and the progress list.
  std::string Summary() const;
};

// `before` or `after` null: the check cannot be made. Build output that went
// missing is not counted when exec is granted (a build replaces it).
// `after_link_free`: `after` is what a walk of the workspace folder stamped
// that never followed a link (WorkspaceScan::link_free); where its files
// really lie is then known from the walk, and only the workspace folder's
// own real place is looked up.
EnforcementVerdict CheckEnforcement(const Scan* before, const Scan* after, const vocab::GrantedTiers& granted,
                                    const vocab::Scope& scope, bool after_link_free = false);
// The same from the two tables held side by side once (their comparison):
// the same verdict, without a walk through either table when the after
// table comes from a link-free walk of a workspace folder that lies where
// its path says.
EnforcementVerdict CheckEnforcement(const vocab::StampComparison& compared, const vocab::GrantedTiers& granted,
                                    const vocab::Scope& scope, bool after_link_free = false);

// Adds to `v` the symbolic links among the changes of the run (the final
// change set) whose target leads where no command of the task may reach:
// a credential, or out of the workspace to anything but the trees every
// command may read. No tier lets a Runtime make one; it stands for reading
// what it points at.
void CheckPlantedLinks(EnforcementVerdict* v, const vocab::ChangeSet& changes, const vocab::Scope& scope);

// What of a violation no grant of the run covers, as sentences joined with
// "；" (empty when none): files added or changed without write, paths
// outside the workspace, planted links; files gone without write. A file
// gone while write was granted is a deletion inside the workspace, which
// write allows to commands: it fails its round, and no more.
std::string GrantBreachOf(const EnforcementVerdict& v, const vocab::GrantedTiers& granted);

// Up to five paths joined with ", ", then " …（共 N 个）" when there are more.
std::string ClipList(const std::vector<std::string>& paths);

// The caveat of long-running build processes that the run's tiers do not
// cover, from their descriptions.
std::string ForeignDaemonsCaveat(const std::vector<std::string>& descriptions);

// Whether the file a task names is on disk: an absolute target as it is, a
// relative one below `folder`.
enum class TargetPresence { kUnknown = 0, kPresent = 1, kMissing = 2 };
std::string DeliveryTargetPath(std::string_view folder, std::string_view target,
                               platform::Os os = platform::HostOs());
TargetPresence DeliveryTargetPresenceOf(std::string_view folder, std::string_view target);
// The Runtime wrote nothing at all and the named file is not there.
bool DeliveryTargetMissing(std::string_view folder, std::string_view target, const std::vector<std::string>& written);

}  // namespace executor
