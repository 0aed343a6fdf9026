// Boundary checks of many paths at once, for a whole workspace scan: each
// folder's real place is looked up once instead of once per file in it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vocab/scope.h"

namespace vocab {

// ResolveRealPath(path, true) of many paths: the folder part of each is
// resolved once and kept, so a path in a folder met before costs one look
// at its last element (a link there is followed as ResolveRealPath does).
class RealPathCache {
 public:
  std::string Resolve(std::string_view absolute);

 private:
  struct Folder {
    std::string out;  // "" is "/"
    bool missing = false;
  };
  std::unordered_map<std::string, Folder> folders_;
};

// scope.Contains of each path: the same answers as asking one path at a
// time on a tree that does not change meanwhile.
std::vector<bool> ContainsEach(const Scope& scope, const std::vector<std::string>& paths);

}  // namespace vocab
