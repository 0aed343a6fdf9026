#include "enforce/run_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace enforce {

// The run's own temporary folder, removed after the run: most runs leave
// it empty, and an empty folder goes with one call.
void DropRunTemp(const std::string& tmp) {
  if (::rmdir(tmp.c_str()) == 0) return;
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

namespace {

// The runs' own temporary folders are made one ahead: a wrap takes the
// folder made after the start before it, and each start makes the next one
// once its child runs, while the Runtime starts up (making a folder on a
// journaled file system costs more than the rest of the wrap). Each folder
// serves one run: a taken one is never handed out again, and one changed
// since it was made (another folder in its place, other permissions) is
// not taken. The one left when this process ends goes with it.
class RunTempFolders {
 public:
  ~RunTempFolders() {
    if (!spare_.empty() && ::getpid() == owner_) ::rmdir(spare_.c_str());
  }

  // A fresh folder under `parent` (0700), or empty with errno.
  std::string Take(const std::string& parent) {
    Spare s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (spare_parent_ == parent) {
        s = {std::move(spare_), dev_, ino_};
        spare_.clear();
      }
    }
    if (!s.path.empty()) {
      struct stat st {};
      if (::lstat(s.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == s.dev && st.st_ino == s.ino &&
          st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700) {
        return s.path;
      }
      ::rmdir(s.path.c_str());  // an empty folder that is not as made: nobody's
    }
    return Make(parent, nullptr);
  }

  // Makes the folder the next start under `parent` takes, unless one is there.
  void MakeAhead(const std::string& parent) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!spare_.empty() && spare_parent_ == parent) return;
    }
    struct stat st {};
    std::string made = Make(parent, &st);
    if (made.empty()) return;
    std::string old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!spare_.empty() && spare_parent_ == parent) {
        old = std::move(made);  // another start made one meanwhile
      } else {
        old = std::move(spare_);
        spare_ = std::move(made);
        spare_parent_ = parent;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
      }
    }
    if (!old.empty()) ::rmdir(old.c_str());
  }

 private:
  struct Spare {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  static std::string Make(const std::string& parent, struct stat* st) {
    std::string path = parent + "/vtrl-run-XXXXXX";
    if (!::mkdtemp(path.data())) return {};
    if (st != nullptr && ::lstat(path.c_str(), st) != 0) {
      const int err = errno;
      ::rmdir(path.c_str());
      errno = err;
      return {};
    }
    return path;
  }

  const pid_t owner_ = ::getpid();  // a forked copy that ends leaves the folder to its owner
  std::mutex mu_;
  std::string spare_, spare_parent_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

RunTempFolders& RunTemps() {
  static RunTempFolders folders;
  return folders;
}
}  // namespace

std::string TakeRunTemp(const std::string& parent) { return RunTemps().Take(parent); }
void MakeRunTempAhead(const std::string& parent) { RunTemps().MakeAhead(parent); }

}  // namespace enforce
