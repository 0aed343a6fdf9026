// Tier maps as records carry them (std::map) and as decisions take them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "vocab/perm.h"

namespace enforce {

inline bool HasTier(const std::map<std::string, bool>& m, std::string_view tier) {
  auto it = m.find(std::string(tier));
  return it != m.end() && it->second;
}

inline vocab::GrantedTiers ToGranted(const std::map<std::string, bool>& m) {
  return vocab::GrantedTiers(m.begin(), m.end());
}

}  // namespace enforce
