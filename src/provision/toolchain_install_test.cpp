/*
 * Runs whole toolchain installs against a local TLS server and checks what lands under a temporary
 * root. The fixture builds an archive, serves it, pins the hash of those same bytes, and passes
 * the release to the installer through the real HTTP fetcher. Failure tests then change one thing
 * at a time and look for leftovers in the root. The resume tests register a handler that breaks
 * off its first answer, and read back both the kept partial and the Range headers asked for. Since
 * an installed tool is not downloaded again, tests switch to a fresh root whenever they need
 * another download of the same tool.
 */
#include "provision/toolchain_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/hash.h"
#include "provision/tls_server_test.h"

namespace provision {
namespace {

namespace fs = std::filesystem;
using namespace provision::testing;

// Ignores its arguments, prints a version line and exits 0, which is enough for the run that
// follows landing to succeed.
const char kGo[] = "#!/bin/sh\necho 'go version go1.24.4 linux/amd64'\n";

// Member order matters: root and machine are built from tmp, so tmp has to be declared before
// them, and it is destroyed after them.
struct Install : ::testing::Test {
  TempDir tmp;
  TlsServer server;
  std::string root = tmp / "root";
  ScopedMachine machine{FakeMachine(tmp / "bin", tmp / "home", tmp / "log")};

  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test meets a server that
    // failed to start.
    if (!server.ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  // Serves the archive of `entries` at `path`; returns its release.
  ToolchainRelease Serve(const std::string& path, const std::vector<Entry>& entries, bool zip, std::string binSubdir,
                         std::string tool = "go") {
    // The counter gives each archive its own file name, so several calls in one test do not write
    // over each other.
    std::string file = tmp / ("served" + std::to_string(served_++));
    BuildArchive(file, entries, zip);
    std::string bytes = Slurp(file);
    // The handler outlives this call, hence its own copy of the bytes.
    server.srv().Get(path, [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/octet-stream");
    });
    // The pin is computed from the very bytes served, so an unchanged release passes the check;
    // tests that want a mismatch edit the release afterwards.
    ToolchainArtifact a{"linux", "amd64", server.url(path), base::Sha256Hex(bytes), zip ? kArchiveZip : kArchiveTarGz,
                        1, std::move(binSubdir)};
    return ToolchainRelease{tool, "1.24.4", "test", "pinned for the test", {a}};
  }
  // Installs the first artifact of the release into whatever root holds at the time, so assigning
  // root redirects later runs. The release needs at least one artifact. The fetcher is given the
  // test server's authority, without which the TLS handshake would be refused.
  std::pair<ManagedInstallResult, base::Error> Run(const ToolchainRelease& r, ManagedInstallLimits lim = {}) {
    platform::CancelToken ctx;
    return InstallManagedToolchain(ctx, root, MakeHttpArtifactFetcher(server.ca()), r, r.Artifacts[0], lim);
  }
  bool NoStaging() const {
    // A run refused early may never create the root, and this form of directory_iterator throws on
    // a folder that is not there.
    if (!fs::exists(root)) return true;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().rfind(".staging-", 0) == 0) return false;
    }
    return true;
  }
  int served_ = 0;
};

// Here the bin folder sits directly below the archive's top folder, so the tree itself becomes
// <root>/go and no dist folder is made. The top folder's name is dropped: go/VERSION lands as
// <root>/go/VERSION.
TEST_F(Install, DownloadsChecksExtractsLandsAndRuns) {
  auto rel = Serve("/go.tar.gz", {Dir("go/"), File("go/bin/go", kGo, 0755), File("go/VERSION", "go1.24.4")}, false, "bin");
  auto [res, err] = Run(rel);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.BinDir, root + "/go/bin");
  EXPECT_EQ(res.SHA256, rel.Artifacts[0].SHA256);
  EXPECT_GT(res.Bytes, 0);
  EXPECT_EQ(Slurp(root + "/go/VERSION"), "go1.24.4");
  EXPECT_FALSE(fs::exists(root + "/go/dist"));
  EXPECT_TRUE(NoStaging());
  // Taken between the two installs, so that the second one has to leave the count as it is.
  const int before = server.requests();
  auto [again, err2] = Run(rel);
  ASSERT_FALSE(err2);
  // Zero bytes and an empty hash mark a result for which nothing was downloaded.
  EXPECT_EQ(again.Bytes, 0);
  EXPECT_EQ(again.SHA256, "");
  EXPECT_EQ(server.requests(), before) << "an installed tool is not downloaded again";
}

