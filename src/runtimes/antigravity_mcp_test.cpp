/*
 * Exercises the registration code against real files, mostly through a fixture that gives each
 * test its own temporary home-like folder. Tests write a starting file with Put or leave it
 * absent, call the function, then look at the bytes, mode and inode on disk. The last two tests
 * need no fixture and check how the command and the path are derived.
 */
#include "runtimes/antigravity_mcp.h"


#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/file.h"

namespace runtimes {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class AgyRegistration : public ::testing::Test {
 protected:
  // Only dir_ exists after this; path_ is just a name until Put or a registration creates its
  // folders. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-agy-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    path_ = dir_ + "/.gemini/config/mcp_config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default mode 0600 differs from the 0644 used for new files, so a mode that was not kept
  // would show.
  void Put(const std::string& body, int mode = 0600) {
    fs::create_directories(fs::path(path_).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the body is on disk
    // before the mode is changed and before anyone reads it.
    std::ofstream(path_) << body;
    fs::permissions(path_, static_cast<fs::perms>(mode));
  }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  base::Json Doc() const { return base::ParseJson(Read()).value(); }
  int Mode() const { return static_cast<int>(Stat().mode); }
  // A failed stat yields a default FileInfo instead of stopping the test.
  platform::FileInfo Stat() const { return platform::StatPath(path_).value_or(platform::FileInfo{}); }
  std::string dir_, path_;
};

TEST_F(AgyRegistration, CreatesTheFileAndItsFolders) {
  auto r = AgyRegisterMarrowbay(path_, "/opt/vantrel", {"tool-server"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  // Compares exact bytes, which fixes the two-space indent, the final newline and the sorted
  // names: args comes before command although it is set second.
  EXPECT_EQ(Read(),
            "{\n  \"mcpServers\": {\n    \"marrowbay\": {\n      \"args\": [\n        \"tool-server\"\n      ],\n"
            "      \"command\": \"/opt/vantrel\"\n    }\n  }\n}\n");
  EXPECT_EQ(Mode(), 0644);
  EXPECT_TRUE(AgyMarrowbayRegistered(path_));
}

// Both calls pass the same command and arguments, so the second must find its own entry and report
// false.
TEST_F(AgyRegistration, UnchangedEntryIsNotRewritten) {
  ASSERT_TRUE(AgyRegisterMarrowbay(path_, "/opt/vantrel", {"tool-server"}).ok());
  const platform::FileInfo before = Stat();
  auto again = AgyRegisterMarrowbay(path_, "/opt/vantrel", {"tool-server"});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  const platform::FileInfo after = Stat();
  EXPECT_EQ(before.inode, after.inode);  // not even replaced
  EXPECT_EQ(before.mtime_ns, after.mtime_ns);
}

TEST_F(AgyRegistration, KeepsTheUsersServersMembersAndMode) {
  Put(R"({"theme":"dark","mcpServers":{"github":{"command":"gh-mcp","args":["--ro"],"env":{"T":"1"}},)"
      R"("marrowbay":{"command":"/opt/vantrel","args":["tool-server","--old"]}},"zeta":[1,2.5,null]})",
      0600);
  const platform::FileInfo before = Stat();
  auto r = AgyRegisterMarrowbay(path_, "/opt/vantrel", {"tool-server"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);  // the stored entry had an extra argument
  auto doc = Doc();
  EXPECT_EQ(doc["theme"], "dark");
  // Compared as text, so a change in the number's form or a lost null would be caught.
  EXPECT_EQ(base::WriteJson(doc["zeta"]), "[1,2.5,null]");
  // The input gave command before args, so this also shows that sorting reaches nested servers of
  // other owners.
  EXPECT_EQ(base::WriteJson(doc["mcpServers"]["github"]), R"({"args":["--ro"],"command":"gh-mcp","env":{"T":"1"}})");
  EXPECT_EQ(base::WriteJson(doc["mcpServers"]["marrowbay"]), R"({"args":["tool-server"],"command":"/opt/vantrel"})");
  EXPECT_EQ(Mode(), 0600);  // the user's mode stays
  const platform::FileInfo after = Stat();
  EXPECT_NE(before.inode, after.inode);  // written beside and renamed over, never in place
  // No temporary file is left beside it.
  int files = 0;
  // A bool is added for each directory entry, so the sum is the number of regular files.
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Bodies that parse to something other than an object or null, or do not parse, must fail and stay
// as they were. Null, blank text and a malformed mcpServers are all taken as room for a new entry.
TEST_F(AgyRegistration, InputsThatAreNotAnObject) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {{"[1,2]", false}, {"{broken", false}, {"\"text\"", false}, {"null", true}, {"  \n", true},
               {R"({"mcpServers":[1]})", true}};
  // Put truncates the same file each round, so no case sees the result of the one before.
  for (const auto& c : cases) {
    Put(c.body);
    auto r = AgyRegisterMarrowbay(path_, "/opt/vantrel", {"tool-server"});
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is("invalid")) << c.body;
      EXPECT_EQ(Read(), c.body);  // left untouched
    } else {
      EXPECT_TRUE(AgyMarrowbayRegistered(path_)) << c.body;
    }
  }
  auto blank = AgyRegisterMarrowbay("  ", "/opt/vantrel", {"tool-server"});
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is("invalid"));
}

// Two checks are needed: the path must still be a link, and the entry must be found in the file it
// points to. A plain rename over path_ would break both.
TEST_F(AgyRegistration, SymlinkedFileIsUpdatedAtItsTarget) {
  const std::string real = dir_ + "/dotfiles/mcp_config.json";
  fs::create_directories(dir_ + "/dotfiles");
  std::ofstream(real) << R"({"mcpServers":{}})";
  fs::create_directories(fs::path(path_).parent_path());
  fs::create_symlink(real, path_);
  ASSERT_TRUE(AgyRegisterMarrowbay(path_, "/opt/vantrel", {"tool-server"}).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(AgyMarrowbayRegistered(real));
}

// Covers the older-looking "mcp" section as well as mcpServers, a command of blanks, a different
// server and an array at the top, then a missing file and an empty path.
TEST_F(AgyRegistration, RegisteredCheck) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"mcpServers":{"marrowbay":{"command":"/opt/vantrel"}}})", true},
      {R"({"mcp":{"marrowbay":{"command":"vantrel"}}})", true},
      {R"({"mcpServers":{"marrowbay":{"command":"  "}}})", false},
      {R"({"mcpServers":{"other":{"command":"x"}}})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    Put(c.body);
    EXPECT_EQ(AgyMarrowbayRegistered(path_), c.want) << c.body;
  }
  EXPECT_FALSE(AgyMarrowbayRegistered(dir_ + "/missing.json"));
  EXPECT_FALSE(AgyMarrowbayRegistered(""));
}

TEST(AgyRegistrationEntry, CommandFallsBackToThisProgram) {
  auto e = AgyRegistrationEntry("  /opt/vantrel  ");
  EXPECT_EQ(e.Command, "/opt/vantrel");
  EXPECT_EQ(e.Args, Args{"tool-server"});
  auto self = AgyRegistrationEntry(" ");
  EXPECT_FALSE(self.Command.empty());
  // The fallback is the path of the running program, so this holds only while the test binary's
  // path contains that name.
  EXPECT_NE(self.Command.find("vt_runtimes_test"), std::string::npos);
}

TEST(AgyRegistrationPath, UnderTheHomeFolder) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old serves only to
  // tell whether HOME was set, so that an unset variable is unset again.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone/", 1);
  // HOME was given with a trailing slash, and the result must not contain a doubled one.
  EXPECT_EQ(AgyMCPConfigPath(), "/home/someone/.gemini/config/mcp_config.json");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace runtimes
