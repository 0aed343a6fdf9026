/*
 * Tests home naming, the sweep and the login relocation on real files below the temporary
 * directory. Ages are made by writing stamps and passing a chosen `now`, so no test waits.
 * Liveness is real: the test's own pid plays the running lease holder, and a pid that names no
 * process plays the dead one.
 */
#include "selection/runtime_homes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "base/hash.h"

namespace fs = std::filesystem;

namespace selection {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct HomesTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // Pid and test name keep parallel test processes apart; the remove_all below clears what an
    // interrupted run with the same name left.
    dir = fs::temp_directory_path() / ("vt-homes-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "runtime-homes");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Root() const { return (dir / "runtime-homes").string(); }
  void Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << data;
  }
  // A home last used `age` before `now` (through its stamp).
  fs::path OldHome(const std::string& name, const base::Time& now, std::chrono::seconds age) {
    fs::path h = dir / "runtime-homes" / name;
    fs::create_directories(h);
    // An age of 30 days writes a stamp 2,592,000 seconds below `now`.
    Write(h / ".marrowbay-last-used", std::to_string(now.Add(-age).unix_sec));
    return h;
  }
};

TEST(HomeFlagsTest, EntryFlagsAndDispositions) {
  EXPECT_EQ(McpEntryFlagValue({"tool-server", "--task", " T1 ", "--workspace", "/w"}, "--task"), "T1");
  EXPECT_EQ(McpEntryFlagValue({"tool-server", "--task"}, "--task"), "");
  EXPECT_EQ(McpEntryFlagValue({"tool-server"}, "--workspace"), "");
  EXPECT_TRUE(RuntimeHomePerTask(" Qwen "));
  EXPECT_FALSE(RuntimeHomePerTask("kimi"));
  EXPECT_FALSE(RuntimeHomePerTask("codex"));
}

TEST_F(HomesTest, KeptHomeNameAndTemporaryFallback) {
  const base::Time now = base::Time::NowUTC();
  // The kind is upper case and --workspace comes before --task, so this also shows that neither
  // letter case nor flag order changes the name.
  auto kept = RuntimeHomeIn(Root(), "QWEN", {"tool-server", "--workspace", "W", "--task", "T"}, "vt-qwen-", now);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  std::string data = "qwen";
  // The null byte is pushed on its own because a C string literal appended to a std::string stops
  // at its first null. The hashed text is "qwen", null, "W", null, "task:T", and its first 16 hex
  // digits form the name.
  data.push_back('\0');
  data += "W";
  data.push_back('\0');
  data += "task:T";
  EXPECT_EQ(fs::path(kept->path).filename().string(), "qwen-" + base::Sha256Hex(data).substr(0, 16));
  EXPECT_TRUE(kept->kept);
  // Equality, not a subset test: any bit for group or others would fail it.
  EXPECT_EQ(fs::status(kept->path).permissions() & fs::perms::all, fs::perms::owner_all);
  kept->cleanup();
  EXPECT_TRUE(fs::is_directory(kept->path)) << "the clean-up of a kept home does nothing";

  // --task without a value counts as no task, so the folder is temporary although a root is given.
  auto tmp = RuntimeHomeIn(Root(), "qwen", {"tool-server", "--task"}, "vt-qwen-", now);
  ASSERT_TRUE(tmp.ok());
  EXPECT_FALSE(tmp->kept);
  EXPECT_THAT(fs::path(tmp->path).filename().string(), StartsWith("vt-qwen-"));
  EXPECT_TRUE(fs::is_directory(tmp->path));
  tmp->cleanup();
  EXPECT_FALSE(fs::exists(tmp->path));
}

TEST_F(HomesTest, SweepByLastUseKeepsHomesInUse) {
  // Cut to whole seconds because a stamp holds only those; with a fraction left in, the "exact"
  // home would be slightly over the limit and be swept.
  const base::Time now = base::Time::FromUnix(base::Time::NowUTC().unix_sec, 0);
  const auto limit = std::chrono::hours(24 * 14);
  fs::path exact = OldHome("qwen-exact", now, std::chrono::duration_cast<std::chrono::seconds>(limit));
  // 1,209,601 seconds, one more than the limit, is the smallest age a stamp can express that gets
  // swept.
  fs::path stale = OldHome("qwen-stale", now, std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(1));
  Write(dir / "runtime-homes" / "plain-file", "x");
  // A stale home leased to this (live) process, and one leased to a pid
  // that names no process.
  fs::path leased = OldHome("qwen-leased", now, std::chrono::hours(24 * 30));
  // An empty lease has no start identity, so this one goes through the check by pid alone, while
  // the dead lease below carries an identity and goes through the comparison.
  Write(leased / (".marrowbay-lease-" + std::to_string(::getpid())), "");
  fs::path deadLease = OldHome("qwen-dead-lease", now, std::chrono::hours(24 * 30));
  Write(deadLease / ".marrowbay-lease-999999999", "1@nope");
  SweepStaleRuntimeHomes(Root(), limit, now);
  EXPECT_TRUE(fs::exists(exact)) << "exactly 14 days old is kept";
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(dir / "runtime-homes" / "plain-file"));
  EXPECT_TRUE(fs::exists(leased));
  EXPECT_FALSE(fs::exists(deadLease));

  // A home handed out again is fresh, however old its folder looks, and is
  // never swept while this process runs, even when its stamp is damaged.
  auto reused = RuntimeHomeIn(Root(), "qwen", {"--workspace", "W", "--task", "T2"}, "p", now);
  ASSERT_TRUE(reused.ok());
  // A stamp of 0 means 1970, and the loop below takes the lease away, so only the process-wide set
  // is left to protect this home.
  Write(fs::path(reused->path) / ".marrowbay-last-used", "0");
  for (auto& e : fs::directory_iterator(reused->path)) {
    if (e.path().filename().string().rfind(".marrowbay-lease-", 0) == 0) fs::remove(e.path());
  }
  SweepStaleRuntimeHomes(Root(), limit, now.Add(std::chrono::hours(24 * 100)));
  EXPECT_TRUE(fs::exists(reused->path));
  // At the later `now` this home is 114 days old, and it was neither handed out nor leased.
  EXPECT_FALSE(fs::exists(exact));
}

