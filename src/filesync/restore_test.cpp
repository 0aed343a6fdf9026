#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
  // A file sent as a chunk plan of 64 KiB chunks; with `lose_last` its last
  // chunk never reached the store, with `lose_first` its first.
  vocab::FileEntry PutChunked(const std::string& path, const std::string& content, bool lose_last = false,
                              bool lose_first = false) {
    MemBlobs staged;
    BlobChunkTransfer t(&staged, 64 * 1024);
    auto pushed = t.Push(ctx_, path, content);
    EXPECT_TRUE(pushed.ok());
    if (!pushed.ok()) return {};
    std::vector<std::string> keys = {pushed->key};
    for (const auto& c : pushed->plan.chunks) keys.push_back(c.hash);
    if (lose_last) keys.pop_back();
    if (lose_first) keys.erase(keys.begin() + 1);
    for (const auto& k : keys) (void)blobs_.PutBlob(ctx_, k, *staged.GetBlob(ctx_, k));
    vocab::FileEntry e = FileOf(path, content);
    e.skipped = "超过单文件阈值，分块传输";
    e.chunked = true;
    e.chunk_plan = pushed->key;
    return e;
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
  // Names that would show as other names, or rewrite the terminal that lists them.
  const std::string hidden[] = {"clear\x1b[2J.txt", "two\nlines.txt", "tab\t.txt", "bell\x07.txt",
                                "invoice\xe2\x80\xae" "fdp.exe", "c1\xc2\x9b.txt", "bad\xff.txt"};
  for (const auto& name : hidden) m.files.push_back(Put(name, "x"));
  // A size that is not the content's: a blob that hashes right is still refused.
  vocab::FileEntry lying = Put("lying.txt", "thirteen byte");
  lying.size = 10LL << 30;
  m.files.push_back(lying);
  FileRestoreReport r = Restore(m);
  EXPECT_EQ(r.restored, 1);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/lying.txt"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 5) << "only link, alias, .git, dup.txt, ok.txt";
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
  for (const auto& name : hidden) {
    EXPECT_EQ(skips[name], "路径里有控制字符或双向文字控制符，显示出来会像另一个名字，已拒绝写入") << name;
  }
  EXPECT_EQ(skips["lying.txt"], "内容大小与清单不符（清单 10737418240 字节，实际 13 字节），已拒绝写入");
  EXPECT_EQ(r.skipped.size(), 19u);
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

// Enough content to fill the disk thread's queue several times over, with
// failures on both sides of it: contents that cannot be fetched or checked,
// and writes the disk refuses (a folder in the way, a file where a folder
// should be), a chunked file whose last chunk is missing. The report keeps
// the manifest's order, and no file is left half-written.
TEST_F(RestoreTest, FailuresKeepTheirPlaceAndLeaveNoTornFile) {
  BlobChunkTransfer chunks(&blobs_, 64 * 1024);
  RestoreOptions opts;
  opts.Chunks = &chunks;
  vocab::FileManifestPayload m;
  std::vector<std::string> expect_skipped;
  std::map<std::string, std::string> expect_content;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
    const std::string content(100 * 1024 + i, static_cast<char>('a' + i % 26));
    Write(root_ + "/" + name, "old " + name);
    if (i % 10 == 3) {  // its blob never came
      m.files.push_back(FileOf(name, content));
    } else if (i % 10 == 5) {  // a folder stands at the target
      std::filesystem::remove(root_ + "/" + name);
      std::filesystem::create_directories(root_ + "/" + name + "/inside");
      m.files.push_back(Put(name, content));
    } else if (i % 10 == 7) {  // chunked, its last chunk lost
      m.files.push_back(PutChunked(name, content, true));
    } else if (i % 10 == 9) {  // chunked and whole
      m.files.push_back(PutChunked(name, content));
      expect_content[name] = content;
      continue;
    } else {
      m.files.push_back(Put(name, content));
      expect_content[name] = content;
      continue;
    }
    expect_skipped.push_back(name);
    if (i % 10 != 5) expect_content[name] = "old " + name;
  }
  // A file, then a path that needs it to be a folder: decided in order.
  m.files.push_back(Put("plain", "a file"));
  m.files.push_back(Put("plain/below", "x"));
  expect_skipped.push_back("plain/below");

  FileRestoreReport r = Restore(m, opts);
  std::vector<std::string> skipped;
  for (const auto& s : r.skipped) skipped.push_back(s.path);
  EXPECT_EQ(skipped, expect_skipped);
  EXPECT_EQ(r.restored, 120 - 3 * 12 + 1);
  auto skips = Skips(r);
  EXPECT_EQ(skips["d3/f3"], "内容未随清单传输（syncv1/files: 文件内容缺失）");
  EXPECT_EQ(skips["d0/f5"].rfind("写入失败: ", 0), 0u) << skips["d0/f5"];
  EXPECT_EQ(skips["d2/f7"], "分块拼回失败：syncv1/files: 文件内容缺失");
  EXPECT_EQ(skips["plain/below"].rfind("建目录失败: ", 0), 0u) << skips["plain/below"];
  for (const auto& [name, content] : expect_content) EXPECT_EQ(Read(root_ + "/" + name), content) << name;
  EXPECT_EQ(Read(root_ + "/plain"), "a file");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().string().find(".marrowbay-part"), std::string::npos) << entry.path();
  }
}

