/*
 * Tests an open folder's operations by name: links, hard links, renames, removals, listing and
 * file locks, with text patterns checked apart at the end. The fixture makes a fresh temporary
 * folder and keeps it open in dir_, while the tests also add files by path through root_. What was
 * made by path is then examined through dir_, so both must name the same folder.
 */
#include "platform/dir_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/name_pattern.h"
#include "platform/paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class OpenDirEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir(), "vt-dirlist-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    root_ = *made;
    fs::create_directories(root_ + "/sub");
    std::ofstream(root_ + "/a") << "alpha";
    auto d = OpenDir::Open(root_);
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = std::move(d).value();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  OpenDir dir_;
};

// Each change names entries of the open folder; a link is never followed.
TEST_F(OpenDirEntries, ChangesByNameNeverFollowALink) {
  auto sub = dir_.Child("sub");
  ASSERT_TRUE(sub.ok());
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(dir_.MakeLink("to-sub", "sub"));
  EXPECT_TRUE(dir_.MakeLink("to-sub", "sub").Is("exists"));
  EXPECT_EQ(dir_.ReadLink("to-sub").value_or(""), "sub");
  EXPECT_EQ(dir_.Stat("to-sub")->kind, EntryKind::kLink);
  EXPECT_EQ(dir_.Stat("sub")->kind, EntryKind::kDir);
  EXPECT_TRUE(dir_.Stat("gone").error().Is("not_found"));
  EXPECT_FALSE(dir_.ReadLink("a").ok());

  ASSERT_FALSE(dir_.HardLink("a", *sub, "b"));
  // Both names must lead to one file, whose link count is then 2.
  EXPECT_TRUE(dir_.Stat("a")->SameFile(*sub->Stat("b")));
  EXPECT_EQ(dir_.Stat("a")->links, 2u);
  EXPECT_TRUE(dir_.HardLink("a", *sub, "b").Is("exists"));

  // A rename over a link replaces the link, not what it points at.
  ASSERT_FALSE(dir_.MakeLink("c", "sub/b"));
  // The temporary stream closes at the end of the statement, so the file is written and closed
  // before the rename.
  std::ofstream(root_ + "/new") << "new";
  ASSERT_FALSE(dir_.Rename("new", "c"));
  EXPECT_EQ(dir_.Stat("c")->kind, EntryKind::kFile);
  // Still the 5 bytes of "alpha": had the rename gone through the link, sub/b would hold the 3
  // bytes of "new".
  EXPECT_EQ(sub->Stat("b")->size, 5);

  ASSERT_FALSE(dir_.Remove("to-sub"));
  EXPECT_TRUE(fs::is_directory(root_ + "/sub"));
  EXPECT_TRUE(dir_.Remove("to-sub").Is("not_found"));
  EXPECT_FALSE(dir_.Remove("sub").ok());
  EXPECT_FALSE(dir_.Sync());
  // A name is a single element of this folder: an empty one or one with a slash is refused.
  for (const char* bad : {"", "x/y"}) EXPECT_FALSE(dir_.Stat(bad).ok()) << bad;
}

// A listing holds every entry once, with its own kind (a link as a link),
// never "." or "..", across many blocks of the system's reads, and the
// same again when asked twice of one open folder.
TEST_F(OpenDirEntries, ListHoldsEveryEntryOnceWithItsKind) {
  ASSERT_FALSE(dir_.MakeLink("to-sub", "sub"));
  ASSERT_FALSE(dir_.MakeLink("dangling", "nowhere"));
  std::map<std::string, EntryKind> want = {
      {"a", EntryKind::kFile}, {"sub", EntryKind::kDir}, {"to-sub", EntryKind::kLink}, {"dangling", EntryKind::kLink}};
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "file-with-a-longish-name-" + std::to_string(i);
    std::ofstream(root_ + "/" + name) << i;
    want[name] = EntryKind::kFile;
  }
  // The first round reads the open folder to its end, so List must start over in the second or it
  // would find nothing.
  for (int round = 0; round < 2; ++round) {
    std::vector<DirEntry> got;
    ASSERT_FALSE(dir_.List(&got)) << round;
    std::map<std::string, EntryKind> seen;
    for (const DirEntry& e : got) EXPECT_TRUE(seen.emplace(e.name, e.kind).second) << "twice: " << e.name;
    EXPECT_EQ(seen.size(), got.size());
    // Comparing inside EXPECT_TRUE makes a failure print two counts instead of two maps of 3004
    // entries.
    EXPECT_TRUE(seen == want) << "round " << round << ": " << seen.size() << " entries, " << want.size() << " made";
  }
}

TEST_F(OpenDirEntries, CheckListableTellsMissingFromRefused) {
  EXPECT_FALSE(CheckListable(root_));
  EXPECT_TRUE(CheckListable(root_ + "/gone").Is("not_found"));
  EXPECT_TRUE(CheckListable(root_ + "/a").Is("not_dir"));
}

TEST_F(OpenDirEntries, ATryLockFailsWhileAnotherOpenFileHoldsIt) {
  // The name is opened twice because the lock belongs to an open file: two separate opens compete
  // even within one process.
  auto first = dir_.OpenFile("lock", OpenMode::kReadWrite);
  auto second = dir_.OpenFile("lock", OpenMode::kReadWrite);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(TryLockFile(*first).value_or(false));
  // The fallback is the opposite of the expected answer, so an error from the lock call fails the
  // test too.
  EXPECT_FALSE(TryLockFile(*second).value_or(true));
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(TryLockFile(*second).value_or(false));
}

TEST(NamePattern, TextPatternsCrossSlashesAndDots) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star may match nothing (".pem") and a question mark may match a slash, but the pattern must
  // cover the whole text, so "server.pem.txt" fails.
  const Case cases[] = {
      {"*.pem", "keys/server.pem", true}, {"*.pem", ".pem", true}, {"id_*", "id_rsa", true},
      {"a?c", "a/c", true},               {"*.pem", "server.pem.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextPatternMatches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace platform
