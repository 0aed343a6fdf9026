// Two stamp tables of one folder, taken before and after a run, held side
// by side once: the paths that came, went or changed, in path order. The
// readers of the two walks after a run (the enforcement check, the final
// change set, the activity's last look, the run's evidence) read this
// instead of walking both tables each. It keeps both tables alive; its
// entries point into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/file_stamps.h"

namespace vocab {

class StampComparison {
 public:
  // One path that differs between the tables.
  struct Entry {
    const std::string* path = nullptr;  // a key of the before or the after table
    const FileStamp* was = nullptr;     // null: only after the run
    const FileStamp* now = nullptr;     // null: only before it
    bool Came() const { return was == nullptr; }
    bool Went() const { return now == nullptr; }
  };

  struct Options {
    // Paths in both tables with equal stamps (size, modification and change
    // time) whose stamp before has its change or modification time at or
    // after this (ns since the epoch) are listed in Recent().
    int64_t recent_since = std::numeric_limits<int64_t>::max();
  };

  // Null tables compare as empty ones.
  static std::shared_ptr<const StampComparison> Make(std::shared_ptr<const StampTable> before,
                                                     std::shared_ptr<const StampTable> after, Options opts);
  static std::shared_ptr<const StampComparison> Make(std::shared_ptr<const StampTable> before,
                                                     std::shared_ptr<const StampTable> after) {
    return Make(std::move(before), std::move(after), Options{});
  }

  const StampTable& Before() const { return *before_; }
  const StampTable& After() const { return *after_; }
  const std::shared_ptr<const StampTable>& BeforeShared() const { return before_; }
  const std::shared_ptr<const StampTable>& AfterShared() const { return after_; }

  // Paths of one table only, and paths of both whose size or modification
  // time differ (FileStamp's equality); path order.
  const std::vector<Entry>& Moved() const { return moved_; }
  // Paths of both with equal size and modification time whose change time
  // differs; path order.
  const std::vector<Entry>& ChangeTimeOnly() const { return ctimeOnly_; }
  // Distinct paths of both tables.
  std::size_t PathCount() const { return paths_; }
  // Every path of both tables has a change time on both sides.
  bool ChangeTimesKnown() const { return ctimesKnown_; }
  int64_t RecentSince() const { return recentSince_; }
  // See Options::recent_since; path order.
  const std::vector<Entry>& Recent() const { return recent_; }
  // Paths of the after table with a part that is empty, "." or "..", that
  // ends in a blank or holds a backslash (see OddPath); path order.
  const std::vector<const std::string*>& OddAfter() const { return oddAfter_; }

 private:
  std::shared_ptr<const StampTable> before_, after_;
  std::vector<Entry> moved_, ctimeOnly_;
  std::size_t paths_ = 0;
  bool ctimesKnown_ = true;
  int64_t recentSince_ = std::numeric_limits<int64_t>::max();
  std::vector<Entry> recent_;
  std::vector<const std::string*> oddAfter_;
};

// Whether a relative path has a part that is empty, "." or "..", ends in a
// blank (space, tab, line feed, carriage return, vertical tab, form feed) or
// holds a backslash: a path that no link-free walk with "/" separators
// gives plainly.
bool OddPath(std::string_view rel);

}  // namespace vocab