TEST_F(Install, BinSubfolderLayouts) {
  // A bin folder deeper in the archive: the tree goes to dist, bin links to it.
  auto jdk = Serve("/jdk.tar.gz", {File("jdk/Contents/Home/bin/java", "#!/bin/sh\necho 'openjdk version \"17.0.20\"'\n", 0755)},
                   false, "Contents/Home/bin", "java");
  auto [r1, e1] = Run(jdk);
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_TRUE(fs::exists(root + "/java/dist/Contents/Home/bin/java"));
  // fs::exists follows links, so this also fails if bin is a link whose target is missing.
  EXPECT_TRUE(fs::exists(root + "/java/bin/java"));
  // The archive's top folder holds the programs (empty bin_subdir), as a zip.
  auto node = Serve("/node.zip", {File("node-v22/node", "#!/bin/sh\necho v22.15.0\n", 0755)}, true, "", "node");
  auto [r2, e2] = Run(node);
  ASSERT_FALSE(e2) << e2.message();
  // With an empty subfolder the whole unpacked tree serves as bin, so the same program is visible
  // under both names.
  EXPECT_TRUE(fs::exists(root + "/node/bin/node"));
  EXPECT_TRUE(fs::exists(root + "/node/dist/node"));
  // A bin_subdir the archive lacks: nothing lands.
  auto bad = Serve("/gradle.zip", {File("gradle-8.14/lib/x.jar", "j")}, true, "bin", "gradle");
  auto [r3, e3] = Run(bad);
  ASSERT_TRUE(e3);
  EXPECT_NE(e3.message().find("解压后没有 \"bin\" 这个目录"), std::string::npos) << e3.message();
  // The missing folder is noticed before the rename, so not even the tool folder appears.
  EXPECT_FALSE(fs::exists(root + "/gradle"));
  EXPECT_TRUE(NoStaging());
}

TEST_F(Install, LandedButNotRunnable) {
  // Only a launcher under another name: it lands, the check fails, the tree stays.
  auto rel = Serve("/go2.tar.gz", {File("go/bin/gofmt", kGo, 0755)}, false, "bin");
  auto [res, err] = Run(rel);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("go 装完之后 go 不在固定位置 " + root + "/go/bin"), std::string::npos) << err.message();
  // Unlike a failure before the rename, one found afterwards leaves the tree in place.
  EXPECT_TRUE(fs::exists(root + "/go/bin/gofmt"));
  // A program that does not run.
  TempDir t2;
  // The first root already holds a landed go folder, so the second half needs one of its own.
  root = t2 / "root";
  auto broken = Serve("/go3.tar.gz", {File("go/bin/go", "#!/bin/sh\necho boom >&2\nexit 3\n", 0755)}, false, "bin");
  auto [r2, e2] = Run(broken);
  ASSERT_TRUE(e2);
  EXPECT_NE(e2.message().find("go 装完了却跑不起来"), std::string::npos) << e2.message();
  // The script writes this word to stderr only, so finding it shows that the error carries the
  // program's own error output.
  EXPECT_NE(e2.message().find("boom"), std::string::npos);
}

