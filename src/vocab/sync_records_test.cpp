/*
 * Pins the exact JSON text of the sync records: a record is decoded from or compared with a golden
 * string, so a change in member order, or in which empty members are left out, fails here. Damaged
 * input must be refused. The blob tests also tie chunk plan keys to that JSON text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vocab/blob_records.h"
#include "vocab/file_conflict.h"
#include "vocab/manifest.h"

namespace vocab {
namespace {

TEST(Manifest, GoldenRoundTrip) {
  const std::string golden =
      R"({"baseline_kind":"git_commit","commit_sha":"abc","dirty":true,"files":[)"
      R"({"path":"a.txt","hash":"h1","size":3,"status":"modified"},)"
      R"({"path":"big.bin","hash":"h2","size":400000,"status":"untracked","skipped":"s","chunked":true,"chunk_plan":"p"},)"
      R"({"path":"gone","hash":"","size":0,"status":"deleted"}],"truncated":false,"total_bytes":400003})";
  FileManifestPayload m;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &m).ok());
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_TRUE(m.files[1].chunked);
  EXPECT_EQ(base::WriteJson(ToJson(m)), golden);

  // With no commit and no files, commit_sha is left out while the false flags, the empty list and
  // the zero total are still written.
  FileManifestPayload none;
  none.baseline_kind = "none";
  EXPECT_EQ(base::WriteJson(ToJson(none)),
            R"({"baseline_kind":"none","dirty":false,"files":[],"truncated":false,"total_bytes":0})");
  // A size sent as a string is an error, and the target keeps the baseline_kind it had.
  EXPECT_FALSE(FromJson(*base::ParseJson(R"({"files":[{"size":"1"}]})"), &none).ok());
  EXPECT_EQ(none.baseline_kind, "none");
}

TEST(FileConflict, Json) {
  FileConflict c{"a", "l", "", "remote_deleted"};
  const std::string golden = R"({"path":"a","local_hash":"l","remote_hash":"","kind":"remote_deleted"})";
  EXPECT_EQ(base::WriteJson(ToJson(c)), golden);
  FileConflict back;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &back).ok());
  EXPECT_EQ(back.kind, "remote_deleted");
}

TEST(Blobs, MissingErrorIsOneRecognisableValue) {
  base::Error e = ErrBlobMissing();
  EXPECT_EQ(e.message(), "syncv1/files: 文件内容缺失");
  EXPECT_TRUE(IsBlobMissing(e));
  EXPECT_TRUE(IsBlobMissing(e.Wrap("取清单失败")));
  // Wrapping keeps the error recognisable, but a new error with the same text is not a match, so
  // callers must not compare messages.
  EXPECT_FALSE(IsBlobMissing(base::Error::New("syncv1/files: 文件内容缺失")));
  EXPECT_EQ(ContentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Blobs, ChunkPlanJsonAndKeys) {
  ChunkPlan p;
  p.path = "big.bin";
  p.file_hash = std::string("ff");
  p.file_size = 300000;
  p.chunk_bytes = 262144;
  p.storage = "external";
  // The second chunk starts where the first ends and holds the rest: 300000 - 262144 = 37856. Its
  // empty hash is left out of the JSON.
  p.chunks = {{0, 0, 262144, "c0"}, {1, 262144, 37856, ""}};
  const std::string golden =
      R"({"path":"big.bin","file_hash":"ff","file_size":300000,"chunk_bytes":262144,"storage":"external",)"
      R"("chunks":[{"index":0,"offset":0,"size":262144,"hash":"c0"},{"index":1,"offset":262144,"size":37856}]})";
  EXPECT_EQ(base::WriteJson(ToJson(p)), golden);
  // The key is the hash of the plan's JSON, so any change to how a plan is written changes its
  // key.
  EXPECT_EQ(ChunkPlanKey(p), ContentHash(golden));
  EXPECT_EQ(ChunkPlanSecondaryKey("ff"), ContentHash("marrowbay:chunkplan:ff"));
  ChunkPlan back;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &back).ok());
  EXPECT_EQ(back.chunks.at(1).offset, 262144);
  EXPECT_FALSE(FromJson(*base::ParseJson(R"({"chunks":[{"offset":"0"}]})"), &back).ok());
}

}  // namespace
}  // namespace vocab
