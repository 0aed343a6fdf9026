/*
 * Checks the status parser on a fixed string and the baselines on real repositories in a scratch
 * folder. The fixture lets SelectFileBaseline choose and then collects, so the tests cover the
 * choice, the git queries, the exclusions and the manifest together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "changes/test_util_test.h"
#include "filesync/baseline.h"
#include "filesync/mem_blobs.h"

namespace filesync {
namespace {

using changes::testing::Git;
using changes::testing::InitRepo;
using changes::testing::Scratch;
using changes::testing::Write;

TEST(ParseGitPorcelainZ, Records) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, at which a plain C string would end. "from.txt" is
  // consumed by the rename before it and "xy" is too short for a record, which leaves six changes.
  const std::string out = "?? new.txt\0 M mod.txt\0R  to.txt\0from.txt\0D  gone\0AD staged\0xy\0C  copy\0"s;
  auto changes = ParseGitPorcelainZ(out);
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[0].status, "untracked");
  EXPECT_EQ(changes[1].status, "modified");
  EXPECT_EQ(changes[2].path, "to.txt");
  EXPECT_EQ(changes[2].orig_path, "from.txt");
  EXPECT_EQ(changes[2].status, "modified");
  EXPECT_EQ(changes[3].status, "deleted");
  EXPECT_EQ(changes[4].status, "deleted");
  EXPECT_EQ(changes[4].xy, "AD");
  EXPECT_EQ(changes[5].path, "copy");  // no former path left
  EXPECT_TRUE(changes[5].orig_path.empty());
}

class GitBaselineTest : public ::testing::Test {
 protected:
  Collected Collect(const std::string& root, int64_t max_single = 0) {
    auto b = SelectFileBaseline(ctx_, &blobs_, root, DefaultCollectOptions());
    auto c = b->CollectDetailed(ctx_, root, max_single);
    EXPECT_TRUE(c.ok()) << c.error().message();
    // A failed expectation does not end the test, so an empty result is returned instead of
    // reading a value that is not there.
    return c.ok() ? std::move(*c) : Collected{};
  }
  Scratch s_;
  MemBlobs blobs_;
  platform::CancelToken ctx_;
};

TEST_F(GitBaselineTest, ChoosesByCommitAndListsTheChanges) {
  const std::string root = s_.Path("repo");
  InitRepo(s_, root, {{"keep.txt", "k"}, {"mod.txt", "m"}, {"from.txt", "f"}, {"del.txt", "d"}}, false);
  // Nothing is committed yet, so the whole tree is chosen even though the folder is already a work
  // tree.
  EXPECT_EQ(SelectFileBaseline(ctx_, &blobs_, root, {})->Kind(), "none");
  EXPECT_TRUE(IsGitRepo(ctx_, root));
  EXPECT_EQ(GitHeadSHA(ctx_, root).error().message(), "syncv1/files: git 仓库尚无提交，无法用 commit 作基线");
  Git(s_, root, {"add", "-A"});
  Git(s_, root, {"commit", "-q", "-m", "start"});
  EXPECT_EQ(SelectFileBaseline(ctx_, &blobs_, root, {})->Kind(), "git_commit");

  Collected clean = Collect(root);
  EXPECT_TRUE(clean.manifest.files.empty());
  EXPECT_FALSE(clean.manifest.dirty);
  EXPECT_EQ(clean.manifest.commit_sha, *GitHeadSHA(ctx_, root));

  Write(root + "/mod.txt", "changed");
  Write(root + "/new.txt", "n");
  Write(root + "/.env", "SECRET=1");
  Write(root + "/big.bin", std::string(2000, 'b'));
  Write(root + "/bell\x07.txt", "x");  // a name that rewrites a terminal
  Git(s_, root, {"mv", "from.txt", "to.txt"});
  std::filesystem::remove(root + "/del.txt");
  // The limit of 1024 bytes lies below the 2000 bytes of big.bin, so that file has to be chunked.
  Collected c = Collect(root, 1024);
  std::vector<std::string> got;
  for (const auto& e : c.manifest.files) got.push_back(e.path + ":" + e.status);
  // The rename gives two entries, the former path as deleted and the new one as modified, and
  // sorting sets them apart. del.txt was removed without telling git and is still found.
  EXPECT_EQ(got, (std::vector<std::string>{"big.bin:untracked", "del.txt:deleted", "from.txt:deleted",
                                           "mod.txt:modified", "new.txt:untracked", "to.txt:modified"}));
  EXPECT_TRUE(c.manifest.dirty);
  EXPECT_EQ(c.manifest.baseline_kind, "git_commit");
  EXPECT_TRUE(c.manifest.files[0].chunked);  // the per-collection limit of 1024 bytes
  // Excluded files appear here with their reason and not in the manifest, and the collection still
  // succeeds.
  ASSERT_EQ(c.scan.excluded.size(), 2u);
  EXPECT_EQ(c.scan.excluded[0].path, ".env");
  EXPECT_EQ(c.scan.excluded[0].cls, "CREDENTIAL");
  EXPECT_EQ(c.scan.excluded[1].path, "bell\x07.txt");
  EXPECT_EQ(c.scan.excluded[1].rule, "hidden-characters");
}

TEST_F(GitBaselineTest, AFolderBelowTheTopOfTheWorkTree) {
  const std::string top = s_.Path("repo");
  InitRepo(s_, top, {{"app/a.txt", "a"}, {"other/b.txt", "b"}});
  Write(top + "/app/a.txt", "A");
  // Changed as well, but outside the collected folder, so it must not show up.
  Write(top + "/other/b.txt", "B");
  // The folder "sub" is new as a whole. If git reported only the folder, the walk would pass over
  // it as a directory and c.txt would be missing.
  Write(top + "/app/sub/c.txt", "c");
  Collected c = Collect(top + "/app");
  std::vector<std::string> got;
  for (const auto& e : c.manifest.files) got.push_back(e.path);
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "sub/c.txt"}));
}

TEST_F(GitBaselineTest, ANestedRepositoryIsPassedOver) {
  const std::string root = s_.Path("repo");
  InitRepo(s_, root, {{"a", "a"}});
  // The outer git names the inner repository as a folder, not by its files. The walk drops
  // directories silently, so neither an entry nor an exclusion is expected.
  InitRepo(s_, root + "/inner", {{"x", "x"}});
  Collected c = Collect(root);
  EXPECT_TRUE(c.manifest.files.empty());
  EXPECT_TRUE(c.scan.excluded.empty());
}

}  // namespace
}  // namespace filesync
