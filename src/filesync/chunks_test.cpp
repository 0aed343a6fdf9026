#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "changes/test_util_test.h"
#include "filesync/chunks.h"
#include "filesync/mem_blobs.h"
#include "platform/entry_ops.h"
#include "platform/file.h"

namespace filesync {
namespace {

using changes::testing::Read;
using changes::testing::Scratch;
using changes::testing::Write;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

class ChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = s_.Path("w");
    std::filesystem::create_directories(root_);
    auto b = platform::Beneath::Open(root_);
    ASSERT_TRUE(b.ok());
    dir_ = std::move(*b);
  }
  base::Error AssembleAt(ChunkTransfer& t, const vocab::ChunkPlan& plan, std::string_view hash, const std::string& rel,
                         FileModes modes = {}) {
    BeneathTarget target(dir_, rel, modes);
    return t.Assemble(ctx_, plan, hash, target);
  }
  Scratch s_;
  std::string root_;
  platform::Beneath dir_;
  MemBlobs blobs_;
  platform::CancelToken ctx_;
};

TEST_F(ChunkTest, PlanCutsAndAssemblesBack) {
  const std::string content = Pattern(600 * 1024);
  BlobChunkTransfer t(&blobs_, 0);
  auto pushed = t.Push(ctx_, "sub\\big.bin", content);
  ASSERT_TRUE(pushed.ok());
  const vocab::ChunkPlan& p = pushed->plan;
  EXPECT_EQ(p.path, "sub/big.bin");
  EXPECT_EQ(p.chunk_bytes, 262144);
  EXPECT_EQ(p.storage, "external");
  ASSERT_EQ(p.chunks.size(), 3u);
  EXPECT_EQ(p.chunks[2].offset, 524288);
  EXPECT_EQ(p.chunks[2].size, 90112);
  EXPECT_EQ(p.file_hash, vocab::ContentHash(content));
  EXPECT_EQ(pushed->key, vocab::ChunkPlanKey(p));
  EXPECT_EQ(blobs_.Len(), 5u);  // three chunks, the plan under two keys

  // The same content again: the same keys.
  EXPECT_EQ(t.Push(ctx_, "sub/big.bin", content)->key, pushed->key);
  EXPECT_EQ(blobs_.Len(), 5u);

  // An exact multiple of the chunk size has no empty last chunk; nothing has none at all.
  EXPECT_EQ(t.Push(ctx_, "x", Pattern(2 * 262144))->plan.chunks.size(), 2u);
  EXPECT_TRUE(t.Push(ctx_, "x", "")->plan.chunks.empty());

  auto fetched = t.Fetch(ctx_, pushed->key);
  ASSERT_TRUE(fetched.ok());
  ASSERT_TRUE(AssembleAt(t, *fetched, p.file_hash, "out/big.bin").ok());
  EXPECT_EQ(Read(root_ + "/out/big.bin"), content);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/out/big.bin.marrowbay-part"));
}

TEST_F(ChunkTest, BadPlansLeaveTheTargetAlone) {
  const std::string content = Pattern(600 * 1024);
  BlobChunkTransfer t(&blobs_, 0);
  const vocab::ChunkPlan good = t.Push(ctx_, "f", content)->plan;
  Write(root_ + "/f", "old");
  // A part file left by an earlier failed run is no obstacle.
  Write(root_ + "/f.marrowbay-part", "stale");

  MemBlobs sparse;  // the plan's second chunk is missing
  for (std::size_t i = 0; i < good.chunks.size(); ++i) {
    if (i != 1) (void)sparse.PutBlob(ctx_, good.chunks[i].hash, *blobs_.GetBlob(ctx_, good.chunks[i].hash));
  }
  BlobChunkTransfer partial(&sparse, 0);
  base::Error missing = AssembleAt(partial, good, good.file_hash, "f");
  EXPECT_TRUE(vocab::IsBlobMissing(missing)) << missing.message();

  auto bad = [&](auto change) {
    vocab::ChunkPlan p = good;
    change(p);
    return AssembleAt(t, p, good.file_hash, "f");
  };
  // A chunk blob that does not hash to its key.
  const std::string forged = vocab::ContentHash("forged");
  (void)blobs_.PutBlob(ctx_, forged, std::string(262144, 'z'));
  EXPECT_EQ(bad([&](vocab::ChunkPlan& p) { p.chunks[0].hash = forged; }).message(), "syncv1/files: 分块内容校验失败");
  // Chunks that do not add up: a gap, a repeat, a size that is not the file's.
  EXPECT_TRUE(bad([](vocab::ChunkPlan& p) { p.chunks[1].offset += 1; }).Is("chunk_mismatch"));
  EXPECT_TRUE(bad([](vocab::ChunkPlan& p) { p.chunks[2] = p.chunks[1]; }).Is("chunk_mismatch"));
  EXPECT_TRUE(bad([](vocab::ChunkPlan& p) { p.file_size += 1; }).Is("chunk_mismatch"));
  EXPECT_TRUE(bad([](vocab::ChunkPlan& p) { p.chunks[0].hash = "../../etc/passwd"; }).Is("chunk_mismatch"));
  // Chunks that are each genuine but make up other content than the manifest names.
  EXPECT_TRUE(AssembleAt(t, good, vocab::ContentHash("other"), "f").Is("chunk_mismatch"));
  vocab::ChunkPlan no_hash = good;
  no_hash.file_hash.clear();
  EXPECT_TRUE(AssembleAt(t, no_hash, vocab::ContentHash("other"), "f").Is("chunk_mismatch"));

  EXPECT_EQ(Read(root_ + "/f"), "old");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/f.marrowbay-part"));

  ASSERT_TRUE(AssembleAt(t, good, "", "f").ok());
  EXPECT_EQ(Read(root_ + "/f"), content);
}

