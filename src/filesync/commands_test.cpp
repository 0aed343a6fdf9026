#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "changes/test_util_test.h"
#include "filesync/commands.h"
#include "filesync/mem_blobs.h"

namespace filesync {
namespace {

TEST(PushNotices, CredentialsFirstEightInByteOrder) {
  FileScanResult scan;
  EXPECT_EQ(CredentialNotice(scan), "");
  for (int i = 9; i >= 0; --i) scan.excluded.push_back({"k" + std::to_string(i), "credential-file", "r", ""});
  scan.excluded[0].cls = "PRIVATE_KEY_MATERIAL";  // k9
  scan.excluded.push_back({".ssh/", "credential-dir", "r", ""});
  scan.excluded.push_back({"node_modules/", "dependencies", "r", ""});
  EXPECT_EQ(CredentialNotice(scan),
            "  🔑 以下 11 项是凭据或密钥材料，**没有**同步：\n"
            "     .ssh/\n     k0\n     k1\n     k2\n     k3\n     k4\n     k5\n     k6\n"
            "     …… 另有 3 项\n"
            "     换设备后请在目标机器上自行准备它们。.env.example 这类模板文件是放行的。\n"
            "     （私钥与密钥材料永远不同步；令牌一类将来可能放开，那条线还没划）\n");
}

TEST(PushNotices, OversizedFilesAndChunkedOnes) {
  FileScanResult scan;
  EXPECT_EQ(OversizedNotice(scan), "");
  vocab::FileEntry big{"big.iso", "h", 3 * 1048576 + 104858, "untracked", "only listed", false, ""};
  vocab::FileEntry sent{"sent.bin", "h", 400000, "untracked", "chunked", true, "p"};
  scan.entries = {big, sent};
  scan.oversized = 1;
  scan.chunked = 1;
  EXPECT_EQ(OversizedNotice(scan),
            "  ⚠️ 有 1 个文件**只记了清单，内容一个字节都没传**：\n"
            "     big.iso（3.1 MiB）—— only listed\n"
            "     它们在目标设备上 pull 下来会是空的或旧的，而上面那个文件数把它们算进去了。\n"
            "     （另有 1 个超阈值文件走了分块传输，内容是全的）\n");
}

TEST(PushBaseline, NotesSayWhyThereIsNoGitBaseline) {
  changes::testing::Scratch s;
  platform::CancelToken ctx;
  const std::string repo = s.Path("repo");
  changes::testing::InitRepo(s, repo, {{"a", "a"}}, false);
  ChosenBaseline none = ChooseBaseline(ctx, nullptr, repo, false, DefaultCollectOptions());
  EXPECT_EQ(none.baseline->Kind(), "none");
  EXPECT_EQ(none.note, "仓库还没有任何提交，没有可用的基线 commit");
  changes::testing::Git(s, repo, {"add", "-A"});
  changes::testing::Git(s, repo, {"commit", "-q", "-m", "x"});
  ChosenBaseline git = ChooseBaseline(ctx, nullptr, repo, false, DefaultCollectOptions());
  EXPECT_EQ(git.note, "以 HEAD " + GitHeadSHA(ctx, repo)->substr(0, 8) + " 为基线，只传差异");
  ChosenBaseline full = ChooseBaseline(ctx, nullptr, repo, true, DefaultCollectOptions());
  EXPECT_EQ(full.baseline->Kind(), "none");
  EXPECT_EQ(full.note, "--full 强制全量");
  EXPECT_EQ(ChooseBaseline(ctx, nullptr, s.dir(), false, DefaultCollectOptions()).note, "不是 git 仓库，只能全量");
  EXPECT_EQ(MustDir(repo + "/a").message(), repo + "/a 不是目录");
  const std::string gone = repo + "/gone";
  EXPECT_EQ(MustDir(gone).message().rfind("工作目录不可用 " + gone + ": ", 0), 0u) << MustDir(gone).message();
}

// Every way a local file can be missing from the local manifest: unless it
// is known to be as the local commit has it, a file on disk with other
// content is the user's and is left alone as a conflict.
TEST(PullConflicts, FilesTheLocalManifestDoesNotNameAreKept) {
  changes::testing::Scratch s;
  platform::CancelToken ctx;
  const std::string repo = s.Path("repo");
  changes::testing::InitRepo(s, repo, {{"tracked.txt", "base"}, {".gitignore", "ignored.cfg\nsame.cfg\n"}});
  changes::testing::Write(repo + "/.git/info/exclude", "excluded.cfg\n");
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string path;
    std::string local;  // empty: no local file (or made below)
    bool conflict;
  };
  const Case cases[] = {
      {"ignored.cfg", "mine", true},                           // .gitignore
      {"excluded.cfg", "mine", true},                          // .git/info/exclude
      {"log.jsonl", std::string(1048577, 'l'), true},          // left out by the size rule for logs
      {"key.txt", key, true},                                  // key material
      {"huge.bin", std::string(16 * 1048576 + 1, 'h'), true},  // too big to examine
      {"link.txt", "", true},                                  // not a regular file
      {"nested/inner.txt", "mine", true},                      // inside a repository git does not descend into
      {"same.cfg", "theirs same.cfg", false},                  // ignored, but already the incoming content
      {"tracked.txt", "", false},                              // tracked and unchanged: the commit's content
      {"fresh.txt", "", false},                                // nothing there
  };
  for (const auto& c : cases) {
    if (!c.local.empty()) changes::testing::Write(repo + "/" + c.path, c.local);
  }
  std::filesystem::create_symlink("tracked.txt", repo + "/link.txt");
  changes::testing::Git(s, repo + "/nested", {"init", "-q", "."});

  MemBlobs blobs;
  vocab::FileManifestPayload incoming;
  incoming.baseline_kind = "git_commit";
  for (const auto& c : cases) {
    const std::string content = "theirs " + c.path;
    vocab::FileEntry e;
    e.path = c.path;
    e.hash = vocab::ContentHash(content);
    e.size = static_cast<int64_t>(content.size());
    e.status = "modified";
    (void)blobs.PutBlob(ctx, e.hash, content);
    incoming.files.push_back(e);
  }
  std::ostringstream out;
  auto local = CollectLocalSide(ctx, incoming, repo, out);
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(out.str(), "");
  RestoreOptions opts;
  std::set<std::string> conflicted;
  for (const auto& c : DetectFileConflicts(ctx, repo, incoming, local->State())) {
    conflicted.insert(c.path);
    opts.SkipPaths[c.path] = "conflict";
  }
  auto report = RestoreManifest(ctx, repo, &incoming, &blobs, opts);
  ASSERT_TRUE(report.ok());
  for (const auto& c : cases) {
    EXPECT_EQ(conflicted.count(c.path) != 0, c.conflict) << c.path;
    const std::string now = changes::testing::Read(repo + "/" + c.path);
    if (c.conflict && !c.local.empty()) {
      EXPECT_TRUE(now == c.local) << c.path << " was overwritten";
    } else if (!c.conflict) {
      EXPECT_EQ(now, "theirs " + c.path);
    }
  }
  EXPECT_EQ(std::filesystem::read_symlink(repo + "/link.txt"), "tracked.txt");
}

}  // namespace
}  // namespace filesync
