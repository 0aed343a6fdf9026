/*
 * Exercises bucket homes, their seeding and the search for foreign Gradle daemons inside a
 * throwaway folder under /tmp. The fixture plants a small Gradle home with one distribution file
 * and one cached jar and points a DaemonHomeContext at it; passing c_ or a changed copy keeps the
 * host's own context out of play. Several cases call ApplyToolDaemonEnv and then look at the files
 * it left on disk. The last case starts real processes and expects a system where detection is
 * available.
 */
#include "runtimes/daemon_homes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/process.h"

#include <thread>

namespace runtimes {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// cfg and home lie side by side, so the planted Gradle home is outside the build root and counts
// as a seed source.
class DaemonHomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/vt-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    c_.configRoot = dir_ + "/cfg";
    c_.home = dir_ + "/home";
    ASSERT_FALSE(platform::MkdirAll(c_.home + "/.gradle/wrapper/dists/gradle-8"));
    ASSERT_FALSE(platform::WriteFileAtomic(c_.home + "/.gradle/wrapper/dists/gradle-8/bin", "dist", 0644));
    ASSERT_FALSE(platform::MkdirAll(c_.home + "/.gradle/caches/modules-2/files"));
    ASSERT_FALSE(platform::WriteFileAtomic(c_.home + "/.gradle/caches/modules-2/files/a.jar", "jar", 0644));
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed cleanup there and does not throw out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Gives the value of the GRADLE_USER_HOME entry, or an empty string when there is none. A second
  // entry fails the test, since it would mean the old one was left in place.
  std::string GradleEntry(const std::vector<std::string>& env) {
    std::string v;
    int n = 0;
    for (const auto& e : env) {
      if (e.rfind("GRADLE_USER_HOME=", 0) == 0) {
        // 17 is the length of "GRADLE_USER_HOME=", the equals sign included.
        v = e.substr(17);
        ++n;
      }
    }
    EXPECT_LE(n, 1);
    return v;
  }
  std::string dir_;
  DaemonHomeContext c_;
};

TEST_F(DaemonHomesTest, BucketsFollowTheGrantedSet) {
  auto a = BuildDaemonBucketDir({{"read", true}, {"write", true}}, c_);
  // Order and a tier set to false must not count: this set has the same effective tiers as the one
  // above and shares its bucket, while web set to true gives another.
  auto b = BuildDaemonBucketDir({{"write", true}, {"read", true}, {"web", false}}, c_);
  auto web = BuildDaemonBucketDir({{"read", true}, {"write", true}, {"web", true}}, c_);
  ASSERT_TRUE(a && b && web);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *web);
  EXPECT_EQ(fs::path(*a).parent_path().string(), c_.configRoot + "/build");
  EXPECT_EQ(fs::path(*a).filename().string().size(), 16u);
  // No configuration root: no bucket and nothing changed.
  DaemonHomeContext none = c_;
  // One space and not an empty string, so the test also shows that a root of white space counts as
  // blank.
  none.configRoot = " ";
  EXPECT_FALSE(BuildDaemonBucketDir({}, none));
  std::vector<std::string> env = {"A=1"};
  EXPECT_EQ(ApplyToolDaemonEnv(env, {{"read", true}}, none), env);
}

TEST_F(DaemonHomesTest, BucketHomeIsSeededFromTheUsersHome) {
  // The first entry begins with "=", as Windows writes its per-drive folders, and must pass
  // through untouched. The empty GRADLE_USER_HOME counts as unset: the seed comes from .gradle
  // under c_.home, and the new entry stands last in the result.
  std::vector<std::string> env = {"=C:=C:\\x", "PATH=/bin", "GRADLE_USER_HOME=", "B=2"};
  auto out = ApplyToolDaemonEnv(env, {{"read", true}}, c_);
  const std::string home = GradleEntry(out);
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(home, *BuildDaemonBucketDir({{"read", true}}, c_) + "/gradle");
  EXPECT_EQ(out.front(), "=C:=C:\\x");
  EXPECT_EQ(out.back(), "GRADLE_USER_HOME=" + home);
  EXPECT_THAT(out, Contains("B=2"));
  EXPECT_EQ(*platform::ReadFile(home + "/wrapper/dists/gradle-8/bin"), "dist");
  EXPECT_EQ(*platform::ReadFile(home + "/caches/modules-2/files/a.jar"), "jar");
  // No staging folder is left behind.
  for (const auto& e : fs::directory_iterator(home + "/wrapper")) {
    EXPECT_NE(e.path().filename().string().rfind(".mb-seed-", 0), 0u);
  }
  // The bucket home must be open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DaemonHomesTest, UsersOwnGradleHomeIsTheSeedAndIsReplaced) {
  ASSERT_FALSE(platform::MkdirAll(dir_ + "/mine/wrapper/dists/g9"));
  std::vector<std::string> env = {"GRADLE_USER_HOME=" + dir_ + "/mine"};
  auto out = ApplyToolDaemonEnv(env, {{"exec", true}}, c_);
  const std::string home = GradleEntry(out);
  EXPECT_NE(home, dir_ + "/mine");
  // Seeds come from the named home only: g9 arrives, gradle-8 of the default home does not, and
  // caches stays absent because this source has none.
  EXPECT_TRUE(fs::is_directory(home + "/wrapper/dists/g9"));
  EXPECT_FALSE(fs::exists(home + "/wrapper/dists/gradle-8"));
  EXPECT_FALSE(fs::exists(home + "/caches"));
}

