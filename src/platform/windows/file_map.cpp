/*
 * Maps the first `length` bytes of an existing file for shared reading and writing. Open stores
 * each handle in the mapping as soon as it has it. Close undoes the steps in the order view,
 * section, file, then resets the fields, so a second Close does nothing.
 */
#include "platform/file_map.h"

#include "platform/windows/wide.h"

namespace platform {

base::Result<FileMapping> FileMapping::Open(const std::string& path, std::size_t length) {
  // To the mapping calls a size of 0 means the whole file, so it is refused here.
  if (length == 0) return base::Error::New("map " + path + ": nothing to map", "invalid");
  FileMapping m;
  HANDLE file = CreateFileW(win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "open " + path);
  m.file_ = reinterpret_cast<std::intptr_t>(file);
  LARGE_INTEGER held{};
  if (!GetFileSizeEx(file, &held)) return win::Error(GetLastError(), "stat " + path);
  // CreateFileMappingW would grow a shorter file to the section's size; this check keeps Open from
  // changing the file.
  if (static_cast<unsigned long long>(held.QuadPart) < length) {
    return base::Error::New("map " + path + ": the file is shorter than the mapping", "invalid");
  }
  const auto size = static_cast<unsigned long long>(length);
  // The size goes in as two halves: 5 GiB is 0x140000000, so high 1 and low 0x40000000.
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size & 0xffffffffu), nullptr);
  if (section == nullptr) return win::Error(GetLastError(), "map " + path);
  m.section_ = reinterpret_cast<std::intptr_t>(section);
  void* at = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, length);
  if (at == nullptr) return win::Error(GetLastError(), "map " + path);
  m.data_ = static_cast<char*>(at);
  m.size_ = length;
  return m;
}

base::Error FileMapping::Flush() {
  if (data_ == nullptr) return base::Error::New("flush of a mapping that is not open", "invalid");
  // The order counts: this hands the changed pages to the file system, and FlushFileBuffers then
  // pushes them to the disk.
  if (!FlushViewOfFile(data_, size_)) return win::Error(GetLastError(), "flush the mapped view");
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file_))) return win::Error(GetLastError(), "flush the mapped file");
  return {};
}

void FileMapping::Close() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (section_ != -1) CloseHandle(reinterpret_cast<HANDLE>(section_));
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
  data_ = nullptr;
  size_ = 0;
  file_ = section_ = -1;
}

}  // namespace platform
