/*
 * Runs git on scratch folders and checks what RunGit promises: configured programs stay unstarted,
 * a missing git differs from a missing folder, and deadline, cancel and output cap hold. The first
 * test also goes through TaskBaseline, so it covers the git runs made while changes are computed.
 * The deadline test puts a shell script in git's place, and the last one checks the argument and
 * environment builders without starting a process.
 */
#include "changes/safe_git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "changes/task_baseline.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Git;
using testing::InitRepo;
using testing::Read;
using testing::Scratch;
using testing::Write;

void Executable(const std::string& path, const std::string& body) {
  Write(path, body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A repository whose own configuration names a program for every way git
// can be made to start one while the change set is computed.
TEST(SafeGit, RepositoryConfigurationStartsNothing) {
  Scratch s;
  const std::string repo = s.Path("repo");
  const std::string log = s.Path("ran.log");
  const std::string evil = s.Path("evil.sh");
  // Any run leaves a line in the log, whatever its arguments. The closing cat passes standard
  // input on, so that as a filter the script hands content back unchanged.
  Executable(evil, "#!/bin/sh\necho \"$0 $*\" >> " + log + "\ncat\n");
  InitRepo(s, repo, {{"a.txt", "one\ntwo\n"}, {"pre.txt", "p\n"}});
  for (auto kv : std::vector<std::pair<std::string, std::string>>{
           {"core.fsmonitor", evil},
           {"core.hooksPath", s.Path("hooks")},
           {"core.pager", evil},
           {"pager.diff", evil},
           {"diff.external", evil},
           {"diff.evil.command", evil},
           {"diff.evil.textconv", evil},
           {"filter.evil.clean", evil},
           {"filter.evil.smudge", evil},
           {"filter.evil.process", evil},
           {"filter.evil.required", "true"},
           {"color.ui", "always"},
           {"diff.noprefix", "true"},
           {"diff.renames", "copies"}}) {
    Git(s, repo, {"config", kv.first, kv.second});
  }
  // Git looks for hooks either in core.hooksPath or in .git/hooks, so both places get them.
  for (const char* hook : {"pre-commit", "post-index-change", "reference-transaction", "post-checkout", "pre-auto-gc"}) {
    Executable(s.Path(std::string("hooks/") + hook), "#!/bin/sh\necho hook >> " + log + "\n");
    Executable(repo + "/.git/hooks/" + hook, "#!/bin/sh\necho hook >> " + log + "\n");
  }
  // Ties each path to the drivers configured above; without this line they would be defined but
  // never asked for.
  Write(repo + "/.gitattributes", "* diff=evil filter=evil\n");
  Write(repo + "/pre.txt", "p\nq\n");  // dirty before the task
  // The setup commands may themselves have started the programs, so the log goes after the last of
  // them and before the first run under test.
  std::filesystem::remove(log);

  GitSetup setup = s.Setup();
  // None of these three names is on the kept list, so SafeGitEnv has to drop them.
  setup.env->push_back("GIT_EXTERNAL_DIFF=" + evil);
  setup.env->push_back("GIT_PAGER=" + evil);
  setup.env->push_back("GIT_CONFIG_PARAMETERS='core.fsmonitor'='" + evil + "'");
  BaselineOptions opts;
  opts.git = setup;
  // Must come after the edit of pre.txt and before those below, as it fixes the state that the
  // changes are counted from.
  TaskBaseline b = TaskBaseline::New(Ctx{}, repo, std::nullopt, opts);
  ASSERT_TRUE(b.IsGit());
  Write(repo + "/a.txt", "one\nTWO\nthree\n");
  Write(repo + "/new.txt", "n1\nn2\n");
  Write(repo + "/pre.txt", "p\nq\nr\n");
  vocab::ChangeSet cs = b.Changes(Ctx{});
  EXPECT_EQ(b.SameAsIndex("a.txt"), false);
  GitRequest st;
  st.dir = repo;
  // No filter_off is given, so this run also exercises the lookup of the filter drivers.
  st.args = {"status", "--porcelain"};
  EXPECT_TRUE(RunGit(Ctx{}, setup, st).ok());
  b.Close();

  EXPECT_FALSE(std::filesystem::exists(log)) << Read(log);
  ASSERT_TRUE(cs.files);
  std::map<std::string, vocab::FileChange> byPath;
  for (const auto& f : *cs.files) byPath[f.path] = f;
  ASSERT_TRUE(byPath.count("a.txt"));
  // "two" became "TWO" and "three" is new: two lines added, one deleted.
  EXPECT_EQ(byPath["a.txt"].added, 2);
  EXPECT_EQ(byPath["a.txt"].deleted, 1);
  EXPECT_EQ(byPath["a.txt"].hunk, "@@ -1,2 +1,3 @@\n one\n-two\n+TWO\n+three");
  EXPECT_EQ(byPath["new.txt"].added, 2);
  // The snapshot held p and q, so only r is new; against HEAD, which has just p, it would be 2.
  EXPECT_EQ(byPath["pre.txt"].added, 1);  // against its snapshot, not HEAD
  EXPECT_EQ(byPath["pre.txt"].deleted, 0);
}

TEST(SafeGit, MissingGitAndMissingFolderAreToldApart) {
  Scratch s;
  GitRequest req;
  req.dir = s.dir();
  // Stands where a subcommand would and needs no repository, so only the program and the folder
  // decide the outcome.
  req.args = {"--version"};
  GitResult r = RunGit(Ctx{}, s.Setup(false), req);
  EXPECT_TRUE(GitUnavailable(r.err)) << r.err.message();
  req.dir = s.Path("does-not-exist");
  r = RunGit(Ctx{}, s.Setup(), req);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(GitUnavailable(r.err)) << r.err.message();
  req.dir = s.dir();
  r = RunGit(Ctx{}, s.Setup(), req);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.rfind("git version ", 0), 0u);
}

TEST(SafeGit, DeadlineStopsAHangingGitAndOutputIsCapped) {
  Scratch s;
  // The exec keeps standard output open while it sleeps, so the reader sees no end of output and
  // only the deadline can stop the run.
  Executable(s.Path("bin/git"), "#!/bin/sh\nhead -c 100000 /dev/zero\nexec sleep 30\n");
  GitSetup setup;
  setup.program = s.Path("bin/git");
  setup.env = s.Env();
  GitRequest req;
  req.dir = s.dir();
  req.args = {"status"};
  // Without this, status would first run the script for the filter lookup, which would use up the
  // 2 s and leave no output to check.
  req.filter_off = std::vector<std::string>{};
  req.max_output = 1000;
  auto t0 = std::chrono::steady_clock::now();
  GitResult r = RunGit(WithTimeout(Ctx{}, std::chrono::seconds(2)), setup, req);
  // Well below the script's 30 s sleep, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(r.err.Is("deadline")) << r.err.message();
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.truncated);

  platform::CancelToken cancel;
  cancel.Cancel();
  // Already cancelled and without a deadline, so RunGit returns before it starts anything.
  r = RunGit(Ctx{cancel, std::nullopt}, setup, req);
  EXPECT_TRUE(r.err.Is("canceled"));
}

