// A path that both this device and the incoming manifest hold in different
// states; the list is sent to the gateway after a pull.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace vocab {

struct FileConflict {
  std::string path;
  std::string local_hash;
  std::string remote_hash;  // empty for "remote_deleted"
  std::string kind;         // "remote_deleted" or "both_modified"
};

base::Json ToJson(const FileConflict& c);
base::Error FromJson(base::JsonView j, FileConflict* out);

}  // namespace vocab
