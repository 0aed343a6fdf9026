// Shared pieces of the workforce tests: golden files and scratch folders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file.h"

namespace workforce::testing {

// The test data folder of this library, in the source tree the build names.
inline std::string TestdataDir() { return std::string(VT_SOURCE_TREE) + "/src/workforce/testdata"; }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

inline void WriteText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Compares `got` with testdata/<name>; with VT_UPDATE_GOLDEN=1 in the
// environment the file is rewritten instead.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = TestdataDir() + "/" + name;
  const char* update = std::getenv("VT_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    WriteText(path, got);
    return;
  }
  std::ifstream probe(path);
  ASSERT_TRUE(probe.good()) << "missing golden file " << path << " (VT_UPDATE_GOLDEN=1 writes it)";
  EXPECT_EQ(ReadText(path), got) << "golden file " << name << " differs";
}

// A fresh folder removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    auto made = platform::MakeTempDir(std::filesystem::temp_directory_path().string(), "vt-workforce-");
    if (made.ok()) path_ = *made;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace workforce::testing
