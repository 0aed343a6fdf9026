#include "changes/status_paths.h"

#include <cstring>
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "changes/content_filter.h"
#include "platform/file.h"

namespace changes {
namespace {

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kRegular = 0100000;
constexpr uint32_t kGitlink = 0160000;

int64_t Nanos(uint32_t s, uint32_t ns) { return static_cast<int64_t>(s) * 1000000000LL + ns; }

// The place of the first part named ".git" in a path, as the number of
// parts before it; -1 when there is none.
int GitPart(std::string_view p, std::size_t* cut) {
  int part = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = p.find('/', at);
    std::string_view seg = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg == ".git") {
      *cut = at == 0 ? 0 : at - 1;
      return part;
    }
    if (slash == std::string_view::npos) return -1;
    at = slash + 1;
    ++part;
  }
}

}  // namespace

StatusPaths PathsForStatus(const StatusPathsInput& in) {
  StatusPaths out;
  auto refuse = [&](std::string why) {
    out.ok = false;
    out.why = std::move(why);
    out.paths.clear();
    return out;
  };
  if (in.index == nullptr || in.walk == nullptr || !in.walk->files || (in.staged == nullptr && !in.untracked_only)) {
    return refuse("no input");
  }
  const std::string& prefix = in.prefix;
  const StampTable& walked = *in.walk->files;
  // Git holds an entry no older than the index file as racily clean and
  // reads the file; a file stamped just after a write may be written again
  // within the same clock tick.
  const int64_t racyFrom = in.index->file_mtime - in.settle_ns;
  const int64_t unsettledFrom = in.walk->started_at - in.settle_ns;

  // The index is in path order (byte order, then stage), as is the walk's
  // table: one pass over both pairs each entry with its file, and the
  // files passed over are the ones the index does not hold.
  std::vector<std::string_view> tracked;  // in order
  tracked.reserve(in.index->index.entries.size());
  std::set<std::string> cands;
  bool fromIndex = false;       // a candidate comes from an index entry or what is staged
  std::set<std::string> whole;  // submodules and repositories inside: named as one
  auto w = walked.begin();
  auto passOver = [&](std::string_view upTo, bool all) {
    for (; w != walked.end() && (all || std::string_view(w->first) < upTo); ++w) {
      if (tracked.empty() || std::string_view(w->first) != tracked.back()) cands.insert(w->first);
    }
  };
  for (const GitIndexEntry& e : in.index->index.entries) {
    if (e.path.size() <= prefix.size() || e.path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rel = std::string_view(e.path).substr(prefix.size());
    if (!tracked.empty() && rel < tracked.back()) return refuse("the index is not in path order");
    passOver(rel, false);
    tracked.push_back(rel);
    const uint32_t type = e.mode & kTypeMask;
    if (type == kGitlink) {
      whole.emplace(rel);
      fromIndex = true;
      continue;
    }
    if (in.untracked_only) continue;
    if (e.stage != 0 || type != kRegular) {
      cands.emplace(rel);
      fromIndex = true;
      continue;
    }
    if (w == walked.end() || std::string_view(w->first) != rel) {
      cands.emplace(rel);
      fromIndex = true;
      continue;
    }
    const FileStamp& f = w->second;
    if (f.ctime == 0 || f.ino == 0 || f.mode == 0) return refuse("the walk did not give the whole stat data");
    const int64_t mtime = Nanos(e.mtime_s, e.mtime_ns), ctime = Nanos(e.ctime_s, e.ctime_ns);
    const bool same = f.mtime == mtime && f.ctime == ctime && static_cast<uint32_t>(f.size) == e.size &&
                      static_cast<uint32_t>(f.ino) == e.ino && (f.mode & kTypeMask) == kRegular &&
                      ((f.mode ^ e.mode) & 0100) == 0;
    const bool racy = mtime >= racyFrom;
    const bool unsettled = f.mtime >= unsettledFrom || f.ctime >= unsettledFrom;
    if (!same || racy || unsettled) {
      cands.emplace(rel);
      fromIndex = true;
    }
  }
  // What only git can place: files the index does not hold (untracked or
  // ignored), whatever the walk left out, and what is staged.
  passOver({}, true);
  // Whether the index holds anything below a folder.
  std::string below;
  auto trackedBelow = [&](std::string_view dir) {
    below.assign(dir).push_back('/');
    auto it = std::lower_bound(tracked.begin(), tracked.end(), std::string_view(below));
    return it != tracked.end() && it->substr(0, below.size()) == below;
  };
  cands.insert(in.walk->left_out.begin(), in.walk->left_out.end());
  for (const std::string& p : in.untracked_only ? std::vector<std::string>() : *in.staged) {
    if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0) {
      cands.insert(p.substr(prefix.size()));
      fromIndex = true;
    }
  }

  // Git never lists a part named ".git"; a folder holding one is another
  // repository, which git lists as the folder alone or enters only when
  // the index has files in it. It is named whole.
  std::vector<std::string> named;
  named.reserve(cands.size());
  for (const std::string& c : cands) {
    std::size_t cut = 0;
    const int part = GitPart(c, &cut);
    if (part < 0) {
      named.push_back(c);
    } else if (part == 0) {
      // The repository's own folder at the top; one in a workspace below
      // the top would be a repository of its own.
      if (!prefix.empty()) return refuse("a .git in the workspace folder");
    } else {
      whole.insert(c.substr(0, cut));
    }
  }
  named.insert(named.end(), whole.begin(), whole.end());

  // A path below a folder without any tracked entry (or below a submodule
  // or repository inside) is named by that folder: git then lists the same
  // below it as a look at the whole tree would.
  std::set<std::string> paths;
  for (const std::string& c : named) {
    std::string_view v = c;
    std::string_view pick = v;
    for (std::size_t s = v.find('/'); s != std::string_view::npos; s = v.find('/', s + 1)) {
      const std::string_view up = v.substr(0, s);
      if (!trackedBelow(up) || whole.count(std::string(up))) {
        pick = up;
        break;
      }
    }
    paths.emplace(pick);
  }
  std::size_t bytes = 0;
  for (const std::string& p : paths) {
    // Covered by a folder named already.
    bool covered = false;
    for (std::size_t s = p.find('/'); s != std::string::npos && !covered; s = p.find('/', s + 1)) {
      covered = paths.count(p.substr(0, s)) > 0;
    }
    if (covered) continue;
    bytes += p.size() + 1;
    out.paths.push_back(p);
    if (out.paths.size() > in.max_paths || bytes > in.max_bytes) return refuse("too many paths");
  }
  out.ok = true;
  out.untracked_only = !fromIndex;
  return out;
}

