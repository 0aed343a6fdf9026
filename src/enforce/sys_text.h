// The system's own words for a failed call, for texts that quote them bare
// ("Permission denied") rather than the whole error with its step and path.
#pragma once

#include <cstring>
#include <string>

#include "base/error.h"

namespace enforce {

// strerror of the error's system number where it keeps one, else the
// error's message.
inline std::string SysText(const base::Error& err) {
  return err.sys_errno() != 0 ? std::string(std::strerror(err.sys_errno())) : err.message();
}

}  // namespace enforce
