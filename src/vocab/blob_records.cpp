/*
 * Converts chunk plans to and from JSON and derives the keys of blobs and stored plans.
 * ChunkPlanKey hashes what ToJson writes, so the written form is part of the key.
 */
#include "vocab/blob_records.h"

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "vocab/json_fields.h"

namespace vocab {

std::string ContentHash(std::string_view bytes) { return base::Sha256Hex(bytes); }

base::Error ErrBlobMissing() { return base::Error::New("syncv1/files: 文件内容缺失", kBlobMissingKind); }

base::Json ToJson(const FileChunk& c) {
  base::Json j = base::Json::object();
  j["index"] = c.index;
  j["offset"] = c.offset;
  j["size"] = c.size;
  // Left out when empty, which also shapes the JSON that ChunkPlanKey hashes.
  if (!c.hash.empty()) j["hash"] = c.hash;
  return j;
}

base::Json ToJson(const ChunkPlan& p) {
  base::Json j = base::Json::object();
  j["path"] = p.path;
  j["file_hash"] = p.file_hash;
  j["file_size"] = p.file_size;
  j["chunk_bytes"] = p.chunk_bytes;
  j["storage"] = p.storage;
  base::Json a = base::Json::array();
  for (const auto& c : p.chunks) a.push_back(ToJson(c));
  j["chunks"] = std::move(a);
  return j;
}

base::Error FromJson(base::JsonView j, FileChunk* out) {
  FileChunk c;
  jf::Reader r(j, "FileChunk");
  r.Int("index", &c.index);
  r.Int("offset", &c.offset);
  r.Int("size", &c.size);
  r.Str("hash", &c.hash);
  // On an error the caller's record stays as it was, since only the local one has been filled.
  if (r.error()) return r.error();
  *out = std::move(c);
  return {};
}

base::Error FromJson(base::JsonView j, ChunkPlan* out) {
  ChunkPlan p;
  jf::Reader r(j, "ChunkPlan");
  r.Str("path", &p.path);
  r.Str("file_hash", &p.file_hash);
  r.Int("file_size", &p.file_size);
  r.Int("chunk_bytes", &p.chunk_bytes);
  r.Str("storage", &p.storage);
  // The cast picks the FileChunk overload, as the bare name stands for two functions.
  r.List("chunks", &p.chunks, static_cast<base::Error (*)(base::JsonView, FileChunk*)>(&FromJson));
  if (r.error()) return r.error();
  *out = std::move(p);
  return {};
}

// A field added to ToJson, or a changed rule for omitting one, would give existing plans other
// keys.
std::string ChunkPlanKey(const ChunkPlan& p) { return ContentHash(base::WriteJson(ToJson(p))); }

std::string ChunkPlanSecondaryKey(std::string_view file_hash) {
  // The prefix keeps this key apart from file_hash itself. Plans of the same content share it,
  // even with different chunk sizes.
  return ContentHash("marrowbay:chunkplan:" + std::string(file_hash));
}

}  // namespace vocab
