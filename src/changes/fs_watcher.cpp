/*
 * Turns two stamp tables of a folder, the previous tick's and the current one, into activity
 * events. Poll obtains the current table, finds the deleted, added and modified paths, passes them
 * to on_saw, and has PairFSChanges build the events before cutting the list to the tick's limit.
 * The current table then becomes the base of the next tick, so the order of calls is the only
 * history kept. File content is not read here; size and modification time decide everything.
 */
#include "changes/fs_watcher.h"

#include <algorithm>
#include <map>
#include <set>

#include "changes/content_filter.h"
#include "changes/touched.h"

namespace changes {

namespace {

// "a/b/c.txt" gives "a/b" and "c.txt" gives ".", so a scoped folder list must name the top folder
// "." for its files to match.
std::string ParentOf(const std::string& rel) {
  std::size_t s = rel.find_last_of('/');
  return s == std::string::npos ? "." : rel.substr(0, s);
}

}  // namespace

FsActivityWatcher::FsActivityWatcher(std::string dir, std::optional<StampTable> prev, int per_tick)
    : FsActivityWatcher(std::move(dir),
                        prev ? std::make_shared<const StampTable>(std::move(*prev)) : nullptr, per_tick) {}

FsActivityWatcher::FsActivityWatcher(std::string dir, std::shared_ptr<const StampTable> prev, int per_tick)
    : dir_(std::move(dir)), prev_(std::move(prev)), per_tick_(per_tick) {}

// Takes the table from the first source that applies: scoped folders, a table already given, then
// a full scan. An empty result may mean no change, a failed scan or a first tick that only set the
// base.
std::vector<ActivityEvent> FsActivityWatcher::Poll(int64_t* dropped_now) {
  if (dropped_now) *dropped_now = 0;
  std::shared_ptr<const StampTable> now;
  std::shared_ptr<const vocab::StampComparison> compared;
  if (scoped_dirs) {
    auto t = std::make_shared<StampTable>();
    for (const auto& [rel, e] : ScopedScan(dir_, scoped_dirs())) (*t)[rel] = FileStamp{e.Size, e.MTime};
    now = std::move(t);
  } else if (std::shared_ptr<const StampTable> given = given_scan ? given_scan() : nullptr) {
    now = std::move(given);
    if (given_compared) compared = given_compared();
  } else {
    auto scan = full_scan ? full_scan(dir_) : ArtifactScanDir(dir_);
    // Returns before prev_ is touched, so the old base survives and the next good scan reports
    // what changed meanwhile.
    if (!scan.ok()) return {};
    now = std::make_shared<const StampTable>(std::move(*scan));
  }
  std::shared_ptr<const StampTable> base = std::move(prev_);
  if (!base) {
    prev_ = std::move(now);
    return {};
  }
  if (scoped_dirs) {
    // Only the folders looked at this tick are compared.
    std::vector<std::string> dirs = scoped_dirs();
    std::set<std::string> listed(dirs.begin(), dirs.end());
    // Without this cut, files of the base outside the listed folders would be missing from the
    // scan and be reported as deleted. The base is in path order, so inserting at the end keeps
    // each insert cheap.
    auto kept = std::make_shared<StampTable>();
    for (const auto& entry : *base) {
      if (listed.count(ParentOf(entry.first))) kept->insert(kept->end(), entry);
    }
    base = std::move(kept);
  }
  const StampTable& cur = *now;
  // Both tables are in path order: one walk through the two finds what
  // came, went and changed; only those paths are held against our own
  // bookkeeping and the version-control folders.
  std::vector<std::string> added, modified, deleted;
  // Used only if it was built from these very two tables; otherwise the walk below compares them
  // afresh.
  if (compared && compared->BeforeShared() == base && compared->AfterShared() == now) {
    // The two held side by side already: only what moved is looked at.
    for (const auto& e : compared->Moved()) {
      if (NotUserContent(*e.path)) continue;
      (e.Went() ? deleted : e.Came() ? added : modified).push_back(*e.path);
    }
  } else {
    auto b = base->begin();
    auto c = cur.begin();
    while (b != base->end() || c != cur.end()) {
      // The smaller path is missing from the other table. With base a, c and current b, c: a is
      // deleted, b is added, and c is compared by stamp.
      if (c == cur.end() || (b != base->end() && b->first < c->first)) {
        if (!NotUserContent(b->first)) deleted.push_back(b->first);
        ++b;
      } else if (b == base->end() || c->first < b->first) {
        if (!NotUserContent(c->first)) added.push_back(c->first);
        ++c;
      } else {
        if (!(b->second == c->second) && !NotUserContent(c->first)) modified.push_back(c->first);
        ++b;
        ++c;
      }
    }
  }
  // Sees each path before pairing and before the cut, so a rename arrives as a D and an A.
  if (on_saw) {
    for (const auto& p : deleted) on_saw(p, 'D');
    for (const auto& p : added) on_saw(p, 'A');
    for (const auto& p : modified) on_saw(p, 'M');
  }
  std::vector<ActivityEvent> events = PairFSChanges(*base, cur, deleted, added, modified);
  prev_ = std::move(now);
  if (static_cast<int>(events.size()) > per_tick_) {
    // With 250 events and a limit of 200, 50 are cut from the end, where modifications stand. The
    // base has already moved on, so they are counted but not reported later.
    int64_t cut = static_cast<int64_t>(events.size()) - per_tick_;
    events.resize(static_cast<std::size_t>(per_tick_));
    dropped_ += cut;
    if (dropped_now) *dropped_now = cut;
  }
  return events;
}

std::vector<ActivityEvent> PairFSChanges(const StampTable& prev, const StampTable& cur,
                                         const std::vector<std::string>& deleted,
                                         const std::vector<std::string>& added,
                                         const std::vector<std::string>& modified) {
  const base::Time now = base::Time::NowUTC();
  auto make = [&](std::string_view k, const std::string& path) {
    ActivityEvent e;
    e.kind = k;
    e.path = path;
    e.detail = path;
    e.evidence = evidence::kFsWatch;
    e.outcome = outcome::kOk;
    e.ts = now;
    return e;
  };
  auto key = [](const FileStamp& s) { return std::pair{s.size, s.mtime}; };
  std::map<std::pair<int64_t, int64_t>, std::vector<std::string>> gone, came;
  for (const auto& p : deleted)
    if (auto it = prev.find(p); it != prev.end()) gone[key(it->second)].push_back(p);
  for (const auto& p : added)
    if (auto it = cur.find(p); it != cur.end()) came[key(it->second)].push_back(p);
  std::set<std::string> paired;
  std::vector<ActivityEvent> out;
  for (const auto& [k, olds] : gone) {  // map order: size, then time
    auto c = came.find(k);
    // Pairs only when the match is unique on both sides. Two deleted files and one new file with
    // equal size and time stay two deletions and a creation, as nothing tells which one moved.
    if (olds.size() != 1 || c == came.end() || c->second.size() != 1) continue;
    const std::string& from = olds[0];
    const std::string& to = c->second[0];
    // The same parent folder makes it a rename, a different one a move, even if the file name
    // changed too.
    ActivityEvent e = make(ParentOf(from) == ParentOf(to) ? kind::kRename : kind::kMove, from);
    e.to_path = to;
    e.detail = from + " → " + to;
    out.push_back(std::move(e));
    paired.insert(from);
    paired.insert(to);
  }
  for (const auto& p : deleted)
    if (!paired.count(p)) out.push_back(make(kind::kDelete, p));
  for (const auto& p : added)
    if (!paired.count(p)) out.push_back(make(kind::kCreate, p));
  for (const auto& p : modified) out.push_back(make(kind::kSave, p));
  return out;
}

}  // namespace changes