// Each case copies a good release and spoils one thing, so the expected text can only come from
// that change. All cases share one root, which has to stay free of a landed tool throughout.
TEST_F(Install, BadDownloadsLeaveNothing) {
  auto rel = Serve("/go.tar.gz", {File("go/bin/go", kGo, 0755)}, false, "bin");
  struct Case {
    const char* what;
    std::function<void(ToolchainRelease&)> change;
    const char* text;
  };
  // Announces 100000 bytes, sends 50000 on the first call (offset 0) and gives up on the second
  // (offset 50000). The error must therefore report exactly 50000 received bytes.
  server.srv().Get("/half", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 50000) return false;  // the connection drops half-way
                               std::string chunk(50000, 'z');
                               sink.write(chunk.data(), chunk.size());
                               return true;
                             });
  });
  // A chunked answer announces no length, so the size limit can only take effect while bytes
  // arrive. Three chunks of 100000 make 300000, which is over the 200000 allowed below.
  server.srv().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 300000) {
        sink.done();
        return true;
      }
      std::string chunk(100000, 'c');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  // The first case swaps one hex digit for another, so the pin stays well formed and fails only
  // when compared with the download; "ABC" is refused for its form instead. The expected texts are
  // fragments, since the full messages contain addresses and hashes.
  const std::vector<Case> cases = {
      {"digest off by one digit",
       [](ToolchainRelease& r) { r.Artifacts[0].SHA256[10] = r.Artifacts[0].SHA256[10] == 'a' ? 'b' : 'a'; },
       "的 SHA-256 对不上：清单说 "},
      {"404", [&](ToolchainRelease& r) { r.Artifacts[0].URL = server.url("/nosuch"); }, "失败: 下载 "},
      {"half-way", [&](ToolchainRelease& r) { r.Artifacts[0].URL = server.url("/half"); }, "中断（已收 50000 字节）"},
      {"larger than allowed", [&](ToolchainRelease& r) { r.Artifacts[0].URL = server.url("/chunked"); }, "超过上限"},
      {"plain http", [&](ToolchainRelease& r) { r.Artifacts[0].URL = "http://127.0.0.1:1/x"; }, "不是 https"},
      {"bad pin", [](ToolchainRelease& r) { r.Artifacts[0].SHA256 = "ABC"; }, "没有合法的 sha256"},
      {"unknown tool", [](ToolchainRelease& r) { r.Tool = "frob"; }, "未知工具链: frob"},
      {"tool name as a path", [](ToolchainRelease& r) { r.Tool = "../go"; }, "未知工具链"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolchainRelease r = rel;
    c.change(r);
    ManagedInstallLimits lim;
    // Above the 100000 bytes that the half-way answer announces, so that case fails for breaking
    // off and not for its size.
    lim.maxDownloadBytes = 200000;
    auto [res, err] = Run(r, lim);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.text), std::string::npos) << err.message();
    EXPECT_FALSE(fs::exists(root + "/go"));
    // With the tool name "../go", joining it to the root would give this folder beside the root.
    EXPECT_FALSE(fs::exists(tmp / "go"));
    // Looks at staging folders only: the half-way case may keep a .partial- file for a later try.
    EXPECT_TRUE(NoStaging());
  }
  // 404 names the address twice.
  ToolchainRelease r = rel;
  r.Artifacts[0].URL = server.url("/nosuch");
  auto [res, err] = Run(r);
  // The installer's sentence wraps the fetcher's own, and each gives the address. Comparing the
  // full text pins down the wording of both.
  EXPECT_EQ(err.message(), "下载 " + r.Artifacts[0].URL + " 失败: 下载 " + r.Artifacts[0].URL + " 回 HTTP 404");
  // A server whose certificate no trusted authority signed.
  platform::CancelToken ctx;
  // Same server, address and pin as a good install; the only difference is that the fetcher is not
  // given the test authority.
  auto [r2, e2] = InstallManagedToolchain(ctx, root, MakeHttpArtifactFetcher(), rel, rel.Artifacts[0]);
  ASSERT_TRUE(e2);
  EXPECT_NE(e2.message().find("失败"), std::string::npos);
  // A hostile archive behind a correct pin lands nothing.
  auto hostile = Serve("/evil.tar.gz", {Link("go/d1", "."), Link("go/d1/d2", ".."), File("go/d2/x", "x")}, false, "bin");
  // Followed literally, go/d1 is go itself, so go/d1/d2 creates go/d2 pointing at the parent of
  // go, and go/d2/x would be written outside the tree. Each link looks harmless by its own text;
  // only the chain leads out.
  auto [r3, e3] = Run(hostile);
  ASSERT_TRUE(e3);
  EXPECT_NE(e3.message().find("解压 go 失败"), std::string::npos) << e3.message();
  EXPECT_FALSE(fs::exists(root + "/go"));
  EXPECT_FALSE(fs::exists(root + "/x"));
  EXPECT_TRUE(NoStaging());
}

// Serves `bytes` at `path`: the first answer breaks off after `cut` bytes,
// later ones are whole and honour a range request, or (`ranges` false) send
// the whole body again. Each request's Range header goes to `asked`.
void ServeFlaky(TlsServer& server, const std::string& path, std::string bytes, std::size_t cut, bool ranges,
                std::shared_ptr<std::vector<std::string>> asked) {
  // Shared, because the handler lives on after this function returns and may be copied; all copies
  // have to count the same requests.
  auto calls = std::make_shared<int>(0);
  server.srv().Get(path, [=](const httplib::Request& req, httplib::Response& res) {
    // Recorded before the answer is chosen, so the broken first request is listed too. A request
    // without the header adds "".
    asked->push_back(req.get_header_value("Range"));
    if ((*calls)++ == 0) {
      // The full length is announced but only `cut` bytes are sent, which the client sees as a
      // broken transfer. With `cut` equal to the size, even the first answer is complete.
      res.set_content_provider(bytes.size(), "application/octet-stream",
                               [bytes, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // the connection drops
                                 sink.write(bytes.data(), cut);
                                 return true;
                               });
    } else if (ranges) {
      // The server library cuts the requested range out of this body by itself.
      res.set_content(bytes, "application/octet-stream");
    } else {
      // The server library would answer the range itself: it is told there
      // was none.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content(bytes, "application/octet-stream");
    }
  });
}

