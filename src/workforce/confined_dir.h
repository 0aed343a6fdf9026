// A folder inside a workspace that the agent writes while a Runtime (or a
// cloned repository) may have planted links in it. Every name is opened
// relative to the folder and never through a link: the folder itself, its
// subfolders and files that are links are refused, files are read only when
// they are plain files with a single name, and writes go whole to a fresh
// temporary file with a random name that then replaces the target.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/dir_list.h"

namespace workforce {

// Error kinds.
inline constexpr char kErrNotFound[] = "not_found";
inline constexpr char kErrUnsafePath[] = "unsafe_path";
inline constexpr char kErrTooLarge[] = "too_large";
inline constexpr char kErrLockBusy[] = "lock_busy";

class ConfinedDir {
 public:
  // Opens `path`. Its parent is the caller's own path (followed as it is);
  // the last element must be a real folder, not a link. With `create`, the
  // parent's missing folders and the folder itself are made (`mode`).
  // Without it, a missing folder is an error of kind not_found.
  static base::Result<std::shared_ptr<ConfinedDir>> Open(const std::string& path, bool create, int mode = 0755);
  // A subfolder, opened (and with `create` made) the same way.
  base::Result<std::shared_ptr<ConfinedDir>> Sub(std::string_view name, bool create, int mode = 0755) const;
  ~ConfinedDir();
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;

  const std::string& path() const { return path_; }
  std::string PathOf(std::string_view name) const;

  // A whole plain file. Missing: kind not_found; a link, a non-file or a
  // file with several names: unsafe_path; larger than max_bytes: too_large.
  base::Result<std::string> Read(std::string_view name, size_t max_bytes) const;
  // Writes `data` to a new temporary file (exclusive, random name, `mode`
  // exactly), flushes it and renames it over `name`; a target that is a link
  // or not a plain file is refused and left as it is.
  base::Error WriteWhole(std::string_view name, std::string_view data, int mode) const;

  // Holds the folder's lock file (`name`, made when missing) exclusively,
  // against other processes and other threads of this one. Waits at most
  // `wait`; then an error of kind lock_busy.
  class Lock;
  base::Result<std::unique_ptr<Lock>> TakeLock(std::string_view name, std::chrono::milliseconds wait) const;

 private:
  ConfinedDir(platform::OpenDir dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  platform::OpenDir dir_;
  std::string path_;
};

class ConfinedDir::Lock {
 public:
  virtual ~Lock() = default;
};

// A name that stays one plain entry of a folder: not empty, no "/", "\\",
// ":" or NUL, not "." or "..".
bool PlainFileName(std::string_view name);

}  // namespace workforce
