/*
 * Changes single file system entries by path and reads the process's umask; each function stands
 * alone and turns a failed call into an error.
 */
#include "platform/entry_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/sys_error.h"

namespace platform {

base::Error RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return {};
  const int err = errno;
  // POSIX lets rmdir report a folder with entries by either code, so both become kind "not_empty".
  if (err == ENOTEMPTY || err == EEXIST) return base::Error::FromErrno(err, "rmdir " + path, "not_empty");
  return posix::SysError(err, "rmdir", path);
}

base::Error SetPathMode(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return posix::SysError(errno, "chmod", path);
  return {};
}

base::Error SetPathOwner(const std::string& path, std::uint32_t user_id, std::uint32_t group_id) {
  // chown follows links. An id of 0xFFFFFFFF becomes -1, which leaves that owner or group
  // unchanged.
  if (::chown(path.c_str(), static_cast<uid_t>(user_id), static_cast<gid_t>(group_id)) != 0) {
    return posix::SysError(errno, "chown", path);
  }
  return {};
}

base::Error SetPathTimes(const std::string& path, std::int64_t access_ns, std::int64_t modify_ns, Follow follow) {
  constexpr std::int64_t kBillion = 1000000000;
  auto spec = [](std::int64_t ns) {
    std::int64_t sec = ns / kBillion, rest = ns % kBillion;
    // Division rounds toward zero, but the nanoseconds must lie in 0 to 999999999. For -1500000000
    // it gives -1 and -500000000, which become -2 seconds and 500000000.
    if (rest < 0) {
      rest += kBillion;
      --sec;
    }
    return timespec{static_cast<time_t>(sec), static_cast<long>(rest)};
  };
  const timespec times[2] = {spec(access_ns), spec(modify_ns)};
  const int flags = follow == Follow::kNoLinks ? AT_SYMLINK_NOFOLLOW : 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, flags) != 0) return posix::SysError(errno, "utimensat", path);
  return {};
}

std::uint32_t FileCreationMask() {
  // Linux tells the mask in the process's status; reading it there leaves
  // it unchanged for the other threads, which umask(2) alone cannot.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    // The line reads like "Umask: 0022"; %o takes the digits as octal, giving 18.
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return mask;
  }
  // umask can only be read by setting it, so 022 holds for the whole process until the next call
  // restores the old mask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<std::uint32_t>(mask);
}

}  // namespace platform
