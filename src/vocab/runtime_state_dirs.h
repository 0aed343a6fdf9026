// The folders under the home folder where each Runtime keeps its sessions
// and login, and whether a deletion is already stopped by some boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "vocab/perm.h"
#include "vocab/task_parts.h"

namespace vocab {

struct RuntimeStateDir {
  std::string_view folder;               // under the home folder, '/'-separated
  std::vector<std::string_view> owners;  // Runtime kinds
};
const std::vector<RuntimeStateDir>& RuntimeStateDirs();
// The folders of the table that the Runtime of `kind` (any case, blanks
// around) owns; none for an empty kind or one the table does not name.
std::vector<std::string_view> RuntimeOwnStateFolders(std::string_view kind);

struct ForeignStateDir {
  bool foreign = false;
  std::string folder;               // the home-joined folder
  std::vector<std::string> owners;
};
// A canonical path in the state folder of a Runtime other than `kind`.
ForeignStateDir StateDirOwnedByOther(std::string_view path, std::string_view kind, std::string_view home,
                                     platform::Os os = platform::HostOs());

// Why a write into `f` is refused.
std::string ForeignStateWhy(const ForeignStateDir& f);

// The layer that covers a Runtime, and whether there is one.
struct BoundaryCover {
  std::string layer;
  bool ok = false;
};
BoundaryCover Covering(const HardBoundaryFact& boundary);

struct InsideWorkspace {
  bool inside = false;
  std::string rel;  // relative to the workspace (or the target itself when outside)
};
InsideWorkspace DeletionTargetInsideWorkspace(std::string_view target, std::string_view workspace);
std::string WritableIsleContaining(std::string_view target, const std::vector<std::string>& roots);

struct DeletionCoverage {
  bool covered = false;
  std::string why;
};
// Whether a deletion the task asks for is stopped by a boundary layer (no
// separate approval needed) or would go through unchecked. `roots`: the
// trees the boundary must leave writable, when the caller has that list.
DeletionCoverage DeletionCoverageOf(std::string_view target, std::string_view workspace, const GrantedTiers& granted,
                                    const HardBoundaryFact& boundary,
                                    const std::optional<std::vector<std::string>>& roots);

}  // namespace vocab