UntrackedAnswer UntrackedByRules(const UntrackedInput& in) {
  UntrackedAnswer out;
  auto refuse = [&](std::string why) {
    out.ok = false;
    out.why = std::move(why);
    out.paths.clear();
    return out;
  };
  if (in.index == nullptr || in.files == nullptr || in.left_out == nullptr || in.rules == nullptr) {
    return refuse("no input");
  }
  const std::string& prefix = in.prefix;
  std::vector<std::string_view> tracked;  // in path order, as the index keeps them
  tracked.reserve(in.index->entries.size());
  for (const GitIndexEntry& e : in.index->entries) {
    if (e.path.size() <= prefix.size() || e.path.compare(0, prefix.size(), prefix) != 0) continue;
    if ((e.mode & kTypeMask) == kGitlink) return refuse("a submodule");
    const std::string_view rel = std::string_view(e.path).substr(prefix.size());
    if (!tracked.empty() && rel < tracked.back()) return refuse("the index is not in path order");
    tracked.push_back(rel);
  }
  // The walk's table is in path order too: the files are paired with the
  // index in one pass.
  auto t = tracked.begin();
  auto isTracked = [&](std::string_view rel, bool in_order) {
    if (!in_order) return std::binary_search(tracked.begin(), tracked.end(), rel);
    while (t != tracked.end() && *t < rel) ++t;
    return t != tracked.end() && *t == rel;
  };
  // Whether git could list the path at all: never inside the top's own
  // .git; a ".git" anywhere else is a repository inside, which git lists
  // as its folder.
  std::string whyNot;
  auto listable = [&](std::string_view rel, bool in_order) -> int {  // 1 yes, 0 no, -1 refuse
    if (isTracked(rel, in_order)) return 0;
    std::size_t cut = 0;
    const int part = GitPart(rel, &cut);
    if (part == 0 && prefix.empty()) return 0;
    if (part >= 0) {
      whyNot = "a repository inside the workspace";
      return -1;
    }
    return NotUserContent(rel) ? 0 : 1;
  };
  std::string full;
  auto excluded = [&](std::string_view rel, bool is_dir) {
    full.assign(prefix).append(rel);
    return in.rules->Excluded(full, is_dir);
  };
  for (const auto& [rel, st] : *in.files) {
    const int l = listable(rel, true);
    if (l < 0) return refuse(whyNot);
    if (l == 0) continue;
    std::optional<bool> ex = excluded(rel, false);
    if (!ex) return refuse(in.rules->why());
    if (!*ex) out.paths.push_back(rel);
  }
  for (const std::string& rel : *in.left_out) {
    const int l = listable(rel, false);
    if (l < 0) return refuse(whyNot);
    if (l == 0) continue;
    const base::Result<platform::FileInfo> st = platform::StatPath(in.dir + "/" + rel, platform::Follow::kNoLinks);
    if (!st.ok()) {
      if (st.error().Is("not_found") || st.error().Is("not_dir")) continue;  // gone since the walk
      return refuse(rel + ": " + st.error().message());
    }
    const bool isDir = st->kind == platform::EntryKind::kDir;
    // Git lists files and links only.
    if (!isDir && st->kind != platform::EntryKind::kFile && st->kind != platform::EntryKind::kLink) continue;
    std::optional<bool> ex = excluded(rel, isDir);
    if (!ex) return refuse(in.rules->why());
    if (*ex) continue;
    if (isDir) return refuse("a folder the walk left out that the ignore rules do not: " + rel);
    out.paths.push_back(rel);
  }
  std::sort(out.paths.begin(), out.paths.end());
  out.ok = true;
  return out;
}

}  // namespace changes
