// Content-addressed blobs: the content key, the blob store interface that the
// gateway client and the in-memory store implement, its shared not-found
// error, and the chunk-plan records of files sent in pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "platform/cancel.h"

namespace vocab {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string ContentHash(std::string_view bytes);

// The not-found error of every blob store: text "syncv1/files: 文件内容缺失",
// recognised with IsBlobMissing (its kind is kBlobMissingKind).
inline constexpr const char* kBlobMissingKind = "blob_missing";
base::Error ErrBlobMissing();
inline bool IsBlobMissing(const base::Error& e) { return e.Is(kBlobMissingKind); }

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // The bytes stored under the key; ErrBlobMissing when none are.
  virtual base::Result<std::string> GetBlob(const platform::CancelToken& ctx, const std::string& key) = 0;
  // Stores the bytes under the key (callers pass ContentHash of the bytes).
  virtual base::Error PutBlob(const platform::CancelToken& ctx, const std::string& key, std::string_view bytes) = 0;
  // Whether the store is known to hold the key already, so that a writer
  // may leave out storing it (and, for a chunk plan, its chunks); false
  // when the store cannot tell.
  virtual bool Holds(const std::string& key) const {
    (void)key;
    return false;
  }
};

struct FileChunk {
  int index = 0;
  int64_t offset = 0;
  int size = 0;
  std::string hash;
};

struct ChunkPlan {
  std::string path;
  std::string file_hash;
  int64_t file_size = 0;
  int chunk_bytes = 0;
  std::string storage;  // always "external"
  std::vector<FileChunk> chunks;
};

base::Json ToJson(const FileChunk& c);
base::Json ToJson(const ChunkPlan& p);
base::Error FromJson(base::JsonView j, FileChunk* out);
base::Error FromJson(base::JsonView j, ChunkPlan* out);

// Keys of a stored plan: the primary key is ContentHash of the plan's compact
// JSON; the secondary key finds a plan from the file's content hash alone.
std::string ChunkPlanKey(const ChunkPlan& p);
std::string ChunkPlanSecondaryKey(std::string_view file_hash);

}  // namespace vocab
