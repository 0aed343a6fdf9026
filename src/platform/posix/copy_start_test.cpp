/*
 * Checks forked copies from the outside: the returned text, separate memory, the error after a
 * kill and the file size limit. Failures inside a copy can be seen only through its text or its
 * exit status, so the limit test returns a word for the stream's state.
 */
#include "platform/copy_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

TEST(CopyStart, GivesBackWhatTheCopyReturnedAndRunsApart) {
  int touched = 0;
  auto said = RunInCopy([&] {
    // The reference names the copy's own `touched` after the fork, so the parent's stays 0.
    ++touched;
    return std::string("from the copy");
  });
  ASSERT_TRUE(said.ok()) << said.error().message();
  EXPECT_EQ(*said, "from the copy");
  EXPECT_EQ(touched, 0) << "the copy changed this process's memory";
}

TEST(CopyStart, AKilledCopyIsAnError) {
  auto copy = StartCopy([]() -> std::string {
    // Never returns, so only the kill can end this copy.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_GT((*copy)->pid(), 0);
  (*copy)->Kill();
  auto said = (*copy)->Wait();
  ASSERT_FALSE(said.ok());
  EXPECT_NE(said.error().message().find("signal 9"), std::string::npos) << said.error().message();
}

TEST(CopyStart, AFileSizeLimitFailsTheWritePastIt) {
  auto dir = MakeTempDir(TempDir(), "vt-copy-");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/f";
  CopyOptions limited;
  limited.file_size_limit = 10;
  auto said = RunInCopy([&] {
    std::ofstream out(path, std::ios::binary);
    // The flush forces the write before good() is asked; otherwise the 100 bytes could still sit
    // in the buffer and look written.
    out << std::string(100, 'x') << std::flush;
    return std::string(out.good() ? "written" : "failed");
  }, limited);
  ASSERT_TRUE(said.ok()) << said.error().message();
  EXPECT_EQ(*said, "failed");
  // The kernel may write up to the limit before it refuses more, so anything from 0 to 10 bytes is
  // right.
  EXPECT_LE(std::filesystem::file_size(path), 10u);
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace platform
