/*
 * Separates files that a Runtime writes into the workspace for itself from the work of the task.
 * The scaffold folders of a kind are derived from the dot folders in its login paths, and a
 * workspace path belongs to them when its first segment matches, ignoring case. On that test rest
 * the comparison of two scans, the notes on a change set and the split into deliverables and
 * scaffold. Nothing is cached between calls.
 */
#include "turn/scaffold.h"

#include <set>

#include "base/unicode.h"
#include "runtimes/registry.h"
#include "vocab/artifact_kind.h"
#include "vocab/text_util.h"

namespace turn {
namespace {

using vocab::text::TrimSpace;

// Both a null pointer and an empty function mean that no login paths are known, which leaves the
// kind without folders from this source.
std::vector<LoginPath> PathsOf(std::string_view kind, const LoginPathsFn* paths) {
  if (!paths || !*paths) return {};
  return (*paths)(kind, kScaffoldProbeHome);
}

// Keeps the first spelling: after ".Foo" a later ".foo" is not added.
void AddFold(std::vector<std::string>& list, const std::string& name) {
  for (const auto& n : list) {
    if (base::EqualFold(n, name)) return;
  }
  list.push_back(name);
}

// The extra scaffold folders of a kind that its login paths do not show.
std::vector<std::string> ExtraFolders(std::string_view kind) {
  if (kind == "acp" || kind == "mcp") return {};
  return {};
}

// Trims and lowers the kind, then takes the registry's spelling; a kind the registry does not know
// is kept in its lowered form.
std::string CanonicalKind(std::string_view kind) {
  std::string k = vocab::text::AsciiLower(TrimSpace(kind));
  if (k.empty()) return k;
  if (auto d = runtimes::LookupDescriptorByKind(k)) return d->Kind;
  return k;
}

// The first segment of a workspace-relative path ("./" dropped once, "\"
// read as "/"); empty for an empty or absolute path.
std::string FirstSegment(std::string_view path) {
  std::string p(TrimSpace(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.rfind("./", 0) == 0) p = p.substr(2);
  return p.substr(0, p.find('/'));
}

bool InDirs(const std::string& first, const std::vector<std::string>& dirs) {
  // An empty or absolute path has no first segment and so never counts as scaffold.
  if (first.empty()) return false;
  for (const auto& d : dirs) {
    if (base::EqualFold(first, d)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ScaffoldDirsFromAuthSpecs(std::string_view kind, const LoginPathsFn* paths) {
  // Folders shared by many programs. Taking one of them as scaffold would hide changes that have
  // nothing to do with this Runtime.
  static const std::set<std::string> kXdg = {".config", ".local", ".cache", ".state"};
  std::vector<std::string> out;
  for (const LoginPath& lp : PathsOf(kind, paths)) {
    std::string p = lp.path;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    std::vector<std::string_view> segs = vocab::text::Split(p, '/');
    std::size_t last = segs.size();
    while (last > 0 && segs[last - 1].empty()) --last;  // a trailing "/" is not a segment
    std::string cand;
    bool cand_is_last = false;
    for (std::size_t i = 0; i < last; ++i) {
      std::string_view s = segs[i];
      // The first segment that starts with a dot is taken, apart from "." and "..":
      // "/home/u/.tool/auth.json" gives ".tool".
      if (s.empty() || s == "." || s == ".." || s[0] != '.') continue;
      cand = std::string(s);
      cand_is_last = i + 1 == last;
      break;
    }
    // The search has already ended at the first dot segment, so "/home/u/.config/tool/auth.json"
    // gives nothing at all.
    if (cand.empty() || kXdg.count(cand)) continue;
    // A dot name at the end may be a plain file, such as "/home/u/.tool.json"; it counts only if
    // the login path is marked as a directory.
    if (cand_is_last && !lp.is_dir) continue;
    AddFold(out, cand);
  }
  return out;
}

std::vector<std::string> RuntimeScaffoldDeclared(std::string_view kind, const LoginPathsFn* paths) {
  std::string canon = CanonicalKind(kind);
  // Without a kind there are no folders, so every path is treated as work of the task.
  if (canon.empty()) return {};
  std::vector<std::string> out = ScaffoldDirsFromAuthSpecs(canon, paths);
  for (const auto& extra : ExtraFolders(canon)) AddFold(out, extra);
  return out;
}

// Only the first segment decides: with ".tool" declared, "./.tool/x" is scaffold and "src/.tool/x"
// is not.
bool IsRuntimeScaffold(std::string_view path, std::string_view kind, const LoginPathsFn* paths) {
  return InDirs(FirstSegment(path), RuntimeScaffoldDeclared(kind, paths));
}

std::string RuntimeScaffoldNote(std::string_view kind) {
  std::string k(TrimSpace(kind));
  std::string name;
  if (!k.empty()) {
    if (auto d = runtimes::LookupDescriptorByKind(k); d && !d->Display.empty()) name = d->Display;
  }
  // The name falls back from the registry's display name to the given kind and then to a general
  // wording.
  if (name.empty()) name = k;
  if (name.empty()) name = "这一趟的 Runtime";
  return name + " 这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）";
}

bool ChangedBeyondRuntimeScaffold(const executor::Scan& before, const executor::Scan& after, std::string_view kind,
                                  const LoginPathsFn* paths) {
  const std::vector<std::string> dirs = RuntimeScaffoldDeclared(kind, paths);
  // A path whose part up to the first "/" is a plain name has that part as
  // its first segment; the paths of one first folder mostly come one after
  // another, so its answer is kept while they do.
  auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  std::string_view lastFirst;
  bool lastIn = false, known = false;
  auto scaffold = [&](const std::string& rel) {
    // With no folders declared the first difference of any kind settles the result.
    if (dirs.empty()) return false;
    const std::string_view first = std::string_view(rel).substr(0, rel.find('/'));
    // These are the cases where FirstSegment would change the text: it trims white space, drops a
    // leading "./" and reads a backslash as a slash. They take the slow way and leave the kept
    // answer alone.
    if (first.empty() || first == "." || !plain(first.front()) || !plain(first.back()) ||
        first.find('\\') != std::string_view::npos) {
      return InDirs(FirstSegment(rel), dirs);
    }
    if (!known || first != lastFirst) {
      lastIn = InDirs(std::string(first), dirs);
      lastFirst = first;  // a key of the table, which outlives this call
      known = true;
    }
    return lastIn;
  };
  // Both tables are in path order: one pass through the two meets every
  // path of either.
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    // The smaller key is missing from the other table. With "a", "b" before and "b", "c" after,
    // "a" is met as gone, "b" on both sides and "c" as new.
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      if (!scaffold(b->first)) return true;  // gone
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      if (!scaffold(a->first)) return true;  // new
      ++a;
    } else {
      // Equality is tested first, so an unchanged file costs no folder lookup.
      if (!(a->second == b->second) && !scaffold(a->first)) return true;  // changed
      ++b;
      ++a;
    }
  }
  return false;
}

bool ArtifactSignalsDelivery(bool before_exists, const executor::Scan& before, const executor::Scan& after,
                             std::string_view kind, const LoginPathsFn* paths) {
  // Without an earlier state there is nothing to compare with, so the answer is false whatever the
  // later scan holds.
  return before_exists && ChangedBeyondRuntimeScaffold(before, after, kind, paths);
}

// Overwrites the note of each matching file and returns how many there were; a null change set or
// one without files gives 0.
int NoteRuntimeScaffold(vocab::ChangeSet* changes, std::string_view kind, const LoginPathsFn* paths) {
  if (!changes || !changes->files) return 0;
  std::string note = RuntimeScaffoldNote(kind);
  int n = 0;
  for (auto& f : *changes->files) {
    if (IsRuntimeScaffold(f.path, kind, paths)) {
      f.artifact_note = note;
      ++n;
    }
  }
  return n;
}

DeliverySplit SplitForDelivery(const vocab::ChangeSet* changes, bool delivered, std::string_view kind,
                               const LoginPathsFn* paths) {
  DeliverySplit split;
  // Added before the files are looked at, so a delivered turn has this kind even without a change
  // set.
  if (delivered) split.artifact_kinds.push_back("diff");
  if (!changes || !changes->files) return split;
  for (const auto& f : *changes->files) {
    if (IsRuntimeScaffold(f.path, kind, paths)) {
      split.scaffold.push_back(f.path);
      continue;
    }
    // The path is listed whatever delivered says and even if it has no known kind. Kinds are added
    // per file, so the same one can appear more than once.
    split.deliverables.push_back(f.path);
    if (std::string k = vocab::ArtifactKindOf(f.path); !k.empty()) split.artifact_kinds.push_back(std::move(k));
  }
  return split;
}

}  // namespace turn
