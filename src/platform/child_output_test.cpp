/*
 * Checks that a child's output follows the parent's open descriptor and not the file's name. The
 * test opens a log, renames it, puts a decoy under the old name, and then runs a shell that writes
 * to both of its streams. Reading the two files at the end shows which one was written.
 */
#include "platform/child_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/fd.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The child writes the file the parent holds open, even after another file
// took its name, and the parent's descriptor stays open and its own.
TEST(OpenFileStdio, AChildWritesTheOpenFileItIsHanded) {
  char tmpl[] = "/tmp/vt-openfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, named = dir + "/svc.log", moved = dir + "/moved.log";
  platform::Fd fd(::open(named.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::write(fd.get(), "header\n", 7), 7);
  // A rename leaves the descriptor on the same file, now reachable as moved.log.
  ASSERT_EQ(std::rename(named.c_str(), moved.c_str()), 0);
  std::ofstream(named, std::ios::binary) << "decoy\n";

  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "echo out; echo err >&2"};
  s.out = OpenFileStdio(fd.get(), true);
  s.err = Stdio::SameAsStdout();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE((*p)->Wait()->ok());
  EXPECT_EQ(::write(fd.get(), "tail\n", 5), 5);
  // Close-on-exec must still be set on the parent's descriptor after the start.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  fd.Close();

  EXPECT_EQ(Slurp(moved), "header\nout\nerr\ntail\n");
  EXPECT_EQ(Slurp(named), "decoy\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
