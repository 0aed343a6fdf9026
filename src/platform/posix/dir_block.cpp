// Folders read in large blocks and their entries examined one call each,
// for walks of whole trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VT_BLOCK_OPENAT2 1
#endif

#include "platform/dir_list.h"
#include "platform/posix/open_dir.h"
#include "platform/posix/open_flags.h"
#include "platform/posix/stat_info.h"
#include "platform/posix/sys_error.h"

namespace platform {

namespace posix {

// Opens `rel` below `dirfd` with no link followed in any part. Returns a descriptor the caller
// owns, or -1 with errno set.
int OpenNoLinks(int dirfd, const std::string& rel, int flags) {
#ifdef VT_BLOCK_OPENAT2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // These errors mean the call is absent, blocked or can't take this path or struct, so the walk
  // below tries instead. Others, such as ELOOP for a link, are final.
  if (errno != ENOSYS && errno != ENAMETOOLONG && errno != E2BIG && errno != EPERM) return -1;
#endif
  // One name at a time.
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  // The loop closes `cur` at each step, so it starts from a duplicate and the caller's `dirfd`
  // stays open.
  if (cur < 0) return -1;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = rel.find('/', i);
    std::string part = rel.substr(i, j == std::string::npos ? std::string::npos : j - i);
    bool last = j == std::string::npos;
    // For "a/b/c", a and b are opened as mere path handles and only c gets the caller's flags.
    int next = last ? ::openat(cur, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                    : ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the reason of a failed open is kept across it.
    int saved = errno;
    ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    cur = next;
    i = j + 1;
  }
}

}  // namespace posix

namespace {

// Bytes of folder entries read per call.
constexpr std::size_t kBlockBytes = 64 * 1024;

int64_t StatxNanos(const statx_timestamp& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// What a walk keeps of an entry; the rest is taken when the system gives it.
constexpr unsigned kStatxWanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO;

}  // namespace

struct DirBlock::Impl {
  // Made of 8-byte units because the kernel's records are aligned to 8; 65536 bytes are 8192
  // units, left uninitialised.
  std::unique_ptr<uint64_t[]> bytes{new uint64_t[kBlockBytes / sizeof(uint64_t)]};
  // `size` is the number of bytes filled by the last read, `at` the start of the next record.
  long size = 0, at = 0;
};

DirBlock::DirBlock() : impl_(std::make_unique<Impl>()) {}
DirBlock::~DirBlock() = default;

// Steps through the records of the last ReadBlock without a system call; false means the block is
// used up, not that the folder is.
bool DirBlock::Next(DirBlockEntry* e) {
  Impl& b = *impl_;
  const char* buf = reinterpret_cast<const char*>(b.bytes.get());
  while (b.at < b.size) {
    // A linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
    unsigned short reclen;
    // Copied out by bytes, which avoids reading a short through a pointer of another type.
    std::memcpy(&reclen, buf + b.at + 16, sizeof reclen);
    const unsigned char type = static_cast<unsigned char>(buf[b.at + 18]);
    const char* name = buf + b.at + 19;
    // Moves on before the name is checked, so skipping "." or ".." can't loop on the same record.
    b.at += reclen;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    e->name = name;
    e->info = nullptr;
    e->kind_known = true;
    switch (type) {
      case DT_DIR: e->kind = EntryKind::kDir; break;
      case DT_REG: e->kind = EntryKind::kFile; break;
      case DT_LNK: e->kind = EntryKind::kLink; break;
      case DT_UNKNOWN:
        e->kind = EntryKind::kOther;
        // Some file systems give no type; the caller then has to examine the entry to learn its
        // kind.
        e->kind_known = false;
        break;
      default: e->kind = EntryKind::kOther; break;  // pipes, devices, sockets
    }
    return true;
  }
  return false;
}

base::Result<OpenDir> OpenDir::Below(const std::string& rel) const {
  if (!impl_) return base::Error::New("open " + rel + ": 目录没有打开");
  const int fd = posix::OpenNoLinks(impl_->fd.get(), rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return posix::SysError(errno, "open", rel);
  OpenDir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->fd = platform::Fd(fd);
  return d;
}

base::Result<File> OpenDir::OpenFileBelow(const std::string& rel, OpenMode how) const {
  if (!impl_) return base::Error::New("open " + rel + ": 目录没有打开");
  const int fd = posix::OpenNoLinks(impl_->fd.get(), rel, posix::OpenFlags(how));
  if (fd < 0) return posix::SysError(errno, "open", rel);
  return File::Adopt(fd, rel);
}

// Fills the block with the next entries, replacing the old ones, so drain it with Next first. True
// means entries came, false the end of the folder. The position lives in the descriptor, so
// repeated calls go on where the last one stopped.
base::Result<bool> OpenDir::ReadBlock(DirBlock* block) const {
  DirBlock::Impl& b = *block->impl_;
  // Reset before anything can fail, so after an error Next finds an empty block and no stale
  // entries.
  b.size = b.at = 0;
  if (!impl_) return base::Error::New("目录没有打开");
  const long n = ::syscall(SYS_getdents64, impl_->fd.get(), b.bytes.get(), kBlockBytes);
  if (n < 0) return base::Error::FromErrno(errno, "list");
  b.size = n;
  return n > 0;
}

// Describes the entry itself, not the target of a link. False means closed folder or failed
// lookup, with no error text.
bool OpenDir::StatEntry(const char* name, FileInfo* out) const {
  if (!impl_) return false;
  const int dirfd = impl_->fd.get();
  struct statx sx;
  // Cached attributes are accepted, which can spare a network file system a round trip, and
  // looking at an entry doesn't trigger an automount.
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
              kStatxWanted | STATX_NLINK | STATX_UID, &sx) == 0 &&
      (sx.stx_mask & kStatxWanted) == kStatxWanted) {
    const mode_t m = sx.stx_mode;
    out->kind = EntryKindOfMode(m);
    out->special = posix::SpecialOfMode(m);
    out->size = static_cast<int64_t>(sx.stx_size);
    out->mode = static_cast<uint32_t>(m & 07777);
    out->mtime_ns = StatxNanos(sx.stx_mtime);
    out->ctime_ns = StatxNanos(sx.stx_ctime);
    out->device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out->inode = static_cast<uint64_t>(sx.stx_ino);
    // Link count and owner are asked for but not required; without them 1 and 0 stand in.
    out->links = (sx.stx_mask & STATX_NLINK) ? sx.stx_nlink : 1;
    out->owner = (sx.stx_mask & STATX_UID) ? sx.stx_uid : 0;
    return true;
  }
  // Reached when statx fails or leaves out a wanted field; an entry that is really gone fails here
  // too.
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *out = posix::InfoOfStat(st);
  return true;
}

base::Result<FileInfo> OpenDir::Info() const {
  if (!impl_) return base::Error::New("目录没有打开");
  struct stat st;
  if (::fstat(impl_->fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat");
  return posix::InfoOfStat(st);
}

// A closed folder passes -1 on instead of reporting an error here.
DirRef OpenDir::Ref() const { return DirRef::Open(impl_ ? impl_->fd.get() : -1); }

}  // namespace platform
