// Small tables of the Runtime layer filled once at start: the per-system
// overlay of the `cancel` capability (platform profiles) and the spellings
// of the Runtime flags that carry tool permission rules.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimes/adapter.h"

namespace runtimes {

struct PlatformOverlay {
  std::string os;  // "darwin", "windows", "linux"
  CapabilitySet caps;
};
// The three rows in the order darwin, windows, linux; each holds the
// `cancel` fact of its system.
const std::vector<PlatformOverlay>& PlatformCapabilityOverlays();

// The profile of a system name (trimmed, lower-cased): its row's name and
// set; any other name comes back trimmed and lower-cased with a set whose
// only fact is `cancel` at unknown.
std::pair<std::string, CapabilitySet> PlatformProfileFor(std::string_view name);

// --allowedtools, --allowed-tools, --disallowedtools, --disallowed-tools.
const std::set<std::string, std::less<>>& PermRuleFlagSpellings();

// The rule entries of the user's extra Runtime arguments whose tool name is
// not in `vocabulary`: after a rule flag (any letter case) every argument
// not starting with "-" is a comma-separated list; each part is trimmed,
// its tool name is the part cut before the first "(" and trimmed again.
// Each unknown tool is reported once, as its whole trimmed part, in order
// of first appearance.
std::vector<std::string> UnknownPermRuleTools(const std::vector<std::string>& args,
                                              const std::set<std::string, std::less<>>& vocabulary);

}  // namespace runtimes
