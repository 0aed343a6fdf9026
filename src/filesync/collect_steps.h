// What a walk of the folder (the whole tree, or git's changes) decided, in
// the order it met the paths, and the collection of its files on several
// threads at once: reading, key sniffing, hashing and the upload of each
// file's content overlap, while the result comes out exactly as one thread
// taking the steps in order would make it (entries, exclusions in the order
// met, counters, the stop at the limits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "filesync/collect.h"
#include "platform/beneath.h"
#include "platform/cancel.h"
#include "vocab/blob_records.h"
#include "vocab/manifest.h"

namespace filesync {

struct WalkStep {
  enum class Kind {
    kLimits,    // stop here when the entries reached MaxFiles or MaxTotalBytes
    kExcluded,  // a path the walk left out
    kEntry,     // an entry the walk made itself (a deletion)
    kCollect,   // a file to collect with CollectEntry
  };
  Kind kind = Kind::kLimits;
  ExcludedPath excluded;   // kExcluded
  vocab::FileEntry entry;  // kEntry; kCollect: its path and status
};

class WalkSteps {
 public:
  void Limits() { steps_.push_back({}); }
  void Exclude(ExcludedPath x) {
    steps_.push_back({WalkStep::Kind::kExcluded, std::move(x), {}});
  }
  void Entry(vocab::FileEntry e) { steps_.push_back({WalkStep::Kind::kEntry, {}, std::move(e)}); }
  void Collect(const std::string& rel, const std::string& status) {
    vocab::FileEntry e;
    e.path = rel;
    e.status = status;
    steps_.push_back({WalkStep::Kind::kCollect, {}, std::move(e)});
  }
  // Records a path left out by the rules (ExcludedByRules) as a step.
  bool ExcludedByRules(const CollectOptions& opts, const std::string& rel, const std::string& abs, bool is_dir,
                       int64_t size);
  bool ExcludedForName(const std::string& rel, bool is_dir);

  // The walk stopped listing before the end of the folder (far past the
  // limits): a collection that takes every step is still incomplete.
  void Cut() { cut_ = true; }
  bool cut() const { return cut_; }

  const std::vector<WalkStep>& steps() const { return steps_; }

 private:
  std::vector<WalkStep> steps_;
  bool cut_ = false;
};

// Takes the steps into `result`; the files are collected by up to
// `workers` threads. Fails only when the context ends.
base::Error CollectSteps(const platform::CancelToken& ctx, const platform::Beneath& root, const WalkSteps& steps,
                         const CollectOptions& opts, vocab::BlobStore* store, FileScanResult* result,
                         int workers = 0);

}  // namespace filesync
