/*
 * Converts a file manifest and its entries to JSON and back. The payload's writer calls the entry
 * writer for each file, and its reader hands the entry reader to the list read, so the entry
 * format is defined in one place. Optional fields are left out at their empty or false value.
 */
#include "vocab/manifest.h"

#include <nlohmann/json.hpp>

#include "vocab/json_fields.h"

namespace vocab {

base::Json ToJson(const FileEntry& e) {
  base::Json j = base::Json::object();
  j["path"] = e.path;
  j["hash"] = e.hash;
  j["size"] = e.size;
  j["status"] = e.status;
  // An absent key and an empty value mean the same here, so the three optional keys are written
  // just when set.
  if (!e.skipped.empty()) j["skipped"] = e.skipped;
  if (e.chunked) j["chunked"] = true;
  if (!e.chunk_plan.empty()) j["chunk_plan"] = e.chunk_plan;
  return j;
}

base::Json ToJson(const FileManifestPayload& m) {
  base::Json j = base::Json::object();
  j["baseline_kind"] = m.baseline_kind;
  if (!m.commit_sha.empty()) j["commit_sha"] = m.commit_sha;
  j["dirty"] = m.dirty;
  base::Json a = base::Json::array();
  for (const auto& e : m.files) a.push_back(ToJson(e));
  j["files"] = std::move(a);
  j["truncated"] = m.truncated;
  j["total_bytes"] = m.total_bytes;
  return j;
}

base::Error FromJson(base::JsonView j, FileEntry* out) {
  FileEntry e;
  jf::Reader r(j, "FileEntry");
  r.Str("path", &e.path);
  r.Str("hash", &e.hash);
  r.Int("size", &e.size);
  r.Str("status", &e.status);
  r.Str("skipped", &e.skipped);
  r.Bool("chunked", &e.chunked);
  r.Str("chunk_plan", &e.chunk_plan);
  // The check comes before the assignment, so a failed read leaves the caller's entry untouched.
  if (r.error()) return r.error();
  *out = std::move(e);
  return {};
}

base::Error FromJson(base::JsonView j, FileManifestPayload* out) {
  FileManifestPayload m;
  jf::Reader r(j, "FileManifestPayload");
  r.Str("baseline_kind", &m.baseline_kind);
  r.Str("commit_sha", &m.commit_sha);
  r.Bool("dirty", &m.dirty);
  // FromJson is overloaded; the cast selects the form for a single entry.
  r.List("files", &m.files, static_cast<base::Error (*)(base::JsonView, FileEntry*)>(&FromJson));
  r.Bool("truncated", &m.truncated);
  r.Int("total_bytes", &m.total_bytes);
  if (r.error()) return r.error();
  *out = std::move(m);
  return {};
}

}  // namespace vocab
