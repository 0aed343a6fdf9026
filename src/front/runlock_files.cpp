// Exclusive creation and guarded removal of run lock files.
#include <filesystem>
#include <random>
#include <string>

#include "platform/atomic_file.h"
#include "front/runlock.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/paths.h"

namespace front::runlock {
namespace {

namespace fs = std::filesystem;

base::Error ExistsError(const std::string& path) {
  return base::Error::New("open " + path + ": file exists", "exists");
}

// The record written into a file just made, mode 0600.
base::Error WriteRecord(platform::File& file, std::string_view bytes) {
  file.SetMode(0600);
  base::Error werr = file.Write(bytes);
  if (base::Error closed = file.Close(); !werr) werr = closed;
  return werr;
}

// Exclusive creation then write: the plain form, for file systems without
// hard links. A lock whose record could not be written whole (a full disk)
// is not taken: it is removed again, and the failure returned.
base::Error CreateByOpen(const std::string& path, std::string_view bytes) {
  auto file = platform::File::Open(path, platform::OpenMode::kCreateNew);
  if (!file.ok()) return file.error().Is("exists") ? ExistsError(path) : file.error();
  if (base::Error werr = WriteRecord(*file, bytes)) {
    // What stands there now is this lock, cut short: nobody takes over a
    // lock that young, and a removal checks the bytes first.
    auto seen = platform::ReadStateFile(path);
    if (seen.ok() && seen->size() <= bytes.size() && bytes.substr(0, seen->size()) == *seen) {
      RemoveIfUnchanged(path, *seen);
    }
    return werr.Wrap(path);
  }
  return {};
}

}  // namespace

base::Error CreateExclusive(const std::string& lock_path, std::string_view bytes) {
  // Write the record to a private file first, then hard-link it to the lock
  // name: the link fails when the name exists, so the lock appears complete
  // or not at all.
  std::random_device rd;
  std::string tmp = lock_path + ".tmp-" + std::to_string(platform::CurrentPid()) + "-" + std::to_string(rd());
  auto file = platform::File::Open(tmp, platform::OpenMode::kCreateNew);
  if (!file.ok()) return CreateByOpen(lock_path, bytes);
  if (base::Error werr = WriteRecord(*file, bytes)) {
    // The record cannot be written (a full disk): no lock is taken.
    platform::RemoveFile(tmp);
    return werr.Wrap(lock_path);
  }
  base::Error linked = platform::HardLink(tmp, lock_path);
  platform::RemoveFile(tmp);
  if (!linked) return {};
  if (linked.Is("exists")) return ExistsError(lock_path);
  // No hard links here (or none across this folder): the plain form, which
  // reports a folder that is missing or closed to us as well.
  return CreateByOpen(lock_path, bytes);
}

bool RemoveIfUnchanged(const std::string& lock_path, std::string_view expected) {
  platform::FileLock guard(fs::path(lock_path).parent_path().string(), platform::LockOn::kFolder);
  auto now = platform::ReadStateFile(lock_path);
  if (!now.ok() || *now != expected) return false;
  return !platform::RemoveFile(lock_path);
}

}  // namespace front::runlock
