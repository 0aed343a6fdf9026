// A temporary folder for probe tests: a fake home, and fake Runtime
// programs written as small shell scripts.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"

namespace runtimes::testing {

class ProbeFixture {
 public:
  ProbeFixture() {
    dir_ = platform::MakeTempDir(std::filesystem::temp_directory_path().string(), "vt-probe-").value_or("");
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(dir_ + "/bin");
  }
  ~ProbeFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProbeFixture(const ProbeFixture&) = delete;
  ProbeFixture& operator=(const ProbeFixture&) = delete;

  std::string home() const { return dir_ + "/home"; }
  const std::string& dir() const { return dir_; }

  // A file under the fake home ("~/" paths are relative to it).
  std::string HomeFile(const std::string& rel, const std::string& content) const {
    std::string p = home() + "/" + rel;
    Write(p, content);
    return p;
  }

  // An executable named `name` running the shell `body`.
  std::string Program(const std::string& name, const std::string& body) const {
    std::string p = dir_ + "/bin/" + name;
    Write(p, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(0755));
    return p;
  }

  static void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  std::string dir_;
};

}  // namespace runtimes::testing
