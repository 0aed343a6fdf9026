#include <gtest/gtest.h>

#include <string>

#include "changes/test_util_test.h"
#include "filesync/commands.h"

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
}

}  // namespace
}  // namespace filesync
