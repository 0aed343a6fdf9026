// A Runtime's home of our own on Windows: entries that stand for the
// user's files without the privilege symbolic links need, and the removal
// of that home, which never reaches through them into the user's files.
#include "platform/entry_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EntryLinkWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir(), "vt-entry-link-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    base_ = fs::path(*made);
    fs::create_directories(base_ / "user" / "tmp" / "session");
    std::ofstream(base_ / "user" / "tmp" / "session" / "chat.json") << "{}";
    std::ofstream(base_ / "user" / "oauth_creds.json") << "token-1";
    std::ofstream(base_ / "user" / "readonly.json") << "fixed";
    fs::permissions(base_ / "user" / "readonly.json", fs::perms::owner_write, fs::perm_options::remove);
    fs::create_directories(base_ / "home");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_ / "user" / "readonly.json", fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  std::string At(const char* rel) const { return (base_ / rel).string(); }
  fs::path base_;
};

TEST_F(EntryLinkWinTest, FilesAreReachedWithoutASymbolicLink) {
  // A file the program rewrites in place (a refreshed login): a hard link,
  // so the rewrite lands in the user's own file.
  auto login = LinkEntry(At("user/oauth_creds.json"), At("home/oauth_creds.json"));
  ASSERT_TRUE(login.ok()) << login.error().message();
  ASSERT_EQ(*login, LinkForm::kHardLink);
  {
    std::ofstream out(base_ / "home" / "oauth_creds.json", std::ios::binary | std::ios::trunc);
    out << "token-2";
  }
  EXPECT_EQ(Read(base_ / "user" / "oauth_creds.json"), "token-2");

  // A read-only file: a copy, so that removing our name never takes the
  // read-only mark off the user's file.
  auto fixed = LinkEntry(At("user/readonly.json"), At("home/readonly.json"));
  ASSERT_TRUE(fixed.ok()) << fixed.error().message();
  EXPECT_EQ(*fixed, LinkForm::kCopy);
  EXPECT_EQ(Read(base_ / "home" / "readonly.json"), "fixed");

  EXPECT_FALSE(RemoveTree(At("home")));
  EXPECT_FALSE(fs::exists(base_ / "home"));
  EXPECT_EQ(Read(base_ / "user" / "oauth_creds.json"), "token-2");
  auto st = StatPath(At("user/readonly.json"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->mode & 0200, 0u) << "the user's file is still read-only";
  EXPECT_EQ(st->links, 1u);
}

TEST_F(EntryLinkWinTest, AFolderIsAJunctionOrNothing) {
  auto tmp = LinkEntry(At("user/tmp"), At("home/tmp"));
  if (!tmp.ok()) {
    // Wine 8 makes no reparse points: the folder is left out, and nothing
    // of the attempt stays behind.
    EXPECT_FALSE(fs::exists(base_ / "home" / "tmp")) << tmp.error().message();
    EXPECT_NE(tmp.error().message().find("directory junction"), std::string::npos) << tmp.error().message();
    GTEST_SKIP() << "this system makes no directory junction here: " << tmp.error().message();
  }
  EXPECT_EQ(*tmp, LinkForm::kJunction);
  std::ofstream(base_ / "home" / "tmp" / "session" / "next.json") << "[]";
  EXPECT_EQ(Read(base_ / "user" / "tmp" / "session" / "next.json"), "[]");
  EXPECT_FALSE(RemoveTree(At("home")));
  EXPECT_FALSE(fs::exists(base_ / "home"));
  EXPECT_EQ(Read(base_ / "user" / "tmp" / "session" / "chat.json"), "{}");
  EXPECT_EQ(Read(base_ / "user" / "tmp" / "session" / "next.json"), "[]");
}

// Links the file system follows without showing a reparse point (wine
// shows a POSIX symbolic link as what it leads to). scripts/test-windows.sh
// makes the fixture: VT_REMOVE_TREE_LINK_FIXTURE names a folder holding
// home/ with home/out -> ../outside, home/secret -> ../outside/secret.txt
// and a file home/own/file.txt.
TEST(RemoveTreeWinFixture, LinksFollowedSilentlyLeaveTheirTargetsAlone) {
  const char* at = std::getenv("VT_REMOVE_TREE_LINK_FIXTURE");
  if (at == nullptr || *at == '\0') {
    GTEST_SKIP() << "no VT_REMOVE_TREE_LINK_FIXTURE (scripts/test-windows.sh makes it under wine)";
  }
  const fs::path base(at);
  base::Error err = RemoveTree((base / "home").string());
  EXPECT_TRUE(err) << "entries that cannot go alone are named";
  EXPECT_EQ(Read(base / "outside" / "secret.txt"), "outside\n");
  EXPECT_TRUE(fs::exists(base / "outside" / "deeper" / "kept.txt"));
  EXPECT_FALSE(fs::exists(base / "home" / "own"));
}

}  // namespace
}  // namespace platform
