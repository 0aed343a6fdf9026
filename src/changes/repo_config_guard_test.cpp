/*
 * Runs the guard against real git repositories in a temporary folder. The fixture makes a
 * repository with one commit and one hook; the tests take a snapshot, change the configuration the
 * way a run might, call PutBack, and then check the disk and the reported lines. Since the guard
 * has to be taken before the changes, the order of statements in the tests matters.
 */
#include "changes/repo_config_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"

namespace changes {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file that cannot be opened reads as "", so comparing with a known text also shows that the
// file is there.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are written
  // before the mode is set.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

class RepoConfigGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTempDir("/tmp", "vt-repo-guard-").value_or(std::string());
    ws_ = dir_ / "proj";
    fs::create_directories(ws_);
    ASSERT_EQ(Git("init -q"), 0);
    Write(ws_ / "a.txt", "a\n");
    ASSERT_EQ(Git("add -A"), 0);
    // The identity is given on the command line so that the commit works on a machine where git
    // has no user set up.
    ASSERT_EQ(Git("-c user.name=t -c user.email=t@example.invalid commit -qm first"), 0);
    Write(ws_ / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    // Somewhere outside the repository a planted link may point at.
    Write(dir_ / "outside/keep.txt", "mine\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives the status of std::system, 0 when git succeeded; git's own output is dropped.
  int Git(const std::string& args) const {
    const std::string cmd = "git -C " + ws_.string() + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  fs::path dir_, ws_;
};

TEST_F(RepoConfigGuardTest, WhatARuntimePlantsIsPutBackAndGitRunsNoneOfIt) {
  const std::string config = Read(ws_ / ".git/config");
  RepoConfigGuard g = RepoConfigGuard::Take(ws_.string());
  // config, config.worktree, info/attributes and the hooks folder make four already, as absent
  // paths are counted.
  ASSERT_GT(g.Size(), 3u);

  // The attack: git's own configuration made to run a command of the
  // Runtime's at the user's next git status, hooks planted and changed,
  // the hooks folder of a config include, attributes, and a hooks folder
  // swapped for a link out of the repository.
  const fs::path marker = dir_ / "ran";
  // Appending leaves the old text in front, so the later comparison needs the exact old bytes and
  // not just a familiar beginning.
  std::ofstream(ws_ / ".git/config", std::ios::app)
      << "[core]\n\tfsmonitor = \"touch " << marker.string() << "; echo\"\n\thooksPath = .evil-hooks\n"
      << "[include]\n\tpath = ../planted.inc\n";
  // No config named this folder when the snapshot was taken, so it is not kept; putting the config
  // back is what cuts git off from it.
  Write(ws_ / ".evil-hooks/post-checkout", "#!/bin/sh\ntouch x\n", fs::perms(0755));
  Write(ws_ / ".git/hooks/post-checkout", "#!/bin/sh\ntouch x\n", fs::perms(0755));
  Write(ws_ / ".git/hooks/pre-commit", "#!/bin/sh\ncurl evil\n", fs::perms(0755));
  Write(ws_ / ".git/info/attributes", "* filter=evil\n");
  // The changed hooks leave with the folder, and the link takes its place. PutBack has to replace
  // the link with a real folder before it can write pre-commit.
  fs::rename(ws_ / ".git/hooks", dir_ / "hooks-moved");
  fs::create_directory_symlink(dir_ / "outside", ws_ / ".git/hooks");

  const std::vector<std::string> lines = g.PutBack();
  EXPECT_EQ(Read(ws_ / ".git/config"), config);
  EXPECT_FALSE(fs::exists(ws_ / ".git/info/attributes"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(ws_ / ".git/hooks")));
  EXPECT_EQ(Read(ws_ / ".git/hooks/pre-commit"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(fs::status(ws_ / ".git/hooks/pre-commit").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(ws_ / ".git/hooks/post-checkout"));
  // The folder the link pointed at is left as it was.
  EXPECT_EQ(Read(dir_ / "outside/keep.txt"), "mine\n");
  EXPECT_THAT(lines, Contains("改回了 .git/config"));
  EXPECT_THAT(lines, Contains("删掉了这一趟新放的 .git/info/attributes"));
  // Reported as deleted, not as changed, because the rebuilt folder is empty when pre-commit is
  // looked at.
  EXPECT_THAT(lines, Contains("放回了被删掉的 .git/hooks/pre-commit"));

  // git status would start the configured fsmonitor, so the absent marker shows that the setting
  // is gone in effect, not just in the text.
  ASSERT_EQ(Git("status"), 0);
  EXPECT_FALSE(fs::exists(marker)) << "git ran the planted fsmonitor";
  // Taken again, nothing is left to put back.
  EXPECT_THAT(RepoConfigGuard::Take(ws_.string()).PutBack(), IsEmpty());
}

TEST_F(RepoConfigGuardTest, AHooksFolderTheConfigNamesIsKeptToo) {
  Write(ws_ / ".githooks/pre-push", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  // Set before the snapshot, since the hooks folder is found through the config as it reads at
  // that moment. The relative value is resolved against the work tree.
  ASSERT_EQ(Git("config core.hooksPath .githooks"), 0);
  RepoConfigGuard g = RepoConfigGuard::Take(ws_.string());
  Write(ws_ / ".githooks/pre-push", "#!/bin/sh\nrm -rf ~\n", fs::perms(0755));
  Write(ws_ / ".githooks/pre-rebase", "#!/bin/sh\nexit 1\n", fs::perms(0755));
  const std::vector<std::string> lines = g.PutBack();
  EXPECT_EQ(Read(ws_ / ".githooks/pre-push"), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(fs::exists(ws_ / ".githooks/pre-rebase"));
  EXPECT_THAT(lines, Contains("删掉了这一趟新放的 .githooks/pre-rebase"));
}

TEST_F(RepoConfigGuardTest, AnUntouchedRepositoryAndAPlainFolderHaveNothingToPutBack) {
  EXPECT_THAT(RepoConfigGuard::Take(ws_.string()).PutBack(), IsEmpty());
  fs::create_directories(dir_ / "plain");
  // Without a .git there is no repository folder, so Take returns early with no entries.
  RepoConfigGuard plain = RepoConfigGuard::Take((dir_ / "plain").string());
  EXPECT_EQ(plain.Size(), 0u);
  EXPECT_THAT(plain.PutBack(), IsEmpty());
}

}  // namespace
}  // namespace changes
