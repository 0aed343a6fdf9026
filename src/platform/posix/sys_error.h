// Errors of failed system calls, with the kind their errno value names.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::posix {

// "not_found", "exists", "permission", "link", "not_dir" or none.
inline std::string ErrnoKind(int err) {
  switch (err) {
    case ENOENT: return "not_found";
    case EEXIST: return "exists";
    case EACCES:
    case EPERM: return "permission";
    case ELOOP: return "link";
    case ENOTDIR: return "not_dir";
    default: return {};
  }
}

// "<op> <path>: <system text>", the errno and its kind kept.
inline base::Error SysError(int err, std::string_view op, const std::string& path) {
  return base::Error::FromErrno(err, std::string(op) + " " + path, ErrnoKind(err));
}

}  // namespace platform::posix
