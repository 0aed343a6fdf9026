/*
 * Runs the relocation functions against real git repositories and folders built under a temporary
 * environment, then checks the returned errors, the printed text and the bytes left on disk. Most
 * tests make a repository, bind a configuration to a path, and move, delete or replace the folder
 * before calling the function under test. The start-up check is driven with a Config whose path is
 * stale, while the command goes through RunRelocate with captured streams. Refusals are checked as
 * closely as successes: the configuration must come out unchanged.
 */
#include "workspaces/relocate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_copy.h"
#include "tests/support/os_helpers.h"

namespace workspaces {
namespace {

using front::testing::Slurp;
using front::testing::Spit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The prefix test selects this workspace with "7f3a", and the success message shows its first
// eight characters, "7f3a9c21", so changing the id means changing both.
constexpr const char* kWs = "7f3a9c21-0000-4000-8000-000000000001";

// A test normally calls WriteConfig before the code under test, because the relocation functions
// read their workspace from the files it writes.
class RelocateTest : public ::testing::Test {
 protected:
  RelocateTest() { home = env.dir() + "/home"; }

  // User name, mail and branch are given on the command line, so a commit works on a machine with
  // no git configuration. A failed ASSERT here leaves only this helper; the calling test goes on
  // with the failure recorded.
  void Git(const std::string& dir, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main", "-C", dir};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto out = platform::RunAndCapture(spec);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->status.ok()) << out->err;
  }
  // A repository with one commit of its own history.
  std::string Repo(const std::string& dir, const std::string& seed) {
    fs::create_directories(dir);
    Git(dir, {"init", "-q"});
    // The seed is both the file content and the commit message, so different seeds give different
    // root commits even when the commits fall in the same second.
    Spit(dir + "/README", seed);
    Git(dir, {"add", "README"});
    Git(dir, {"commit", "-q", "-m", seed});
    return GitRootCommit(dir);
  }
  void Clone(const std::string& from, const std::string& to) {
    // Git runs with -C on the parent folder, which must therefore exist before the clone. The
    // clone shares the root commit of `from` and has `from` as its origin address.
    fs::create_directories(fs::path(to).parent_path());
    Git(fs::path(to).parent_path().string(), {"clone", "-q", from, to});
  }
  // config.json (and the workspace's archive copy) bound to `path`.
  void WriteConfig(const std::string& path, const std::string& repo_root = "", bool archive = true) {
    // The watch_every value does not fit in 32 bits, so a rewrite that narrowed the number would
    // be noticed.
    Json cfg{{"api", "http://127.0.0.1:1"}, {"workspace", kWs}, {"token", "tok"}, {"path", path},
             {"watch_every", 5000000000}};
    if (!repo_root.empty()) cfg["repo_root"] = repo_root;
    Spit(ConfigFile(), cfg.dump());
    if (archive) Spit(ArchiveFile(), cfg.dump());
  }
  std::string ConfigFile() { return front::ConfigPath(); }
  std::string ArchiveFile() { return env.root() + "/workspaces/" + kWs + ".json"; }
  Json Read(const std::string& f) { return Json::parse(Slurp(f)); }
  // Both streams are emptied first, so a check after the call sees the output of that run alone.
  base::Error Relocate(front::Words w) {
    out.str("");
    err.str("");
    return RunRelocate(w, io);
  }
  // With --json a refusal is reported in the answer and not as a returned error, so callers must
  // look at "ok". Parsing the whole output also proves that nothing but JSON was printed there.
  Json RelocateJson(front::Words w) {
    w.push_back("--json");
    EXPECT_FALSE(Relocate(w));
    return Json::parse(out.str());
  }

