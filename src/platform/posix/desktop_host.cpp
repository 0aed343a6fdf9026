/*
 * Opens a URL with the desktop's own opener and keeps files that are only appended to. A started
 * opener counts as success; whether a page appeared is not known here.
 */
#include "platform/desktop_host.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/process.h"

namespace platform {

void AttachParentConsole() {}

base::Error OpenInBrowser(const std::string& url) {
  ProcessSpec spec;
#ifdef __APPLE__
  spec.program = "open";
#else
  spec.program = "xdg-open";
#endif
  spec.args = {url};
  // The opener may stay as long as the browser it started: it is left to
  // run on its own.
  spec.detached = true;
  auto started = StartProcess(spec);
  if (!started.ok()) return started.error();
  return {};
}

base::Result<AppendFile> AppendFile::Open(const std::string& path) {
  // O_APPEND puts each write at the current end, even with other writers. A link as the last name
  // is refused, and 0600 applies only to a file made here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  AppendFile f;
  f.native_ = fd;
  return f;
}

base::Error AppendFile::Write(std::string_view data) {
  if (native_ < 0) return base::Error::New("write: file is closed");
  int err = platform::WriteAll(static_cast<int>(native_), data);
  if (err != 0) return base::Error::FromErrno(err, "write");
  return {};
}

// May be called twice; the -1 also makes later writes fail cleanly.
void AppendFile::Close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

}  // namespace platform
