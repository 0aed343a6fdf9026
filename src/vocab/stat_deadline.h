// File status with a time limit, for paths on volumes that may hang (a
// disconnected network share). Each call waits at most 1.5 s; a network
// volume that once timed out answers "timed out" at once for the rest of the
// process. Status calls run on a small pool of reusable worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vocab {

struct FileStatus {
  bool is_dir = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};

struct StatOutcome {
  bool ok = false;       // the status call succeeded
  FileStatus info;       // valid when ok
  int error = 0;         // errno of a failed call (ETIMEDOUT when timed out)
  bool timed_out = false;
};

// A status call: returns 0 and fills the status, or an errno value.
using StatFunction = std::function<int(const std::string& path, FileStatus* out)>;

// The status of a path (symbolic links followed), waiting at most 1.5 s.
// `stat` is the call a worker runs (empty: the system's); a call that
// outlives the wait keeps it alive until it returns.
StatOutcome StatWithDeadline(std::string_view path, StatFunction stat = {});

// The key under which a volume is remembered: "\\server\share" (lower case)
// for UNC paths, "c:\" for drive paths, "/" for anything else.
std::string StatRootOf(std::string_view path);
// "/", and the volumes of the current folder and of the running program.
bool IsLocalRoot(std::string_view root);
// Remembers the path's volume as dead unless it is a local one.
void MarkDeadRoot(std::string_view path);
bool RootIsDead(std::string_view path);

}  // namespace vocab
