// Reading a file of src/runtimes/testdata in the adapters' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace runtimes {

// The whole file (CTest passes the source folder in VT_SOURCE_DIR); a
// missing or empty file fails the calling test.
inline std::string Testdata(const std::string& name) {
  const char* src = std::getenv("VT_SOURCE_DIR");
  const std::string path = std::string(src ? src : ".") + "/src/runtimes/testdata/" + name;
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << "no test data at " << path;
  return ss.str();
}

}  // namespace runtimes
