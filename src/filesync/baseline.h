// What a device's file manifest lists. In a git work tree with at least one
// commit only the files that differ from the current commit ("git_commit"),
// so that a peer at the same commit rebuilds the state from the
// differences; elsewhere the whole tree ("none").
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filesync/collect.h"
#include "platform/cancel.h"
#include "vocab/blob_records.h"
#include "vocab/manifest.h"

namespace filesync {

inline constexpr std::string_view kKindGit = "git_commit";
inline constexpr std::string_view kKindNone = "none";

// One record of git's machine-readable status.
struct GitChange {
  std::string path;       // "/" form; the new path of a rename or copy
  std::string orig_path;  // the former path of a rename or copy
  std::string status;     // "untracked", "modified" or "deleted"
  std::string xy;         // git's two status letters
};

std::vector<GitChange> ParseGitPorcelainZ(std::string_view out);

// git is on the search path.
bool FileGitAvailable();
// The folder lies inside a git work tree.
bool IsGitRepo(const platform::CancelToken& ctx, const std::string& folder);
// The full hash of the current commit.
base::Result<std::string> GitHeadSHA(const platform::CancelToken& ctx, const std::string& folder);
// The changes against the current commit of the files below `folder`, with
// paths relative to `folder`.
base::Result<std::vector<GitChange>> GitChanges(const platform::CancelToken& ctx, const std::string& folder);

// The files git tracks below `folder` (paths relative to it). A tracked
// file that GitChanges does not list is as the current commit has it.
base::Result<std::set<std::string>> GitTrackedFiles(const platform::CancelToken& ctx, const std::string& folder);

struct Collected {
  vocab::FileManifestPayload manifest;
  FileScanResult scan;
};

class FileBaseline {
 public:
  virtual ~FileBaseline() = default;
  // Collects the folder; a positive `max_single` replaces MaxFileBytes for
  // this collection only.
  virtual base::Result<Collected> CollectDetailed(const platform::CancelToken& ctx, const std::string& root,
                                                  int64_t max_single) = 0;
  virtual std::string Kind() const = 0;
};

// The whole tree, whatever the folder is.
std::unique_ptr<FileBaseline> NewNoGitBaseline(vocab::BlobStore* blobs, const CollectOptions& opts);
// The git baseline when git is there and the folder is a work tree with a
// commit; the whole tree otherwise.
std::unique_ptr<FileBaseline> SelectFileBaseline(const platform::CancelToken& ctx, vocab::BlobStore* blobs,
                                                 const std::string& root, const CollectOptions& opts);

}  // namespace filesync
