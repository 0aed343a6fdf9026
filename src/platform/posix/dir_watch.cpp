#include "platform/dir_watch.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_set>
#endif

namespace platform {

#ifdef __linux__
namespace {

// File systems whose changes all pass through this kernel, so that every
// change reaches the watch. Network and user-space file systems can change
// under us without a word.
bool ReportsEveryChange(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
    case 0xca451a4e:  // bcachefs
    case 0x2011bab0:  // exfat
    case 0x7366746e:  // ntfs3
    case 0x5346544e:  // ntfs
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kContentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr uint32_t kMask = kNameEvents | kContentEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// A file's inode: writes through any of its names, attributes (its link
// count among them: a new name made anywhere), the end of a writable open
// or mapping, and its own move or removal. IN_MASK_ADD: a folder that
// turned up at the name keeps its folder watch's events (a superset).
constexpr uint32_t kFileMask = kContentEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;

class Inotify final : public DirWatch {
 public:
  Inotify(int fd, int64_t limit) : fd_(fd), limit_(limit) {}
  ~Inotify() override { ::close(fd_); }

  base::Result<int> Add(const DirRef& dir) override {
    const int dirfd = dir.fd;
    if (dirfd < 0) return base::Error::New("a folder is watched through its open descriptor here", "invalid");
    if (auto checked = Watchable(dirfd); !checked.ok()) return checked.error();
    // The descriptor's own entry in /proc names the folder it has open, so
    // the watch lands on that folder whatever its path has become.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", dirfd);
    int wd = ::inotify_add_watch(fd_, path, kMask);
    if (wd < 0) return AddFailed(errno);
    std::lock_guard<std::mutex> lock(mu_);
    if (ids_.contains(wd)) return wd;  // already watched
    if (WatchesLocked() >= limit_ && !files_.contains(wd)) {
      ::inotify_rm_watch(fd_, wd);  // its end notice is not reported: the id is not ours
      return base::Error::New("folder watch limit reached (" + std::to_string(limit_) + ")", "watch_limit");
    }
    ids_.insert(wd);
    return wd;
  }

  base::Result<int> AddFile(const DirRef& dir, const char* name) override {
    const int dirfd = dir.fd;
    if (dirfd < 0) return base::Error::New("a file is watched through its folder's open descriptor here", "invalid");
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
      return base::Error::New("a file is watched by its own name in its folder", "invalid");
    }
    if (auto checked = Watchable(dirfd); !checked.ok()) return checked.error();
    // The folder's descriptor names the folder whatever its path has
    // become; the name itself is not followed when it is a link.
    std::string path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    int wd = ::inotify_add_watch(fd_, path.c_str(), kFileMask);
    if (wd < 0) return AddFailed(errno);
    std::lock_guard<std::mutex> lock(mu_);
    if (ids_.contains(wd)) return base::Error::New(std::string(name) + " is a watched folder", "invalid");
    if (files_.contains(wd)) return wd;  // already watched, through this name or another
    // Files leave an eighth of the limit to folders: a folder's watch
    // spares its listing, a file's only its examination.
    if (WatchesLocked() >= limit_ - limit_ / 8) {
      ::inotify_rm_watch(fd_, wd);
      return base::Error::New("file watch limit reached (" + std::to_string(limit_ - limit_ / 8) + ")", "watch_limit");
    }
    files_.insert(wd);
    return wd;
  }

  std::vector<DirWatchEvent> Drain() override {
    std::vector<DirWatchEvent> out;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: nothing more queued
      std::lock_guard<std::mutex> lock(mu_);
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) {
          out.push_back({-1, DirWatchEvent::kLost});
          continue;
        }
        // A file's watch: whatever happened, its state must be looked at
        // again (its end included).
        if (files_.contains(e->wd)) {
          out.push_back({e->wd, DirWatchEvent::kFile});
          if (e->mask & IN_IGNORED) files_.erase(e->wd);
          if (!ids_.contains(e->wd)) continue;
        }
        if (e->mask & IN_IGNORED) {
          // The watch ended (its folder removed, or the watch dropped).
          if (ids_.erase(e->wd) > 0) out.push_back({e->wd, DirWatchEvent::kGone});
          continue;
        }
        if (e->mask & IN_MOVE_SELF) out.push_back({e->wd, DirWatchEvent::kMoved});
        else if (e->mask & IN_DELETE_SELF) out.push_back({e->wd, DirWatchEvent::kGone});
        else if ((e->mask & IN_ISDIR) && (e->mask & (IN_MOVED_FROM | IN_MOVED_TO))) out.push_back({e->wd, DirWatchEvent::kFolderMoved});
        else if (e->len > 0 && (e->mask & kContentEvents) && !(e->mask & kNameEvents)) out.push_back({e->wd, DirWatchEvent::kFiles});
        else out.push_back({e->wd, DirWatchEvent::kEntries});
      }
    }
    return out;
  }

  int64_t watches() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return WatchesLocked();
  }
  int64_t limit() const override { return limit_; }

 private:
  // Only a file system whose changes all pass through this kernel.
  static base::Result<bool> Watchable(int dirfd) {
    struct statfs fs;
    if (::fstatfs(dirfd, &fs) != 0) return base::Error::FromErrno(errno, std::string("statfs: ") + std::strerror(errno));
    if (!ReportsEveryChange(fs.f_type)) return base::Error::New("this file system does not report every change", "not_watchable");
    return true;
  }
  static base::Error AddFailed(int err) {
    if (err == ENOSPC) return base::Error::New("the system's watch limit is reached", "watch_limit");
    return base::Error::FromErrno(err, std::string("inotify_add_watch: ") + std::strerror(err));
  }

  int64_t WatchesLocked() const { return static_cast<int64_t>(ids_.size() + files_.size()); }

  const int fd_;
  const int64_t limit_;
  // Files are added from several threads at once, beside the rest: the
  // system call goes first, and the ids are checked and kept under `mu_`.
  mutable std::mutex mu_;
  std::unordered_set<int> ids_;    // folders
  std::unordered_set<int> files_;  // single files
};

}  // namespace

base::Result<std::unique_ptr<DirWatch>> DirWatch::Start(Options opts) {
  int64_t limit = opts.max_watches;
  if (limit <= 0) {
    int64_t sys = SystemDirWatchLimit();
    limit = sys > 0 ? sys / 2 : 4096;
  }
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return base::Error::New(std::string("folder change notifications are not available now: ") + std::strerror(err),
                            "not_available");
  }
  return std::unique_ptr<DirWatch>(new Inotify(fd, limit));
}

int64_t SystemDirWatchLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  long long v = 0;
  if (!(in >> v) || v < 0) return 0;
  return v;
}

#else

base::Result<std::unique_ptr<DirWatch>> DirWatch::Start(Options) {
  return base::Error::New("folder change notifications are not available on this system", "not_available");
}

int64_t SystemDirWatchLimit() { return 0; }

#endif

}  // namespace platform
