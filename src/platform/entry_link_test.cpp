#include "platform/entry_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using F = LinkForm;

// Each system's forms: a symbolic link where it needs no privilege; on
// Windows a junction for a folder, a hard link for a file with a copy
// behind it, a copy alone for a read-only file; nothing for the rest.
TEST(LinkFormsFor, EachSystemItsOwnForms) {
  struct Case {
    Os os;
    EntryKind kind;
    bool read_only;
    std::vector<LinkForm> forms;
  };
  const std::vector<Case> cases = {
      {Os::kLinux, EntryKind::kDir, false, {F::kSymbolic}},
      {Os::kLinux, EntryKind::kFile, true, {F::kSymbolic}},
      {Os::kDarwin, EntryKind::kFile, false, {F::kSymbolic}},
      {Os::kWindows, EntryKind::kDir, false, {F::kJunction}},
      {Os::kWindows, EntryKind::kDir, true, {F::kJunction}},
      {Os::kWindows, EntryKind::kFile, false, {F::kHardLink, F::kCopy}},
      {Os::kWindows, EntryKind::kFile, true, {F::kCopy}},
      {Os::kWindows, EntryKind::kOther, false, {}},
      {Os::kLinux, EntryKind::kOther, false, {}},
      {Os::kWindows, EntryKind::kLink, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.os)) + "/" + std::to_string(static_cast<int>(c.kind)) +
                 (c.read_only ? "/ro" : ""));
    EXPECT_EQ(LinkFormsFor(c.os, c.kind, c.read_only), c.forms);
  }
}

// The forms are tried in order until one is made; when none is, each
// failure is named.
TEST(MakeFirstLinkForm, FallsBackInOrderAndNamesEveryFailure) {
  std::vector<LinkForm> tried;
  auto failing_hard_link = [&](LinkForm f, const std::string&, const std::string&) {
    tried.push_back(f);
    return f == F::kHardLink ? base::Error::New("not the same volume") : base::Error();
  };
  auto made = MakeFirstLinkForm({F::kHardLink, F::kCopy}, "t", "l", failing_hard_link);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, F::kCopy);
  EXPECT_EQ(tried, (std::vector<LinkForm>{F::kHardLink, F::kCopy}));

  auto none = MakeFirstLinkForm({F::kHardLink, F::kCopy}, "t", "l", [](LinkForm f, auto&, auto&) {
    return base::Error::New(f == F::kHardLink ? "cross-device" : "disk full");
  });
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("hard link: cross-device"), std::string::npos) << none.error().message();
  EXPECT_NE(none.error().message().find("copy: disk full"), std::string::npos) << none.error().message();
  EXPECT_TRUE(MakeFirstLinkForm({}, "t", "l", failing_hard_link).error().Is("unsupported"));
}

class EntryLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir(), "vt-entry-link-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    fs::create_directories(dir_ + "/user/sessions/one");
    std::ofstream(dir_ + "/user/sessions/one/log.json") << "{}";
    std::ofstream(dir_ + "/user/creds.json") << "token-1";
    fs::create_directories(dir_ + "/home");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

// A home whose entries stand for the user's own: what the program writes
// through them reaches the user's files, and removing the home, with a
// folder and a read-only file of its own, leaves every file of the user's.
TEST_F(EntryLinkTest, AHomeOfLinksGoesAndTheUsersFilesStay) {
  auto folder = LinkEntry(dir_ + "/user/sessions", dir_ + "/home/sessions");
  auto file = LinkEntry(dir_ + "/user/creds.json", dir_ + "/home/creds.json");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(*folder, F::kSymbolic);
  EXPECT_EQ(*file, F::kSymbolic);
  EXPECT_TRUE(LinkEntry(dir_ + "/user/missing", dir_ + "/home/missing").error().Is("not_found"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/home/missing")));
  EXPECT_TRUE(LinkEntry(dir_ + "/user/creds.json", dir_ + "/home/creds.json").error().Is("exists"));

  std::ofstream(dir_ + "/home/sessions/two.json") << "new";
  std::ofstream(dir_ + "/home/creds.json", std::ios::trunc) << "token-2";
  EXPECT_EQ(Read(dir_ + "/user/sessions/two.json"), "new");
  EXPECT_EQ(Read(dir_ + "/user/creds.json"), "token-2");

  fs::create_directories(dir_ + "/home/own/deeper");
  std::ofstream(dir_ + "/home/own/deeper/settings.json") << "ours";
  fs::permissions(dir_ + "/home/own/deeper/settings.json", fs::perms(0400));
  EXPECT_FALSE(RemoveTree(dir_ + "/home"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/home")));
  EXPECT_EQ(Read(dir_ + "/user/creds.json"), "token-2");
  EXPECT_EQ(Read(dir_ + "/user/sessions/one/log.json"), "{}");
  EXPECT_EQ(Read(dir_ + "/user/sessions/two.json"), "new");
  EXPECT_FALSE(RemoveTree(dir_ + "/home")) << "a folder already gone is no error";
}

}  // namespace
}  // namespace platform
