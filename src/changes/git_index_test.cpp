/*
 * Holds the index reader against index files that a real git writes in throwaway repositories. One
 * test compares decoded entries with the stat data of the files on disk and with the same index
 * rewritten in another version. The other puts the index into states that must be accepted or
 * refused, then damages the bytes by hand. The index is read only after the git commands that
 * shape it have run.
 */
#include "changes/git_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Git;
using testing::InitRepo;
using testing::Read;
using testing::Scratch;
using testing::Write;
namespace fs = std::filesystem;

std::vector<std::string> PathsOf(const GitIndex& idx) {
  std::vector<std::string> out;
  for (const auto& e : idx.entries) out.push_back(e.path);
  return out;
}

// Entries as git writes them in every version, with the stat data of the
// files they were made from.
TEST(GitIndex, VersionsTwoAndFourReadAlike) {
  Scratch s;
  const std::string ws = s.Path("ws");
  // The names share beginnings so that version 4 has prefixes to compress, and one holds quotes
  // and a newline, which the index stores raw.
  InitRepo(s, ws,
           {{"a.txt", "a\n"},
            {"dir/b.txt", "bb\n"},
            {"dir/bc.txt", "bc\n"},
            {"dir/sub/deep.txt", "deep\n"},
            {"odd \"q\"\nname.txt", "q\n"},
            {"run.sh", "echo\n"}});
  testing::SetMode(ws + "/run.sh", 0755);
  fs::create_symlink("a.txt", ws + "/link");
  Git(s, ws, {"add", "-A"});
  std::optional<ReadIndex> v2 = ReadGitIndex(ws + "/.git/index");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->index.version, 2);
  EXPECT_EQ(PathsOf(v2->index), (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/bc.txt", "dir/sub/deep.txt",
                                                          "link", "odd \"q\"\nname.txt", "run.sh"}));
  for (const auto& e : v2->index.entries) {
    // git records a link's own stat data, so following it here would compare with a.txt instead.
    const auto st = platform::StatPath(ws + "/" + e.path, platform::Follow::kNoLinks);
    ASSERT_TRUE(st.ok()) << e.path;
    // The index keeps 32 bits of each value, so the wider ones from the file system are cut the
    // same way.
    EXPECT_EQ(e.size, static_cast<uint32_t>(st->size)) << e.path;
    EXPECT_EQ(e.ino, static_cast<uint32_t>(st->inode)) << e.path;
    EXPECT_EQ(e.mtime_s, static_cast<uint32_t>(st->mtime_ns / 1000000000)) << e.path;
    EXPECT_EQ(e.mtime_ns, static_cast<uint32_t>(st->mtime_ns % 1000000000)) << e.path;
    EXPECT_EQ(e.ctime_ns, static_cast<uint32_t>(st->ctime_ns % 1000000000)) << e.path;
    EXPECT_EQ(e.stage, 0);
  }
  // Positions follow the byte order of the paths listed above: 4 is the link, 6 the executable
  // script.
  EXPECT_EQ(v2->index.entries[4].mode, 0120000u);
  EXPECT_EQ(v2->index.entries[6].mode, 0100755u);
  EXPECT_EQ(v2->index.entries[0].mode, 0100644u);

  // (Version 3 differs from 2 only by entry flags that are all refused;
  // git writes 2 when no entry has one.)
  for (const char* version : {"4"}) {
    // This rewrites the index without touching the files, so the stat data has to come out equal
    // and only the coding of names differs.
    Git(s, ws, {"update-index", "--index-version", version});
    std::optional<ReadIndex> v = ReadGitIndex(ws + "/.git/index");
    ASSERT_TRUE(v) << version;
    EXPECT_EQ(v->index.version, std::atoi(version));
    ASSERT_EQ(v->index.entries.size(), v2->index.entries.size());
    for (std::size_t i = 0; i < v->index.entries.size(); ++i) {
      const GitIndexEntry &a = v->index.entries[i], &b = v2->index.entries[i];
      EXPECT_EQ(a.path, b.path);
      EXPECT_EQ(std::tie(a.ctime_s, a.ctime_ns, a.mtime_s, a.mtime_ns, a.dev, a.ino, a.mode, a.size),
                std::tie(b.ctime_s, b.ctime_ns, b.mtime_s, b.mtime_ns, b.dev, b.ino, b.mode, b.size))
          << version << " " << a.path;
    }
  }
}

// What changes the meaning of entries, or cannot be checked, is refused;
// the optional extensions git writes are passed over.
TEST(GitIndex, WhatItCannotReadWithCertaintyIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> git;  // run in order after the commit
    bool readable;
  };
  const Case cases[] = {
      {"cache tree and untracked cache", {{"update-index", "--untracked-cache"}, {"status", "-uall"}}, true},
      {"version 4", {{"update-index", "--index-version", "4"}}, true},
      {"split index", {{"update-index", "--split-index"}}, false},
      {"skip-worktree", {{"update-index", "--skip-worktree", "a.txt"}}, false},
      {"assume-valid", {{"update-index", "--assume-unchanged", "a.txt"}}, false},
      {"intent-to-add", {{"add", "-N", "new.txt"}}, false},
  };
  for (const Case& c : cases) {
    // A fresh repository for each case keeps flags set by one out of the next.
    Scratch s;
    const std::string ws = s.Path("ws");
    InitRepo(s, ws, {{"a.txt", "a\n"}, {"b/c.txt", "c\n"}});
    Write(ws + "/new.txt", "n\n");
    for (const auto& args : c.git) Git(s, ws, args);
    std::string why;
    EXPECT_EQ(ReadGitIndex(ws + "/.git/index", &why).has_value(), c.readable) << c.name << ": " << why;
  }

  // A damaged byte fails the checksum; a missing file or a foreign one is no
  // index.
  Scratch s;
  const std::string ws = s.Path("ws");
  InitRepo(s, ws, {{"a.txt", "a\n"}});
  std::string bytes = Read(ws + "/.git/index");
  ASSERT_TRUE(ParseGitIndex(bytes));
  std::string damaged = bytes;
  // Offset 20 is 12 header bytes plus 8, the first byte of the first entry's mtime. The entry
  // still has a valid shape, so only the checksum can tell.
  damaged[20] ^= 1;
  std::string why;
  EXPECT_FALSE(ParseGitIndex(damaged, &why));
  EXPECT_EQ(why, "checksum");
  EXPECT_FALSE(ParseGitIndex(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(ParseGitIndex("DIRC"));
  EXPECT_FALSE(ReadGitIndex(ws + "/no-such-index"));
  // Its two bytes are fewer than a header and checksum need.
  EXPECT_FALSE(ReadGitIndex(ws + "/a.txt"));
}

}  // namespace
}  // namespace changes
