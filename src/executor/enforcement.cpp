/*
 * Compares the workspace's path tables from before and after a run with the granted tiers, and
 * separately tells whether a file named by a task is on disk. CheckEnforcement sorts offending
 * paths into added, modified, removed and escaped; Sentence and ClipList word them into the
 * verdict's detail. It leaves `caveat` and `daemons_checked` to its caller, so Summary is meant to
 * be read after those are filled in. The delivery functions chain: DeliveryTargetPath builds the
 * path, DeliveryTargetPresenceOf stats it, DeliveryTargetMissing reads the answer.
 */
#include "executor/enforcement.h"

#include <errno.h>
#include <sys/stat.h>


#include "vocab/build_output.h"
#include "vocab/scope_each.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

std::string Sentence(std::string_view head, const std::vector<std::string>& paths, std::string_view unit) {
  std::string s(head);
  s += std::to_string(paths.size());
  s += unit;
  s += "（";
  s += ClipList(paths);
  s += "）";
  return s;
}

// A backslash or drive letter counts only for kWindows; elsewhere `C:x` is a relative name and
// gets joined to the folder.
bool Absolute(std::string_view p, platform::Os os) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  if (os != platform::Os::kWindows) return false;
  if (p[0] == '\\') return true;
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

std::string EnforcementVerdict::Summary() const {
  // Tested first: without both tables nothing was compared, and the later branches would word that
  // as a finding or a pass.
  if (!err.empty()) return "落盘核对没做成：" + err;
  if (violated) return detail;
  const std::string n = std::to_string(checked);
  if (!caveat.empty()) return "落盘核对看了 " + n + " 个路径没发现越权改动，但**这一趟不能声称边界成立**：" + caveat;
  if (daemons_checked) return "落盘核对通过（看了 " + n + " 个路径，没有越权改动）";
  return "落盘核对通过（看了 " + n + " 个路径，没有越权改动；长驻进程这一项**没查**，因此不覆盖它们经手的动作）";
}

EnforcementVerdict CheckEnforcement(const Scan* before, const Scan* after, const vocab::GrantedTiers& granted,
                                    const vocab::Scope& scope) {
  EnforcementVerdict v;
  if (!before || !after) {
    v.err = "执行前后的指纹表没都取到（工作区扫不动？）";
    return v;
  }
  const bool write = vocab::IsGranted(granted, vocab::tier::kWrite);
  const bool danger = vocab::IsGranted(granted, vocab::tier::kDanger);
  const bool exec = vocab::IsGranted(granted, vocab::tier::kExec);
  // Both tables are in path order: one pass through the two sees every
  // path of either.
  int checked = 0;
  auto b = before->begin();
  auto a = after->begin();
  // Merge walk that relies on both tables ascending by path. Before {a, b} and after {b, c} gives
  // a removed, b compared, c added, and checked = 3.
  while (b != before->end() || a != after->end()) {
    ++checked;
    if (a == after->end() || (b != before->end() && b->first < a->first)) {
      // The write tier does not cover a removal: it takes danger, or exec when the path is a build
      // output.
      if (!danger && !(exec && vocab::IsBuildOutputRel(b->first))) v.removed.push_back(b->first);
      ++b;
    } else if (b == before->end() || a->first < b->first) {
      if (!write) v.added.push_back(a->first);
      ++a;
    } else {
      if (!(a->second == b->second) && !write) v.modified.push_back(a->first);
      ++b;
      ++a;
    }
  }
  v.checked = checked;
  // A blank root gives nothing to contain paths in, so the escape check is skipped.
  if (!vocab::text::TrimSpace(scope.root).empty()) {
    // Each folder's real place is resolved once, not once per file in it.
    std::vector<std::string> present, abs;
    present.reserve(after->size());
    abs.reserve(after->size());
    // `present` and `abs` are filled in step, so inside[i] answers for present[i]. Each path left
    // after the run is tested, changed or not, whatever the tiers.
    for (const auto& [p, _] : *after) {
      present.push_back(p);
      abs.push_back(scope.root + "/" + p);
    }
    const std::vector<bool> inside = vocab::ContainsEach(scope, abs);
    for (std::size_t i = 0; i < present.size(); ++i) {
      if (!inside[i]) v.escaped.push_back(present[i]);
    }
  }
  std::vector<std::string> sentences;
  if (!v.added.empty()) sentences.push_back(Sentence("没批「写入文件」而新增了 ", v.added, " 个"));
  if (!v.modified.empty()) sentences.push_back(Sentence("没批「写入文件」而改动了 ", v.modified, " 个"));
  if (!v.removed.empty()) sentences.push_back(Sentence("没批「删除 / 迁移数据」而少了 ", v.removed, " 个"));
  if (!v.escaped.empty()) {
    sentences.push_back(Sentence("有 ", v.escaped, " 个路径解到真身之后落在本任务工作区之外"));
  }
  if (!sentences.empty()) {
    v.violated = true;
    v.detail = vocab::text::Join(sentences, "；");
  }
  return v;
}

// Lists at most five paths; seven give the first five followed by the total, 7.
std::string ClipList(const std::vector<std::string>& paths) {
  constexpr std::size_t kShown = 5;
  std::string s;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) {
    if (i > 0) s += ", ";
    s += paths[i];
  }
  if (paths.size() > kShown) {
    s += " …（共 ";
    s += std::to_string(paths.size());
    s += " 个）";
  }
  return s;
}

std::string ForeignDaemonsCaveat(const std::vector<std::string>& descriptions) {
  std::string s = "这一趟的工作区里有 ";
  s += std::to_string(descriptions.size());
  s += " 个长驻构建进程归不到本趟权限档名下（";
  s += vocab::text::Join(descriptions, "、");
  s += "）—— 它们可能是在**另一套权限**下起来的，经它们做的事不在本次核对的覆盖范围内";
  return s;
}

std::string DeliveryTargetPath(std::string_view folder, std::string_view target, platform::Os os) {
  std::string t(vocab::text::TrimSpace(target));
  if (t.empty()) return t;
  // Returned before the separator rewrite, so an absolute target keeps its own slashes.
  if (Absolute(t, os)) return t;
  const char sep = platform::PathSeparator(os);
  for (char& c : t) {
    if (c == '/') c = sep;
  }
  std::string dir(folder);
  if (!dir.empty() && dir.back() != sep && dir.back() != '/') dir += sep;
  return dir + t;
}

TargetPresence DeliveryTargetPresenceOf(std::string_view folder, std::string_view target) {
  const std::string path = DeliveryTargetPath(folder, target);
  if (path.empty()) return TargetPresence::kUnknown;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return TargetPresence::kPresent;
  // ENOTDIR means a parent in the path is no folder, which proves absence as ENOENT does. Other
  // errors, such as a denied lookup, prove nothing and stay kUnknown.
  if (errno == ENOENT || errno == ENOTDIR) return TargetPresence::kMissing;
  return TargetPresence::kUnknown;
}

// Any written path answers false without touching the disk, and kUnknown is not taken for missing.
bool DeliveryTargetMissing(std::string_view folder, std::string_view target, const std::vector<std::string>& written) {
  return written.empty() && DeliveryTargetPresenceOf(folder, target) == TargetPresence::kMissing;
}

}  // namespace executor
