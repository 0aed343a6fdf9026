/*
 * Checks Sha256File against a fixed digest, against base::Sha256Hex over the same bytes in memory,
 * and on paths that cannot be hashed. Each test writes its inputs into a fresh temporary folder,
 * which is removed afterwards.
 */
#include "platform/file_hash.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

using base::Sha256Hex;

class Sha256FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir(), "sha256-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = std::filesystem::u8path(*made);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(Sha256FileTest, StreamsAcrossBlocks) {
  auto a = Sha256File(Write("million", std::string(1000000, 'a')));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // A fixed digest, so this check does not lean on base::Sha256Hex as the two below do.
  EXPECT_EQ(*a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  std::string big;
  // Stops at the first size of at least 2621440 + 17 = 2621457 bytes. The counting text differs
  // along its length, so blocks hashed out of order would show.
  for (int i = 0; big.size() < (5u << 20) / 2 + 17; ++i) big += std::to_string(i) + ",";
  auto b = Sha256File(Write("big", big));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, Sha256Hex(big));

  auto e = Sha256File(Write("empty", ""));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, Sha256Hex(""));
}

TEST_F(Sha256FileTest, Errors) {
  std::string missing = (dir_ / "missing").string();
  auto r = Sha256File(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sys_errno(), ENOENT);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  // A folder exists but has no content to hash; only the error number is checked.
  auto d = Sha256File(dir_.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().sys_errno(), EISDIR);
}

}  // namespace
}  // namespace platform
