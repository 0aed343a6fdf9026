#include "enforce/run_temp.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/entry_ops.h"
#include "platform/os.h"
#include "platform/paths.h"

namespace enforce {

bool StillOursAlone(const platform::FileInfo& info, std::uint32_t mode) {
  if (info.owner != platform::CurrentUserId()) return false;
  return platform::HostOs() == platform::Os::kWindows || (info.mode & 07777) == mode;
}

// The run's own temporary folder, removed after the run: most runs leave
// it empty, and an empty folder goes with one call.
void DropRunTemp(const std::string& tmp) {
  if (!platform::RemoveEmptyDir(tmp)) return;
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
    if (!spare_.empty() && platform::CurrentPid() == owner_) (void)platform::RemoveEmptyDir(spare_);
  }

  // A fresh folder under `parent` (0700).
  base::Result<std::string> Take(const std::string& parent) {
    Spare s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (spare_parent_ == parent) {
        s = {std::move(spare_), made_};
        spare_.clear();
      }
    }
    if (!s.path.empty()) {
      auto st = platform::StatPath(s.path, platform::Follow::kNoLinks);
      if (st.ok() && st->kind == platform::EntryKind::kDir && st->SameFile(s.made) && StillOursAlone(*st, 0700)) {
        return s.path;
      }
      (void)platform::RemoveEmptyDir(s.path);  // an empty folder that is not as made: nobody's
    }
    return Make(parent, nullptr);
  }

  // Makes the folder the next start under `parent` takes, unless one is there.
  void MakeAhead(const std::string& parent) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!spare_.empty() && spare_parent_ == parent) return;
    }
    platform::FileInfo st;
    auto made = Make(parent, &st);
    if (!made.ok()) return;
    std::string old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!spare_.empty() && spare_parent_ == parent) {
        old = std::move(*made);  // another start made one meanwhile
      } else {
        old = std::move(spare_);
        spare_ = std::move(*made);
        spare_parent_ = parent;
        made_ = st;
      }
    }
    if (!old.empty()) (void)platform::RemoveEmptyDir(old);
  }

 private:
  struct Spare {
    std::string path;
    platform::FileInfo made;
  };

  // A new folder; what it is as made goes to `st` when given.
  static base::Result<std::string> Make(const std::string& parent, platform::FileInfo* st) {
    auto path = platform::MakeTempDir(parent, "vtrl-run-");
    if (!path.ok() || st == nullptr) return path;
    auto info = platform::StatPath(*path, platform::Follow::kNoLinks);
    if (!info.ok()) {
      (void)platform::RemoveEmptyDir(*path);
      return info.error();
    }
    *st = *info;
    return path;
  }

  const platform::Pid owner_ = platform::CurrentPid();  // a forked copy that ends leaves the folder to its owner
  std::mutex mu_;
  std::string spare_, spare_parent_;
  platform::FileInfo made_;
};

RunTempFolders& RunTemps() {
  static RunTempFolders folders;
  return folders;
}
}  // namespace

base::Result<std::string> TakeRunTemp(const std::string& parent) { return RunTemps().Take(parent); }
void MakeRunTempAhead(const std::string& parent) { RunTemps().MakeAhead(parent); }

}  // namespace enforce
