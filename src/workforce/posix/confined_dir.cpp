/*
 * Reads, replaces and locks files by plain name inside one directory, working relative to a
 * descriptor that stays open for the object's lifetime. Open and Sub get that descriptor through
 * OpenDirAt, and Read, WriteWhole and TakeLock then pass it to the system calls with the bare
 * name. Each of them first puts the name through PlainFileName, so a name cannot climb out or
 * descend. Full paths from PathOf serve error messages and the label of a subfolder. Locking
 * combines a process-wide mutex with a file lock under one deadline.
 */
#include "workforce/confined_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/atomic_file.h"

namespace workforce {
namespace {

base::Error PathErr(const char* op, const std::string& path, int err) {
  base::Error e = base::Error::FromErrno(err, std::string(op) + " " + path);
  // A missing entry gets its own code, so callers can tell absence from a real failure; other
  // errors keep the errno mapping.
  if (err == ENOENT) return base::Error::New(e.message(), kErrNotFound);
  return e;
}

base::Error Unsafe(const std::string& path, const std::string& what) {
  return base::Error::New(path + ": " + what, kErrUnsafePath);
}

// Why an entry may not be used, judged without following it; empty when it
// is of the wanted type.
std::string EntryProblem(const struct stat& st, bool want_dir) {
  if (S_ISLNK(st.st_mode)) return "是符号链接 —— 拒绝跟随（它可能指向工作区外）";
  if (want_dir && !S_ISDIR(st.st_mode)) return "不是文件夹";
  if (!want_dir && !S_ISREG(st.st_mode)) return "不是普通文件";
  return "";
}

base::Result<int> OpenDirAt(int parent, const std::string& shown, std::string_view name, bool create, int mode) {
  std::string n(name);
  struct stat st;
  if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err != ENOENT || !create) return PathErr("stat", shown, err);
    // EEXIST is tolerated because another process may create the folder between the stat and this
    // call. The second stat then judges whatever is there now, whoever made it.
    if (::mkdirat(parent, n.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return PathErr("mkdir", shown, errno);
    }
    if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathErr("stat", shown, errno);
  }
  if (std::string why = EntryProblem(st, true); !why.empty()) return Unsafe(shown, why);
  // The entry can be swapped after the stat, so the open repeats both demands, directory and no
  // link. ELOOP or ENOTDIR here means it changed in between, and is reported as an unsafe path
  // instead of a plain open failure.
  int fd = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return Unsafe(shown, "在打开时变成了符号链接或别的东西 —— 拒绝跟随");
    return PathErr("open", shown, err);
  }
  return fd;
}

std::string RandomHex() {
  // One generator per thread, so no lock is needed. The buffer holds 16 hex digits and the
  // terminating NUL.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Mutexes of lock files held by this process, by file identity.
std::timed_mutex& ProcessLockFor(dev_t dev, ino_t ino) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::unique_ptr<std::timed_mutex>> locks;
  std::lock_guard<std::mutex> g(mu);
  // Slots are not removed, and map nodes do not move on insertion, so the returned reference stays
  // valid after the guard is released. FileLock relies on this when it keeps the pointer.
  auto& slot = locks[{dev, ino}];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

// Owns a descriptor with flock held and a mutex already locked. A timed_mutex must be unlocked by
// the thread that locked it, so the lock has to be destroyed on the thread that took it.
class FileLock : public ConfinedDir::Lock {
 public:
  FileLock(int fd, std::timed_mutex* mu) : fd_(fd), mu_(mu) {}
  ~FileLock() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // The mutex goes last: a waiting thread of this process wakes only once the file lock has been
    // dropped.
    mu_->unlock();
  }

 private:
  int fd_;
  std::timed_mutex* mu_;
};

}  // namespace

bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set. Without that check, a name with an embedded
  // NUL would be cut short at c_str() and reach a different entry than the one checked.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

base::Result<std::shared_ptr<ConfinedDir>> ConfinedDir::Open(const std::string& path, bool create, int mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  // "/a/b//" is trimmed to "/a/b" and gives parent "/a" and name "b"; "/x" gives "/" and "x"; "x"
  // gives "." and "x". A lone "/" leaves an empty name, which the next check refuses.
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!PlainFileName(name)) return Unsafe(path, "不是一个普通的文件夹名");
  if (create) {
    if (base::Error err = platform::MkdirAll(parent, mode)) return err;
  }
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return PathErr("open", parent, errno);
  auto fd = OpenDirAt(pfd, p, name, create, mode);
  ::close(pfd);
  if (!fd.ok()) return fd.error();
  // The new object takes over the descriptor and its destructor closes it; the parent's descriptor
  // was needed only for the lookup.
  return std::shared_ptr<ConfinedDir>(new ConfinedDir(*fd, p));
}

base::Result<std::shared_ptr<ConfinedDir>> ConfinedDir::Sub(std::string_view name, bool create, int mode) const {
  if (!PlainFileName(name)) return Unsafe(PathOf(name), "不是一个普通的文件夹名");
  auto fd = OpenDirAt(fd_, PathOf(name), name, create, mode);
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<ConfinedDir>(new ConfinedDir(*fd, PathOf(name)));
}

ConfinedDir::~ConfinedDir() { ::close(fd_); }

std::string ConfinedDir::PathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

