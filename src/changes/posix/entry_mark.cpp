/*
 * Takes the lstat mark of a single entry and reads the coarse clock in the same nanosecond unit,
 * so callers can compare an entry's `ctime` directly with a moment noted earlier.
 */
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "changes/odd_entries.h"

namespace changes {

int64_t CoarseClockNanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return int64_t{t.tv_sec} * 1000000000LL + t.tv_nsec;
}

std::optional<EntryMark> MarkOf(const std::string& workspace, const std::string& rel) {
  const std::string path = workspace + "/" + rel;
  struct stat st {};
  // Any failure, a folder that may not be searched included, reads as no entry.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  EntryMark m;
  m.size = static_cast<int64_t>(st.st_size);
  m.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: m.kind = "directory"; break;
    case S_IFIFO: m.kind = "fifo"; break;
    case S_IFSOCK: m.kind = "socket"; break;
    case S_IFCHR:
    case S_IFBLK: m.kind = "device"; break;
    case S_IFLNK: {
      m.kind = "symlink";
      // Some file systems, /proc for one, report size 0 for links, hence the 4096 fallback.
      std::string buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      // readlink writes no terminator, so `n` sets the length; on failure the target stays empty.
      if (n >= 0) m.target.assign(buf.data(), static_cast<std::size_t>(n));
      break;
    }
    default: m.kind = "other"; break;
  }
  return m;
}

}  // namespace changes
