/*
 * Replaces the running program through execv, so ExecReplace returns only when that call failed.
 */
#include "platform/exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

base::Error ExecReplace(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null.
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  int err = errno;
  return base::Error::FromErrno(err, std::strerror(err));
}

}  // namespace platform
