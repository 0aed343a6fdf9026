/*
 * Takes the stamps that FileMemo compares to tell whether a file or its folder changed; `exists`
 * is set last, so a failure at any step leaves it false.
 */
#include "base/file_memo.h"

#include <system_error>

namespace base {

FileStamp StampOfFile(const std::string& path) {
  FileStamp s;
  if (path.empty()) return s;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return s;
  s.size = std::filesystem::file_size(path, ec);
  if (ec) return s;
  s.mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return s;
  s.exists = true;
  return s;
}

FileStamp StampOfFolderOf(const std::string& path) {
  FileStamp s;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare name such as "tool" has no parent path, so it gets no stamp.
  if (folder.empty()) return s;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec) || ec) return s;
  s.mtime = std::filesystem::last_write_time(folder, ec);
  if (ec) return s;
  s.exists = true;
  return s;
}

}  // namespace base
