// Helpers shared by the command-front tests: a private configuration root, a
// child process on a full disk and a pid that is known to be dead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/process_copy.h"
#include "tests/support/os_helpers.h"

namespace front::testing_util {

// A temporary folder used as MARROWBAY_CONFIG_DIR for the test's lifetime.
class TempRoot {
 public:
  TempRoot() : root_(vt_test::MakeTempFolder("vt-front-")), env_("MARROWBAY_CONFIG_DIR", root_) {}
  ~TempRoot() {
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
  vt_test::ScopedEnv env_;
};

// Runs `work` in a copy of this process where every write of file data
// fails, as on a disk that takes no more bytes (a file size limit of 0:
// files can still be made and removed), and gives back what `work`
// returned; none when the copy did not end well or the system sets no such
// limit.
inline std::optional<std::string> OnAFullDisk(const std::function<std::string()>& work) {
  platform::CopyOptions full_disk;
  full_disk.file_size_limit = 0;
  auto run = platform::RunInCopy(
      [&](std::string& report) {
        report = work();
        return true;
      },
      full_disk);
  if (!run.ok() || !run->status.ok()) return std::nullopt;
  return run->report;
}

// The pid of a child that has exited and been reaped.
inline int64_t DeadPid() { return vt_test::EndedPid(); }

}  // namespace front::testing_util
