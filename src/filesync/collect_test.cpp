#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "changes/test_util_test.h"
#include "filesync/chunks.h"
#include "filesync/collect.h"
#include "filesync/keys.h"
#include "filesync/mem_blobs.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_copy.h"

namespace filesync {
namespace {

using changes::testing::Read;
using changes::testing::Scratch;
using changes::testing::Write;

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\n";

std::map<std::string, ExcludedPath> ByPath(const FileScanResult& r) {
  std::map<std::string, ExcludedPath> out;
  for (const auto& x : r.excluded) out[x.path] = x;
  return out;
}

const vocab::FileEntry* Entry(const FileScanResult& r, const std::string& path) {
  for (const auto& e : r.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

TEST(CollectTree, RulesSniffingAndContents) {
  Scratch s;
  const std::string root = s.Path("w");
  Write(root + "/src/main.c", "int main;\n");
  Write(root + "/a.txt", "a");
  Write(root + "/.env", "TOKEN=1");
  Write(root + "/.env.local", "TOKEN=2");
  Write(root + "/.env.example", "TOKEN=");
  Write(root + "/node_modules/pkg/.env", "x");
  Write(root + "/.ssh/id_rsa", kKey);
  Write(root + "/keys/deploy", kKey);             // no telling name: found by content
  Write(root + "/notes/service.json", R"({"private_key":"-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----"})");
  Write(root + "/cert.pem", "x");
  Write(root + "/a.txt.marrowbay-part", "half");  // left by a restore that was stopped
  std::filesystem::create_directory_symlink(root + "/src", root + "/linked");
  ASSERT_TRUE(platform::MakeFifo(root + "/pipe").ok());
  Write(root + "/clear\x1b[2J.txt", "x");             // names another device would show as other names
  Write(root + "/rlo\xe2\x80\xaegpj/inner.txt", "x");

  MemBlobs blobs;
  platform::CancelToken ctx;
  auto r = CollectTree(ctx, root, &blobs, DefaultCollectOptions());
  ASSERT_TRUE(r.ok()) << r.error().message();

  std::vector<std::string> paths;
  for (const auto& e : r->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".env.example", "a.txt", "src/main.c"}));
  EXPECT_EQ(r->total_bytes, 6 + 1 + 10);
  EXPECT_EQ(Entry(*r, "a.txt")->status, "untracked");
  EXPECT_EQ(Entry(*r, "a.txt")->hash, vocab::ContentHash("a"));
  EXPECT_EQ(*blobs.GetBlob(ctx, vocab::ContentHash("int main;\n")), "int main;\n");
  EXPECT_EQ(blobs.Len(), 3u);

  auto x = ByPath(*r);
  EXPECT_EQ(x[".env"].rule, "credential-file");
  EXPECT_EQ(x[".env"].cls, "CREDENTIAL");
  EXPECT_EQ(x[".env.local"].cls, "CREDENTIAL");
  EXPECT_EQ(x["node_modules/"].rule, "dependencies");
  EXPECT_EQ(x[".ssh/"].rule, "credential-dir");
  EXPECT_EQ(x.count(".ssh/id_rsa"), 0u);  // the folder is skipped whole
  EXPECT_EQ(x["keys/deploy"].rule, "credential-file");
  EXPECT_EQ(x["keys/deploy"].cls, "PRIVATE_KEY_MATERIAL");
  EXPECT_EQ(x["keys/deploy"].reason, "内容里检测到私钥材料——与文件名无关，永不跨设备同步");
  EXPECT_EQ(x["notes/service.json"].cls, "PRIVATE_KEY_MATERIAL");
  EXPECT_EQ(x["cert.pem"].cls, "PRIVATE_KEY_MATERIAL");
  EXPECT_EQ(x["linked"].rule, "non-regular");
  EXPECT_EQ(x["pipe"].rule, "non-regular");
  EXPECT_EQ(x["a.txt.marrowbay-part"].rule, "restore-leftover");
  EXPECT_EQ(x["clear\x1b[2J.txt"].rule, "hidden-characters");
  EXPECT_EQ(x["rlo\xe2\x80\xaegpj/"].rule, "hidden-characters");
  EXPECT_EQ(r->ExcludedByRule()["credential-file"], 5);
  EXPECT_FALSE(r->truncated);
}

TEST(CollectTree, SizeLimitsAndChunks) {
  Scratch s;
  const std::string root = s.Path("w");
  Write(root + "/exact", std::string(262144, 'e'));
  Write(root + "/plus1", std::string(262145, 'p'));
  Write(root + "/big16", std::string(kKeySniffLimit, 'b'));
  Write(root + "/over16", std::string(kKeySniffLimit + 1, 'o'));
  MemBlobs blobs;
  platform::CancelToken ctx;
  auto r = CollectTree(ctx, root, &blobs, DefaultCollectOptions());
  ASSERT_TRUE(r.ok()) << r.error().message();

  const vocab::FileEntry* exact = Entry(*r, "exact");
  ASSERT_NE(exact, nullptr);
  EXPECT_TRUE(exact->skipped.empty());
  EXPECT_FALSE(exact->chunked);

  const vocab::FileEntry* plus = Entry(*r, "plus1");
  ASSERT_NE(plus, nullptr);
  EXPECT_TRUE(plus->chunked);
  EXPECT_EQ(plus->skipped, "超过单文件阈值 262144 字节（实际 262145），已切成 2 块按 external 传输");
  EXPECT_EQ(plus->hash, vocab::ContentHash(std::string(262145, 'p')));
  BlobChunkTransfer chunks(&blobs, 0);
  auto plan = chunks.Fetch(ctx, plus->chunk_plan);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->file_hash, plus->hash);
  auto by_secondary = chunks.Fetch(ctx, vocab::ChunkPlanSecondaryKey(plus->hash));
  ASSERT_TRUE(by_secondary.ok());
  EXPECT_EQ(vocab::ChunkPlanKey(*by_secondary), plus->chunk_plan);