// Full paths of the kept partial downloads. The error_code overload turns a missing root into an
// empty list instead of an exception.
std::vector<std::string> Partials(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with(".partial-")) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(Install, ResumesABrokenDownload) {
  std::string file = tmp / "resumable.tar.gz";
  BuildArchive(file, {File("go/bin/go", kGo, 0755), File("go/pad", std::string(40000, 'p'))}, false);
  const std::string bytes = Slurp(file);
  // Half the archive, so both the kept part and the rest hold real data.
  const std::size_t cut = bytes.size() / 2;
  // Builds the release by hand because Serve would also register a handler that answers whole at
  // once.
  auto release = [&](const std::string& path) {
    ToolchainArtifact a{"linux", "amd64", server.url(path), base::Sha256Hex(bytes), kArchiveTarGz, 1, "bin"};
    return ToolchainRelease{"go", "1.24.4", "test", "pinned for the test", {a}};
  };
  struct Case {
    const char* what;
    bool ranges;
    const char* second_range;  // what the second request asks for
  };
  // Offsets in a range count from 0, so with `cut` bytes held the first missing one has offset
  // `cut`; the open end asks for everything after it.
  const std::string rest = "bytes=" + std::to_string(cut) + "-";
  // Both cases send the same second request and differ only in the answer: the rest is appended to
  // the partial, whereas a whole body makes the sink start over.
  for (const Case& c : {Case{"server honours the range", true, rest.c_str()},
                        Case{"server sends the whole body again", false, rest.c_str()}}) {
    SCOPED_TRACE(c.what);
    TempDir t;
    root = t / "root";
    // Each case gets its own path, and with it a handler whose first answer breaks off.
    const std::string path = std::string("/resume-") + (c.ranges ? "r" : "w");
    auto asked = std::make_shared<std::vector<std::string>>();
    ServeFlaky(server, path, bytes, cut, c.ranges, asked);
    auto rel = release(path);
    auto [r1, e1] = Run(rel);
    ASSERT_TRUE(e1);
    EXPECT_NE(e1.message().find("中断（已收 " + std::to_string(cut) + " 字节）"), std::string::npos) << e1.message();
    EXPECT_FALSE(fs::exists(root + "/go"));
    ASSERT_EQ(Partials(root).size(), 1u) << "what arrived is kept for the next try";
    // The partial holds the raw body and nothing else, so its size is also the offset to resume
    // from.
    EXPECT_EQ(fs::file_size(Partials(root)[0]), cut);

    auto [r2, e2] = Run(rel);
    ASSERT_FALSE(e2) << e2.message();
    EXPECT_EQ(r2.SHA256, base::Sha256Hex(bytes)) << "the pin is checked on the whole file";
    // Counts the whole archive, even when the second transfer brought only the rest.
    EXPECT_EQ(r2.Bytes, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(fs::exists(root + "/go/bin/go"));
    // Exactly two requests: one without a range, then one for the rest.
    EXPECT_EQ(*asked, (std::vector<std::string>{"", c.second_range}));
    EXPECT_TRUE(Partials(root).empty());
    EXPECT_TRUE(NoStaging());
  }

  // What is held is not what the server has: the whole file fails its pin,
  // the partial goes, and the next try starts from the first byte.
  {
    TempDir t;
    root = t / "root";
    auto asked = std::make_shared<std::vector<std::string>>();
    ServeFlaky(server, "/resume-bad", bytes, cut, true, asked);
    auto rel = release("/resume-bad");
    ASSERT_TRUE(Run(rel).second);
    ASSERT_EQ(Partials(root).size(), 1u);
    // Replaces the content but keeps the length, so the resumed file has the right size and only
    // the hash can tell. The temporary stream is closed at the end of this statement, before the
    // next run reads the file.
    std::ofstream(Partials(root)[0], std::ios::binary | std::ios::trunc) << std::string(cut, 'x');
    auto [r2, e2] = Run(rel);
    ASSERT_TRUE(e2);
    EXPECT_NE(e2.message().find("的 SHA-256 对不上"), std::string::npos) << e2.message();
    EXPECT_TRUE(Partials(root).empty());
    EXPECT_FALSE(fs::exists(root + "/go"));
    auto [r3, e3] = Run(rel);
    ASSERT_FALSE(e3) << e3.message();
    // An empty Range header shows that nothing was held any more.
    EXPECT_EQ(asked->back(), "");
  }

  // A partial download of another version of the tool is not reused: it is
  // removed, and the new one is asked for whole.
  {
    TempDir t;
    root = t / "root";
    auto asked = std::make_shared<std::vector<std::string>>();
    // These bytes are no archive, which does not matter: the download breaks off at 30000 of 60000
    // and never reaches extraction.
    ServeFlaky(server, "/go-old.tar.gz", std::string(60000, 'o'), 30000, true, asked);
    ToolchainRelease old = release("/go-old.tar.gz");
    old.Version = "1.23.0";
    old.Artifacts[0].SHA256 = base::Sha256Hex(std::string(60000, 'o'));
    ASSERT_TRUE(Run(old).second);
    ASSERT_EQ(Partials(root).size(), 1u);
    // The name is noted now because the next install is expected to remove the file.
    const std::string stale = Partials(root)[0];
    auto fresh = std::make_shared<std::vector<std::string>>();
    // A cut at the full size makes the first answer whole, so one request has to be enough.
    ServeFlaky(server, "/go-new.tar.gz", bytes, bytes.size(), true, fresh);
    auto [r, e] = Run(release("/go-new.tar.gz"));
    ASSERT_FALSE(e) << e.message();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(*fresh, std::vector<std::string>{""});
  }
}

// Needs no TLS server, so it stands outside the fixture and runs even where certificates cannot be
// made.
TEST(InstallHelpers, NoFetcherAndSetAside) {
  TempDir tmp;
  ScopedMachine machine(FakeMachine(tmp / "bin", tmp / "home", tmp / "log"));
  ToolchainArtifact a{"linux", "amd64", "https://example.invalid/go.tar.gz", std::string(64, 'a'), kArchiveTarGz, 1, "bin"};
  ToolchainRelease r{"go", "1.24.4", "", "why", {a}};
  platform::CancelToken ctx;
  auto [res, err] = InstallManagedToolchain(ctx, tmp / "root", nullptr, r, a);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("下载 https://example.invalid/go.tar.gz 失败: 这个二进制没有注入取字节的实现"), std::string::npos)
      << err.message();
  // A root that is not a full path here (a Windows root on Linux) is refused
  // before anything is created relative to the current folder.
  auto [res2, err2] = InstallManagedToolchain(ctx, "C:\\Users\\ann\\.marrowbay\\toolchains", nullptr, r, a);
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.message().find("不是本机的绝对路径"), std::string::npos) << err2.message();
  // On Linux the backslashes are ordinary characters, so this would be a single odd name in the
  // current folder.
  EXPECT_FALSE(fs::exists("C:\\Users\\ann\\.marrowbay\\toolchains"));

  auto none = SetAsideBrokenToolchain(tmp / "nosuch");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  // A blank name is an error, unlike a folder that is merely absent.
  EXPECT_FALSE(SetAsideBrokenToolchain("  ").ok());
  Spit(tmp / "root/go/bin/go", "#!/bin/sh\nexit 1\n", 0755);
  // The program is there but exits 1: present, not running.
  EXPECT_EQ(ManagedInstallUsable("go", tmp / "root/go/bin"), std::make_pair(false, true));
  auto moved = SetAsideBrokenToolchain(tmp / "root/go");
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(moved->find("/root/go.broken-"), std::string::npos);
  // The stamp depends on the clock, so only its length of 16 characters is checked.
  EXPECT_EQ(moved->size(), (tmp / "root/go.broken-").size() + 16);
  EXPECT_FALSE(fs::exists(tmp / "root/go"));
  EXPECT_TRUE(fs::exists(*moved + "/bin/go"));
  EXPECT_EQ(ManagedInstallUsable("go", tmp / "root/go/bin"), std::make_pair(false, false));
}

}  // namespace
}  // namespace provision
