// Helpers shared by the command-front tests: a private configuration root, a
// child process on a full disk and a pid that is known to be dead.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace front::testing_util {

// A temporary folder used as MARROWBAY_CONFIG_DIR for the test's lifetime.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-front-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv("MARROWBAY_CONFIG_DIR");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("MARROWBAY_CONFIG_DIR", root_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_) {
      ::setenv("MARROWBAY_CONFIG_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("MARROWBAY_CONFIG_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::remove_all(root_ + "-protected", ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return root_; }
  std::string operator/(const std::string& rel) const { return (std::filesystem::path(root_) / rel).string(); }

  void Write(const std::string& rel, const std::string& data) const {
    auto p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

 private:
  std::string root_;
  std::string old_;
  bool had_old_ = false;
};

// Runs `work` in a child process where every write of file data fails, as
// on a disk that takes no more bytes (a file size limit of 0: files can
// still be made and removed), and gives back what `work` returned; none when
// the child did not end well.
inline std::optional<std::string> OnAFullDisk(const std::function<std::string()>& work) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(report[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none {0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(9);
    const std::string said = work();
    ::_exit(::write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 9);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

// The pid of a child that has exited and been reaped.
inline int64_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace front::testing_util
