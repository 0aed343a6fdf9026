// A temporary home and configuration root for tests that touch the identity
// store, with the MARROWBAY_* variables of the surrounding shell cleared.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/os_helpers.h"

namespace front::testing {

// Sets process-wide environment variables, so two of these alive at once would overwrite each
// other's values. The folder lives as long as the object.
class TempEnv {
 public:
  TempEnv() {
    dir_ = vt_test::MakeTempFolder("vt-front-");
    // Clearing comes before setting, because MARROWBAY_CONFIG_DIR is itself in kVars and would be
    // lost the other way round.
    for (const char* v : kVars) vt_test::UnsetEnv(v);
    vt_test::SetEnv("HOME", dir_ + "/home");
    vt_test::SetEnv("MARROWBAY_CONFIG_DIR", root());
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(root());
  }
  ~TempEnv() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(dir_, ec);
    for (const char* v : kVars) vt_test::UnsetEnv(v);
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::string& dir() const { return dir_; }
  std::string root() const { return dir_ + "/state"; }
  // Only the path is given; unlike root(), the constructor does not create this folder.
  std::string prot() const { return dir_ + "/state-protected"; }

 private:
  static constexpr const char* kVars[] = {
      "MARROWBAY_CONFIG_DIR", "MARROWBAY_API",     "MARROWBAY_WS",           "MARROWBAY_TOKEN",
      "MARROWBAY_DEVICE",     "MARROWBAY_PATH",    "MARROWBAY_RUNTIME",      "MARROWBAY_RUNTIME_KIND",
      "MARROWBAY_MAX_PARALLEL", "MARROWBAY_EXEC_GATE", "MARROWBAY_FIXTURE",  "MARROWBAY_TEST_RUN_ID",
      "MARROWBAY_PRINCIPAL_WS", "MARROWBAY_PRINCIPAL_TOKEN"};
  std::string dir_;
};

// A file that cannot be opened reads as "<missing>", so a comparison fails with a visible text and
// differs from an empty file.
inline std::string Slurp(const std::string& path) {
  FILE* f = ::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  ::fclose(f);
  return s;
}

inline void Spit(const std::string& path, const std::string& data) {
  // fopen creates no folders, so the parents are made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = ::fopen(path.c_str(), "wb");
  ::fwrite(data.data(), 1, data.size(), f);
  ::fclose(f);
}

}  // namespace front::testing
