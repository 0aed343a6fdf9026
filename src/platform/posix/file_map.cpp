/*
 * Maps the start of an existing file into memory, shared and writable, so stores through the
 * mapping reach the file. Open checks the request, then fills in the descriptor, address and
 * length in that order. Flush forces changes out to storage, and Close undoes both the mapping and
 * the open.
 */
#include "platform/file_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/sys_error.h"

namespace platform {

base::Result<FileMapping> FileMapping::Open(const std::string& path, std::size_t length) {
  if (length == 0) return base::Error::New("map " + path + ": nothing to map", "invalid");
  FileMapping m;
  // O_NONBLOCK keeps the open from waiting on special files, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return posix::SysError(errno, "open", path);
  m.file_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return posix::SysError(errno, "stat", path);
  // Touching a mapped page wholly past the end of the file raises SIGBUS, so a 4096-byte file is
  // refused for a length of 8192.
  if (static_cast<std::size_t>(st.st_size) < length) {
    return base::Error::New("map " + path + ": the file is shorter than the mapping", "invalid");
  }
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return posix::SysError(errno, "map", path);
  m.data_ = static_cast<char*>(at);
  m.size_ = length;
  return m;
}

base::Error FileMapping::Flush() {
  if (data_ == nullptr) return base::Error::New("flush of a mapping that is not open", "invalid");
  // MS_SYNC returns only after the write-back is done.
  if (::msync(data_, size_, MS_SYNC) != 0) return base::Error::FromErrno(errno, "msync");
  return {};
}

void FileMapping::Close() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (file_ >= 0) ::close(static_cast<int>(file_));
  // Resetting the fields makes a second Close do nothing and lets Flush detect the closed state.
  data_ = nullptr;
  size_ = 0;
  file_ = -1;
}

}  // namespace platform