// Chunks are fetched ahead with the other contents: a chunked file whose
// assembly stops at its first chunk, or whose plan does not fit its entry,
// leaves every later entry its own bytes.
TEST_F(RestoreTest, AChunkedFileThatFailsEarlyLeavesTheNextEntriesTheirOwn) {
  BlobChunkTransfer chunks(&blobs_, 64 * 1024);
  RestoreOptions opts;
  opts.Chunks = &chunks;
  // Every chunk of each file differs from the others.
  auto varied = [](std::size_t n, char first) {
    std::string s(n, first);
    for (std::size_t i = 0; i < n; i += 4096) s[i] = static_cast<char>('0' + i / 4096 % 64);
    return s;
  };
  const std::string big_a = varied(200 * 1024, 'a'), big_c = varied(300 * 1024, 'c'), big_d = varied(150 * 1024, 'd');
  vocab::FileManifestPayload m;
  m.files.push_back(PutChunked("a", big_a, false, true));
  m.files.push_back(Put("b", "bee"));
  m.files.push_back(PutChunked("c", big_c));
  vocab::FileEntry d = PutChunked("d", big_d);
  d.size += 1;  // the plan holds fewer bytes than the entry declares
  m.files.push_back(d);
  m.files.push_back(Put("e", "eee"));
  FileRestoreReport r = Restore(m, opts);
  auto skips = Skips(r);
  EXPECT_EQ(skips["a"], "分块拼回失败：syncv1/files: 文件内容缺失");
  EXPECT_EQ(skips["d"], "分块拼回失败：syncv1/files: 分块内容校验失败");
  EXPECT_EQ(r.restored, 3);
  EXPECT_EQ(Read(root_ + "/b"), "bee");
  EXPECT_TRUE(Read(root_ + "/c") == big_c);
  EXPECT_EQ(Read(root_ + "/e"), "eee");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/a"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/d"));
}

// A store that cancels the restore at its nth fetch.
class CancellingBlobs : public vocab::BlobStore {
 public:
  CancellingBlobs(vocab::BlobStore* inner, const platform::CancelToken& ctx, int at) : inner_(inner), ctx_(ctx), at_(at) {}
  base::Result<std::string> GetBlob(const platform::CancelToken& ctx, const std::string& key) override {
    if (--at_ == 0) ctx_.Cancel();
    return inner_->GetBlob(ctx, key);
  }
  base::Error PutBlob(const platform::CancelToken& ctx, const std::string& key, std::string_view bytes) override {
    return inner_->PutBlob(ctx, key, bytes);
  }

 private:
  vocab::BlobStore* inner_;
  platform::CancelToken ctx_;
  int at_;
};

TEST_F(RestoreTest, ACancelledRestoreLeavesEachFileOldOrNew) {
  vocab::FileManifestPayload m;
  std::map<std::string, std::string> fresh;
  for (int i = 0; i < 80; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string content(200 * 1024 + i, static_cast<char>('a' + i % 26));
    Write(root_ + "/" + name, "old");
    fresh[name] = content;
    m.files.push_back(i % 4 == 1 ? PutChunked(name, content) : Put(name, content));
  }
  for (int at : {1, 7, 40}) {
    platform::CancelToken ctx;
    CancellingBlobs cancelling(&blobs_, ctx, at);
    BlobChunkTransfer through(&cancelling, 64 * 1024);
    RestoreOptions opts;
    opts.Chunks = &through;
    auto r = RestoreManifest(ctx, root_, &m, &cancelling, opts);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_TRUE(r.error().Is("canceled")) << r.error().message();
    for (const auto& [name, content] : fresh) {
      const std::string now = Read(root_ + "/" + name);
      EXPECT_TRUE(now == "old" || now == content) << at << " " << name << " holds " << now.size() << " bytes";
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      EXPECT_EQ(entry.path().string().find(".marrowbay-part"), std::string::npos) << at << " " << entry.path();
    }
  }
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
