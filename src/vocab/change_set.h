// A task's attributed file changes as sent to the gateway (result, live diff)
// and kept in a workspace checkpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace vocab {

struct FileChange {
  std::string path;
  int added = 0;
  int deleted = 0;
  std::string hunk;
  bool binary = false;
  std::string hash;
  int64_t size = 0;
  std::string mtime;  // UTC, whole seconds, trailing Z
  std::string artifact_note;
  bool attributed = false;
  std::string baseline_note;
  // What stands at the path when it is no regular file: "symlink", "fifo",
  // "socket", "device" or "directory"; empty for a regular file.
  std::string kind;
  std::string link_target;  // a symbolic link's target, as text (never followed)
  // Git does not count it (it ignores it, or the walks' rules skip it):
  // a later turn's set does not name it among the changes made before it.
  // Not sent.
  bool uncounted = false;
};

struct ChangeSet {
  // Absent (written as null) when no list was made, always so when unavailable.
  std::optional<std::vector<FileChange>> files;
  int added = 0;
  int deleted = 0;
  std::string unavailable;
  bool truncated = false;
  bool artifacts_truncated = false;
  int external_count = 0;
  std::vector<std::string> external_paths;
  int concurrent_count = 0;
  std::vector<std::string> concurrent_paths;
  int outside_count = 0;
  std::vector<std::string> outside_paths;
  std::string attribution_note;
  std::string reconciliation;
  // Whether the set counts the files that were changed when it began
  // (external_*): a git baseline's does, a plain folder's only sees its
  // own turn. Not sent.
  bool counts_changed_at_start = true;

  // A set that says why none could be computed.
  static ChangeSet Unavailable(std::string why);
};

// Whether the set says nothing: no file listed, and no note, count or
// reason beside the list (a claim of the Runtime's, a change outside the
// workspace, a list that could not be made).
bool SaysNothing(const ChangeSet& c);

// The set of a task's last turn completed with the files its earlier turns
// changed: a file the last turn did not list but counts as changed before
// it began is added (its numbers as the earlier turn measured them) and no
// longer counted so; one it does not count was put back since.
// Entries git does not count (a `kind` other than a regular file's, the
// bookkeeping folder, `uncounted`), and every entry when the last set does not count
// what was changed at its start (a plain folder), are added while
// `still_there` finds them.
void MergeEarlierTurns(ChangeSet& last, const std::vector<FileChange>& earlier,
                       const std::function<bool(const std::string& path)>& still_there = {});
// `kept` updated with a turn's listed files: a path listed again takes the
// later entry.
void KeepTurnFiles(std::vector<FileChange>& kept, const ChangeSet& turn);

base::Json ToJson(const FileChange& f);
base::Json ToJson(const ChangeSet& c);
base::Error FromJson(base::JsonView j, FileChange* out);
base::Error FromJson(base::JsonView j, ChangeSet* out);

}  // namespace vocab
