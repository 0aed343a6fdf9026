/*
 * Turns a copy's exit status into its report or a readable error, and wraps StartCopy for callers
 * that wait for the copy's end or only for its work.
 */
#include "platform/process_copy.h"

namespace platform {

base::Result<std::string> CopyRun::Text() const {
  if (status.ok()) return report;
  if (status.signaled()) return base::Error::New("the copy was ended by signal " + std::to_string(status.signal));
  if (status.code == 1) return base::Error::New("the copy's work failed: " + report);
  if (status.code == kOptionsFailed) return base::Error::New("the copy could not apply its options");
  if (status.code == kReportFailed) return base::Error::New("the copy could not hand back its report");
  return base::Error::New("the copy ended with " + status.ToString());
}

base::Result<std::unique_ptr<ProcessCopy>> StartLingeringCopy(const std::function<void()>& act) {
  CopyOptions stay;
  stay.linger = true;
  auto copy = StartCopy(
      [&act](std::string&) {
        act();
        // Lingering follows only work that succeeded, so false would end the copy.
        return true;
      },
      stay);
  if (!copy.ok()) return copy.error();
  // Blocks until `act` has run; on an error, dropping `copy` kills and reaps the process.
  if (auto ready = (*copy)->Report(); !ready.ok()) return ready.error();
  return std::move(*copy);
}

base::Result<CopyRun> RunInCopy(CopyWork work, const CopyOptions& options) {
  auto copy = StartCopy(std::move(work), options);
  if (!copy.ok()) return copy.error();
  // With `options.linger` set, this blocks until something outside kills the copy.
  return (*copy)->Wait();
}

}  // namespace platform
