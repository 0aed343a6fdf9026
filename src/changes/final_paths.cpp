#include "changes/final_paths.h"

#include <algorithm>

#include "changes/content_filter.h"

namespace changes {
namespace {

// The first line of a small regular file of the git folder ("" when it
// cannot be read as one).
std::string FirstLine(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return {};
  char buf[512];
  base::Result<std::size_t> n = fd->Read(buf, sizeof buf);
  if (!n.ok() || *n == 0) return {};
  std::string line(buf, *n);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool SameFile(const FileState& a, const FileState& b) {
  return a.exists == b.exists && a.regular == b.regular && a.dir == b.dir && a.entry.Size == b.entry.Size &&
         a.entry.MTime == b.entry.MTime && a.entry.CTime == b.entry.CTime && a.entry.Dev == b.entry.Dev &&
         a.entry.Ino == b.entry.Ino;
}

}  // namespace

HeadMarks HeadMarksOf(const std::string& git_dir) {
  HeadMarks m;
  if (git_dir.empty()) return m;
  // A linked work tree keeps its own HEAD and log; the references are in
  // the common folder it names.
  std::string common = git_dir;
  if (std::string named = FirstLine(git_dir + "/commondir"); !named.empty()) {
    common = named[0] == '/' ? named : git_dir + "/" + named;
  }
  std::vector<std::string> files = {git_dir + "/HEAD", git_dir + "/logs/HEAD", common + "/packed-refs"};
  const std::string head = FirstLine(git_dir + "/HEAD");
  if (head.rfind("ref: ", 0) == 0) {
    const std::string ref = head.substr(5);
    if (ref.find("..") == std::string::npos && !ref.empty() && ref[0] != '/') files.push_back(common + "/" + ref);
  }
  for (const auto& f : files) m.files.push_back(StateOf(f));
  return m;
}

bool SameHeadMarks(const HeadMarks& a, const HeadMarks& b) {
  if (a.files.empty() || a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (!SameFile(a.files[i], b.files[i])) return false;
  }
  return true;
}

NarrowedPaths NarrowByWalks(const StampTable& before, const StampTable& after,
                            const std::vector<std::string>& tracked, const std::set<std::string>& dirty_at_start,
                            int64_t unsure_since, std::size_t max_paths) {
  NarrowedPaths out;
  std::set<std::string> paths;
  auto add = [&](const std::string& p) {
    if (!NotUserContent(p)) paths.insert(p);
    return paths.size() <= max_paths;
  };
  // The two tables side by side, in path order, one comparison of the
  // paths per step. The tracked files neither walk saw go along when git
  // listed them in byte order; else each is looked up afterwards.
  const bool trackedInOrder = std::is_sorted(tracked.begin(), tracked.end());
  auto t = tracked.begin();
  // The tracked files before `path` are unseen by both walks; `path` itself
  // is seen.
  auto unseenUpTo = [&](const std::string& path) {
    if (!trackedInOrder) return true;
    for (; t != tracked.end(); ++t) {
      const int order = t->compare(path);
      if (order > 0) break;
      if (order < 0 && !add(*t)) return false;
    }
    return true;
  };
  auto b = before.begin(), a = after.begin();
  while (b != before.end() || a != after.end()) {
    const int order = a == after.end() ? -1 : b == before.end() ? 1 : b->first.compare(a->first);
    if (order < 0) {
      if (!unseenUpTo(b->first) || !add(b->first)) return out;
      ++b;
    } else if (order > 0) {
      if (!unseenUpTo(a->first) || !add(a->first)) return out;
      ++a;
    } else {
      if (!unseenUpTo(b->first)) return out;
      const FileStamp& was = b->second;
      const FileStamp& now = a->second;
      if (was.ctime == 0 || now.ctime == 0) return out;
      const bool moved = was.size != now.size || was.mtime != now.mtime || was.ctime != now.ctime;
      const bool unsure = was.ctime >= unsure_since || was.mtime >= unsure_since;
      if ((moved || unsure) && !add(b->first)) return out;
      ++b;
      ++a;
    }
  }
  if (trackedInOrder) {
    for (; t != tracked.end(); ++t) {
      if (!add(*t)) return out;
    }
  } else {
    for (const auto& p : tracked) {
      if (!before.count(p) && !after.count(p) && !add(p)) return out;
    }
  }
  for (const auto& d : dirty_at_start) {
    if (!add(d)) return out;
  }
  out.ok = true;
  out.paths.assign(paths.begin(), paths.end());
  return out;
}

}  // namespace changes
