#include "platform/file_copy.h"

#include <vector>

#include "platform/windows/wide.h"

namespace platform {

// Block cloning exists only on ReFS volumes and copies whole clusters: the
// callers copy instead.
base::Error CloneContent(const File& src, File&) {
  return base::Error::New("clone " + src.path() + ": not available on this system", "unsupported");
}

// No copy between two open files inside the system: the caller reads and
// writes.
base::Result<std::size_t> CopyRange(File& src, std::int64_t*, File&, std::size_t) {
  return base::Error::New("copy " + src.path() + ": not available on this system", "unsupported");
}

base::Result<std::string> PathOfOpenFile(const File& file) {
  if (!file.ok()) return base::Error::New("文件没有打开");
  HANDLE h = reinterpret_cast<HANDLE>(file.native());
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return win::Error(GetLastError(), "path of " + file.path());
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n + 1);
  }
}

}  // namespace platform
