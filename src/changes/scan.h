// Walks of the workspace that record each file's size and modification
// time: under the fingerprint rules (did a round touch any user file at
// all), and under the artifact rules (build outputs and packages stay in
// view). From two artifact scans come the files a round changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "changes/exclude.h"
#include "changes/safe_git.h"
#include "vocab/change_set.h"
#include "vocab/file_stamps.h"

namespace changes {

class WalkMemory;

using FileStamp = vocab::FileStamp;
using StampTable = vocab::StampTable;

// The default rules without "vcs-metadata" (and, for the artifact rules,
// without "build-output" and "packaged-artifact"), then the rule that keeps
// only HEAD, index, packed-refs and refs/ of the top ".git" folder and the
// rule for our own bookkeeping folder.
ExcludeSet FingerprintExcludes();
ExcludeSet ArtifactScanExcludes();

// A missing folder gives an empty table; a folder that exists but cannot be
// listed gives an error.
base::Result<StampTable> ScanDir(const std::string& dir);
base::Result<StampTable> ArtifactScanDir(const std::string& dir);

// Both tables from one walk: the same as ScanDir and ArtifactScanDir taken
// one after the other on a tree that does not change meanwhile. The
// fingerprint rules leave out all that the artifact rules do, so the walk
// follows the artifact rules and holds each file and each folder above it
// against the fingerprint rules as well. `threads` 0: as many as suit the
// machine.
struct StampTables {
  StampTable tree;       // fingerprint rules; empty when `tree_is_artifacts`
  StampTable artifacts;  // artifact rules
  // The fingerprint rules left out nothing the artifact rules let through:
  // `artifacts` is the table of both.
  bool tree_is_artifacts = false;
  const StampTable& tree_table() const { return tree_is_artifacts ? artifacts : tree; }
  // What the walk saw but neither stamped nor entered (TreeWalk's
  // left_out), in byte order: the places a look at `artifacts` alone
  // cannot vouch for.
  std::vector<std::string> left_out;
};
// With `memory` (kept between walks of `dir`), folders whose names did not
// change since the last walk through it are not listed again; the tables
// are the same.
base::Result<StampTables> ScanDirBoth(const std::string& dir, int threads = 0, WalkMemory* memory = nullptr);

using ScanFn = std::function<base::Result<StampTable>(const std::string& dir)>;
struct BudgetedScan {
  std::optional<StampTable> table;
  std::string note;
};
// Runs the scan on a thread of its own and waits at most `budget`; a late
// scan finishes by itself and its result is dropped.
BudgetedScan ScanWithBudget(ScanFn scan, const std::string& dir, Duration budget);
// ScanDirBoth the same way; no tables when it runs over `budget`.
struct BudgetedScans {
  std::optional<StampTables> tables;
  std::string note;
};
BudgetedScans ScanBothWithBudget(const std::string& dir, Duration budget, std::shared_ptr<WalkMemory> memory = nullptr);

struct ScannedChanges {
  std::vector<vocab::FileChange> files;  // at most 40: path and size
  bool more = false;  // more than 40 changed artifacts
};
ScannedChanges ScanChanges(const StampTable* before, const StampTable* after);

// The change list stored with a checkpoint when a round ends early: JSON of
// a ChangeSet, or nothing.
std::optional<std::string> InterruptedChanges(const std::string& dir, const StampTable* before);

}  // namespace changes
