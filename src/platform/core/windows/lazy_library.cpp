// Windows form of platform::LazyLibrary. A library named by its POSIX soname
// ("libarchive.so.13") is the DLL of the same name and major version
// ("libarchive-13.dll"), installed beside the program by
// scripts/build-windows.sh. It is looked for in the program's own folder and
// the system folder only, never in the working folder or along PATH.
#include "platform/core/lazy_library.h"

#include <windows.h>

#include <string_view>

namespace platform {
namespace {

std::string DllName(std::string_view soname) {
  const std::size_t so = soname.find(".so");
  if (so == std::string_view::npos) return std::string(soname);
  std::string name(soname.substr(0, so));
  std::string_view version = soname.substr(so + 3);
  if (version.starts_with('.')) version.remove_prefix(1);
  version = version.substr(0, version.find('.'));
  if (!version.empty()) name += "-" + std::string(version);
  return name + ".dll";
}

std::string SystemText(DWORD code) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "Windows error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void LazyLibrary::Open() {
  std::call_once(once_, [this] {
    const std::string dll = DllName(soname_);
    HMODULE h = LoadLibraryExA(dll.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr) {
      problem_ = "cannot load " + dll + " (" + soname_ + "): " + SystemText(GetLastError());
      return;
    }
    handle_ = reinterpret_cast<void*>(h);
  });
}

void* LazyLibrary::Symbol(const char* name) {
  void* h = Handle();
  return h != nullptr ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(h), name)) : nullptr;
}

// A DLL has no GNU build ID; the program's own copies of its libraries are
// linked in on Windows.
std::string LazyLibrary::BuildId() { return {}; }

}  // namespace platform
