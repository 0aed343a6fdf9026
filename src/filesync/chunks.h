// Files too large for one blob travel as chunk plans: the content is cut
// into fixed-size chunks, each stored as a blob under the hash of its own
// bytes, and a JSON plan listing them is stored under two keys (the hash of
// the plan, and a key derived from the file's content hash alone).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/beneath.h"
#include "platform/cancel.h"
#include "vocab/blob_records.h"

namespace filesync {

inline constexpr int kDefaultChunkBytes = 262144;

// Permission bits of folders and new files that a restore makes.
struct FileModes {
  uint32_t dir = 0755;
  uint32_t file = 0644;
};

// Where an assembled file goes. Begin starts it, Write adds the next bytes
// and Commit puts it in place; a target dropped before Commit changes
// nothing.
class AssemblyTarget {
 public:
  virtual ~AssemblyTarget() = default;
  virtual base::Error Begin() = 0;
  // The target may keep the bytes and write them later.
  virtual base::Error Write(std::string bytes) = 0;
  virtual base::Error Commit() = 0;
};

// A file below a held folder, written to a part file beside it and renamed
// over it on Commit (see platform::Beneath::Create).
class BeneathTarget : public AssemblyTarget {
 public:
  BeneathTarget(const platform::Beneath& root, std::string rel, FileModes modes)
      : root_(root), rel_(std::move(rel)), modes_(modes) {}
  base::Error Begin() override;
  base::Error Write(std::string bytes) override;
  base::Error Commit() override;

 private:
  const platform::Beneath& root_;
  std::string rel_;
  FileModes modes_;
  platform::BeneathWriter file_;
};

struct PushedPlan {
  vocab::ChunkPlan plan;
  std::string key;  // the primary key
};

// Whether a plan can be assembled into content of hash `expect_hash` (the
// plan's own file hash when empty, and the two must agree when both are
// given): its chunks are numbered in order, follow each other without gaps,
// have content keys and add up to the planned size. ErrChunkMismatch when
// not.
base::Error CheckPlan(const vocab::ChunkPlan& plan, std::string_view expect_hash);

// Writes the planned file into `target` with each chunk's bytes asked of
// `from`, in plan order: every chunk must hash to its key and have its
// planned size, and the whole must hash to the expected content (see
// CheckPlan). The target is begun only once the plan holds together and
// committed only once the whole content is checked; on any failure it is
// dropped uncommitted.
base::Error AssembleChunks(const platform::CancelToken& ctx, const vocab::ChunkPlan& plan,
                           std::string_view expect_hash, vocab::BlobStore& from, AssemblyTarget& target);

class ChunkTransfer {
 public:
  virtual ~ChunkTransfer() = default;
  // AssembleChunks from the transfer's store.
  virtual base::Error Assemble(const platform::CancelToken& ctx, const vocab::ChunkPlan& plan,
                               std::string_view expect_hash, AssemblyTarget& target) = 0;
  virtual base::Result<vocab::ChunkPlan> Fetch(const platform::CancelToken& ctx, const std::string& key) = 0;
  // Cuts `content` (the file at `rel`) into chunks and stores them and the
  // plan. The chunk hashes and the file hash are those of the bytes stored.
  virtual base::Result<PushedPlan> Push(const platform::CancelToken& ctx, std::string_view rel,
                                        std::string_view content) = 0;
  // The store that holds the chunks and plans (none: every operation fails
  // with ErrNoStore).
  virtual vocab::BlobStore* Store() = 0;
};

class BlobChunkTransfer : public ChunkTransfer {
 public:
  BlobChunkTransfer(vocab::BlobStore* blobs, int chunk_bytes) : blobs_(blobs), chunk_bytes_(chunk_bytes) {}
  // The chunk size: the one given, or 262144 when that is 0 or less.
  int ChunkSize() const { return chunk_bytes_ > 0 ? chunk_bytes_ : kDefaultChunkBytes; }

  base::Error Assemble(const platform::CancelToken& ctx, const vocab::ChunkPlan& plan, std::string_view expect_hash,
                       AssemblyTarget& target) override;
  base::Result<vocab::ChunkPlan> Fetch(const platform::CancelToken& ctx, const std::string& key) override;
  base::Result<PushedPlan> Push(const platform::CancelToken& ctx, std::string_view rel,
                                std::string_view content) override;
  vocab::BlobStore* Store() override { return blobs_; }

 private:
  vocab::BlobStore* blobs_;
  int chunk_bytes_;
};

// A path with every "\\" turned into "/" (the manifest's separator).
std::string ForwardSlashes(std::string_view p);

// A content key: 64 lower-case hexadecimal digits.
bool IsContentKey(std::string_view key);

// "syncv1/files: 分块内容校验失败"
base::Error ErrChunkMismatch();
// "syncv1/files: 未提供内容存储"
base::Error ErrNoStore();

}  // namespace filesync
