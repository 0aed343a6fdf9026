// What the desktop console needs of the system around it: a console to
// print to when it was started from one, the user's web browser, and a log
// file its children append to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Windows: attaches a windowless program to its parent's console (when the
// parent has one) and points the standard streams at it. Elsewhere the
// standard streams are already those of the terminal: nothing to do.
void AttachParentConsole();

// Opens `url` in the user's default browser without waiting for it
// (Linux: xdg-open; macOS: open; Windows: rundll32 url.dll,FileProtocolHandler).
// The url is one argument of that program, never shell text.
base::Error OpenInBrowser(const std::string& url);

// A file opened for appending, created with mode 0600 when missing; it is
// never truncated. Closed when the value goes.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(AppendFile&& o) noexcept : native_(o.native_) { o.native_ = -1; }
  AppendFile& operator=(AppendFile&& o) noexcept {
    if (this != &o) {
      Close();
      native_ = o.native_;
      o.native_ = -1;
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static base::Result<AppendFile> Open(const std::string& path);
  // The descriptor (POSIX) or HANDLE value (Windows), -1 when closed; for
  // handing to a child as its output (OpenFileStdio).
  std::intptr_t native() const { return native_; }
  base::Error Write(std::string_view data);
  void Close();

 private:
  std::intptr_t native_ = -1;
};

}  // namespace platform
