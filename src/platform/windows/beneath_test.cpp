// Files beneath a folder on Windows: nested writes and reads, names that
// would leave the folder, and links on the way.
#include <windows.h>

#include <gtest/gtest.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/entry_link.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class BeneathWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vt-beneath-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "secret.txt") << "outside";
    auto b = Beneath::Open((base_ / "root").string());
    ASSERT_TRUE(b.ok()) << b.error().message();
    dir_ = std::move(*b);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string ReadBack(const std::string& rel) {
    auto r = dir_.OpenRead(rel);
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    bool more = false;
    if (auto err = r->ReadAll(1 << 20, &out, &more)) return "error: " + err.message();
    return out;
  }

  base::Error Put(const std::string& rel, const std::string& text) {
    auto w = dir_.Create(rel, 0755, 0644);
    if (!w.ok()) return w.error();
    if (auto err = w->Write(text)) return err;
    return w->Commit();
  }

  fs::path base_;
  Beneath dir_;
};

TEST_F(BeneathWinTest, NestedFilesAreMadeReadListedReplacedAndRemoved) {
  ASSERT_FALSE(Put("a/b/c.txt", "first")) << "create";
  EXPECT_EQ(ReadBack("a/b/c.txt"), "first");
  EXPECT_TRUE(fs::is_regular_file(base_ / "root" / "a" / "b" / "c.txt"));

  // A replacement shows only once committed; the target keeps its old
  // content until then, and a writer dropped leaves no part file.
  {
    auto w = dir_.Create("a/b/c.txt", 0755, 0644);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_FALSE(w->Write("second, longer"));
    EXPECT_EQ(ReadBack("a/b/c.txt"), "first");
    ASSERT_FALSE(w->Commit());
  }
  EXPECT_EQ(ReadBack("a/b/c.txt"), "second, longer");
  { auto dropped = dir_.Create("a/b/c.txt", 0755, 0644); }
  EXPECT_FALSE(fs::exists(base_ / "root" / "a" / "b" / ("c.txt" + std::string(kPartSuffix))));
  EXPECT_EQ(ReadBack("a/b/c.txt"), "second, longer");

  // A read-only target is replaced as on POSIX, and stays read-only.
  ASSERT_FALSE(Put("a/ro.txt", "old"));
  SetFileAttributesW((base_ / "root" / "a" / "ro.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(Put("a/ro.txt", "new"));
  EXPECT_EQ(ReadBack("a/ro.txt"), "new");
  EXPECT_EQ(dir_.Stat("a/ro.txt")->mode, 0444u);
  EXPECT_FALSE(dir_.Remove("a/ro.txt"));

  // A part file left by an earlier run is replaced.
  std::ofstream(base_ / "root" / "a" / ("d.txt" + std::string(kPartSuffix))) << "stale";
  ASSERT_FALSE(Put("a/d.txt", "fresh"));
  EXPECT_EQ(ReadBack("a/d.txt"), "fresh");

  auto top = dir_.List("");
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "a");

  auto list = dir_.List("a");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "b");
  EXPECT_EQ((*list)[0].kind, EntryKind::kDir);
  EXPECT_EQ((*list)[1].name, "d.txt");
  EXPECT_EQ((*list)[1].kind, EntryKind::kFile);
  EXPECT_EQ((*list)[1].size, 5);

  auto st = dir_.Stat("a/b/c.txt");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->kind, EntryKind::kFile);
  EXPECT_EQ(st->size, 14);

  EXPECT_TRUE(dir_.Create("a/b", 0755, 0644).error().Is("is_dir"));
  EXPECT_TRUE(dir_.OpenRead("a/b").error().Is("not_regular"));
  EXPECT_TRUE(dir_.Remove("a/b").Is("is_dir"));
  EXPECT_TRUE(dir_.OpenRead("a/none.txt").error().Is("not_found"));
  EXPECT_TRUE(dir_.Stat("a/none/x").error().Is("not_found"));
  EXPECT_FALSE(dir_.Remove("a/b/c.txt"));
  EXPECT_TRUE(dir_.Remove("a/b/c.txt").Is("not_found"));

  ASSERT_FALSE(dir_.MakeFolders("m/n", 0700));
  EXPECT_TRUE(fs::is_directory(base_ / "root" / "m" / "n"));
  ASSERT_FALSE(dir_.MakeFolders("m/n", 0700)) << "folders already there are left";
  EXPECT_TRUE(dir_.MakeFolders("a/d.txt/x", 0700).Is("not_dir"));
}

