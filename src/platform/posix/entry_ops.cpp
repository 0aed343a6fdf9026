#include "platform/entry_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/sys_error.h"

namespace platform {

base::Error RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return {};
  const int err = errno;
  if (err == ENOTEMPTY || err == EEXIST) return base::Error::FromErrno(err, "rmdir " + path, "not_empty");
  return posix::SysError(err, "rmdir", path);
}

base::Error SetPathMode(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return posix::SysError(errno, "chmod", path);
  return {};
}

}  // namespace platform
