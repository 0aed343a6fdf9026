/*
 * Exercises the one-way move of the identity items from the configuration root to the protected
 * root, then the content comparison it relies on. The fixture gives each test its own environment,
 * captured streams and record of handled roots; a test lays out files, may swap the live-executor
 * probe or the rename, and calls Ensure. It then checks three things: the return value, the text
 * on the error stream, and where the files ended up. The path functions such as ConfigPath are
 * checked too, since they must follow an item to wherever it really is.
 */
#include "front/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "front/usage.h"
#include "platform/file.h"

namespace front {
namespace {

using testing::Slurp;
using testing::Spit;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ProtectedStoreTest : public ::testing::Test {
 protected:
  ProtectedStoreTest() { SetArgv0("vantrel"); }
  // Clears the captured text first, so each check sees only the latest call. The probe and rename
  // are copied in at call time, so a test must set them before calling.
  bool Ensure() {
    err.str("");
    ProtectedStoreMove how;
    how.live = live;
    how.rename = rename;
    how.handled = &handled;
    return EnsureProtectedStore(io, how);
  }
  testing::TempEnv env;
  std::ostringstream out, err;
  Io io{out, err};
  LiveExecutorProbe live = LiveExecutorOwner;
  MoveRenameFn rename;
  // Kept for the whole test, so a second Ensure on the same root sees it as handled without
  // touching the process's own record.
  std::set<std::string> handled;
};

TEST_F(ProtectedStoreTest, FreshMachineCreatesRootSilently) {
  EXPECT_TRUE(Ensure());
  auto st = platform::StatPath(env.prot());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & 0777, 0700u);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(IdentityDir(), env.prot());
}

TEST_F(ProtectedStoreTest, MovesItemsByRename) {
  Spit(env.root() + "/config.json", "{\"token\":\"t\"}\n");
  Spit(env.root() + "/workspaces/a.json", "{}\n");
  // Before the move the old place is still the one that is read.
  EXPECT_EQ(ConfigPath(), env.root() + "/config.json");
  EXPECT_TRUE(Ensure());
  EXPECT_EQ(err.str(), "🔐 MarrowBay：config.json 已挪进受保护目录（Runtime 碰不到）→ " + env.prot() +
                           "/config.json\n🔐 MarrowBay：workspaces 已挪进受保护目录（Runtime 碰不到）→ " + env.prot() +
                           "/workspaces\n");
  EXPECT_EQ(IdentityDir(), env.prot());
  EXPECT_EQ(ConfigPath(), env.prot() + "/config.json");
  EXPECT_EQ(Slurp(ConfigPath()), "{\"token\":\"t\"}\n");
  // Once per root and process.
  Spit(env.root() + "/config.json", "{}");
  // The two copies now differ, which would be a conflict on a first look; success and silence show
  // that the handled root is not looked at again.
  EXPECT_TRUE(Ensure());
  EXPECT_EQ(err.str(), "");
}

TEST_F(ProtectedStoreTest, SameContentRemovesOld) {
  Spit(env.root() + "/config.json", "same");
  Spit(env.prot() + "/config.json", "same");
  EXPECT_TRUE(Ensure());
  EXPECT_FALSE(fs::exists(env.root() + "/config.json"));
  EXPECT_THAT(err.str(), HasSubstr("config.json 早已在受保护目录里（内容相同），老位置那份已清掉"));
}

TEST_F(ProtectedStoreTest, DifferentContentIsConflict) {
  Spit(env.root() + "/workspaces/a.json", "one");
  Spit(env.prot() + "/workspaces/a.json", "two");
  EXPECT_FALSE(Ensure());
  EXPECT_THAT(err.str(), ::testing::StartsWith("⛔︎ MarrowBay：两个位置各有一份**不同**的身份凭据，我不替你选。\n   老位置：" +
                                               env.root() + "/workspaces（目录，1 项，改于 "));
  EXPECT_THAT(err.str(), HasSubstr("然后 `vantrel workspaces` 核一下工作区对不对。\n"));
  // A refused start must leave the old copy in place, because the user has to choose between the
  // two.
  EXPECT_TRUE(fs::exists(env.root() + "/workspaces/a.json"));
}

TEST_F(ProtectedStoreTest, LiveExecutorBlocksPendingMove) {
  Spit(env.root() + "/config.json", "x");
  // The binary name carries a raw escape byte; the notice must show it as visible text, as the
  // next check expects.
  live = [](const std::string&) { return std::optional<LiveExecutor>(LiveExecutor{4242, "/bin/vt\x1b[2J"}); };
  EXPECT_TRUE(Ensure());
  EXPECT_THAT(err.str(), HasSubstr("（pid 4242，/bin/vt\\x1b[2J）"));
  EXPECT_THAT(err.str(), HasSubstr("待搬：config.json\n"));
  // While an executor blocks the move, not even the empty protected root is created.
  EXPECT_FALSE(fs::exists(env.prot()));
}

TEST_F(ProtectedStoreTest, NothingPendingIgnoresLiveExecutor) {
  live = [](const std::string&) { return std::optional<LiveExecutor>(LiveExecutor{1, "b"}); };
  EXPECT_TRUE(Ensure());
  // With no item waiting, a live executor is no obstacle and the protected root is still created.
  EXPECT_TRUE(fs::is_directory(env.prot()));
  EXPECT_EQ(err.str(), "");
}

// A move that fails for one item leaves that item where it was and readable
// there; the other item moves; nothing half-copied stays in the protected root.
TEST_F(ProtectedStoreTest, FailedMoveKeepsItemReadableAtOldPlace) {
  Spit(env.root() + "/config.json", "{\"token\":\"t\"}");
  Spit(env.root() + "/workspaces/a.json", "{}");
  // Refuses only config.json and really renames the rest, so one run covers both outcomes.
  rename = [](const std::string& from, const std::string& to) -> base::Error {
    if (from.find("config.json") != std::string::npos) return base::Error::New("rename refused");
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? base::Error::New(ec.message()) : base::Error();
  };
  EXPECT_TRUE(Ensure());
  EXPECT_THAT(err.str(), HasSubstr(env.root() + "/config.json 搬不进受保护目录（rename refused）——这一趟仍然读老位置"));
  EXPECT_EQ(ConfigPath(), env.root() + "/config.json");
  EXPECT_EQ(WorkspacesDir(), env.prot() + "/workspaces");
  EXPECT_EQ(IdentityDir(), env.root());  // the protected root does not count yet
  for (const auto& e : fs::directory_iterator(env.prot())) EXPECT_EQ(e.path().filename(), "workspaces");
}

TEST_F(ProtectedStoreTest, SomethingElseThanAFileIsNeitherMovedNorRead) {
  // MakeFifo returns an error value that tests true on failure, so ASSERT_FALSE here means the
  // FIFO was made.
  ASSERT_FALSE(platform::MakeFifo(env.root() + "/config.json"));
  Spit(env.root() + "/workspaces/a.json", "{}");
  EXPECT_TRUE(Ensure());
  EXPECT_THAT(err.str(), HasSubstr(env.root() + "/config.json 应该是普通文件，却是命名管道（FIFO） —— 不搬、也不读它"));
  EXPECT_FALSE(fs::exists(env.prot() + "/config.json"));
  EXPECT_TRUE(fs::exists(env.prot() + "/workspaces/a.json"));
  // Readers refuse it at once instead of waiting for a writer.
  std::ostringstream o, e;
  Io cap{o, e};
  auto c = LoadConfig("status", {"--ws", "w", "--token", "t"}, cap, {});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is("not_regular")) << c.error().message();
}