base::Result<std::string> ConfinedDir::Read(std::string_view name, size_t max_bytes) const {
  const std::string shown = PathOf(name);
  if (!PlainFileName(name)) return Unsafe(shown, "不是一个普通的文件名");
  std::string n(name);
  // Non-blocking: a FIFO planted under the name must not hang the reader.
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Unsafe(shown, "是符号链接 —— 拒绝跟随（它可能指向工作区外）");
    return PathErr("open", shown, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PathErr("stat", shown, err);
  }
  std::string why = EntryProblem(st, false);
  // A second hard link is refused because the same content may also live under a name outside this
  // directory, which the file type alone cannot show.
  if (why.empty() && st.st_nlink > 1) why = "有不止一个硬链接 —— 拒绝读（它可能就是工作区外的某个文件）";
  if (!why.empty()) {
    ::close(fd);
    return Unsafe(shown, why);
  }
  // The limit is inclusive: with max_bytes 10, a 10-byte file is read and an 11-byte file is
  // refused before anything is allocated for it.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return base::Error::New(shown + ": 文件有 " + std::to_string(st.st_size) + " 字节，超过上限 " +
                                std::to_string(max_bytes) + " —— 不读",
                            kErrTooLarge);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathErr("read", shown, err);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    // The file may grow after the fstat, so the limit is tested again on what was really read. A
    // partial result is not returned.
    if (out.size() > max_bytes) {
      ::close(fd);
      return base::Error::New(shown + ": 文件读着读着超过了上限 " + std::to_string(max_bytes) + " 字节 —— 不读",
                              kErrTooLarge);
    }
  }
  ::close(fd);
  return out;
}

base::Error ConfinedDir::WriteWhole(std::string_view name, std::string_view data, int mode) const {
  const std::string shown = PathOf(name);
  if (!PlainFileName(name)) return Unsafe(shown, "不是一个普通的文件名");
  std::string n(name);
  struct stat st;
  // Only a missing entry or a regular file may be replaced. The link count does not matter here,
  // since the rename swaps the name and leaves the old file's content alone.
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (std::string why = EntryProblem(st, false); !why.empty()) return Unsafe(shown, why);
  } else if (errno != ENOENT) {
    return PathErr("stat", shown, errno);
  }

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file sits in the same directory, so the rename stays within one file system.
    // For name "a" and process 42 it is ".a.tmp.42." followed by 16 hex digits. O_EXCL makes a
    // collision fail with EEXIST, which alone leads to another try, 16 in all.
    tmp = "." + n + ".tmp." + std::to_string(::getpid()) + "." + RandomHex();
    fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return PathErr("open", PathOf(tmp), errno);
  }
  if (fd < 0) return PathErr("open", PathOf(tmp), EEXIST);
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(fd_, tmp.c_str(), 0);
    return err;
  };
  // The file starts at 0600 and gets its final mode here; unlike the mode given to openat, fchmod
  // is not reduced by the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(PathErr("chmod", PathOf(tmp), errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(PathErr("write", PathOf(tmp), errno));
    }
    off += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) return fail(PathErr("sync", PathOf(tmp), errno));
  int closed = ::close(fd);
  // Cleared before the result is checked, so that fail removes the temporary file but does not
  // close the same descriptor number twice.
  fd = -1;
  if (closed != 0) return fail(PathErr("close", PathOf(tmp), errno));
  // The rename replaces the directory entry itself: even a link planted
  // after the check above is replaced, never written through.
  if (::renameat(fd_, tmp.c_str(), fd_, n.c_str()) != 0) {
    return fail(base::Error::FromErrno(errno, "rename " + PathOf(tmp) + " " + shown));
  }
  (void)::fsync(fd_);
  return {};
}

base::Result<std::unique_ptr<ConfinedDir::Lock>> ConfinedDir::TakeLock(std::string_view name,
                                                                       std::chrono::milliseconds wait) const {
  const std::string shown = PathOf(name);
  if (!PlainFileName(name)) return Unsafe(shown, "不是一个普通的文件名");
  std::string n(name);
  int fd = ::openat(fd_, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Unsafe(shown, "是符号链接 —— 拒绝跟随");
    return PathErr("open", shown, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unsafe(shown, "不是普通文件");
  }
  // Both waits share this deadline: if wait is 200 ms and the mutex takes 150, about 50 remain for
  // the file lock.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::timed_mutex& mu = ProcessLockFor(st.st_dev, st.st_ino);
  auto busy = [&] {
    return base::Error::New(shown + ": 等了 " + std::to_string(wait.count()) +
                                " 毫秒，记忆锁仍被别的任务或进程占着 —— 这一次不读写记忆",
                            kErrLockBusy);
  };
  // Threads of this process queue here, other processes at flock below. A thread that already
  // holds this lock must not ask for it again, as a timed_mutex is not recursive.
  if (!mu.try_lock_until(deadline)) {
    ::close(fd);
    return busy();
  }
  for (;;) {
    // flock has no timeout, so it is polled without blocking, every 5 ms. The attempt comes before
    // the deadline test, so even a wait of zero gets one try.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      mu.unlock();
      ::close(fd);
      return PathErr("lock", shown, err);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      mu.unlock();
      ::close(fd);
      return busy();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::unique_ptr<Lock>(new FileLock(fd, &mu));
}

}  // namespace workforce
