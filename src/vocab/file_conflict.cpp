/*
 * Converts a FileConflict to and from JSON; both directions spell the same four keys, so a key
 * renamed in one must be renamed in the other.
 */
#include "vocab/file_conflict.h"

#include <nlohmann/json.hpp>

#include "vocab/json_fields.h"

namespace vocab {

base::Json ToJson(const FileConflict& c) {
  base::Json j = base::Json::object();
  j["path"] = c.path;
  j["local_hash"] = c.local_hash;
  j["remote_hash"] = c.remote_hash;
  j["kind"] = c.kind;
  return j;
}

base::Error FromJson(base::JsonView j, FileConflict* out) {
  FileConflict c;
  jf::Reader r(j, "FileConflict");
  r.Str("path", &c.path);
  r.Str("local_hash", &c.local_hash);
  r.Str("remote_hash", &c.remote_hash);
  r.Str("kind", &c.kind);
  // Returning before the assignment leaves *out untouched on an error.
  if (r.error()) return r.error();
  *out = std::move(c);
  return {};
}

}  // namespace vocab
