// The Windows forms of the state-file writes and reads, the folder making
// and the offset from UTC, run under wine by scripts/test-windows.sh.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/core/utc_offset.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Names come back as UTF-8 bytes, whatever the code page, in the order the system lists them.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
    const std::u8string u = e.path().filename().u8string();
    names.emplace_back(u.begin(), u.end());
  }
  return names;
}

// Gives each test a fresh temporary folder and removes it with its contents afterwards.
class WindowsStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir(), "vt-state-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    root_ = *made;
  }
  void TearDown() override { fs::remove_all(fs::u8path(root_)); }
  std::string root_;
};

// Neither "a" nor the folder below it exists yet, so the first write has to make both.
TEST_F(WindowsStateFileTest, WritesReplacesAndReadsUnderNewNonAsciiFolders) {
  const std::string dir = root_ + "/a/\xe6\x95\xb0\xe6\x8d\xae";  // "数据"
  const std::string path = dir + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second").ok());  // over the file that is there
  EXPECT_EQ(ReadFile(path).value_or("?"), "second");
  EXPECT_EQ(ReadStateFile(path).value_or("?"), "second");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"state.json"});  // no temporary file left
  // The trailing separator must not count as one more, empty name.
  EXPECT_TRUE(MkdirAll(dir + "/x/y/").ok());
  EXPECT_TRUE(IsFolder(dir + "/x/y"));
  // A file stands where the folder should be.
  EXPECT_TRUE(MkdirAll(path).Is("not_dir")) << MkdirAll(path).message();
}

TEST_F(WindowsStateFileTest, StateFileRefusals) {
  const std::string path = root_ + "/big.json";
  ASSERT_TRUE(WriteFileAtomic(path, "12345").ok());
  // Five bytes against a limit of four.
  EXPECT_EQ(ReadStateFile(path, 4).error().kind(), "too_large");
  EXPECT_EQ(ReadStateFile(root_).error().kind(), "not_regular") << ReadStateFile(root_).error().message();
  auto missing = ReadStateFile(root_ + "/missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), "not_found") << missing.error().message();
}

TEST_F(WindowsStateFileTest, ARenameOntoAFileHeldOpenIsAShareViolation) {
  const std::string target = root_ + "/held.json";
  const std::string from = root_ + "/new.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old").ok());
  ASSERT_TRUE(WriteFileAtomic(from, "new").ok());
  // Share mode 0 lets nobody else open the file, so the rename cannot replace it until the handle
  // is closed.
  HANDLE held = CreateFileW(win::Wide(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const base::Error err = RenameOver(from, target);
  // Closed before the assertions, which may leave the test early, and so that the second rename
  // can succeed.
  CloseHandle(held);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(ShareViolation(err)) << err.sys_errno() << " " << err.message();
  // Finding the prefix at position 0 means that the message starts with it.
  EXPECT_EQ(err.message().rfind("rename " + from + " " + target + ": ", 0), 0u) << err.message();
  EXPECT_TRUE(RenameOver(from, target).ok());
  EXPECT_EQ(ReadFile(target).value_or("?"), "new");
}

TEST(WindowsUtcOffsetTest, AWholeQuarterHourWithinFourteenHours) {
  for (std::int64_t at : {0LL, 1797249600LL}) {
    const std::int32_t off = UtcOffsetAt(at);
    // 900 seconds are a quarter of an hour: an offset of 5:45 is 20700, or 23 * 900.
    EXPECT_EQ(off % 900, 0) << off;
    EXPECT_LE(off < 0 ? -off : off, 14 * 3600) << off;
  }
}

}  // namespace
}  // namespace platform
