/*
 * Moves the calling process into a new network namespace, which starts with no interface but a
 * loopback that is down. Without the privilege for that, it enters a user namespace along with it.
 */
#include "platform/offline.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace platform {

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

base::Error LeaveNetwork() {
  if (::unshare(CLONE_NEWNET) == 0) return {};
  // Read before unshare, since afterwards the ids show as unmapped.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return base::Error::FromErrno(errno, "could not enter a network namespace");
  }
  // An unprivileged process may write gid_map only after setgroups is denied.
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  return {};
}

}  // namespace platform
