/*
 * Tells by text alone, without touching the disk, whether a relative path is the bookkeeping
 * folder or a version-control folder's content. NotUserContent normalises a copy once for both
 * tests, while IsOurBookkeeping applies the same rules in place, so the two forms must be changed
 * together.
 */
#include "changes/content_filter.h"

#include <string>

namespace changes {
namespace {

std::string Normal(std::string_view rel) {
  std::string p(rel);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  return p;
}

bool Bookkeeping(std::string_view p) {
  if (p.substr(0, kBookkeepingDir.size()) != kBookkeepingDir) return false;
  // The byte after the name must be a slash or the end, so ".marrowbay/x" counts and ".marrowbay2"
  // does not.
  return p.size() == kBookkeepingDir.size() || p[kBookkeepingDir.size()] == '/';
}

bool VCSInternal(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == ".git" || seg == ".svn" || seg == ".hg") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// Asked for every entry of a walk: reads the path in place, a backslash as "/".
bool IsOurBookkeeping(std::string_view rel) {
  auto at = [rel](std::size_t i) { return rel[i] == '\\' ? '/' : rel[i]; };
  std::size_t off = rel.size() >= 2 && rel[0] == '.' && at(1) == '/' ? 2 : 0;
  const std::size_t n = kBookkeepingDir.size();
  if (rel.size() - off < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (at(off + i) != kBookkeepingDir[i]) return false;
  }
  return rel.size() - off == n || at(off + n) == '/';
}
bool IsVCSInternal(std::string_view rel) { return VCSInternal(Normal(rel)); }

bool NotUserContent(std::string_view rel) {
  std::string p = Normal(rel);
  return Bookkeeping(p) || VCSInternal(p);
}

}  // namespace changes
