/*
 * Cuts large content into hashed chunks with a JSON plan, and puts it together again from such a
 * plan. Push stores the chunks and then the plan under its keys; Fetch reads a plan back, and
 * AssembleChunks checks it before writing chunk by chunk into a target. The target is committed
 * last, so a failure on the way leaves it uncommitted.
 */
#include "filesync/chunks.h"

#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_fast.h"

#include <nlohmann/json.hpp>

namespace filesync {

base::Error ErrChunkMismatch() { return base::Error::New("syncv1/files: 分块内容校验失败", "chunk_mismatch"); }
base::Error ErrNoStore() { return base::Error::New("syncv1/files: 未提供内容存储", "no_store"); }

std::string ForwardSlashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool IsContentKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// The plan's chunks are numbered in order, follow each other without gaps
// and add up to the planned size.
bool ChunksAddUp(const vocab::ChunkPlan& plan) {
  if (plan.file_size < 0) return false;
  int64_t at = 0;
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    const auto& c = plan.chunks[i];
    // For 600000 bytes in chunks of 262144 the offsets are 0, 262144 and 524288, and the last size
    // is 75712. A gap, an overlap or an empty chunk fails here.
    if (c.index != static_cast<int>(i) || c.offset != at || c.size <= 0 || !IsContentKey(c.hash)) return false;
    at += c.size;
    if (at > plan.file_size) return false;
  }
  // Catches a plan that ends short. An empty file passes with no chunks and size 0.
  return at == plan.file_size;
}

}  // namespace

base::Result<PushedPlan> BlobChunkTransfer::Push(const platform::CancelToken& ctx, std::string_view rel,
                                                 std::string_view content) {
  if (blobs_ == nullptr) return ErrNoStore();
  PushedPlan out;
  vocab::ChunkPlan& plan = out.plan;
  plan.path = ForwardSlashes(rel);
  plan.file_size = static_cast<int64_t>(content.size());
  plan.chunk_bytes = ChunkSize();
  plan.storage = "external";
  base::Sha256 whole;
  for (std::size_t off = 0, index = 0; off < content.size(); off += static_cast<std::size_t>(plan.chunk_bytes), ++index) {
    if (base::Error e = ctx.Err()) return e;
    // substr stops at the end of the content, so the last chunk may be shorter than the rest.
    // Empty content never enters the loop and gives a plan without chunks.
    std::string_view bytes = content.substr(off, static_cast<std::size_t>(plan.chunk_bytes));
    vocab::FileChunk c;
    c.index = static_cast<int>(index);
    c.offset = static_cast<int64_t>(off);
    c.size = static_cast<int>(bytes.size());
    c.hash = vocab::ContentHash(bytes);
    whole.Update(bytes);
    plan.chunks.push_back(std::move(c));
  }
  plan.file_hash = whole.HexDigest();
  std::string json = base::WriteJson(vocab::ToJson(plan));
  out.key = vocab::ContentHash(json);
  // A plan the store holds was stored after every one of its chunks.
  if (blobs_->Holds(out.key)) return out;
  // Chunks go in before the plan, which the early return above relies on: a failure or
  // cancellation among them leaves no new plan behind.
  for (const auto& c : plan.chunks) {
    if (base::Error e = ctx.Err()) return e;
    std::string_view bytes = content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.size));
    if (base::Error e = blobs_->PutBlob(ctx, c.hash, bytes)) return e;
  }
  if (base::Error e = blobs_->PutBlob(ctx, out.key, json)) return e;
  // The second key only helps a restorer whose manifest lost the plan key.
  (void)blobs_->PutBlob(ctx, vocab::ChunkPlanSecondaryKey(plan.file_hash), json);
  return out;
}

base::Result<vocab::ChunkPlan> BlobChunkTransfer::Fetch(const platform::CancelToken& ctx, const std::string& key) {
  if (blobs_ == nullptr) return ErrNoStore();
  auto bytes = blobs_->GetBlob(ctx, key);
  if (!bytes.ok()) return bytes.error();
  auto doc = base::ParseJson(*bytes);
  if (!doc.ok()) return doc.error();
  vocab::ChunkPlan plan;
  if (base::Error e = vocab::FromJson(*doc, &plan)) return e;
  // The plan is only parsed here; whether its chunks fit together is tested by CheckPlan when it
  // is assembled.
  return plan;
}

base::Error CheckPlan(const vocab::ChunkPlan& plan, std::string_view expect_hash) {
  // The hashes are compared only when both are given; the layout is checked either way.
  if (!expect_hash.empty() && !plan.file_hash.empty() && plan.file_hash != expect_hash) return ErrChunkMismatch();
  if (!ChunksAddUp(plan)) return ErrChunkMismatch();
  return {};
}

base::Error BlobChunkTransfer::Assemble(const platform::CancelToken& ctx, const vocab::ChunkPlan& plan,
                                        std::string_view expect_hash, AssemblyTarget& target) {
  if (blobs_ == nullptr) return ErrNoStore();
  return AssembleChunks(ctx, plan, expect_hash, *blobs_, target);
}

base::Error AssembleChunks(const platform::CancelToken& ctx, const vocab::ChunkPlan& plan,
                           std::string_view expect_hash, vocab::BlobStore& from, AssemblyTarget& target) {
  if (base::Error e = CheckPlan(plan, expect_hash)) return e;
  // The caller's hash comes first and the plan's own stands in when the caller has none.
  const std::string want(expect_hash.empty() ? std::string_view(plan.file_hash) : expect_hash);
  if (base::Error e = target.Begin()) return e;
  base::Sha256 whole;
  for (const auto& c : plan.chunks) {
    if (base::Error e = ctx.Err()) return e;
    auto bytes = from.GetBlob(ctx, c.hash);
    if (!bytes.ok()) return bytes.error();
    // A blob is checked before it reaches the target, so a wrong one ends the assembly without
    // being written.
    if (bytes->size() != static_cast<std::size_t>(c.size) || vocab::ContentHash(*bytes) != c.hash) {
      return ErrChunkMismatch();
    }
    whole.Update(*bytes);
    // The bytes are moved away here, so the running hash has to take them in first.
    if (base::Error e = target.Write(std::move(*bytes))) return e;
  }
  // By now the target has been given every byte, but returning before Commit leaves it unfinished.
  if (!want.empty() && whole.HexDigest() != want) return ErrChunkMismatch();
  return target.Commit();
}

base::Error BeneathTarget::Begin() {
  // root_ is held by reference, so the folder must outlive this target. Write and Commit work on
  // the writer stored here and need Begin to have succeeded.
  auto file = root_.Create(rel_, modes_.dir, modes_.file);
  if (!file.ok()) return file.error();
  file_ = std::move(*file);
  return {};
}

base::Error BeneathTarget::Write(std::string bytes) { return file_.Write(bytes); }

base::Error BeneathTarget::Commit() { return file_.Commit(); }

}  // namespace filesync
