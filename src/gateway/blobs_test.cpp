/*
 * Tests the blob store over HTTP, the path rules for artifacts and the upload of a change set. The
 * blob tests go through a client to a fake gateway that logs requests, keeps blobs and can be
 * scripted to answer with a failure. The two table tests check pure path functions without the
 * gateway. The upload tests build a real directory tree, run UploadArtifacts on hand-made entries,
 * then read the results from the same entries, since the function fills them in place.
 */
#include "gateway/blobs.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "gateway/test_util.h"
#include "platform/file.h"

namespace gateway {
namespace {

using fakes::Answer;
using namespace gateway::testing;
namespace fs = std::filesystem;

class BlobsTest : public GatewayTest {};

TEST_F(BlobsTest, PutGetAndMissing) {
  HttpBlobs blobs(*client);
  // The length is given because the first byte is NUL, which would end the text at once. The 11
  // bytes are NUL, 0x01, a blank, the six letters, a blank and 0xFF.
  std::string bytes("\x00\x01 binary \xff", 11);
  std::string key = vocab::ContentHash(bytes);
  ASSERT_FALSE(blobs.PutBlob(ctx, key, bytes));
  auto put = gw.Requests().back();
  EXPECT_EQ(put.method, "POST");
  EXPECT_EQ(put.path, WsPath("/blobs/" + key));
  EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(put.Header("Authorization"), std::string("Bearer ") + kToken);
  // The log keeps an upload's size and hash; the store keeps its bytes.
  EXPECT_EQ(put.body_size, bytes.size());
  // The key is the content's own hash, so the body's digest must equal the last element of the
  // address.
  EXPECT_EQ(put.body_sha256, key);
  EXPECT_EQ(gw.Blob(kWs, key), bytes);

  auto got = blobs.GetBlob(ctx, key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, bytes);
  // A read has no body, so the client is given an empty content type and leaves the header out.
  EXPECT_EQ(gw.Requests().back().Header("Content-Type"), "");

  // 64 hex digits make a well-formed key, so this reaches the gateway and fails there for want of
  // a blob.
  auto missing = blobs.GetBlob(ctx, std::string(64, 'e'));
  EXPECT_TRUE(vocab::IsBlobMissing(missing.error()));
  EXPECT_EQ(missing.error().message(), "syncv1/files: 文件内容缺失");
  // A 404 is an answer rather than a transport failure, so no retry notice may have been printed.
  EXPECT_EQ(out.str(), "");

  // A refused upload names only the blob, not the whole address.
  base::Error bad = blobs.PutBlob(ctx, std::string(64, 'a'), "not matching");
  EXPECT_EQ(HttpStatusOf(bad), 400);
  EXPECT_EQ(bad.message(), "内容与内容键不符（SHA-256 对不上）（POST /blobs/" + std::string(64, 'a') + " → 400）");
  // A key that could climb out of the address is refused with its own kind, unlike the well-formed
  // but wrong key above, which gets a 400 from the gateway.
  EXPECT_EQ(blobs.PutBlob(ctx, "../../agents", "x").kind(), kBadIdKind);
}

TEST_F(BlobsTest, BodyCutShortIsRetried) {
  HttpBlobs blobs(*client);
  std::string bytes(2000, 'z');
  std::string key = vocab::ContentHash(bytes);
  ASSERT_FALSE(blobs.PutBlob(ctx, key, bytes));
  // The answer announces 2000 bytes and breaks off after 3. Only this one answer is scripted, so
  // the second attempt gets the stored blob.
  gw.Script("GET", WsPath("/blobs/{sha}"), {Answer::ResetMidBody("zzz", 2000)});
  auto got = blobs.GetBlob(ctx, key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, bytes);
  EXPECT_NE(out.str().find("  ↻ 下载产物内容第 1 次失败（"), std::string::npos) << out.str();
  // The blob is still stored, so a second attempt would succeed. Getting the 500 back proves that
  // an HTTP error ends the read at once.
  gw.Script("GET", WsPath("/blobs/{sha}"), {Answer::Error(500, "坏了")});
  auto failed = blobs.GetBlob(ctx, key);
  EXPECT_EQ(failed.error().message(), "坏了（GET /blobs/" + key + " → 500）");
}

// A dot counts only in the last path element: "dir.v2/Makefile" has no extension, and "\" ends an
// element too. A bare trailing dot gives ".", not the empty string.
TEST(ArtifactExtensionTest, Table) {
  struct Case {
    std::string path;
    std::string ext;
    bool viewable;
    bool binary;
  } cases[] = {
      {"docs/README.MD", ".md", true, false},     {"archive.tar.gz", ".gz", false, false},
      {"Makefile", "", false, false},             {".env", ".env", false, false},
      {"dir.v2/Makefile", "", false, false},      {"dir.v2\\Makefile", "", false, false},
      {"out/app.APK", ".apk", true, true},        {"report.pdf", ".pdf", true, true},
      {"data.json", ".json", true, false},        {"x.", ".", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArtifactExtension(c.path), c.ext) << c.path;
    EXPECT_EQ(IsViewableArtifact(c.path), c.viewable) << c.path;
    EXPECT_EQ(IsBinaryViewableArtifact(c.path), c.binary) << c.path;
  }
  // 6144 * 1024 and 512 * 1024, written out so that a changed constant shows up here.
  EXPECT_EQ(ArtifactSizeLimit("a.png"), 6291456);
  EXPECT_EQ(ArtifactSizeLimit("a.md"), 524288);
}

// The same text can give different results per system: "..\a.md" is one odd file name on Linux but
// a climb out of the folder on Windows. A leading "/" is dropped, so "/docs//a.md" stays inside.
TEST(ArtifactRelPathTest, BothSeparatorForms) {
  struct Case {
    std::string path;
    platform::Os os;
    bool inside;
    std::string rel;
  } cases[] = {
      {"docs/./a.md", platform::Os::kLinux, true, "docs/a.md"},
      {"/docs//a.md", platform::Os::kLinux, true, "docs/a.md"},
      {"docs/../../a.md", platform::Os::kLinux, false, ""},
      {"..\\a.md", platform::Os::kLinux, true, "..\\a.md"},
      {"..\\a.md", platform::Os::kWindows, false, ""},
      {"docs\\sub\\..\\a.md", platform::Os::kWindows, true, "docs/a.md"},
  };
  for (const auto& c : cases) {
    std::string rel;
    EXPECT_EQ(ArtifactRelPath(c.path, c.os, &rel), c.inside) << c.path;
    // The output is compared only for paths that stay inside; after a false return the test
    // expects nothing of it.
    if (c.inside) {
      EXPECT_EQ(rel, c.rel) << c.path;
    }
  }
}

// Gives each test a temporary root with two siblings, "work" as the working folder and "outside"
// as a real place that links and ".." can lead to.
class UploadTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    auto made = platform::MakeTempDir("/tmp", "vt-upload-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    root = *made;
    work = root + "/work";
    fs::create_directories(work + "/docs");
    fs::create_directories(root + "/outside");
  }
  void TearDown() override {
    fs::remove_all(root);
    GatewayTest::TearDown();
  }
  // Binary mode keeps the byte count exact, which the size limit cases need. The parent folder
  // must exist already.
  void Write(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  vocab::FileChange Entry(std::string path, bool binary = false) {
    vocab::FileChange f;
    f.path = std::move(path);
    f.binary = binary;
    return f;
  }
  std::string root, work;
};

TEST_F(UploadTest, NotesAndUploads) {
  Write(work + "/docs/README.MD", "# hi\n");
  // 524288 bytes is exactly the text limit and must pass; one byte more in over.txt must not.
  Write(work + "/exact.txt", std::string(524288, 'a'));
  Write(work + "/over.txt", std::string(524289, 'a'));
  Write(work + "/shot.pdf", "%PDF-1.4");
  Write(work + "/data.json", "{}");
  Write(work + "/Makefile", "all:\n");
  Write(root + "/outside/secret.md", "secret");
  fs::create_symlink(root + "/outside/secret.md", work + "/link.md");
  fs::create_directory_symlink(root + "/outside", work + "/linkdir");
  // Opening a pipe for reading normally blocks until a writer comes, so a version that opened it
  // without care would hang here.
  ASSERT_FALSE(platform::MakeFifo(work + "/pipe.md"));
  // A directory whose name has a viewable extension, so the extension alone cannot decide.
  fs::create_directories(work + "/folder.md");

  vocab::ChangeSet cs;
  // Each entry is matched by index with the note expected below. blob.bin is never created, yet
  // its expected note is the binary one, so that check comes before the file is looked for.
  // linkdir/secret.md is inside by its text and outside only once the link is resolved.
  cs.files = std::vector<vocab::FileChange>{
      Entry("docs/README.MD"), Entry("exact.txt"),         Entry("over.txt"),    Entry("shot.pdf", true),
      Entry("data.json", true), Entry("Makefile"),         Entry("blob.bin", true), Entry("../outside/secret.md"),
      Entry("gone.md"),         Entry("link.md"),          Entry("linkdir/secret.md"), Entry("pipe.md"),
      Entry("folder.md"),       Entry("docs/../docs/README.MD")};
  HttpBlobs blobs(*client);
  int n = UploadArtifacts(ctx, &blobs, work, "codex", &cs, out);
  const auto& f = *cs.files;
  // README.MD, exact.txt, shot.pdf and the last entry, which cleans to README.MD again; the
  // repeated file counts a second time.
  EXPECT_EQ(n, 4);
  const std::string not_regular = "不是普通文件（符号链接、管道或设备），未上传";
  std::vector<std::string> notes = {"",
                                    "",
                                    "超过 512 KiB，未上传",
                                    "",
                                    "二进制文件，手机上不渲染",
                                    "",
                                    "二进制文件，手机上不渲染",
                                    "路径越出工作目录，未上传",
                                    "文件已不在（可能这次改动就是删除）",
                                    not_regular,
                                    "路径越出工作目录，未上传",
                                    not_regular,
                                    not_regular,
                                    ""};
  // An empty note does not mean uploaded: the Makefile has neither note nor hash, because its type
  // is not viewable.
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].artifact_note, notes[i]) << f[i].path;
  EXPECT_EQ(f[0].hash, vocab::ContentHash("# hi\n"));
  EXPECT_EQ(f[0].size, 5);
  EXPECT_EQ(f[1].size, 524288);
  EXPECT_EQ(f[13].hash, f[0].hash);
  EXPECT_TRUE(f[5].hash.empty());
  // The time is the file's, in UTC to the second.
  auto st = platform::StatPath(work + "/shot.pdf");
  ASSERT_TRUE(st.ok());
  // Whole seconds; the integer division drops the fraction just as the recorded time does.
  const std::time_t mtime = static_cast<std::time_t>(st->mtime_ns / 1000000000);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&mtime));
  EXPECT_EQ(f[3].mtime, want);
  EXPECT_EQ(out.str(), "  ⓘ 已上传 4 份产物，手机上可以直接打开\n");
  // The hash in the entry is all a reader needs to fetch the bytes again.
  auto back = blobs.GetBlob(ctx, f[3].hash);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "%PDF-1.4");
}

