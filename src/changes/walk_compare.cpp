#include "changes/walk_compare.h"

#include <algorithm>

#include "changes/content_filter.h"
#include "gateway/blobs.h"
#include "vocab/artifact_kind.h"

namespace changes {
namespace {

constexpr std::size_t kScanListCap = 40;

}  // namespace

std::vector<std::string> MovedPathsOf(const vocab::StampComparison& compared) {
  std::vector<std::string> moved;
  moved.reserve(compared.Moved().size());
  for (const auto& e : compared.Moved()) moved.push_back(*e.path);
  return moved;
}

ScannedChanges ScanChangesOf(const vocab::StampComparison& compared) {
  ScannedChanges out;
  // The files of the table after the run that are new or changed; a file
  // only before it is not listed.
  std::vector<const vocab::StampComparison::Entry*> kinds, viewable, others;
  for (const auto& e : compared.Moved()) {
    if (e.Went()) continue;
    if (!vocab::ArtifactKindOf(*e.path).empty()) kinds.push_back(&e);
    else if (gateway::IsViewableArtifact(*e.path)) viewable.push_back(&e);
    else others.push_back(&e);
  }
  out.more = kinds.size() + viewable.size() > kScanListCap;
  for (auto* group : {&kinds, &viewable, &others}) {
    for (const auto* e : *group) {  // each group is in byte order
      if (out.files.size() >= kScanListCap) return out;
      vocab::FileChange f;
      f.path = *e->path;
      f.size = e->now->size;
      out.files.push_back(std::move(f));
    }
  }
  return out;
}

UnseenTracked TrackedNotIn(const StampTable& table, const std::vector<std::string>& tracked, bool sorted) {
  UnseenTracked out;
  out.table = &table;
  if (sorted) {
    // Both in byte order: one pass through the two.
    auto a = table.begin();
    for (const std::string& t : tracked) {
      while (a != table.end() && a->first < t) ++a;
      if (a != table.end() && a->first == t) continue;
      out.paths.push_back(t);
    }
  } else {
    for (const std::string& t : tracked) {
      if (!table.count(t)) out.paths.push_back(t);
    }
  }
  return out;
}

NarrowedPaths NarrowByComparison(const vocab::StampComparison& compared, const std::vector<std::string>& tracked,
                                 const std::set<std::string>& dirty_at_start, int64_t unsure_since,
                                 std::size_t max_paths, const UnseenTracked* unseen) {
  if (unsure_since < compared.RecentSince()) {
    return NarrowByWalks(compared.Before(), compared.After(), tracked, dirty_at_start, unsure_since, max_paths);
  }
  NarrowedPaths out;
  if (!compared.ChangeTimesKnown()) return out;
  std::set<std::string> paths;
  auto add = [&](const std::string& p) {
    if (!NotUserContent(p)) paths.insert(p);
    return paths.size() <= max_paths;
  };
  // What moved in either walk, the change time included.
  for (const auto& e : compared.Moved()) {
    if (!add(*e.path)) return out;
  }
  for (const auto& e : compared.ChangeTimeOnly()) {
    if (!add(*e.path)) return out;
  }
  // Stamps of the walk before that were taken too soon after their last
  // change to tell a later one.
  for (const auto& e : compared.Recent()) {
    if ((e.was->ctime >= unsure_since || e.was->mtime >= unsure_since) && !add(*e.path)) return out;
  }
  // The tracked files neither walk saw: those the walk after did not see,
  // less those the walk before did (they went in the run, and are among
  // the moved paths above already). Found beside the comparison where the
  // caller did; else tracked files listed in byte order go along the table
  // after, and each is looked up otherwise.
  const StampTable& after = compared.After();
  if (unseen && unseen->table == &after) {
    for (const std::string& t : unseen->paths) {
      if (!add(t)) return out;
    }
    for (const auto& d : dirty_at_start) {
      if (!add(d)) return out;
    }
    out.ok = true;
    out.paths.assign(paths.begin(), paths.end());
    return out;
  }
  const auto& moved = compared.Moved();
  auto went = [&](const std::string& p) {
    auto it = std::lower_bound(moved.begin(), moved.end(), p,
                               [](const vocab::StampComparison::Entry& e, const std::string& q) { return *e.path < q; });
    return it != moved.end() && *it->path == p && it->Went();
  };
  if (std::is_sorted(tracked.begin(), tracked.end())) {
    auto a = after.begin();
    for (const std::string& t : tracked) {
      while (a != after.end() && a->first < t) ++a;
      if (a != after.end() && a->first == t) continue;
      if (!went(t) && !add(t)) return out;
    }
  } else {
    for (const std::string& t : tracked) {
      if (!after.count(t) && !compared.Before().count(t) && !add(t)) return out;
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
