#include "platform/entry_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "platform/fs_boundary.h"
#include "platform/paths.h"
#include "platform/process_copy.h"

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

// Both times are set exactly; with kNoLinks a link gets them itself and
// what it points at keeps its own.
TEST_F(EntryOpsTest, SetPathTimesOnTheEntryOrThroughTheLink) {
  const std::string file = dir_ + "/f", link = dir_ + "/l";
  std::ofstream(file) << "x";
  fs::create_symlink(file, link);
  const std::int64_t modified = 1700000000LL * 1000000000 + 123456789;
  ASSERT_FALSE(SetPathTimes(link, modified - 5, modified));
  EXPECT_EQ(StatPath(file)->mtime_ns, modified);
  ASSERT_FALSE(SetPathTimes(link, modified, modified + 1000000000, Follow::kNoLinks));
  EXPECT_EQ(StatPath(link, Follow::kNoLinks)->mtime_ns, modified + 1000000000);
  EXPECT_EQ(StatPath(file)->mtime_ns, modified) << "the link's target was changed";
  EXPECT_TRUE(SetPathTimes(dir_ + "/missing", 0, 0).Is("not_found"));
}

// The superuser gives a file away; anyone else may not take the
// superuser's.
TEST_F(EntryOpsTest, SetPathOwner) {
  const std::string file = dir_ + "/f";
  std::ofstream(file) << "x";
  if (RunningAsSuperuser()) {
    ASSERT_FALSE(SetPathOwner(file, 65534, 65534));
    EXPECT_EQ(StatPath(file)->owner, 65534u);
  } else {
    EXPECT_TRUE(SetPathOwner(file, 0, 0).Is("permission"));
  }
  EXPECT_TRUE(SetPathOwner(dir_ + "/missing", 0, 0).Is("not_found"));
}

// The mask read is the one in force, and reading it changes nothing.
TEST_F(EntryOpsTest, FileCreationMaskIsTheOneInForce) {
  const std::uint32_t mine = FileCreationMask();
  for (std::uint32_t mask : {027u, 0u, 077u}) {
    CopyOptions masked;
    masked.file_creation_mask = mask;
    auto run = RunInCopy(
        [](std::string& report) {
          const std::uint32_t first = FileCreationMask();
          report = std::to_string(first) + " " + std::to_string(FileCreationMask());
          return true;
        },
        masked);
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_EQ(run->Text().value_or("?"), std::to_string(mask) + " " + std::to_string(mask));
  }
  EXPECT_EQ(FileCreationMask(), mine);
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
