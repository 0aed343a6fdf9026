#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The whole of /proc/<pid>/<what> into `out` (reused between processes);
// false when it cannot be read (the process is gone, or not ours to read).
bool ReadProcEntry(int procfd, const char* pid, const char* what, std::string& out) {
  char path[96];
  std::snprintf(path, sizeof path, "%s/%s", pid, what);
  const int fd = ::openat(procfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

base::Result<std::vector<ProcessView>> OwnProcessesWithCommandLine(std::string_view needle) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return base::Error::FromErrno(errno, "open /proc");
  const uid_t self = ::getuid();
  const int procfd = ::dirfd(proc);
  std::vector<ProcessView> out;
  // Every process's command line is looked at: one read of it, and the
  // rest only for the few that match.
  std::string raw, env;
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    if (!ReadProcEntry(procfd, name, "cmdline", raw)) continue;
    if (raw.find(needle) == std::string::npos) continue;
    struct stat st;
    if (::fstatat(procfd, name, &st, 0) != 0 || st.st_uid != self) continue;
    ProcessView v;
    v.pid = std::stoll(name);
    v.argv = SplitNul(raw);
    if (ReadProcEntry(procfd, name, "environ", env)) v.env = SplitNul(env);
    out.push_back(std::move(v));
  }
  ::closedir(proc);
  return out;
}

}  // namespace platform
