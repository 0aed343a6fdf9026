// Bringing another device's file manifest into the local folder: the
// conflicts between the incoming and the local state, and the restore that
// writes the incoming contents everywhere it safely can. A restore writes
// only below the folder, never through a link, never into repository
// internals or paths the exclude rules keep out, and replaces each file
// whole (part file and rename).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "filesync/chunks.h"
#include "filesync/collect.h"
#include "platform/cancel.h"
#include "vocab/blob_records.h"
#include "vocab/file_conflict.h"
#include "vocab/manifest.h"

namespace filesync {

struct FileSkip {
  std::string path;
  std::string reason;
};

struct FileRestoreReport {
  std::string root;
  std::string baseline_kind;
  int restored = 0;
  int deleted = 0;
  int64_t bytes = 0;
  std::vector<FileSkip> skipped;  // in manifest order

  void Skip(const std::string& path, std::string reason) { skipped.push_back({path, std::move(reason)}); }
  // "还原 %d 个文件（%d 字节）", then the deletions and the skipped count.
  std::string Summary() const;
};

struct RestoreOptions {
  std::map<std::string, std::string> SkipPaths;  // manifest path → reason
  bool KeepLocal = false;    // an existing local file with other content is kept
  bool AllowDelete = false;  // entries marked deleted are carried out
  ChunkTransfer* Chunks = nullptr;
  uint32_t DirMode = 0;   // 0: 0755
  uint32_t FileMode = 0;  // 0: 0644
  FileModes Modes() const;
};

// "路径非法，越出工作目录，已拒绝写入"
inline constexpr std::string_view kReasonBadPath = "路径非法，越出工作目录，已拒绝写入";

// The local path (clean, "/" form) of a manifest path, or the reason it is
// refused: empty, absolute, a drive or network path, a backslash, a name
// with control or bidi characters, a climb out of the folder, repository internals in any letter case, or a path
// that the default exclude rules keep out of every manifest.
struct JoinedPath {
  std::string rel;
  std::string refusal;  // empty when accepted
};
JoinedPath JoinManifestPath(const vocab::FileEntry& e);

// The local side of a pull: its manifest, what its collection left out,
// and, for a manifest of changes against a commit, the files it leaves out
// because they are as that commit has them.
struct LocalState {
  const vocab::FileManifestPayload* manifest = nullptr;
  const FileScanResult* scan = nullptr;
  const std::set<std::string>* unchanged = nullptr;
};

// The paths that both sides hold in different states, sorted by path. With
// no local manifest the files on disk are hashed. A local file that the
// local collection left out (key material, too large to examine,
// unreadable, not a regular file) is in conflict with any incoming entry
// for it. Any other file on disk that the local manifest does not name and
// that is not known to be unchanged (ignored by git, untracked where the
// collection did not look, beyond a collection that stopped at its limits)
// is in conflict when its content differs.
std::vector<vocab::FileConflict> DetectFileConflicts(const platform::CancelToken& ctx, const std::string& root,
                                                     const vocab::FileManifestPayload& incoming,
                                                     const LocalState& local);

// Restores the manifest into `root` (created when missing). Fails only for
// an absent manifest or an unusable root; every other problem becomes a
// skipped entry. The chunk plans are fetched first, on the caller's
// thread; then contents sent whole and the chunks of those plans are
// fetched a few at a time on threads of the restore's own (the blob stores
// must allow that), ahead of the folder, which is changed on a thread of
// its own, entry after entry in manifest order; all are done on return.
base::Result<FileRestoreReport> RestoreManifest(const platform::CancelToken& ctx, const std::string& root,
                                                const vocab::FileManifestPayload* incoming, vocab::BlobStore* blobs,
                                                const RestoreOptions& opts);

}  // namespace filesync
