// Scratch folders and real git repositories for the change-tracking tests:
// a fixed author and dates, an empty global configuration, no system one.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "changes/safe_git.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace changes::testing {

// "<prefix><n><suffix>", built by appending (a literal joined to a
// temporary string trips a false -Wrestrict in optimised GCC 12 builds).
inline std::string Numbered(std::string_view prefix, long long n, std::string_view suffix = {}) {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

class Scratch {
 public:
  Scratch() {
    dir_ = platform::MakeTempDir("/tmp", "vt-changes-").value_or(std::string());
    std::filesystem::create_directories(dir_ + "/home");
    std::ofstream(dir_ + "/home/gitconfig").flush();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  // The environment git runs with in tests.
  std::vector<std::string> Env(bool with_git = true) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "HOME=" + dir_ + "/home",
        "GIT_CONFIG_GLOBAL=" + dir_ + "/home/gitconfig",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_AUTHOR_NAME=Test",
        "GIT_AUTHOR_EMAIL=test@example.com",
        "GIT_COMMITTER_NAME=Test",
        "GIT_COMMITTER_EMAIL=test@example.com",
        "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z",
        "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z",
        "LC_ALL=C",
    };
    env.push_back(std::string("PATH=") + (with_git ? (path ? path : "/usr/bin:/bin") : dir_ + "/no-git-here"));
    return env;
  }
  GitSetup Setup(bool with_git = true) const {
    GitSetup s;
    s.env = Env(with_git);
    return s;
  }

 private:
  std::string dir_;
};

inline void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets a file's modification time (ns since the epoch).
inline void SetMTime(const std::string& path, int64_t ns) {
  const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::nanoseconds(ns)};
  std::error_code ec;
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(at), ec);
}

// What `path` is, a link itself (not followed); an empty answer when it
// cannot be examined.
inline platform::FileInfo InfoOf(const std::string& path) {
  return platform::StatPath(path, platform::Follow::kNoLinks).value_or(platform::FileInfo{});
}

// Sets the permission bits of `path` exactly.
inline void SetMode(const std::string& path, unsigned mode) {
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Runs git (not through our runner) for setting repositories up; fails the
// test when git fails.
inline std::string Git(const Scratch& s, const std::string& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.env = s.Env();
  spec.dir = dir;
  auto r = platform::RunAndCapture(spec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  EXPECT_TRUE(r->status.ok()) << "git " << spec.args[0] << ": " << r->err;
  return r->out;
}

// A repository with one commit holding the given files.
inline void InitRepo(const Scratch& s, const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                     bool commit = true) {
  std::filesystem::create_directories(dir);
  Git(s, dir, {"init", "-q", "-b", "main", "."});
  for (const auto& [rel, data] : files) Write(dir + "/" + rel, data);
  if (!commit) return;
  Git(s, dir, {"add", "-A"});
  Git(s, dir, {"commit", "-q", "--allow-empty", "-m", "start"});
}

}  // namespace changes::testing
