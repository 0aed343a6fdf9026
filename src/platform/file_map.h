// A file's content mapped into this process's memory and shared with the
// file: a store to the memory changes the file with no write call, as
// programs that map their files change them. For checks of what notices
// such changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform {

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(FileMapping&& o) noexcept;
  FileMapping& operator=(FileMapping&& o) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Opens the existing file `path` for reading and writing (never made:
  // kind "not_found" when missing) and maps its first `length` bytes for
  // reading and writing; kind "invalid" when `length` is 0 or more than the
  // file holds. The file stays open as long as the mapping.
  static base::Result<FileMapping> Open(const std::string& path, std::size_t length);

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Writes the changed memory to the file and waits until it is written.
  base::Error Flush();
  // Unmaps the memory, then closes the file; destruction does the same.
  void Close();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  // The open file (a descriptor on POSIX, a HANDLE value on Windows) and,
  // on Windows, the mapping object's HANDLE value; -1 when none.
  std::intptr_t file_ = -1;
  std::intptr_t section_ = -1;
};

}  // namespace platform
