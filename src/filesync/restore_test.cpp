#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "changes/test_util_test.h"
#include "filesync/collect.h"
#include "filesync/mem_blobs.h"
#include "filesync/restore.h"

namespace filesync {
namespace {

using changes::testing::Read;
using changes::testing::Scratch;
using changes::testing::Write;

vocab::FileEntry FileOf(const std::string& path, const std::string& content, const std::string& status = "modified") {
  vocab::FileEntry e;
  e.path = path;
  e.hash = vocab::ContentHash(content);
  e.size = static_cast<int64_t>(content.size());
  e.status = status;
  return e;
}

std::map<std::string, std::string> Skips(const FileRestoreReport& r) {
  std::map<std::string, std::string> out;
  for (const auto& s : r.skipped) out[s.path] = s.reason;
  return out;
}

TEST(JoinManifestPath, RefusesWhatCouldLeaveOrHarmTheFolder) {
  struct Case {
    const char* path;
    const char* rel;  // null: refused
  };
  const Case cases[] = {
      {"a/../b", "b"},
      {"./x//y", "x/y"},
      {"src/.gitignore", "src/.gitignore"},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"/etc/passwd", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"C:x", nullptr},
      {"c:/Windows/x", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"a\\..\\..\\x", nullptr},
      {".git/hooks/post-checkout", nullptr},
      {"sub/.git/config", nullptr},
      {".GIT/config", nullptr},
      {".Git/hooks/x", nullptr},
      {".hg/hgrc", nullptr},
      {".marrowbay/memory.json", nullptr},
      {".Marrowbay/toolchains/x", nullptr},
      {"node_modules/x/index.js", nullptr},
      {".env", nullptr},
      {"deploy/id_ed25519", nullptr},
      {"home/.ssh/config", nullptr},
      {"a.txt.marrowbay-part", nullptr},
  };
  for (const auto& c : cases) {
    JoinedPath j = JoinManifestPath(FileOf(c.path, "x"));
    if (c.rel == nullptr) {
      EXPECT_FALSE(j.refusal.empty()) << c.path;
    } else {
      EXPECT_EQ(j.refusal, "") << c.path;
      EXPECT_EQ(j.rel, c.rel) << c.path;
    }
  }
  EXPECT_EQ(JoinManifestPath(FileOf("../x", "")).refusal, "路径非法，越出工作目录，已拒绝写入");
  EXPECT_EQ(JoinManifestPath(FileOf(std::string("a\0b", 3), "")).refusal, "路径非法，越出工作目录，已拒绝写入");
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = s_.Path("w");
    std::filesystem::create_directories(root_);
  }
  vocab::FileEntry Put(const std::string& path, const std::string& content, const std::string& status = "modified") {
    (void)blobs_.PutBlob(ctx_, vocab::ContentHash(content), content);
    return FileOf(path, content, status);
  }
  FileRestoreReport Restore(const vocab::FileManifestPayload& m, const RestoreOptions& opts = {}) {
    auto r = RestoreManifest(ctx_, root_, &m, &blobs_, opts);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : FileRestoreReport{};
  }
  Scratch s_;
  std::string root_;
  MemBlobs blobs_;
  platform::CancelToken ctx_;
};