TEST_F(ProtectedStoreTest, AMoveByAnotherStartIsNoAlarm) {
  Spit(env.root() + "/config.json", "{\"token\":\"t\"}");
  // Another process moves the file between our look and our rename.
  rename = [](const std::string& from, const std::string& to) -> base::Error {
    std::error_code ec;
    fs::rename(from, to, ec);
    // The file has already arrived, yet the caller is told that the source is missing, just as the
    // loser of a race would be.
    return base::Error::FromErrno(ENOENT, "rename " + from + " " + to);
  };
  EXPECT_TRUE(Ensure());
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fs::exists(env.prot() + "/config.json"));
}

TEST(SamePathContentTest, Folders) {
  testing::TempEnv env;
  std::string a = env.dir() + "/a", b = env.dir() + "/b";
  Spit(a + "/x/1", "1");
  Spit(b + "/x/1", "1");
  EXPECT_TRUE(*SamePathContent(a, b));
  // Same length, different byte: comparing sizes alone would not notice it.
  Spit(b + "/x/1", "2");
  EXPECT_FALSE(*SamePathContent(a, b));
  Spit(b + "/x/1", "1");
  // An extra entry on one side is a difference even when the file is empty.
  Spit(b + "/y", "");
  EXPECT_FALSE(*SamePathContent(a, b));
  // A missing path is an error, not an answer of "different".
  EXPECT_FALSE(SamePathContent(a, env.dir() + "/none").ok());
  // A FIFO is never opened: it cannot be compared.
  ASSERT_FALSE(platform::MakeFifo(env.dir() + "/f1"));
  ASSERT_FALSE(platform::MakeFifo(env.dir() + "/f2"));
  EXPECT_TRUE(SamePathContent(env.dir() + "/f1", env.dir() + "/f2").error().Is("not_regular"));
}

}  // namespace
}  // namespace front
