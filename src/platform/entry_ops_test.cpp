#include "platform/entry_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "platform/fs_boundary.h"
#include "platform/paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class EntryOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir(), "vt-entry-ops-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

// An empty folder goes; one that holds something stays, and says why.
TEST_F(EntryOpsTest, RemoveEmptyDirLeavesAFolderThatHoldsSomething) {
  const std::string empty = dir_ + "/empty", full = dir_ + "/full";
  fs::create_directories(empty);
  fs::create_directories(full);
  std::ofstream(full + "/f") << "x";
  EXPECT_FALSE(RemoveEmptyDir(empty));
  EXPECT_FALSE(fs::exists(empty));
  base::Error err = RemoveEmptyDir(full);
  EXPECT_TRUE(err.Is("not_empty")) << err.message();
  EXPECT_TRUE(fs::exists(full + "/f"));
  EXPECT_TRUE(RemoveEmptyDir(empty).Is("not_found"));
}

TEST_F(EntryOpsTest, SetPathModeSetsTheBitsExactly) {
  const std::string file = dir_ + "/f";
  std::ofstream(file) << "x";
  for (std::uint32_t mode : {0600u, 0755u, 0400u}) {
    ASSERT_FALSE(SetPathMode(file, mode));
    auto st = StatPath(file);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->mode & 07777, mode);
  }
  EXPECT_TRUE(SetPathMode(dir_ + "/missing", 0600).Is("not_found"));
}

// Appending to a file that must already be there: a missing one is never
// made, and a link in its place is not followed.
TEST_F(EntryOpsTest, AppendExistingNeverMakesTheFile) {
  const std::string log = dir_ + "/journal";
  auto missing = File::Open(log, OpenMode::kAppendExisting, Follow::kNoLinks);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is("not_found")) << missing.error().message();
  EXPECT_FALSE(fs::exists(log));

  std::ofstream(log) << "one\n";
  for (const char* line : {"two\n", "three\n"}) {
    auto f = File::Open(log, OpenMode::kAppendExisting, Follow::kNoLinks);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_FALSE(f->Write(line));
  }
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\nthree\n");

  fs::create_symlink(log, dir_ + "/link");
  EXPECT_FALSE(File::Open(dir_ + "/link", OpenMode::kAppendExisting, Follow::kNoLinks).ok());
}

// The kernel's ABI as asked alone agrees with the probe that builds a rule
// set, and a kernel without it says which way it lacks it.
TEST(FsBoundaryAbi, AgreesWithTheProbe) {
  auto abi = FsBoundaryAbi();
  const FsBoundarySupport& probe = ProbeFsBoundary();
  if (abi.ok()) {
    EXPECT_EQ(*abi, probe.abi);
  } else {
    EXPECT_TRUE(abi.error().Is("unsupported") || abi.error().Is("disabled")) << abi.error().message();
    EXPECT_FALSE(probe.available);
  }
}

}  // namespace
}  // namespace platform