TEST_F(RestoreTest, WritesGoodEntriesAndReportsTheRest) {
  Write(root_ + "/old.txt", "stays");
  Write(root_ + "/same.txt", "same");
  vocab::FileManifestPayload m;
  m.baseline_kind = "none";
  m.files = {Put("a/b.txt", "hello"),
             Put("same.txt", "same"),
             FileOf("old.txt", "", "deleted"),
             FileOf("lost.txt", "never stored"),
             FileOf("nohash.txt", ""),
             Put("../escape", "x")};
  m.files[4].hash.clear();
  // A blob whose bytes are not what its key says.
  vocab::FileEntry forged = FileOf("forged.txt", "expected");
  (void)blobs_.PutBlob(ctx_, forged.hash, "something else");
  m.files.push_back(forged);
  // A chunked entry with no chunk transfer keeps its note as the reason.
  vocab::FileEntry big = FileOf("big.bin", "x");
  big.skipped = "超过单文件阈值";
  m.files.push_back(big);

  FileRestoreReport r = Restore(m);
  EXPECT_EQ(r.restored, 2);
  EXPECT_EQ(r.bytes, 9);
  EXPECT_EQ(r.root, root_);
  EXPECT_EQ(r.baseline_kind, "none");
  EXPECT_EQ(Read(root_ + "/a/b.txt"), "hello");
  EXPECT_EQ(Read(root_ + "/old.txt"), "stays");
  auto skips = Skips(r);
  EXPECT_EQ(skips["old.txt"], "清单标记为已删除；本次未开启删除许可，保留本地文件");
  EXPECT_EQ(skips["lost.txt"], "内容未随清单传输（syncv1/files: 文件内容缺失）");
  EXPECT_EQ(skips["nohash.txt"], "清单缺少内容 hash，无法还原");
  EXPECT_EQ(skips["../escape"], "路径非法，越出工作目录，已拒绝写入");
  EXPECT_EQ(skips["forged.txt"], "内容校验失败，hash 与清单不符，已拒绝写入");
  EXPECT_EQ(skips["big.bin"], "超过单文件阈值");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/forged.txt"));
  EXPECT_FALSE(std::filesystem::exists(s_.Path("escape")));
  EXPECT_EQ(r.Summary(), "还原 2 个文件（9 字节），6 个未还原");

  RestoreOptions del;
  del.AllowDelete = true;
  vocab::FileManifestPayload d;
  d.files = {FileOf("old.txt", "", "deleted"), FileOf("never-was.txt", "", "deleted")};
  FileRestoreReport dr = Restore(d, del);
  EXPECT_EQ(dr.deleted, 2);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/old.txt"));
  EXPECT_EQ(dr.Summary(), "还原 0 个文件（0 字节），删除 2 个");

  EXPECT_EQ(RestoreManifest(ctx_, root_, nullptr, &blobs_, {}).error().message(),
            "syncv1/files: 该设备尚未上报文件清单");
}