TEST_F(UploadTest, ScaffoldFailuresAndNothingUploaded) {
  Write(work + "/notes.md", "x");
  ScaffoldRules scaffold;
  // rfind with position 0 matches only at the start, so this is a prefix test. No note function is
  // set, which brings in DefaultScaffoldNote.
  scaffold.is_scaffold = [](std::string_view path, std::string_view kind) {
    return kind == "gemini-cli" && path.rfind(".gemini/", 0) == 0;
  };
  // One refusal is enough, since an upload is not retried. Its error text ends up in the entry's
  // note while the call itself just returns 0.
  gw.Script("POST", WsPath("/blobs/{sha}"), {Answer::Error(507, "空间不够")});
  vocab::ChangeSet cs;
  cs.files = std::vector<vocab::FileChange>{Entry(".gemini/plan.md"), Entry("notes.md")};
  HttpBlobs blobs(*client);
  EXPECT_EQ(UploadArtifacts(ctx, &blobs, work, "gemini-cli", &cs, out, scaffold), 0);
  // The file does not exist on disk, so this note also shows that the scaffold test runs before
  // the file is looked for.
  EXPECT_EQ((*cs.files)[0].artifact_note, "gemini-cli 这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）");
  EXPECT_EQ((*cs.files)[1].artifact_note,
            "上传失败：空间不够（POST /blobs/" + vocab::ContentHash("x") + " → 507）");
  // The summary line is printed only when something was uploaded.
  EXPECT_EQ(out.str(), "");
  // A blank kind is replaced by a general wording, so the note never starts with an empty name.
  EXPECT_EQ(DefaultScaffoldNote(" "), "这一趟的 Runtime 这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）");
  // Without a store or a change set nothing happens.
  EXPECT_EQ(UploadArtifacts(ctx, nullptr, work, "", &cs, out), 0);
  EXPECT_EQ(UploadArtifacts(ctx, &blobs, work, "", nullptr, out), 0);
}

}  // namespace
}  // namespace gateway
