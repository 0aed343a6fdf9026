/*
 * Tests reading a folder block by block and reaching entries below it, on real files and links in
 * a temporary folder made for each test. The listing tests drain ReadBlock and Next through
 * ReadAll into a map that can be compared whole; the others call StatEntry, Below and
 * OpenFileBelow directly. Root() opens the folder afresh, because a listing goes on from where the
 * last read of that open folder stopped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/dir_list.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class DirBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test writes under an empty
    // dir_.
    auto made = MakeTempDir(TempDir(), "vt-dirblock-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
  }
  OpenDir Root() {
    auto d = OpenDir::Open(dir_, Follow::kLinks);
    // EXPECT rather than ASSERT: ASSERT returns without a value, which a function returning
    // OpenDir cannot do.
    EXPECT_TRUE(d.ok()) << d.error().message();
    return std::move(*d);
  }
  // Every entry of `dir` read in blocks, by name, with its kind (asked of
  // the entry itself where the listing does not say); a name seen twice
  // fails the test.
  static std::map<std::string, EntryKind> ReadAll(const OpenDir& dir) {
    std::map<std::string, EntryKind> out;
    DirBlock block;
    for (;;) {
      auto more = dir.ReadBlock(&block);
      EXPECT_TRUE(more.ok()) << more.error().message();
      // An error ends the loop as the end of the folder does, so a failing read cannot repeat
      // forever.
      if (!more.ok() || !*more) break;
      DirBlockEntry e;
      while (block.Next(&e)) {
        EntryKind kind = e.kind;
        if (!e.kind_known) {
          FileInfo info;
          EXPECT_TRUE(dir.StatEntry(e.name, &info)) << e.name;
          kind = info.kind;
        }
        // The name points into the block and is valid only until the next read; emplace copies it
        // into the map's own string.
        EXPECT_TRUE(out.emplace(e.name, kind).second) << "listed twice: " << e.name;
      }
    }
    return out;
  }

  std::string dir_;
};

TEST_F(DirBlockTest, ListsEveryEntryOnceWithItsKindAndLinksAsLinks) {
  Write("file.txt", "hello");
  Write("sub/inner.txt", "x");
  fs::create_symlink("file.txt", dir_ + "/link");
  fs::create_directory_symlink("sub", dir_ + "/dirlink");
  const auto got = ReadAll(Root());
  const std::map<std::string, EntryKind> want = {{"file.txt", EntryKind::kFile},
                                                 {"sub", EntryKind::kDir},
                                                 {"link", EntryKind::kLink},
                                                 {"dirlink", EntryKind::kLink}};
  EXPECT_EQ(got, want);
}

TEST_F(DirBlockTest, ReadsFoldersLargerThanOneBlock) {
  // Long names: a few thousand of them fill several blocks.
  const std::string pad(100, 'n');
  constexpr int kFiles = 3000;
  // Names of 101 to 104 characters, 3000 of them, come to about 310 KB before any other data of an
  // entry.
  for (int i = 0; i < kFiles; ++i) Write(pad + std::to_string(i), "");
  const auto got = ReadAll(Root());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; i += 997) EXPECT_EQ(got.count(pad + std::to_string(i)), 1u) << i;
}

TEST_F(DirBlockTest, StatEntryDescribesTheEntryItself) {
  Write("file.txt", "hello");
  fs::create_symlink("file.txt", dir_ + "/link");
  const OpenDir root = Root();
  FileInfo file, link, folder;
  ASSERT_TRUE(root.StatEntry("file.txt", &file));
  EXPECT_EQ(file.kind, EntryKind::kFile);
  EXPECT_EQ(file.size, 5);
  EXPECT_GT(file.mtime_ns, 0);
  ASSERT_TRUE(root.StatEntry("link", &link));
  EXPECT_EQ(link.kind, EntryKind::kLink);
  // The link has an identity of its own; a StatEntry that followed it would report the same file
  // here.
  EXPECT_FALSE(link.SameFile(file));
  EXPECT_FALSE(root.StatEntry("missing", &folder));
  auto self = root.Info();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->kind, EntryKind::kDir);
}

TEST_F(DirBlockTest, BelowFollowsNoLinkOnTheWay) {
  Write("a/b/c.txt", "deep");
  fs::create_directory_symlink("a", dir_ + "/alias");
  const OpenDir root = Root();

  auto deep = root.Below("a/b");
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  FileInfo info;
  EXPECT_TRUE(deep->StatEntry("c.txt", &info));
  auto file = root.OpenFileBelow("a/b/c.txt", OpenMode::kRead);
  ASSERT_TRUE(file.ok()) << file.error().message();
  char buf[8];
  auto n = file->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "deep");

  struct Case {
    const char* rel;
    bool file;
  };
  // The link stands last, then in the middle of a folder's path, then in the middle of a file's
  // path. A check of the last element alone would let the second and third through.
  for (const Case& c : {Case{"alias", false}, Case{"alias/b", false}, Case{"alias/b/c.txt", true}}) {
    const base::Error err = c.file ? root.OpenFileBelow(c.rel, OpenMode::kRead).error() : root.Below(c.rel).error();
    EXPECT_FALSE(err.ok()) << c.rel;
  }
  EXPECT_TRUE(root.Below("a/missing").error().Is("not_found"));
}

}  // namespace
}  // namespace platform