TEST_F(ChunkTest, WritesNeverFollowLinks) {
  const std::string outside = s_.Path("outside");
  std::filesystem::create_directories(outside);
  Write(outside + "/target", "keep");
  std::filesystem::create_directory_symlink(outside, root_ + "/via");
  std::filesystem::create_symlink(outside + "/target", root_ + "/alias");
  std::filesystem::create_symlink(outside + "/planted", root_ + "/g.marrowbay-part");
  BlobChunkTransfer t(&blobs_, 0);
  const vocab::ChunkPlan p = t.Push(ctx_, "g", "content")->plan;

  EXPECT_TRUE(AssembleAt(t, p, "", "via/target").Is("link"));
  EXPECT_TRUE(AssembleAt(t, p, "", "alias").Is("link"));
  EXPECT_EQ(Read(outside + "/target"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(root_ + "/alias"));

  // The planted part-file link is removed, not written through.
  ASSERT_TRUE(AssembleAt(t, p, "", "g").ok());
  EXPECT_EQ(Read(root_ + "/g"), "content");
  EXPECT_FALSE(std::filesystem::exists(outside + "/planted"));
}

// A folder written into once, then moved out of the tree with a link left
// in its place: the next file for that folder is refused, never written
// into the moved folder.
TEST_F(ChunkTest, AFolderSwappedForALinkBetweenWritesIsRefused) {
  const std::string outside = s_.Path("outside");
  std::filesystem::create_directories(outside);
  BlobChunkTransfer t(&blobs_, 0);
  const vocab::ChunkPlan p = t.Push(ctx_, "a", "content")->plan;
  ASSERT_TRUE(AssembleAt(t, p, "", "sub/a").ok());
  std::filesystem::rename(root_ + "/sub", outside + "/sub");
  std::filesystem::create_directory_symlink(outside + "/sub", root_ + "/sub");

  EXPECT_TRUE(AssembleAt(t, p, "", "sub/b").Is("link"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/sub/b"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/sub/b.marrowbay-part"));
}

TEST_F(ChunkTest, ReplacingKeepsTheModeOfTheFileItReplaces) {
  Write(root_ + "/run.sh", "old");
  ASSERT_TRUE(platform::SetPathMode(root_ + "/run.sh", 0750).ok());
  BlobChunkTransfer t(&blobs_, 0);
  const vocab::ChunkPlan p = t.Push(ctx_, "run.sh", "#!/bin/sh\n")->plan;
  ASSERT_TRUE(AssembleAt(t, p, "", "run.sh").ok());
  auto replaced = platform::StatPath(root_ + "/run.sh");
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(replaced->mode, 0750u);
  ASSERT_TRUE(AssembleAt(t, p, "", "new/run.sh", {0700, 0600}).ok());
  const std::uint32_t mask = platform::FileCreationMask();
  auto folder = platform::StatPath(root_ + "/new");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(folder->mode & 0777, 0700u & ~mask);
  auto made = platform::StatPath(root_ + "/new/run.sh");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->mode & 0777, 0600u & ~mask);
}

}  // namespace
}  // namespace filesync
