// Scratch folders and small files for the exec-guard tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/entry_ops.h"
#include "platform/file.h"

namespace enforce::testing {

class TempDir {
 public:
  TempDir() {
    auto made = platform::MakeTempDir(std::filesystem::temp_directory_path().string(), "vt-enforce-");
    // The canonical form has links resolved, so test paths match those that the code under test
    // resolves. If no folder was made, the path is empty.
    path_ = made.ok() ? std::filesystem::canonical(*made).string() : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away the folder's permissions, which would block its removal. The
    // error_code forms keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before a
  // read-only mode can apply.
  std::ofstream(path, std::ios::binary) << text;
  (void)platform::SetPathMode(path, static_cast<std::uint32_t>(mode));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace enforce::testing
