// Read-modify-write of the identity files (config.json and the workspace
// archive files). These files hold the only copy of a workspace token, so a
// writer never truncates them in place: it writes a temporary file beside the
// target and renames it over the target, while holding an advisory lock that
// serialises read-modify-write across processes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "platform/file_lock.h"

namespace front {

// Holds an exclusive advisory lock on the lock file that guards `target`
// (".<name>.lock" beside it) for its lifetime. The lock is released when the
// process ends, however it ends.
class IdentityFileLock {
 public:
  explicit IdentityFileLock(const std::string& target);
  IdentityFileLock(const IdentityFileLock&) = delete;
  IdentityFileLock& operator=(const IdentityFileLock&) = delete;
  // No error when the lock is held.
  const base::Error& error() const { return err_; }

 private:
  std::unique_ptr<platform::FileLock> lock_;
  base::Error err_;
};

// The bytes that every writer of these files produces: keys of the top-level
// object in ascending byte order, two-space indentation, one final "\n".
std::string IdentityFileBytes(const nlohmann::ordered_json& object);

// Writes `object` as the whole file (mode 0600; the folder is created with
// 0700 when missing), atomically and under the file's lock.
base::Error WriteIdentityFile(const std::string& path, const nlohmann::ordered_json& object);

// Under the file's lock: reads the file as a JSON object (a missing file
// gives an empty object when `create` is true, else an error of kind
// "not_found"), lets `change` edit it and, when it returns true, writes it
// back atomically. A file that is not a JSON object is left untouched and
// reported as an error.
base::Error UpdateIdentityFile(const std::string& path, bool create,
                               const std::function<bool(nlohmann::ordered_json&)>& change);

// Reads the file as a JSON object (no lock: the file is always replaced whole).
base::Result<nlohmann::ordered_json> ReadIdentityFile(const std::string& path);

// Whether every value of the object is a text: the readers that take these
// files as a map of texts count any other file as unreadable.
bool AllTexts(const nlohmann::ordered_json& object);

}  // namespace front
