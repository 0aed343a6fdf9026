// Permission ceilings of child tasks and the child-task marker line
// "[marrowbay:parent=<id> perms=<tier>,<tier>]" that may carry one in a task's
// text. A ceiling has three states: absent (grants unchanged), present and
// empty (nothing allowed), present with tiers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/perm.h"

namespace vocab {

using Ceiling = std::optional<std::vector<std::string>>;
// Granted tiers: a tier counts only when it maps to true.
using TierGrants = GrantedTiers;

// Trimmed, without empty items or items holding ",", "]" or a line break,
// without later duplicates, sorted bytewise. Always present.
std::vector<std::string> NormalizeCeiling(const std::vector<std::string>& items);
inline std::vector<std::string> NormalizeCeiling(const Ceiling& items) {
  return items ? NormalizeCeiling(*items) : std::vector<std::string>{};
}

bool IsChildMarkerLine(std::string_view line);
// The text with every marker line removed (unchanged when it holds none).
std::string StripChildTaskMeta(std::string_view text);

struct ChildTaskMeta {
  std::string parent;
  Ceiling ceiling;
};
// Parent and ceiling of the last marker line of the text.
ChildTaskMeta ParseChildTaskMeta(std::string_view text);

// The grants limited to the ceiling (the grants themselves when absent).
TierGrants NarrowByCeiling(const TierGrants& granted, const Ceiling& ceiling);
// Granted tiers the ceiling leaves out, sorted (none when absent).
std::vector<std::string> TiersOutsideCeiling(const TierGrants& granted, const Ceiling& ceiling);

}  // namespace vocab