TEST_F(DaemonHomesTest, SourcesInsideTheBuildRootAndSeededTargetsAreSkipped) {
  auto bucket = *BuildDaemonBucketDir({{"read", true}}, c_);
  // Creating wrapper/dists by hand makes that one seed count as present before the first run.
  ASSERT_FALSE(platform::MkdirAll(bucket + "/gradle/wrapper/dists/old"));
  // Present already: not seeded again, even though the user's copy differs.
  auto out = ApplyToolDaemonEnv({}, {{"read", true}}, c_);
  EXPECT_TRUE(fs::exists(bucket + "/gradle/wrapper/dists/old"));
  EXPECT_FALSE(fs::exists(bucket + "/gradle/wrapper/dists/gradle-8"));
  // Presence is judged seed by seed: wrapper/dists was there and stays as it was, while the
  // missing caches/modules-2 is still copied.
  EXPECT_TRUE(fs::exists(bucket + "/gradle/caches/modules-2/files/a.jar"));

  // A bucket set as the user's home never seeds another bucket.
  EXPECT_FALSE(SeedSourceFor({"GRADLE_USER_HOME=" + bucket + "/gradle"}, "GRADLE_USER_HOME", ".gradle", c_));
  EXPECT_FALSE(SeedSourceFor({"GRADLE_USER_HOME=relative/path"}, "GRADLE_USER_HOME", ".gradle", c_));
  // A value that is set but unusable gives no source. There is no fallback to c_.home/.gradle,
  // although that folder exists.
  EXPECT_FALSE(SeedSourceFor({"GRADLE_USER_HOME=" + dir_ + "/missing"}, "GRADLE_USER_HOME", ".gradle", c_));
  // Spaces around the value are trimmed before the path is checked.
  EXPECT_EQ(SeedSourceFor({"GRADLE_USER_HOME= " + dir_ + "/home/.gradle "}, "GRADLE_USER_HOME", ".gradle", c_),
            c_.home + "/.gradle");
  DaemonHomeContext nohome = c_;
  nohome.home = "";
  EXPECT_FALSE(SeedSourceFor({}, "GRADLE_USER_HOME", ".gradle", nohome));
}

TEST_F(DaemonHomesTest, FailedCopiesLeaveNothing) {
  DaemonHomeContext nocp = c_;
  // The program does not exist, so neither form of the copy command can succeed.
  nocp.cp = dir_ + "/no-cp";
  const std::string target = dir_ + "/t/seed";
  EXPECT_FALSE(CloneSeedDir(c_.home + "/.gradle", target, nocp));
  EXPECT_FALSE(fs::exists(target));
  // The parent folder is created on the way and may remain, but the staging folder inside it must
  // be gone.
  EXPECT_TRUE(fs::is_empty(dir_ + "/t"));
}

// Whole path components decide, not text: "/ab" shares letters with "/a" but is not inside it, and
// "..b" is an ordinary name and no step upwards. "/a/../a/b" is normalised to "/a/b" first.
TEST(DaemonHomes, Within) {
  struct Case {
    std::string path, root;
    bool want;
  } cases[] = {
      {"/a/b", "/a", true},      {"/a", "/a", true},        {"/a/../a/b", "/a", true},
      {"/ab", "/a", false},      {"/", "/a", false},        {"/a/..b", "/a", true},
      {"/x/a/b", "/a", false},   {"", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST(DaemonHomes, ForeignDaemonText) {
  // The newline is shown as a visible sign, which keeps the text on one line.
  ForeignDaemon d{77, "java -cp x\nGradleDaemon", ""};
  EXPECT_EQ(d.Text(), "pid 77（java -cp x ⏎ GradleDaemon）");
}

TEST_F(DaemonHomesTest, ForeignGradleDaemonsOfTheWorkspace) {
  const std::string ws = dir_ + "/ws";
  ASSERT_FALSE(platform::MkdirAll(ws + "/app"));
  const std::string bucketHome = *BuildDaemonBucketDir({{"read", true}}, c_) + "/gradle";
  auto start = [&](const std::string& pwd, const std::string& home) {
    platform::ProcessSpec ps;
    ps.program = "/bin/sh";
    // The argument after the script becomes $0, which puts the daemon's class name on the command
    // line without changing what runs. The trailing "true" keeps the shell from replacing itself
    // with sleep, which would lose that command line.
    ps.args = {"-c", "sleep 30; true", "org.gradle.launcher.daemon.bootstrap.GradleDaemon"};
    // The three processes differ only in these variables; no working folder is set, so PWD is what
    // ties one to the workspace.
    ps.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PWD=" + pwd, "GRADLE_USER_HOME=" + home};
    auto p = platform::StartProcess(ps);
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(*p) : nullptr;
  };
  // Only the first should be reported: it sits in a subfolder of the workspace and serves another
  // home. The second serves the bucket home of the same tiers, and the third started outside the
  // workspace.
  auto foreign = start(ws + "/app", dir_ + "/other-home");
  auto own = start(ws, bucketHome);
  auto elsewhere = start(dir_, dir_ + "/other-home");
  ASSERT_TRUE(foreign && own && elsewhere);
  // Gives the children time to become /bin/sh, so that their own command lines and environments
  // can be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ForeignDaemons found = DetectForeignDaemons(ws, {{"read", true}}, c_);
  EXPECT_TRUE(found.available);
  ASSERT_EQ(found.daemons.size(), 1u);
  EXPECT_EQ(found.daemons[0].Pid, foreign->pid());
  EXPECT_EQ(found.daemons[0].Home, dir_ + "/other-home");
  EXPECT_EQ(found.daemons[0].Text(), "pid " + std::to_string(foreign->pid()) +
                                         "（/bin/sh -c sleep 30; true org.gradle.launcher.daemon.bootstrap.GradleDaemon）");
  for (auto* p : {&foreign, &own, &elsewhere}) {
    (*p)->KillTree(std::chrono::milliseconds(100));
    (void)(*p)->Wait();
  }
}

}  // namespace
}  // namespace runtimes
