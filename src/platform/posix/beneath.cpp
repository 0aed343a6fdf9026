#include "platform/beneath.h"
#include "platform/posix/entry_kind_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

base::Error SysError(int err, const std::string& what) {
  std::string kind;
  if (err == ELOOP) kind = "link";
  if (err == ENOENT) kind = "not_found";
  base::Error e = base::Error::FromErrno(err, what + ": " + std::strerror(err));
  return kind.empty() ? e : base::Error::New(e.message(), kind);
}

BeneathEntry FromStat(std::string name, const struct stat& st) {
  BeneathEntry e;
  e.name = std::move(name);
  e.kind = EntryKindOfMode(st.st_mode);
  e.size = e.kind == EntryKind::kFile ? static_cast<int64_t>(st.st_size) : 0;
  e.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return e;
}

std::vector<std::string> Parts(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool CleanName(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

// A folder descriptor that closes itself.
struct Dir {
  int fd = -1;
  Dir() = default;
  explicit Dir(int f) : fd(f) {}
  Dir(Dir&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder made of `parts` below `root_fd`, one name at a time,
// never through a link. With `make`, missing folders are created.
base::Result<Dir> WalkFolders(int root_fd, const std::vector<std::string>& parts, std::size_t count, bool make,
                              uint32_t dir_mode) {
  Dir cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return SysError(errno, "dup");
  std::string so_far;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    if (!CleanName(part)) return base::Error::New("路径含有非法的一节：" + part, "bad_path");
    so_far += (so_far.empty() ? "" : "/") + part;
    int next = ::openat(cur.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(cur.fd, part.c_str(), static_cast<mode_t>(dir_mode)) != 0 && errno != EEXIST) {
        return SysError(errno, "mkdir " + so_far);
      }
      next = ::openat(cur.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      if (err == ENOTDIR) {
        // A link to a folder fails with ENOTDIR under O_NOFOLLOW on some
        // systems; say which it was.
        struct stat st;
        if (::fstatat(cur.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      }
      return SysError(err, "open " + so_far);
    }
    cur = Dir(next);
  }
  return cur;
}

std::string ParentOf(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

}  // namespace

// --- reader ---------------------------------------------------------------

struct BeneathReader::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

BeneathReader::BeneathReader() = default;
BeneathReader::~BeneathReader() = default;
BeneathReader::BeneathReader(BeneathReader&&) noexcept = default;
BeneathReader& BeneathReader::operator=(BeneathReader&&) noexcept = default;

base::Result<std::size_t> BeneathReader::Read(char* buf, std::size_t n) {
  if (!impl_) return base::Error::New("read: file not open");
  for (;;) {
    ssize_t got = ::read(impl_->fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return SysError(errno, "read");
  }
}

std::optional<std::size_t> BeneathReader::SizeNow() const {
  struct stat st;
  if (!impl_ || ::fstat(impl_->fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

// --- writer ---------------------------------------------------------------

struct BeneathWriter::Impl {
  int dir = -1;
  int fd = -1;
  std::string name, part, shown;
  bool done = false;
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (!done && dir >= 0) ::unlinkat(dir, part.c_str(), 0);
    if (dir >= 0) ::close(dir);
  }
};

BeneathWriter::BeneathWriter() = default;
BeneathWriter::~BeneathWriter() = default;
BeneathWriter::BeneathWriter(BeneathWriter&&) noexcept = default;
BeneathWriter& BeneathWriter::operator=(BeneathWriter&&) noexcept = default;

void BeneathWriter::Abandon() { impl_.reset(); }

base::Error BeneathWriter::Write(std::string_view data) {
  if (!impl_ || impl_->fd < 0) return base::Error::New("write: file not open");
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno, "write " + impl_->shown);
    }
    if (n == 0) return SysError(EIO, "write " + impl_->shown);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Error BeneathWriter::Commit() {
  if (!impl_ || impl_->fd < 0) return base::Error::New("commit: file not open");
  int rc = ::close(impl_->fd);
  impl_->fd = -1;
  if (rc != 0) {
    base::Error e = SysError(errno, "close " + impl_->shown);
    impl_.reset();
    return e;
  }
  // The target may have turned into a link or a folder since Create looked:
  // a rename replaces a link itself (never what it points at) and fails on
  // a folder, so nothing outside is touched either way.
  if (::renameat(impl_->dir, impl_->part.c_str(), impl_->dir, impl_->name.c_str()) != 0) {
    base::Error e = SysError(errno, "rename " + impl_->shown);
    impl_.reset();
    return e;
  }
  impl_->done = true;
  impl_.reset();
  return {};
}

// --- folder ---------------------------------------------------------------

// Opens the folder `rel` below `root_fd` in one call, the kernel refusing
// any link on the way and any step outside the root. Errno on failure
// (ENOSYS where the call is missing).
int OpenFolderBeneath(int root_fd, const std::string& rel) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -errno;
  }
}

struct Beneath::Impl {
  int fd = -1;
  std::string root;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // A descriptor of the folder `parts[0..count)`, made when missing. A
  // folder that is there is opened in one call; a handle kept from an
  // earlier file would still point at a folder moved away (and a link put
  // in its place), so none is kept.
  base::Result<Dir> FolderFor(const std::vector<std::string>& parts, std::size_t count, uint32_t dir_mode) const {
    if (count == 0) return WalkFolders(fd, parts, 0, false, dir_mode);
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) {
      if (!CleanName(parts[i])) return base::Error::New("路径含有非法的一节：" + parts[i], "bad_path");
      rel += (i == 0 ? "" : "/") + parts[i];
    }
    int got = OpenFolderBeneath(fd, rel);
    if (got >= 0) return Dir(got);
    // A link on the way (ELOOP), a step out (EXDEV) or a name that is not a
    // folder: the walk below says which; a missing folder is made there.
    return WalkFolders(fd, parts, count, true, dir_mode);
  }
};

Beneath::Beneath() = default;
Beneath::~Beneath() = default;
Beneath::Beneath(Beneath&&) noexcept = default;
Beneath& Beneath::operator=(Beneath&&) noexcept = default;

base::Result<Beneath> Beneath::Open(const std::string& root) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) return SysError(errno, "open " + root);
  Beneath b;
  b.impl_ = std::make_unique<Impl>();
  b.impl_->root = buf;
  b.impl_->fd = ::open(buf, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (b.impl_->fd < 0) return SysError(errno, "open " + root);
  return b;
}

const std::string& Beneath::root() const { return impl_->root; }

base::Result<std::vector<BeneathEntry>> Beneath::List(std::string_view rel) const {
  auto parts = Parts(rel);
  std::size_t up = parts.empty() ? 0 : parts.size() - 1;
  auto parent = WalkFolders(impl_->fd, parts, up, false, 0);
  if (!parent.ok()) return parent.error();
  const char* last = parts.empty() ? "." : parts.back().c_str();
  if (!parts.empty() && !CleanName(parts.back())) return base::Error::New("路径含有非法的一节：" + parts.back(), "bad_path");
  int fd = ::openat(parent->fd, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError(errno, "open " + std::string(rel));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return SysError(err, "opendir " + std::string(rel));
  }
  std::vector<BeneathEntry> out;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {  // an entry gone since it was listed is left out
        BeneathEntry e;
        e.name = std::move(name);
        out.push_back(std::move(e));
      }
      errno = 0;
      continue;
    }
    out.push_back(FromStat(std::move(name), st));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError(err, "readdir " + std::string(rel));
  std::sort(out.begin(), out.end(), [](const BeneathEntry& a, const BeneathEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<BeneathEntry> Beneath::Stat(std::string_view rel) const {
  auto parts = Parts(rel);
  if (parts.empty()) return base::Error::New("stat: empty path", "bad_path");
  auto dir = WalkFolders(impl_->fd, parts, parts.size() - 1, false, 0);
  if (!dir.ok()) return dir.error();
  if (!CleanName(parts.back())) return base::Error::New("路径含有非法的一节：" + parts.back(), "bad_path");
  struct stat st;
  if (::fstatat(dir->fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError(errno, "stat " + std::string(rel));
  }
  return FromStat(parts.back(), st);
}

base::Result<BeneathReader> Beneath::OpenRead(std::string_view rel) const {
  auto parts = Parts(rel);
  if (parts.empty()) return base::Error::New("open: empty path", "bad_path");
  auto dir = WalkFolders(impl_->fd, parts, parts.size() - 1, false, 0);
  if (!dir.ok()) return dir.error();
  if (!CleanName(parts.back())) return base::Error::New("路径含有非法的一节：" + parts.back(), "bad_path");
  int fd = ::openat(dir->fd, parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError(errno, "open " + std::string(rel));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::New("open " + std::string(rel) + ": 不是普通文件", "not_regular");
  }
  // Reads block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  BeneathReader r;
  r.impl_ = std::make_unique<BeneathReader::Impl>();
  r.impl_->fd = fd;
  return r;
}

base::Result<BeneathWriter> Beneath::Create(std::string_view rel, uint32_t dir_mode, uint32_t file_mode) const {
  auto parts = Parts(rel);
  if (parts.empty()) return base::Error::New("create: empty path", "bad_path");
  const std::string& name = parts.back();
  if (!CleanName(name)) return base::Error::New("路径含有非法的一节：" + name, "bad_path");
  auto dir = impl_->FolderFor(parts, parts.size() - 1, dir_mode);
  if (!dir.ok()) {
    if (dir.error().Is("link")) return dir.error();
    return base::Error::New(dir.error().message(), "folder");
  }
  mode_t mode = static_cast<mode_t>(file_mode);
  bool keep_mode = false;
  struct stat st;
  if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Error::New(std::string(rel) + " 是符号链接", "link");
    if (S_ISDIR(st.st_mode)) return base::Error::New(std::string(rel) + " 是目录", "is_dir");
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      keep_mode = true;
    }
  }
  std::string part = name + std::string(kPartSuffix);
  // The part file is made exclusively, so no link is followed; one left by
  // an earlier run (or anything planted in its place) is removed first.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir->fd, part.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(dir->fd, part.c_str(), 0) != 0 && errno != ENOENT) {
      return SysError(errno, "remove " + ParentOf(parts) + "/" + part);
    }
    fd = ::openat(dir->fd, part.c_str(), kFlags, mode);
  }
  if (fd < 0) return SysError(errno, "create " + std::string(rel) + std::string(kPartSuffix));
  if (keep_mode) (void)::fchmod(fd, mode);
  BeneathWriter w;
  w.impl_ = std::make_unique<BeneathWriter::Impl>();
  w.impl_->dir = dir->fd;
  dir->fd = -1;
  w.impl_->fd = fd;
  w.impl_->name = name;
  w.impl_->part = part;
  w.impl_->shown = std::string(rel);
  return w;
}

base::Error Beneath::Remove(std::string_view rel) const {
  auto parts = Parts(rel);
  if (parts.empty()) return base::Error::New("remove: empty path", "bad_path");
  auto dir = WalkFolders(impl_->fd, parts, parts.size() - 1, false, 0);
  if (!dir.ok()) return dir.error();
  if (!CleanName(parts.back())) return base::Error::New("路径含有非法的一节：" + parts.back(), "bad_path");
  if (::unlinkat(dir->fd, parts.back().c_str(), 0) != 0) return SysError(errno, "remove " + std::string(rel));
  return {};
}

namespace {

// Opens the folder `name` in `dir` without following a link; `how` is
// O_PATH for a folder only walked through, O_RDONLY for one to be changed.
base::Result<Dir> OpenFolderAt(int dir, const std::string& name, int how, const std::string& shown) {
  Dir d(::openat(dir, name.c_str(), how | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd >= 0) return d;
  const int err = errno;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Error::New(shown + " 是符号链接", "link");
    if (!S_ISDIR(st.st_mode)) return base::Error::New(shown + " 不是目录", "not_dir");
  }
  return SysError(err, "open " + shown);
}

// A folder just made gets exactly `mode`; made by the superuser in a
// folder of another user (`root`), it becomes that user's.
base::Error SettleMadeFolder(const Dir& made, const struct stat& root, uint32_t mode, const std::string& shown) {
  struct stat st;
  if (::fstat(made.fd, &st) != 0) return SysError(errno, "stat " + shown);
  if (::geteuid() == 0 && st.st_uid != root.st_uid && ::fchown(made.fd, root.st_uid, root.st_gid) != 0) {
    return SysError(errno, "chown " + shown);
  }
  if (::fchmod(made.fd, static_cast<mode_t>(mode & 07777)) != 0) return SysError(errno, "chmod " + shown);
  return {};
}

}  // namespace

base::Error Beneath::SyncCommitted() const {
#ifdef __linux__
  if (::syncfs(impl_->fd) != 0) return SysError(errno, "sync " + impl_->root);
#else
  ::sync();
#endif
  return {};
}

base::Error Beneath::MakeFolders(std::string_view rel, uint32_t dir_mode) const {
  const std::vector<std::string> parts = Parts(rel);
  struct stat root;
  if (::fstat(impl_->fd, &root) != 0) return SysError(errno, "stat " + impl_->root);
  Dir cur(::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return SysError(errno, "dup");
  std::string so_far;
  for (const std::string& part : parts) {
    if (!CleanName(part)) return base::Error::New("路径含有非法的一节：" + part, "bad_path");
    so_far += (so_far.empty() ? "" : "/") + part;
    // Only rwx of the owner at first: nobody else reaches the folder before
    // it has its final owner and bits.
    const bool made = ::mkdirat(cur.fd, part.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return SysError(errno, "mkdir " + so_far);
    auto next = OpenFolderAt(cur.fd, part, made ? O_RDONLY : O_PATH, so_far);
    if (!next.ok()) return next.error();
    if (made) {
      if (auto err = SettleMadeFolder(*next, root, dir_mode, so_far)) return err;
    } else {
      struct stat st;
      if (::fstat(next->fd, &st) != 0) return SysError(errno, "stat " + so_far);
      if (st.st_uid != root.st_uid && st.st_uid != ::geteuid()) {
        return base::Error::New(so_far + " 属于另一个用户（uid " + std::to_string(st.st_uid) + "）", "owner");
      }
    }
    cur = std::move(*next);
  }
  return {};
}

}  // namespace platform
