/*
 * Answers where the program, the user's home, the current folder and the temporary folder are, and
 * who is running. Each call asks the system or the environment afresh and nothing is cached.
 * Lookups that can fail return a Result, while TempDir falls back to a fixed path.
 */
#include "platform/paths.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace platform {
namespace {

// Null, empty and whitespace-only values all count as blank, so HomeDir treats HOME=" " as unset.
bool Blank(const char* s) {
  if (s == nullptr) return true;
  for (; *s; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  }
  return true;
}

// The program file a running program was started from, after that file was
// replaced at its path (an upgrade that renames the new program over the
// old one): the kernel names the old, now unlinked image "PATH (deleted)",
// and the file now standing at PATH is the program as installed.
std::optional<std::string> ReplacedProgramPath() {
  // The extra room lets a path of full length still carry the suffix. readlink adds no terminator,
  // so the length it returns bounds the view below.
  std::vector<char> buf(PATH_MAX + 32);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view link(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (!link.ends_with(kDeleted)) return std::nullopt;
  // "/opt/app (deleted)" becomes "/opt/app".
  const std::string path(link.substr(0, link.size() - kDeleted.size()));
  struct stat st{};
  // Something must stand at that path again, and be a regular file; after a plain removal there is
  // no answer.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto real = RealPath(path);
  if (!real.ok()) return std::nullopt;
  return *real;
}

}  // namespace

// The direct lookup goes first, so the suffix is only interpreted once that has failed; if both
// fail, the caller gets the first error.
base::Result<std::string> ExecutablePath() {
  auto self = RealPath("/proc/self/exe");
  if (self.ok()) return self;
  if (auto replaced = ReplacedProgramPath()) return *replaced;
  return self.error();
}

Pid CurrentPid() { return ::getpid(); }

std::uint32_t CurrentUserId() { return static_cast<std::uint32_t>(::geteuid()); }

bool RunningAsSuperuser() { return ::geteuid() == 0; }

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (!Blank(home)) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error number instead of setting errno; rc 0 with a null `found` means
  // that the user has no entry.
  if (rc != 0) return base::Error::FromErrno(rc, "look up the home folder");
  if (found == nullptr || Blank(found->pw_dir)) {
    return base::Error::New("look up the home folder: $HOME is not set and the user has no entry",
                            "not_found");
  }
  return std::string(found->pw_dir);
}

base::Result<std::string> HostName() {
  // Zeroed and filled to one byte less than its size, so the name stays terminated even if
  // gethostname cuts it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Error::FromErrno(errno, "gethostname");
  return std::string(buf);
}

base::Result<std::string> CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means only that the buffer is too small, so it is doubled and the call repeated;
    // other errors end the loop.
    if (errno != ERANGE) return base::Error::FromErrno(errno, "getcwd");
    buf.resize(buf.size() * 2);
  }
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; any other value is returned unchecked.
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

std::string_view PathSeparators() { return "/"; }

}  // namespace platform
