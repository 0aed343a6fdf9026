// A FileInfo from the answer of stat(2) and its relatives.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/file.h"
#include "platform/posix/entry_kind_posix.h"

namespace platform::posix {

// Regular files, folders and symbolic links match none of the tests and give kNone.
inline SpecialFile SpecialOfMode(mode_t m) {
  if (S_ISFIFO(m)) return SpecialFile::kFifo;
  if (S_ISSOCK(m)) return SpecialFile::kSocket;
  if (S_ISCHR(m)) return SpecialFile::kCharDevice;
  if (S_ISBLK(m)) return SpecialFile::kBlockDevice;
  return SpecialFile::kNone;
}

// The times become single 64-bit nanosecond counts, and device with inode together identify the
// file.
inline FileInfo InfoOfStat(const struct stat& st) {
  FileInfo f;
  f.kind = EntryKindOfMode(st.st_mode);
  f.special = SpecialOfMode(st.st_mode);
  f.size = static_cast<std::int64_t>(st.st_size);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  f.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  // The cast comes before the multiplication, so a 32-bit time_t cannot overflow; 3 s and 7 ns
  // give 3000000007.
  f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.links = static_cast<std::uint64_t>(st.st_nlink);
  f.owner = static_cast<std::uint32_t>(st.st_uid);
  return f;
}

}  // namespace platform::posix
