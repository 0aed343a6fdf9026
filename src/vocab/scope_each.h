// Boundary checks of many paths at once, for a whole workspace scan: each
// folder's real place is looked up once instead of once per file in it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vocab/scope.h"

namespace vocab {

// ResolveRealPath(path, true) of many paths: the folder part of each is
// resolved once and kept, so a path in a folder met before costs one look
// at its last element (a link there is followed as ResolveRealPath does).
class RealPathCache {
 public:
  RealPathCache() = default;
  RealPathCache(const RealPathCache&) = delete;
  RealPathCache& operator=(const RealPathCache&) = delete;

  std::string Resolve(std::string_view absolute);
  // The folders that `at_least` of the absolute `paths` to come lie in are
  // read once when first met: whether a name in one is a link comes from
  // that listing instead of a look at each name.
  void ListBusyFolders(const std::vector<std::string>& paths, std::size_t at_least);

 private:
  struct Folder {
    std::string out;  // "" is "/"
    bool missing = false;
    bool listed = false;
    std::unordered_set<std::string> unsure;  // listed names that are links, or of a type the listing did not say
  };
  using Entry = std::pair<const std::string, Folder>;
  std::unordered_map<std::string, Folder> folders_;
  Entry* last_ = nullptr;  // the folder met last (entries keep their place)
  std::unordered_set<std::string> busy_;
};

// scope.Contains of each path: the same answers as asking one path at a
// time on a tree that does not change meanwhile.
std::vector<bool> ContainsEach(const Scope& scope, const std::vector<std::string>& paths);

}  // namespace vocab
