// The local state stamp (local_state.json in the configuration root) and the
// start-up hygiene that clears rebuildable local state gone wrong: stale
// tool-channel verdicts, session links to vanished Runtime homes, and run
// locks of dead executors.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "front/io.h"

namespace front {

struct LocalStateRun {
  base::Time at;
  int from_schema = 0;
  std::string from_build;            // left out when empty
  int to_schema = 1;
  std::string to_build;
  std::vector<std::string> actions;  // left out when empty
};

struct LocalStateStamp {
  int schema = 0;
  std::string build;
  base::Time at;
  std::vector<LocalStateRun> runs;  // oldest first, left out when empty
};

inline constexpr int kLocalStateSchema = 1;
inline constexpr size_t kLocalStateRunsKept = 5;

// <root>/local_state.json; empty when the trimmed root is empty.
std::string LocalStateStampPath(std::string_view root);
// A missing, unreadable or undecodable file gives the empty stamp.
LocalStateStamp ReadLocalStateStamp(const std::string& path);
// Two-space indented, no final newline, mode 0600 (folder 0700). An empty
// path writes nothing.
base::Error WriteLocalStateStamp(const std::string& path, const LocalStateStamp& stamp);

// "version|build|commit".
std::string CurrentLocalStateBuild(const base::BuildStamps& stamps);

// How the in-process tool-channel verdict cache (a later layer's, under its
// own mutex) forgets one key; empty: there is none to tell.
using VerdictEvictFn = std::function<void(const std::string& key)>;

// Whether a cached tool-channel verdict (an object with kind, tier, state,
// why, at) may no longer be used, and the sentence saying why.
std::pair<std::string, bool> ToolChannelVerdictUnusable(const base::Time& now, std::string_view kind,
                                                        std::string_view tier, std::string_view state,
                                                        std::string_view why, const base::Time& at);

// Each pass returns its action sentences, sorted.
// The tool-channel pass tells `evict` each key it drops.
std::vector<std::string> HygieneToolChannelProbeCache(std::string_view root, const base::Time& now,
                                                      const VerdictEvictFn& evict);
std::vector<std::string> HygieneStaleRuntimeSessions(std::string_view root);

// The session sweep above, skipped while sessions/ and runtime-homes/ are
// exactly as the last clean sweep left them. Their marks (path, device,
// inode, modification and change times in nanoseconds) are kept in
// local_state_sweep.json beside the stamp. A sweep is recorded as clean only
// when it removed nothing, every link it read named a real folder directly
// in runtime-homes/ (so that its removal changes that folder), neither
// folder changed while it ran, and both had been still for a while (file
// times are coarse: a change in the same clock tick would look like none):
// for `settle`.
inline constexpr std::chrono::nanoseconds kSessionSweepSettle = std::chrono::seconds(2);
std::vector<std::string> HygieneStaleRuntimeSessionsIfChanged(std::string_view root,
                                                              std::chrono::nanoseconds settle = kSessionSweepSettle);
// <root>/local_state_sweep.json; empty when the trimmed root is empty.
std::string SessionSweepMarksPath(std::string_view root);
std::vector<std::string> HygieneDeadRunLocks(std::string_view root, const base::Time& now);
// Temporary files of our writers that were killed mid-write (they may hold
// a token): in the root, its locks and workspaces folders, the protected
// root and its workspaces folder; removed when older than a minute and their
// writer (the pid in the name) no longer runs. One action for all of them.
std::vector<std::string> HygieneStaleTempFiles(std::string_view root, const base::Time& now);

// Reads a session's ".home" file: the home it names and true when that
// names something that is missing or not a folder; false otherwise (also
// for an unreadable or blank file).
std::pair<std::string, bool> SessionHomeGone(const std::string& home_file);

// The report of one run that cleaned something, on io.err.
void PrintLocalStateEvidence(const LocalStateRun& run, Io& io);

// <root>/runtime-homes/<kind>-<16 hex digits of SHA-256(kind, NUL, work,
// NUL, "task:", task)>; empty when the root, the kind or the task is empty.
std::string RuntimeHomeDirForTask(std::string_view root, std::string_view kind,
                                  std::string_view work_path, std::string_view task_id);

// The whole start-up pass under `root` at `now`; the session sweep is
// recorded as clean after `sweep_settle`.
void EnsureLocalRuntimeStateAt(std::string_view root, const base::BuildStamps& stamps,
                               const base::Time& now, Io& io, const VerdictEvictFn& evict,
                               std::chrono::nanoseconds sweep_settle = kSessionSweepSettle);
// The pass under this process's configuration root, now.
void EnsureLocalRuntimeState(const base::BuildStamps& stamps, Io& io, const VerdictEvictFn& evict);

}  // namespace front
