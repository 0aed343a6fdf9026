// Reading a file of src/runtimes/testdata in the adapters' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace runtimes {

// The whole file (the build names the source tree); a missing or empty
// file fails the calling test.
inline std::string Testdata(const std::string& name) {
  const std::string path = std::string(VT_SOURCE_TREE) + "/src/runtimes/testdata/" + name;
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << "no test data at " << path;
  return ss.str();
}

}  // namespace runtimes
