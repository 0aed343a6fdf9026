/*
 * Follows one mapping through open, move, store, flush and close, reading the file separately to
 * see the store arrive. Lengths that do not fit and a missing file must then be refused.
 */
#include "platform/file_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileMapping, StoresReachTheFileAndBadMapsAreRefused) {
  auto dir = MakeTempDir(TempDir(), "vt-map-");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/f";
  std::ofstream(path, std::ios::binary) << "hello world";

  // Maps only "hello" of the 11 bytes; the later check of the whole file shows that " world" stays
  // untouched.
  auto map = FileMapping::Open(path, 5);
  ASSERT_TRUE(map.ok()) << map.error().message();
  FileMapping held = std::move(*map);  // moved, still the one mapping
  ASSERT_EQ(held.size(), 5u);
  EXPECT_EQ(std::string(held.data(), 5), "hello");
  held.data()[0] = 'J';
  ASSERT_TRUE(held.Flush().ok());
  EXPECT_EQ(Content(path), "Jello world") << "seen through the file while mapped";
  held.Close();
  EXPECT_EQ(held.data(), nullptr);
  // Once closed, the object holds no memory, and a flush must report an error instead of passing
  // silently.
  EXPECT_FALSE(held.Flush().ok());

  // One byte more than the 11 written.
  EXPECT_TRUE(FileMapping::Open(path, 12).error().Is("invalid")) << "past the file's end";
  EXPECT_TRUE(FileMapping::Open(path, 0).error().Is("invalid"));
  EXPECT_TRUE(FileMapping::Open(*dir + "/missing", 1).error().Is("not_found"));
  EXPECT_FALSE(std::filesystem::exists(*dir + "/missing")) << "a mapping never makes its file";
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace platform
