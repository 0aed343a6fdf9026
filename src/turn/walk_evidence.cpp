/*
 * Decides whether a run moved anything outside the Runtime's own folders, by comparing the first
 * component of each moved path with the declared folder names.
 */
#include "turn/walk_evidence.h"

#include <string>
#include <vector>

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace turn {
namespace {

// The first part of a path as the scaffold folders are matched against it.
std::string FirstPart(std::string_view path) {
  // " .claude\a\b" becomes ".claude/a/b" and yields ".claude"; "/abs/x" yields an empty part,
  // which matches no folder and so counts as outside.
  std::string p(vocab::text::TrimSpace(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.rfind("./", 0) == 0) p = p.substr(2);
  return p.substr(0, p.find('/'));
}

}  // namespace

bool MovedBeyondRuntimeScaffold(const vocab::StampComparison& compared, std::string_view kind,
                                const LoginPathsFn* paths) {
  if (compared.Moved().empty()) return false;
  const std::vector<std::string> dirs = RuntimeScaffoldDeclared(kind, paths);
  for (const vocab::StampComparison::Entry& e : compared.Moved()) {
    const std::string first = FirstPart(*e.path);
    bool scaffold = false;
    for (const auto& d : dirs) {
      if (!first.empty() && base::EqualFold(first, d)) {
        scaffold = true;
        break;
      }
    }
    // One path outside is enough, so the rest need no look.
    if (!scaffold) return true;
  }
  return false;
}

}  // namespace turn
