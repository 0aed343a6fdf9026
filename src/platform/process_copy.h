// Running a function in a copy of this process: the copy has this
// process's memory as it is when it is made, and only the calling thread.
// For measurements that need a process of their own (what a piece of work
// adds to a process's peak size, what making the copy costs) and for tests
// of how code behaves across processes: killed half-way, on a full disk, as
// another user, or holding something while this process looks on. Systems
// that cannot copy a running process (Windows) answer kind "unsupported".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/process.h"
#include "platform/resource_usage.h"

namespace platform {

// What the copy sets up before its work.
struct CopyOptions {
  // No file of the copy grows past this many bytes: a write past it fails
  // as on a disk that takes no more (files can still be made and removed).
  std::optional<std::uint64_t> file_size_limit;
  // The group and user ids the copy acts as (switching needs the right
  // to); the group is set first, with no supplementary groups left.
  std::optional<std::uint32_t> group_id;
  std::optional<std::uint32_t> user_id;
  // The copy's file-creation mask (the permission bits new files and
  // folders do not get).
  std::optional<std::uint32_t> file_creation_mask;
  // After work that succeeded the copy stays, doing nothing, until it is
  // killed: what it holds (a lock, a record naming its pid) stays held while
  // this process looks. Its report is read with ProcessCopy::Report.
  bool linger = false;
};

// The copy's work: fills `report` and says whether it succeeded.
using CopyWork = std::function<bool(std::string& report)>;

// The end of a copy.
struct CopyRun {
  // Exit code 0 when the work returned true, 1 when it returned false,
  // kOptionsFailed when the copy could not apply its options and
  // kReportFailed when its report could not be handed back.
  static constexpr int kOptionsFailed = 120, kReportFailed = 121;
  ExitStatus status;
  // What the work put in its `report`, as it was when it returned; empty
  // when the copy ended before its work did.
  std::string report;
  // Around the system's call that made the copy, in this process; the
  // copy's own clock readings compare with them (the same steady clock).
  std::chrono::steady_clock::time_point asked, returned;
  // What the copy alone used.
  ChildrenUsage usage;

  // The report when the work returned true; otherwise an error saying how
  // the copy ended ("the copy was ended by signal 9", "the copy could not
  // apply its options", "the copy's work failed: <report>", …).
  base::Result<std::string> Text() const;
};

// A running copy. Destroying one that was not waited for kills it and
// waits for it.
class ProcessCopy {
 public:
  virtual ~ProcessCopy() = default;
  virtual Pid pid() const = 0;
  // Ends the copy at once, wherever it is.
  virtual void Kill() = 0;
  // Waits until the work returned and gives its report; the copy may still
  // be running (CopyOptions::linger). An error when the work returned
  // false or the copy ended before it returned.
  virtual base::Result<std::string> Report() = 0;
  // Waits for the copy's end. Every later call gives the same answer; an
  // error only when the system could not wait.
  virtual base::Result<CopyRun> Wait() = 0;
};

// Makes a copy of this process (POSIX: fork, with every signal blocked
// across the call, as a start's fork is), which applies `options`, runs
// `work` and ends (or lingers). The work may use what the calling thread
// may; locks other threads held at the copy stay held there, so it must
// not wait for them. When it returns the copy ends at once: no destructors,
// no exit handlers run there.
base::Result<std::unique_ptr<ProcessCopy>> StartCopy(CopyWork work, const CopyOptions& options = {});

// Starts a copy that runs `act` and then stays, holding what `act` took (a
// lock, a record naming its pid), until it is killed; returns once `act`
// has run.
base::Result<std::unique_ptr<ProcessCopy>> StartLingeringCopy(const std::function<void()>& act);

// Starts a copy and waits for its end.
base::Result<CopyRun> RunInCopy(CopyWork work, const CopyOptions& options = {});

}  // namespace platform
