/*
 * Works on folders through an open descriptor instead of a path, so an OpenDir stays with the
 * folder it opened even when that folder is renamed. Open starts from a path and Child goes down
 * by one name, and both give an OpenDir whose Impl owns its own descriptor. Methods that take a
 * name check it with EntryName first, then make a system call relative to the descriptor. Failed
 * calls come back as errors built from errno. CheckListable stands apart and needs only a path.
 */
#include "platform/dir_list.h"
#include "platform/posix/entry_kind_posix.h"
#include "platform/posix/stat_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VT_HAVE_OPENAT2 1
#endif

#include "platform/fd.h"
#include "platform/posix/open_dir.h"
#include "platform/posix/open_flags.h"
#include "platform/posix/sys_error.h"

namespace platform {


// Defaulted here, where Impl is a complete type, as unique_ptr needs in order to destroy it. A
// default-made or moved-from OpenDir has a null impl_, which the methods test before they use the
// descriptor.
OpenDir::OpenDir() = default;
OpenDir::~OpenDir() = default;
OpenDir::OpenDir(OpenDir&&) noexcept = default;
OpenDir& OpenDir::operator=(OpenDir&&) noexcept = default;

namespace {

// O_DIRECTORY makes the open fail on anything but a folder. O_NOFOLLOW refuses a link in the last
// component only.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// ENOSYS or EPERM from openat2 sets the static flag, so later calls go straight to openat. Any
// other error, such as ENOENT, is final and is not tried again.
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


// A slash would let the kernel walk on into other folders, and a leading one would make it ignore
// the descriptor altogether.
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
  // The umask is taken off `mode`: 0777 under a umask of 022 makes a folder with 0755.
  if (::mkdirat(impl_->fd.get(), n.c_str(), static_cast<mode_t>(mode)) != 0) return posix::SysError(errno, "mkdir", n);
  return {};
}

base::Result<File> OpenDir::OpenFile(std::string_view name, OpenMode how, std::uint32_t mode) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("open " + n + ": 不是一个目录项名");
  // A link at the name is refused, not followed. `mode` counts only when the flags create the
  // file.
  const int fd = ::openat(impl_->fd.get(), n.c_str(), posix::OpenFlags(how) | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return posix::SysError(errno, "open", n);
  return File::Adopt(fd, n);
}

base::Error OpenDir::List(std::vector<DirEntry>* out) const {
  out->clear();
  if (!impl_) return base::Error::New("目录没有打开");
  // Read from the first entry in large blocks, each name copied once, into
  // its place: a readdir stream over a copy of the descriptor, each entry
  // built and then moved in, took about 40% more instructions per entry
  // (the escape check that looks up every folder lists each folder of the
  // workspace: `vt_bench_scan 10000 9 100 looked-up` under callgrind).
  const int fd = impl_->fd.get();
  // The offset belongs to the descriptor and stays where the last listing ended, so without this
  // rewind a second List would find nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Error::FromErrno(errno, "seek");
  DirBlock block;
  for (;;) {
    const base::Result<bool> more = ReadBlock(&block);
    // An error part way leaves the entries read so far in `out`.
    if (!more.ok()) return more.error();
    if (!*more) return {};
    DirBlockEntry e;
    while (block.Next(&e)) {
      EntryKind kind = e.kind;
      // Only an entry that came without its kind costs a stat call.
      if (!e.kind_known) {
        struct stat st {};
        if (::fstatat(fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        kind = EntryKindOfMode(st.st_mode);
      }
      DirEntry& d = out->emplace_back();
      d.name.assign(e.name);
      d.kind = kind;
    }
  }
}

base::Result<FileInfo> OpenDir::Stat(std::string_view name) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("stat " + n + ": 不是一个目录项名");
  struct stat st {};
  // A link is described itself, not its target.
  if (::fstatat(impl_->fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return posix::SysError(errno, "stat", n);
  return posix::InfoOfStat(st);
}

base::Result<std::string> OpenDir::ReadLink(std::string_view name) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("readlink " + n + ": 不是一个目录项名");
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t got = ::readlinkat(impl_->fd.get(), n.c_str(), buf.data(), buf.size());
    if (got < 0) return posix::SysError(errno, "readlink", n);
    // readlinkat cuts a long target short without an error, so a full buffer may hold only part of
    // it. Exactly 4096 bytes leads to another try with 8192; 4095 is known to be whole. No
    // terminator is written, hence the explicit length.
    if (static_cast<std::size_t>(got) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(got));
    buf.resize(buf.size() * 2);
  }
}

base::Error OpenDir::MakeLink(std::string_view name, const std::string& target) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("symlink " + n + ": 不是一个目录项名");
  // The target is stored as given; it is not checked and need not exist.
  if (::symlinkat(target.c_str(), impl_->fd.get(), n.c_str()) != 0) return posix::SysError(errno, "symlink", n);
  return {};
}

base::Error OpenDir::HardLink(std::string_view name, const OpenDir& to, std::string_view link_name) const {
  std::string n(name), l(link_name);
  if (!impl_ || !to.impl_ || !EntryName(n) || !EntryName(l)) {
    return base::Error::New("link " + n + " " + l + ": 不是一个目录项名");
  }
  // With flags 0, a link at `name` gets the new name itself and is not followed.
  if (::linkat(impl_->fd.get(), n.c_str(), to.impl_->fd.get(), l.c_str(), 0) != 0) {
    return posix::SysError(errno, "link " + n, l);
  }
  return {};
}

base::Error OpenDir::Rename(std::string_view from, std::string_view to) const {
  std::string f(from), t(to);
  if (!impl_ || !EntryName(f) || !EntryName(t)) return base::Error::New("rename " + f + " " + t + ": 不是一个目录项名");
  // Both names are in this folder. An existing file at `to` is replaced in one step.
  if (::renameat(impl_->fd.get(), f.c_str(), impl_->fd.get(), t.c_str()) != 0) {
    return posix::SysError(errno, "rename " + f, t);
  }
  return {};
}

base::Error OpenDir::Remove(std::string_view name) const {
  std::string n(name);
  if (!impl_ || !EntryName(n)) return base::Error::New("remove " + n + ": 不是一个目录项名");
  // Without AT_REMOVEDIR the call refuses folders.
  if (::unlinkat(impl_->fd.get(), n.c_str(), 0) != 0) return posix::SysError(errno, "remove", n);
  return {};
}

base::Error OpenDir::Sync() const {
  if (!impl_) return base::Error::New("目录没有打开");
  // Syncing the folder is what makes its entries durable, such as a name just changed by Rename.
  if (::fsync(impl_->fd.get()) != 0) return base::Error::FromErrno(errno, "sync");
  return {};
}

base::Error CheckListable(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return posix::SysError(errno, "open", path);
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart. The value is saved before closedir, which may change it.
  errno = 0;
  const int err = ::readdir(d) == nullptr ? errno : 0;
  ::closedir(d);
  if (err != 0) return posix::SysError(err, "read", path);
  return {};
}

}  // namespace platform
