#include "platform/dir_list.h"
#include "platform/posix/entry_kind_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VT_HAVE_OPENAT2 1
#endif

#include "platform/fd.h"
#include "platform/posix/open_flags.h"
#include "platform/posix/sys_error.h"

namespace platform {

struct OpenDir::Impl {
  platform::Fd fd;
};

OpenDir::OpenDir() = default;
OpenDir::~OpenDir() = default;
OpenDir::OpenDir(OpenDir&&) noexcept = default;
OpenDir& OpenDir::operator=(OpenDir&&) noexcept = default;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int OpenChildFd(int parent, const std::string& name) {
#ifdef VT_HAVE_OPENAT2
  static bool no_openat2 = false;
  if (!no_openat2) {
    struct open_how how {};
    how.flags = kDirFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -1;
    no_openat2 = true;  // an old kernel, or a filter that refuses the call
  }
#endif
  return ::openat(parent, name.c_str(), kDirFlags);
}


bool EntryName(std::string_view name) { return !name.empty() && name.find('/') == std::string_view::npos; }

}  // namespace

base::Result<OpenDir> OpenDir::Open(const std::string& path, Follow follow) {
  int fd = ::open(path.c_str(), follow == Follow::kLinks ? kDirFlags & ~O_NOFOLLOW : kDirFlags);
  if (fd < 0) return posix::SysError(errno, "open", path);
  OpenDir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->fd = platform::Fd(fd);
  return d;
}

base::Result<OpenDir> OpenDir::Child(std::string_view name) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("open " + n + ": 不是一个目录项名");
  int fd = OpenChildFd(impl_->fd.get(), n);
  if (fd < 0) return posix::SysError(errno, "open", n);
  OpenDir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->fd = platform::Fd(fd);
  return d;
}

base::Error OpenDir::MakeChild(std::string_view name, std::uint32_t mode) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("mkdir " + n + ": 不是一个目录项名");
  if (::mkdirat(impl_->fd.get(), n.c_str(), static_cast<mode_t>(mode)) != 0) return posix::SysError(errno, "mkdir", n);
  return {};
}

base::Result<File> OpenDir::OpenFile(std::string_view name, OpenMode how, std::uint32_t mode) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("open " + n + ": 不是一个目录项名");
  const int fd = ::openat(impl_->fd.get(), n.c_str(), posix::OpenFlags(how) | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return posix::SysError(errno, "open", n);
  return File::Adopt(fd, n);
}

base::Error OpenDir::List(std::vector<DirEntry>* out) const {
  out->clear();
  if (!impl_) return base::Error::New("目录没有打开");
  // fdopendir takes the descriptor over: list through a copy.
  int dup = ::fcntl(impl_->fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Error::FromErrno(errno, "dup");
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    int e = errno;
    ::close(dup);
    return base::Error::FromErrno(e, "fdopendir");
  }
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return base::Error::FromErrno(err, "readdir");
      return {};
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry d;
    d.name = std::string(name);
    switch (e->d_type) {
      case DT_DIR: d.kind = EntryKind::kDir; break;
      case DT_REG: d.kind = EntryKind::kFile; break;
      case DT_LNK: d.kind = EntryKind::kLink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        d.kind = EntryKindOfMode(st.st_mode);
        break;
      }
      default: d.kind = EntryKind::kOther; break;
    }
    out->push_back(std::move(d));
  }
}

}  // namespace platform