  ASSERT_NE(Entry(*r, "big16"), nullptr);
  EXPECT_TRUE(Entry(*r, "big16")->chunked);
  EXPECT_EQ(Entry(*r, "over16"), nullptr);
  EXPECT_EQ(ByPath(*r)["over16"].reason,
            "内容大到扫不完，无法确认里面没有私钥材料——保守起见不同步（fail closed：没扫到不等于没有）");
  EXPECT_EQ(r->chunked, 2);
  EXPECT_EQ(r->oversized, 0);

  // Without a store nothing is chunked: the large files are counted as not sent.
  auto bare = CollectTree(ctx, root, nullptr, DefaultCollectOptions());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->oversized, 2);
  EXPECT_EQ(Entry(*bare, "plus1")->skipped, "超过单文件阈值 262144 字节（实际 262145），只记清单不传内容");
  EXPECT_EQ(Entry(*bare, "plus1")->hash, plus->hash);

  // A chunk ceiling below the file's size.
  CollectOptions small = DefaultCollectOptions();
  small.ChunkMaxBytes = 300000;
  auto capped = CollectTree(ctx, root, &blobs, small);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(Entry(*capped, "big16")->skipped, "16777216 字节，超过分块上限 300000，只记清单不传内容");
  EXPECT_EQ(capped->oversized, 1);
}

TEST(CollectTree, StopsAtItsLimits) {
  Scratch s;
  const std::string root = s.Path("w");
  for (int i = 0; i < 5; ++i) Write(root + "/f" + std::to_string(i), "12345");
  platform::CancelToken ctx;
  CollectOptions opts = DefaultCollectOptions();
  opts.MaxFiles = 3;
  auto r = CollectTree(ctx, root, nullptr, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries.size(), 3u);
  EXPECT_TRUE(r->truncated);

  opts = DefaultCollectOptions();
  opts.MaxTotalBytes = 11;  // passed by the last file collected
  r = CollectTree(ctx, root, nullptr, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries.size(), 3u);
  EXPECT_TRUE(r->truncated);

  EXPECT_EQ(CollectTree(ctx, root + "/f0", nullptr, opts).error().message(),
            "syncv1/files: " + root + "/f0 不是目录");
  EXPECT_FALSE(CollectTree(ctx, s.Path("missing"), nullptr, opts).ok());
}

TEST(CollectTree, UnreadableFolderIsRecordedAndSkipped) {
  Scratch s;
  const std::string root = s.Path("w");
  Write(root + "/locked/x", "x");
  Write(root + "/ok", "y");
  ASSERT_TRUE(platform::SetPathMode(s.dir(), 0755).ok());
  ASSERT_TRUE(platform::SetPathMode(root + "/locked", 0).ok());
  // The walk runs as an ordinary user: root reads every folder.
  platform::CopyOptions ordinary_user;
  if (platform::RunningAsSuperuser()) ordinary_user.group_id = ordinary_user.user_id = 65534;
  auto run = platform::RunInCopy([&](std::string&) {
    platform::CancelToken ctx;
    auto r = CollectTree(ctx, root, nullptr, DefaultCollectOptions());
    return r.ok() && r->entries.size() == 1 && r->entries[0].path == "ok" && r->excluded.size() == 1 &&
           r->excluded[0].rule == "unreadable" && r->excluded[0].path == r->root + "/locked";
  }, ordinary_user);
  (void)platform::SetPathMode(root + "/locked", 0755);
  if (!run.ok() && run.error().Is("unsupported")) GTEST_SKIP() << run.error().message();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->status.ok()) << run->status.ToString();
}

TEST(CollectOptions, UntrackedAllowList) {
  CollectOptions o;
  EXPECT_TRUE(o.UntrackedAllowed("anything"));
  o.UntrackedAllow = {".MD", "*.go", "docs/*.txt", "[bad"};
  struct Case {
    const char* path;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{{"README.md", true},
                                                   {"a/b/notes.Md", true},
                                                   {"cmd/main.go", true},
                                                   {"docs/a.txt", true},
                                                   {"other/a.txt", false},
                                                   {"bad", false},
                                                   {"x.mdx", false}}) {
    EXPECT_EQ(o.UntrackedAllowed(c.path), c.allowed) << c.path;
  }
}

}  // namespace
}  // namespace filesync