  front::testing::TempEnv env;
  std::string home;
  std::ostringstream out, err;
  // Built from the two streams, so it must stay declared after them.
  front::Io io{out, err};
};

TEST_F(RelocateTest, CheckPathAndSameDir) {
  fs::create_directories(home + "/a/b");
  fs::create_symlink(home + "/a", home + "/link");
  Spit(home + "/file", "x");
  EXPECT_EQ(CheckPath(""), 2);
  EXPECT_EQ(CheckPath("  "), 2);
  EXPECT_EQ(CheckPath(home + "/nope"), 1);
  EXPECT_EQ(CheckPath(home + "/file"), 1);
  EXPECT_EQ(CheckPath(home + "/a"), 0);
  // One side goes through the symbolic link and the other ends in a slash; both lead to a/b.
  EXPECT_TRUE(SameDir(home + "/link/b", home + "/a/b/"));
  // Neither path exists, so no link can be resolved and the comparison rests on the text:
  // gone/x/.. reduces to gone.
  EXPECT_TRUE(SameDir(home + "/gone/x/..", home + "/gone"));
  EXPECT_FALSE(SameDir(home + "/a", home + "/a/b"));
  // Two blank paths are equal as text but name no folder.
  EXPECT_FALSE(SameDir("", ""));
}

TEST_F(RelocateTest, IdentityIsRememberedOnlyForTheConfiguredFolder) {
  std::string dir = home + "/Projects/app";
  std::string root = Repo(dir, "app");
  ASSERT_EQ(root.size(), 40u);
  // Home contains the repository but does not lie inside one, so it has no root commit.
  EXPECT_EQ(GitRootCommit(home), "");
  EXPECT_EQ(GitRemoteOf(dir), "");

  // The configuration names another folder, so the identity of `dir` must not be written into it.
  WriteConfig(home + "/Projects/other");
  RememberRepoIdentity(dir);
  EXPECT_FALSE(Read(ConfigFile()).contains("repo_root"));

  // The trailing slash makes the texts differ while the folder is the same, which must still count
  // as a match.
  WriteConfig(dir + "/");
  RememberRepoIdentity(dir);
  Json cfg = Read(ConfigFile());
  EXPECT_EQ(cfg["repo_root"], root);
  EXPECT_EQ(cfg["watch_every"], 5000000000) << "numeric values survive the rewrite";
  EXPECT_EQ(ArchivedRepoRoot(kWs), root);
}

TEST_F(RelocateTest, AGitThatDoesNotAnswerIsGivenUpOnInTime) {
  // git on a mount that stopped answering: it never ends.
  const std::string bin = env.dir() + "/hanging-bin";
  fs::create_directories(bin);
  // With exec the sleep takes the place of the shell, so ending the started process ends the
  // sleeper too and no child is left holding the output.
  Spit(bin + "/git", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // The folder is put first so that this git is found before the real one; the old PATH stays
  // behind it because the script needs sleep.
  vt_test::ScopedEnv path("PATH", bin + ":" + (old ? old : ""));
  const auto begun = std::chrono::steady_clock::now();
  const std::string root = GitRootCommit(home, std::chrono::milliseconds(200));
  const std::string remote = GitRemoteOf(home, std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(root, "");
  EXPECT_EQ(remote, "");
  // Two questions of 200 ms should take about 0.4 s. The bound leaves room for a slow machine yet
  // stays well under the 60 s that one unfinished git would cost.
  EXPECT_LT(took, std::chrono::seconds(20)) << "the questions waited for git to end";
}

TEST_F(RelocateTest, RenamedFolderIsAdoptedByItsRootCommit) {
  std::string dir = home + "/Projects/app";
  std::string root = Repo(dir, "app");
  WriteConfig(dir, root);
  // The new name differs from the old one and the repository has no origin, so the root commit is
  // the only clue left.
  fs::rename(dir, home + "/Projects/app-2026");

  front::Config cfg;
  cfg.ws = kWs;
  cfg.path = dir;
  std::ostringstream note;
  ASSERT_FALSE(EnsureWorkspacePath(cfg, false, note));
  std::string moved = home + "/Projects/app-2026";
  EXPECT_EQ(cfg.path, moved);
  EXPECT_EQ(note.str(), "ℹ 工作区搬家了：" + dir + " → " + moved + "（工作区 id 不变，任务与 AI 员工都在）\n");
  EXPECT_EQ(Read(ConfigFile())["path"], moved);
  EXPECT_EQ(Read(ArchiveFile())["path"], moved) << "the archive copy follows";

  // The next start finds the folder in place and says nothing.
  std::ostringstream again;
  ASSERT_FALSE(EnsureWorkspacePath(cfg, false, again));
  EXPECT_EQ(again.str(), "");
}

TEST_F(RelocateTest, TwoClonesAreNotChosenBetween) {
  std::string dir = home + "/work/app";
  std::string root = Repo(dir, "app");
  Clone(dir, home + "/src/copy-a");
  Clone(dir, home + "/src/copy-b");
  WriteConfig(dir, root);
  // With the original gone, the two clones are the only folders holding this root commit, and
  // nothing ranks one above the other.
  fs::remove_all(dir);

  front::Config cfg;
  cfg.ws = kWs;
  cfg.path = dir;
  std::ostringstream note;
  auto e = EnsureWorkspacePath(cfg, false, note);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("工作区 id " + std::string(kWs) + " 一切照旧"));
  EXPECT_THAT(e.message(), HasSubstr("找到了多个可能的位置，不敢替你选：\n  " + home + "/src/copy-a\n  " + home +
                                     "/src/copy-b\n\n指给它看："));
  // A refusal must leave the caller's path as it was.
  EXPECT_EQ(cfg.path, dir);

  // Without a path the command makes the same search, and it must list both clones and leave
  // "path" empty.
  Json ans = RelocateJson({});
  EXPECT_EQ(ans["ok"], false);
  EXPECT_THAT(ans["candidates"].get<std::vector<std::string>>(),
              ElementsAre(home + "/src/copy-a", home + "/src/copy-b"));
  EXPECT_THAT(ans["error"].get<std::string>(), HasSubstr("有几个同名的，不敢替你选"));
  EXPECT_EQ(ans["path"], "");
  EXPECT_EQ(out.str().back(), '\n');
}

TEST_F(RelocateTest, SameNameWithAnotherHistory) {
  std::string dir = home + "/work/app";
  std::string root = Repo(dir, "app");
  // Same folder name but another seed, hence another root commit.
  Repo(home + "/Desktop/app", "a different project");
  fs::remove_all(dir);
  front::Config cfg;
  cfg.ws = kWs;
  cfg.path = dir;
  std::ostringstream note;

  WriteConfig(dir, root);
  auto e = EnsureWorkspacePath(cfg, false, note);
  ASSERT_TRUE(e) << "another history is not the project";
  EXPECT_THAT(e.message(), HasSubstr("原来的目录不在了：\n  " + dir));
  EXPECT_EQ(Read(ConfigFile())["path"], dir);

  WriteConfig(dir);  // no identity recorded: the name is all there is
  // The name match refused above is accepted now, as there is no recorded commit to contradict it.
  // The stream is shared with the refused call, so the empty note covers both.
  ASSERT_FALSE(EnsureWorkspacePath(cfg, true, note));
  EXPECT_EQ(cfg.path, home + "/Desktop/app");
  EXPECT_EQ(note.str(), "") << "quiet";
}

TEST_F(RelocateTest, RemoteAndSearchLimits) {
  std::string upstream = env.dir() + "/upstream";
  Repo(upstream, "up");
  // The clone has a new name and the search is given no root commit, so only its origin address
  // can match.
  Clone(upstream, home + "/Projects/renamed");
  // Same-named folders where the search never looks.
  for (const char* hidden : {"/node_modules/app", "/build/app", "/.cache/app", "/Projects/deep/er/app"}) {
    // The first three lie within two levels of home, so depth alone would not exclude them. The
    // last is three levels below Projects, beyond the depth limit.
    fs::create_directories(home + hidden);
  }
  std::string old = home + "/gone/app";
  auto by_remote = RediscoverPath(old, upstream, "");
  EXPECT_EQ(by_remote.found, home + "/Projects/renamed");
  auto by_name = RediscoverPath(old, "", "");
  EXPECT_EQ(by_name.found, "");
  EXPECT_THAT(by_name.candidates, IsEmpty());

  fs::create_directories(home + "/Projects/app");
  EXPECT_EQ(RediscoverPath(old, "", "").found, home + "/Projects/app");
  // These paths have no last component that could serve as a folder name, so nothing may match
  // even though home is full of folders.
  for (const char* bad : {"/", "", "."}) {
    auto r = RediscoverPath(bad, "", "", {home});
    EXPECT_EQ(r.found, "") << bad;
    EXPECT_THAT(r.candidates, IsEmpty()) << bad;
  }
}

TEST_F(RelocateTest, BlankPathAsksForPairing) {
  front::Config cfg;
  // The path stays blank, so there is no old folder name to search for and the message asks for
  // pairing again.
  cfg.ws = kWs;
  std::ostringstream note;
  auto e = EnsureWorkspacePath(cfg, false, note);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("配置里没有工作目录。在项目目录下重跑一次 "));
}

TEST_F(RelocateTest, RelocateChecksTheFolderBeforeSaving) {
  std::string dir = home + "/Projects/app";
  std::string root = Repo(dir, "app");
  WriteConfig(dir, root);
  std::string before = Slurp(ConfigFile());
  std::string other = home + "/Projects/other";
  Repo(other, "other");
  fs::create_directories(home + "/plain");

  // One target for each refusal: a missing folder, a repository with another root commit, and a
  // folder without a repository while an identity is on record. Identities are shown by their
  // first 12 characters.
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {home + "/missing", "这个目录不存在或不是目录：" + home + "/missing"},
      {other, "这个目录**不是**原来那个工作区：\n  " + other + "\n  它的仓库身份 " + GitRootCommit(other).substr(0, 12) +
                  "…\n  原工作区是   " + root.substr(0, 12) + "…"},
      {home + "/plain", "这个目录不是 git 仓库，没法确认它就是原来那个工作区：\n  " + home + "/plain\n原工作区记着一个仓库身份（" +
                            root.substr(0, 12) + "…）"},
  };
  // Each target is tried in both output modes, since the refusal is a returned error in one and a
  // JSON field in the other.
  for (const auto& c : cases) {
    auto e = Relocate({c.target});
    ASSERT_TRUE(e) << c.target;
    EXPECT_THAT(e.message(), HasSubstr(c.want));
    Json ans = RelocateJson({c.target});
    EXPECT_EQ(ans["ok"], false);
    EXPECT_THAT(ans["error"].get<std::string>(), HasSubstr(c.want));
    EXPECT_THAT(ans["candidates"], IsEmpty());
  }
  EXPECT_EQ(Slurp(ConfigFile()), before);
  EXPECT_FALSE(fs::exists(home + "/plain/.marrowbay-write-probe"));
}

TEST_F(RelocateTest, DryRunWritesNothingAndRealRunSaves) {
  std::string dir = home + "/Projects/app";
  std::string root = Repo(dir, "app");
  WriteConfig(home + "/old/app", root);
  std::string before = Slurp(ConfigFile());

  ASSERT_FALSE(Relocate({"--dry-run", dir}));
  EXPECT_EQ(out.str(), "");
  Json ans = RelocateJson({"--dry-run", dir});
  // The text is compared whole, which fixes the key order and the final newline for programs that
  // read it.
  EXPECT_EQ(out.str(), "{\"candidates\":[\"" + dir + "\"],\"error\":\"\",\"ok\":true,\"path\":\"" + dir + "\"}\n");
  EXPECT_EQ(Slurp(ConfigFile()), before);

  // Without a path the search finds it by identity.
  ans = RelocateJson({"--dry-run"});
  EXPECT_EQ(ans["path"], dir);

  ASSERT_FALSE(Relocate({dir}));
  EXPECT_EQ(out.str(), "✓ 工作区 7f3a9c21 的本地路径已更新\n  " + home + "/old/app\n  → " + dir +
                           "\n  工作区 id 没变：AI 员工、任务、时间线、手机上的连接全都照旧。\n");
  EXPECT_EQ(Read(ConfigFile())["path"], dir);
  EXPECT_EQ(Read(ConfigFile())["watch_every"], 5000000000);
  EXPECT_EQ(Read(ArchiveFile())["path"], dir);
}

TEST_F(RelocateTest, RelocateByWorkspacePrefixRewritesOnlyItsArchive) {
  std::string dir = home + "/Projects/app";
  Repo(dir, "app");
  // No root commit is recorded, so the target has no identity to be compared with.
  WriteConfig(home + "/old/app", "", true);
  // config.json now holds another workspace.
  Spit(ConfigFile(), Json{{"workspace", "other-ws"}, {"token", "t2"}, {"path", home}}.dump());
  std::string before = Slurp(ConfigFile());
  ASSERT_FALSE(Relocate({"--ws", "7f3a", dir}));
  EXPECT_EQ(Read(ArchiveFile())["path"], dir);
  EXPECT_EQ(Read(ArchiveFile())["token"], "tok");
  EXPECT_EQ(Slurp(ConfigFile()), before);
}

TEST_F(RelocateTest, BrokenConfigIsReportedNotRewritten) {
  Spit(ConfigFile(), "{\"workspace\": \"x\", \"path\": ");
  std::string dir = home + "/Projects/app";
  // The target exists, so the refusal can only come from the unreadable configuration.
  fs::create_directories(dir);
  Json ans = RelocateJson({dir});
  EXPECT_EQ(ans["ok"], false);
  EXPECT_THAT(ans["error"].get<std::string>(), HasSubstr("读不到配置"));
  EXPECT_EQ(Slurp(ConfigFile()), "{\"workspace\": \"x\", \"path\": ");
  // The direct save must fail as well, since replacing a file it cannot parse would lose what is
  // still in it.
  EXPECT_TRUE(SaveConfigPath(dir));
  EXPECT_EQ(Slurp(ConfigFile()), "{\"workspace\": \"x\", \"path\": ");
}

// A folder the user cannot write: as root the check runs in a child that
// has dropped to an ordinary user.
TEST_F(RelocateTest, UnwritableFolderIsRefusedWithoutAProbeLeft) {
  std::string base = vt_test::MakeTempFolder("vt-reloc-ro-");
  std::string ro = base + "/ro";
  fs::create_directories(ro);
  // The ordinary user must be able to pass through this folder; otherwise the probe would fail
  // here and not on the read-only one below.
  fs::permissions(base, fs::perms(0755));
  fs::permissions(ro, fs::perms(0555));
  platform::CopyOptions ordinary_user;
  // The id of nobody on most systems: one without any right to the folder.
  if (platform::CurrentUserId() == 0) ordinary_user.group_id = ordinary_user.user_id = 65534;
  // The result travels back as text, because an expectation that failed inside the child would not
  // be counted in this process.
  auto run = platform::RunInCopy(
      [&](std::string& report) {
        auto e = ProbeDirAccess(ro);
        bool refused = e && e.message().starts_with("这个目录写不进去（AI 员工没法在这里干活）：\n  " + ro + "\n  ");
        report = refused ? "refused" : "passed: " + e.message();
        return true;
      },
      ordinary_user);
  if (!run.ok() && run.error().Is("unsupported")) GTEST_SKIP() << run.error().message();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->Text().value_or("the copy did not end well"), "refused");
  EXPECT_FALSE(fs::exists(ro + "/.marrowbay-write-probe"));
  // The same probe run by the test process on a writable folder must succeed and remove its file.
  EXPECT_FALSE(ProbeDirAccess(base)) << "a writable folder passes";
  EXPECT_FALSE(fs::exists(base + "/.marrowbay-write-probe"));
  fs::permissions(ro, fs::perms(0755));
  fs::remove_all(base);
}

}  // namespace
}  // namespace workspaces