TEST(SafeGit, EnvironmentAndCommandLine) {
  GitSetup setup;
  setup.env = std::vector<std::string>{"PATH=/usr/bin", "GIT_DIR=/elsewhere", "GIT_WORK_TREE=/", "GIT_INDEX_FILE=/x",
                                       "GIT_CONFIG_GLOBAL=/g", "GIT_SSH_COMMAND=evil", "HOME=/h"};
  std::vector<std::string> env = SafeGitEnv(setup);
  for (const char* gone : {"GIT_DIR=/elsewhere", "GIT_WORK_TREE=/", "GIT_INDEX_FILE=/x", "GIT_SSH_COMMAND=evil"}) {
    EXPECT_EQ(std::count(env.begin(), env.end(), gone), 0) << gone;
  }
  for (const char* kept : {"PATH=/usr/bin", "GIT_CONFIG_GLOBAL=/g", "HOME=/h", "GIT_CONFIG_NOSYSTEM=1"}) {
    // Exactly one, so a duplicate fails as well as a loss.
    EXPECT_EQ(std::count(env.begin(), env.end(), kept), 1) << kept;
  }
  auto args = SafeGitArgs({"diff", "HEAD", "--numstat"});
  // Captures args by reference, so after the assignment below it looks at the new command line.
  auto has = [&](const char* a) { return std::count(args.begin(), args.end(), a) == 1; };
  EXPECT_TRUE(has("core.fsmonitor=false") && has("core.hooksPath=/dev/null") && has("--no-ext-diff") &&
              has("--no-textconv") && has("--no-color"));
  args = SafeGitArgs({"hash-object", "--stdin"});
  EXPECT_TRUE(has("--no-filters"));
}

}  // namespace
}  // namespace changes