// Names that Windows would read as a way out of the folder: up, a drive, a
// share, a device path, a stream, a separator of its own.
TEST_F(BeneathWinTest, NamesLeavingTheFolderAreRefused) {
  ASSERT_FALSE(Put("inside.txt", "in"));
  const std::string outside = (base_ / "outside" / "secret.txt").string();
  for (const std::string& rel : std::vector<std::string>{"..", "../outside/secret.txt", "a/../../outside/secret.txt", "..\\outside\\secret.txt", outside,
        "C:/Windows/win.ini", "C:secret.txt", "\\\\127.0.0.1\\c$\\x", "//?/C:/x", "/inside.txt",
        "inside.txt:stream", "a\\b", "inside.txt.", "inside.txt ", ".", "a/./b"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(dir_.OpenRead(rel).error().Is("bad_path")) << dir_.OpenRead(rel).error().message();
    EXPECT_TRUE(dir_.Stat(rel).error().Is("bad_path"));
    EXPECT_TRUE(dir_.Create(rel, 0755, 0644).error().Is("bad_path"));
    EXPECT_TRUE(dir_.Remove(rel).Is("bad_path"));
    EXPECT_TRUE(dir_.MakeFolders(rel, 0700).Is("bad_path"));
  }
  EXPECT_EQ(ReadBack("inside.txt"), "in");
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret.txt"));
}

// A junction at `at` to `target`.
bool MakeJunction(const fs::path& at, const fs::path& target) {
  return !MakeLinkForm(LinkForm::kJunction, target.string(), at.string());
}

bool IsReparsePoint(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.wstring().c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The cases every kind of link must meet: `folder_link` leads to the folder
// outside (holding secret.txt), `file_link` to the file outside.
void ExpectLinksRefused(const Beneath& dir, const std::string& folder_link, const std::string& file_link,
                        const fs::path& outside) {
  SCOPED_TRACE(folder_link + " / " + file_link);
  EXPECT_TRUE(dir.OpenRead(folder_link + "/secret.txt").error().Is("link"));
  EXPECT_TRUE(dir.Stat(folder_link + "/secret.txt").error().Is("link"));
  EXPECT_TRUE(dir.List(folder_link).error().Is("link"));
  EXPECT_TRUE(dir.Create(folder_link + "/new.txt", 0755, 0644).error().Is("link"));
  EXPECT_TRUE(dir.MakeFolders(folder_link + "/sub", 0700).Is("link"));
  EXPECT_TRUE(dir.OpenRead(file_link).error().Is("link"));
  EXPECT_TRUE(dir.Create(file_link, 0755, 0644).error().Is("link"));
  auto st = dir.Stat(file_link);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->kind, EntryKind::kLink);
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "sub"));
  // Removing a link never removes what it leads to.
  (void)dir.Remove(file_link);
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

TEST_F(BeneathWinTest, WindowsLinksOnTheWayAreRefused) {
  const fs::path root = base_ / "root";
  const fs::path outside = base_ / "outside";
  const bool junction = MakeJunction(root / "junction", outside) && IsReparsePoint(root / "junction");
  const bool dir_link = CreateSymbolicLinkW((root / "dlink").wstring().c_str(), outside.wstring().c_str(),
                                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                        IsReparsePoint(root / "dlink");
  const bool file_link = CreateSymbolicLinkW((root / "flink").wstring().c_str(), (outside / "secret.txt").wstring().c_str(),
                                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                         IsReparsePoint(root / "flink");
  if (!junction && !(dir_link && file_link)) {
    GTEST_SKIP() << "this system makes no reparse points here (wine 8: CreateSymbolicLinkW answers success and makes "
                    "nothing, FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED)";
  }
  if (dir_link && file_link) ExpectLinksRefused(dir_, "dlink", "flink", outside);
  if (junction && file_link) ExpectLinksRefused(dir_, "junction", "flink", outside);
}

// Links a file system follows without showing a reparse point (wine shows a
// POSIX symbolic link as what it leads to). scripts/test-windows.sh makes
// the fixture: VT_BENEATH_LINK_FIXTURE names a folder holding root/ with
// root/out -> ../outside and root/secret -> ../outside/secret.txt.
TEST(BeneathWinFixture, LinksFollowedSilentlyAreRefused) {
  const char* at = std::getenv("VT_BENEATH_LINK_FIXTURE");
  if (at == nullptr || *at == '\0') {
    GTEST_SKIP() << "no VT_BENEATH_LINK_FIXTURE (scripts/test-windows.sh makes it under wine)";
  }
  const fs::path base(at);
  auto dir = Beneath::Open((base / "root").string());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  ExpectLinksRefused(*dir, "out", "secret", base / "outside");
  EXPECT_TRUE(dir->Remove("secret").Is("link")) << "the handle is the target; only the link may go";
}

}  // namespace
}  // namespace platform
