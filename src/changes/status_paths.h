// Which paths a `git status` at a task's start must name so that its answer
// is the answer of a status of the whole workspace, when a walk of the
// workspace has just stamped every file. For each file the index holds, git
// compares the stat data it stored with the file's own and looks closer
// only when they differ (or when the entry is too young to trust, "racily
// clean"); the walk has read that very stat data, so git need look only at:
// entries whose data differs, racy or not yet settled entries, entries the
// walk does not cover (links, submodules, files the walk leaves out,
// deleted files), entries in conflict, the files the walk saw that the
// index does not hold (git decides whether they are untracked or ignored),
// what the walk left out, and the paths whose staged state differs from
// HEAD, which no stat data tells (they come from an earlier whole status
// with the same index and HEAD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "changes/git_index.h"
#include "changes/ignore_rules.h"
#include "changes/scan.h"

namespace changes {

// A walk of the workspace (artifact rules) taken before the status.
struct StartWalk {
  std::shared_ptr<const StampTable> files;
  std::vector<std::string> left_out;  // TreeWalk's left_out
  int64_t started_at = 0;             // wall clock before the walk began, ns since the epoch
};

struct StatusPathsInput {
  const ReadIndex* index = nullptr;  // the index git will read (the private copy)
  std::string prefix;                // the workspace below the top: "" or ending in "/"
  const StartWalk* walk = nullptr;
  // Paths (from the top) whose index entry differs from HEAD.
  const std::vector<std::string>* staged = nullptr;
  // An entry or a file changed within this long of the moment it was
  // stamped may change again with the same times: git is asked about it.
  int64_t settle_ns = 2'000'000'000;
  std::size_t max_paths = 512;
  std::size_t max_bytes = 64 * 1024;
  // Only what `git ls-files --others` needs: the files the index does not
  // hold and what the walk left out (no stat data compared, `staged` not
  // read).
  bool untracked_only = false;
};

struct StatusPaths {
  bool ok = false;                 // false: only a status of the whole tree can tell
  std::string why;                 // when not ok
  std::vector<std::string> paths;  // relative to the workspace, byte order; folders stand for all below
  // Every path named is one the index does not hold: no entry differs from
  // its stamp, is racy, unsettled or staged, and none is missing from the
  // walk. Then a status tells nothing but which of them are untracked.
  bool untracked_only = false;
};

StatusPaths PathsForStatus(const StatusPathsInput& in);

// What `git ls-files --others --exclude-standard` run in the workspace
// lists, answered from the walk, what it left out, the index git would read
// and git's ignore rules, without starting git. Paths a change set never
// shows (NotUserContent) are left out of the answer. Not ok (git must be
// asked) when the index holds a submodule below the workspace, the walk saw
// a repository inside it, it left out a folder that the rules do not
// ignore (its files are not known), or an ignore file cannot be read
// exactly.
struct UntrackedInput {
  const GitIndex* index = nullptr;
  std::string prefix;  // the workspace below the top: "" or ending in "/"
  std::string dir;     // the workspace folder (left-out entries are looked at there)
  const StampTable* files = nullptr;                // the walk (artifact rules), relative to the workspace
  const std::vector<std::string>* left_out = nullptr;  // what it left out
  IgnoreRules* rules = nullptr;
};

struct UntrackedAnswer {
  bool ok = false;
  std::string why;                 // when not ok
  std::vector<std::string> paths;  // relative to the workspace, byte order
};

UntrackedAnswer UntrackedByRules(const UntrackedInput& in);

}  // namespace changes