TEST_F(RestoreTest, HostileManifestsWriteNothingOutsideOrInside) {
  const std::string outside = s_.Path("outside");
  Write(outside + "/victim", "keep");
  std::filesystem::create_directory_symlink(outside, root_ + "/link");
  std::filesystem::create_symlink(outside + "/victim", root_ + "/alias");
  Write(root_ + "/.git/config", "[core]\n");
  Write(root_ + "/dup.txt", "mine");

  vocab::FileManifestPayload m;
  m.files = {Put("link/victim", "pwned"),        Put("link/new", "pwned"),   Put("alias", "pwned"),
             Put(".git/hooks/pre-commit", "rm"), Put(".GIT/config", "x"),     Put(".marrowbay/x", "x"),
             Put("dup.txt", "one"),              Put("./dup.txt", "two"),     Put("C:x", "x"),
             Put("\\\\server\\share", "x"),      Put("/abs", "x"),            Put("ok.txt", "fine")};
  FileRestoreReport r = Restore(m);
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(Read(root_ + "/ok.txt"), "fine");
  EXPECT_EQ(Read(outside + "/victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(outside + "/new"));
  EXPECT_TRUE(std::filesystem::is_symlink(root_ + "/alias"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.git/hooks"));
  EXPECT_EQ(Read(root_ + "/.git/config"), "[core]\n");
  EXPECT_EQ(Read(root_ + "/dup.txt"), "mine");
  auto skips = Skips(r);
  EXPECT_EQ(skips["link/victim"], "路径上有符号链接，为安全起见拒绝写入");
  EXPECT_EQ(skips["alias"], "路径上有符号链接，为安全起见拒绝写入");
  EXPECT_EQ(skips["dup.txt"], "清单里同一路径出现了不止一次，无法判断该用哪一份，已拒绝写入");
  EXPECT_EQ(skips[".marrowbay/x"], "版本库内部或 MarrowBay 自管目录，不接受其它设备写入，已拒绝");
  EXPECT_EQ(r.skipped.size(), 11u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().string().find(".marrowbay-part"), std::string::npos) << entry.path();
  }
}

TEST_F(RestoreTest, KeepLocalAndSkipPaths) {
  Write(root_ + "/differs.txt", "local");
  Write(root_ + "/same.txt", "same");
  Write(root_ + "/skip.txt", "local");
  vocab::FileManifestPayload m;
  m.files = {Put("differs.txt", "remote"), Put("same.txt", "same"), Put("skip.txt", "remote"), Put("new.txt", "n")};
  RestoreOptions opts;
  opts.KeepLocal = true;
  opts.SkipPaths["skip.txt"] = "两端都改过（both_modified），未覆盖本地版本";
  FileRestoreReport r = Restore(m, opts);
  EXPECT_EQ(r.restored, 2);  // same.txt is rewritten and counted
  EXPECT_EQ(Read(root_ + "/differs.txt"), "local");
  EXPECT_EQ(Skips(r)["differs.txt"], "本地已存在且内容不同，按不覆盖策略保留本地版本");
  EXPECT_EQ(Skips(r)["skip.txt"], "两端都改过（both_modified），未覆盖本地版本");
}

TEST_F(RestoreTest, ConflictsAgainstALocalManifest) {
  Write(root_ + "/both.txt", "local");
  Write(root_ + "/key.txt", "-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----\n");
  Write(root_ + "/gone-there.txt", "local");
  auto local = CollectTree(ctx_, root_, nullptr, DefaultCollectOptions());
  ASSERT_TRUE(local.ok());
  vocab::FileManifestPayload mine;
  mine.files = local->entries;
  mine.files.push_back(FileOf("deleted-here.txt", "", "deleted"));

  vocab::FileManifestPayload in;
  in.files = {FileOf("zz-new.txt", "n"),         FileOf("both.txt", "remote"),
              FileOf("key.txt", "other"),        FileOf("gone-there.txt", "", "deleted"),
              FileOf("deleted-here.txt", "", "deleted"), FileOf("../../both.txt", "x")};
  auto conflicts = DetectFileConflicts(ctx_, root_, in, LocalState{&mine, &*local});
  ASSERT_EQ(conflicts.size(), 3u);
  EXPECT_EQ(conflicts[0].path, "both.txt");
  EXPECT_EQ(conflicts[0].kind, "both_modified");
  EXPECT_EQ(conflicts[0].local_hash, vocab::ContentHash("local"));
  EXPECT_EQ(conflicts[0].remote_hash, vocab::ContentHash("remote"));
  EXPECT_EQ(conflicts[1].path, "gone-there.txt");
  EXPECT_EQ(conflicts[1].kind, "remote_deleted");
  EXPECT_EQ(conflicts[1].remote_hash, "");
  // Left out locally for its content: never overwritten, its hash not shown.
  EXPECT_EQ(conflicts[2].path, "key.txt");
  EXPECT_EQ(conflicts[2].kind, "both_modified");
  EXPECT_EQ(conflicts[2].local_hash, "");

  // Without a local manifest the files on disk decide.
  auto direct = DetectFileConflicts(ctx_, root_, in, LocalState{});
  ASSERT_EQ(direct.size(), 3u);
  EXPECT_EQ(direct[2].path, "key.txt");
  EXPECT_EQ(direct[2].local_hash, vocab::ContentHash(Read(root_ + "/key.txt")));

  // A local collection that stopped at its limit: the files it did not
  // reach are read from disk.
  CollectOptions one = DefaultCollectOptions();
  one.MaxFiles = 1;
  auto cut = CollectTree(ctx_, root_, nullptr, one);
  ASSERT_TRUE(cut.ok() && cut->truncated);
  vocab::FileManifestPayload partial;
  partial.files = cut->entries;
  partial.truncated = true;
  vocab::FileManifestPayload in2;
  in2.files = {FileOf("gone-there.txt", "remote")};
  ASSERT_EQ(DetectFileConflicts(ctx_, root_, in2, LocalState{&partial, &*cut}).size(), 1u);
}

}  // namespace
}  // namespace filesync