TEST_F(HomesTest, LoginRelocation) {
  const std::string home = (dir / "home").string();
  fs::create_directories(home);
  std::vector<std::string> env = {"PATH=/usr/bin"};
  EXPECT_EQ(ApplyRuntimeAuthRelocation("codex", env, home).first, env);

  // No relocated credentials (or an empty file): nothing.
  auto none = ApplyRuntimeAuthRelocation("claude", env, home);
  EXPECT_EQ(none.first, env);
  EXPECT_EQ(none.second, "");
  // A credentials file of zero bytes does not count as a login.
  Write(fs::path(home) / ".claude" / ".credentials.json", "");
  EXPECT_EQ(ApplyRuntimeAuthRelocation("claude", env, home).first, env);

  // The user's own value wins, whatever the letter case; a blank one does not.
  auto user = ApplyRuntimeAuthRelocation("claude", {"claude_config_dir=/mine"}, home);
  // The credentials file is still empty here, so getting this note shows that the user's value is
  // looked at before the credentials.
  EXPECT_EQ(user.second, "CLAUDE_CONFIG_DIR 已由用户设为 /mine，MarrowBay 不改");
  EXPECT_EQ(user.first.size(), 1u);

  Write(fs::path(home) / ".claude" / ".credentials.json", "{\"k\":1}");
  Write(fs::path(home) / ".claude.json", "{\"state\":1}");
  // Three variations at once: a capital letter in the kind, a blank value of the variable and a
  // trailing slash on the home. The blank entry is kept and the new one added after it, hence two
  // entries.
  auto moved = ApplyRuntimeAuthRelocation("Claude", {"CLAUDE_CONFIG_DIR= "}, home + "/");
  ASSERT_EQ(moved.first.size(), 2u);
  EXPECT_EQ(moved.first.back(), "CLAUDE_CONFIG_DIR=" + home + "/.claude");
  EXPECT_THAT(moved.second, StartsWith("登录态搬家：" + home + "/.claude.json → " + home + "/.claude/.claude.json（拷贝"));
  EXPECT_EQ(*platform::ReadFile(home + "/.claude/.claude.json"), "{\"state\":1}");
  EXPECT_TRUE(fs::exists(home + "/.claude.json")) << "the legacy file stays";

  auto again = ApplyRuntimeAuthRelocation("claude", env, home);
  EXPECT_EQ(again.second, "") << "an existing relocated state is not copied again";
  EXPECT_EQ(again.first.back(), "CLAUDE_CONFIG_DIR=" + home + "/.claude");
}

TEST_F(HomesTest, ConcurrentSeedingNeverShowsATornFile) {
  const std::string home = (dir / "home").string();
  // One mebibyte, large enough that a write made directly to the target would have a real chance
  // of being read half done.
  std::string big(1 << 20, 'x');
  Write(fs::path(home) / ".claude.json", big);
  AuthRelocation r;
  ASSERT_TRUE(RuntimeAuthRelocationFor("claude", home, &r));
  std::atomic<bool> torn{false};
  std::vector<std::thread> seeders;
  // Several seeders may find the target missing and write it; each renames the same content into
  // place, so the order does not matter.
  for (int i = 0; i < 4; ++i) seeders.emplace_back([&] { SeedRelocatedAuthState(r); });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto got = platform::ReadFile(r.RelocatedState);
      // A failed read is fine, since the target does not exist until the first seeder is done;
      // only a successful read with other content counts as torn.
      if (got.ok() && *got != big) torn = true;
    }
  });
  // All threads are joined before the checks, and before the locals they hold by reference go
  // away.
  for (auto& t : seeders) t.join();
  reader.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(*platform::ReadFile(r.RelocatedState), big);
  for (auto& e : fs::directory_iterator(fs::path(home) / ".claude")) {
    EXPECT_EQ(e.path().filename().string(), ".claude.json") << "no temporary file left behind";
  }
}

}  // namespace
}  // namespace selection
