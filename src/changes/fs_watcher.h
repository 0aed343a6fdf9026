// The file watcher of a run: every tick it scans the workspace (or only the
// folders a large plain-folder task watches), compares with the previous
// scan and reports what appeared, vanished or changed; a file that vanished
// and one that appeared with the same size and time in one tick are one
// rename or move. At most 200 events a tick; the rest are counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changes/activity_event.h"
#include "changes/scan.h"
#include "vocab/stamp_compare.h"

namespace changes {

inline constexpr int kWatcherPerTick = 200;

class FsActivityWatcher {
 public:
  using SawFn = std::function<void(const std::string& path, char letter)>;
  using DirsFn = std::function<std::vector<std::string>()>;
  using FullScanFn = std::function<base::Result<StampTable>(const std::string& dir)>;
  // A table of the whole folder already taken for this tick (null: none).
  using GivenScanFn = std::function<std::shared_ptr<const StampTable>()>;
  // The given table held side by side with an earlier one (null: none); read
  // instead of both tables where it holds this tick's base and the table
  // given.
  using GivenComparedFn = std::function<std::shared_ptr<const vocab::StampComparison>()>;

  // `prev` none: the first tick only sets the base. A shared table is read,
  // never copied or changed.
  FsActivityWatcher(std::string dir, std::optional<StampTable> prev, int per_tick = kWatcherPerTick);
  FsActivityWatcher(std::string dir, std::shared_ptr<const StampTable> prev, int per_tick = kWatcherPerTick);

  SawFn on_saw;
  DirsFn scoped_dirs;  // unset: the whole folder
  GivenScanFn given_scan;  // asked first when the whole folder is looked at
  GivenComparedFn given_compared;  // asked when given_scan gave a table
  FullScanFn full_scan;  // ArtifactScanDir when unset

  // One tick; `dropped_now` receives the events cut in this tick.
  std::vector<ActivityEvent> Poll(int64_t* dropped_now = nullptr);
  int64_t dropped() const { return dropped_; }

 private:
  std::string dir_;
  std::shared_ptr<const StampTable> prev_;
  int per_tick_;
  int64_t dropped_ = 0;
};

// The events of one tick's changes: pairs (RENAME/MOVE), then deletions,
// creations and modifications, each in path order.
std::vector<ActivityEvent> PairFSChanges(const StampTable& prev, const StampTable& cur,
                                         const std::vector<std::string>& deleted,
                                         const std::vector<std::string>& added,
                                         const std::vector<std::string>& modified);

}  // namespace changes
