/*
 * Tests how a vendor's list yields a sum, and how installs behave when the pin is filled, unfilled
 * or contradicted. The first test feeds list texts straight to the parsers. The fixture runs real
 * installs against a local TLS server that serves one archive and one Go download list; both are
 * members the tests swap between runs. Each install goes to a temporary root, where the tests look
 * for the tool folder and the recorded sum.
 */
#include "provision/vendor_pin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/hash.h"
#include "provision/tls_server_test.h"

namespace provision {
namespace {

namespace fs = std::filesystem;
using namespace provision::testing;

// The version it prints is the one Release() asks for, 1.24.4.
const char kGoProgram[] = "#!/bin/sh\necho 'go version go1.24.4 linux/amd64'\n";
const std::string kUnfilled(64, '0');

TEST(VendorSumList, AddressesAndFormats) {
  const std::string name = "go1.24.4.linux-amd64.tar.gz";
  const std::string sum(64, 'c');
  struct Case {
    std::string tool, url, list, wantURL, wantSum;
  };
  // In the node and go lists another file with a different sum comes first, so taking the first
  // sum in the list would fail. The gradle list is a bare sum without a name.
  const std::vector<Case> cases = {
      {"node", "https://nodejs.org/dist/v22.15.0/node-v22.15.0-linux-x64.tar.gz",
       std::string(64, 'a') + "  node-v22.15.0-darwin-x64.tar.gz\n" + sum + "  node-v22.15.0-linux-x64.tar.gz\n",
       "https://nodejs.org/dist/v22.15.0/SHASUMS256.txt", sum},
      {"go", "https://go.dev/dl/" + name,
       R"([{"version":"go1.24.4","files":[{"filename":"go1.24.4.src.tar.gz","sha256":")" + std::string(64, 'a') +
           R"("},{"filename":")" + name + R"(","sha256":")" + sum + R"("}]}])",
       "https://go.dev/dl/?mode=json&include=all", sum},
      {"java", "https://github.com/adoptium/x/OpenJDK17U.tar.gz", sum + "  OpenJDK17U.tar.gz\n",
       "https://github.com/adoptium/x/OpenJDK17U.tar.gz.sha256.txt", sum},
      {"gradle", "https://services.gradle.org/distributions/gradle-8.14-bin.zip", sum + "\n",
       "https://services.gradle.org/distributions/gradle-8.14-bin.zip.sha256", sum},
      // A list that names another file only, or a sum in upper case: no sum.
      {"node", "https://nodejs.org/dist/v22.15.0/node-v22.15.0-linux-x64.tar.gz", sum + "  other.tar.gz\n",
       "https://nodejs.org/dist/v22.15.0/SHASUMS256.txt", ""},
      {"gradle", "https://services.gradle.org/distributions/gradle-8.14-bin.zip", std::string(64, 'C') + "\n",
       "https://services.gradle.org/distributions/gradle-8.14-bin.zip.sha256", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.list);
    auto url = VendorSumListURL(c.tool, c.url);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, c.wantURL);
    auto got = SumFromVendorList(c.tool, c.url, c.list);
    // The address is still expected to be right in these cases; only the search in the list has to
    // fail, with its own message.
    if (c.wantSum.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find("找不到"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.wantSum);
    }
  }
  // An unknown tool and a plain http address are both refused before any list is read.
  EXPECT_FALSE(VendorSumListURL("python", "https://x/y").ok());
  EXPECT_FALSE(VendorSumListURL("go", "http://go.dev/dl/x").ok());
}

// Members are initialised in the order they stand, so tmp must stay ahead of root and machine,
// which take their paths from it. It is also destroyed after them.
struct VendorPin : ::testing::Test {
  TempDir tmp;
  TlsServer server;
  std::string root = tmp / "root";
  ScopedMachine machine{FakeMachine(tmp / "bin", tmp / "home", tmp / "log")};
  std::string archive;  // the bytes served as the go archive
  std::string list;     // the Go download list served

  void SetUp() override {
    if (!server.ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    archive = Build({File("go/bin/go", kGoProgram, 0755)});
    // The handlers capture this and read archive and list when a request arrives, so a test can
    // change either one without registering the route again.
    server.srv().Get("/dl/go1.24.4.linux-amd64.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/octet-stream");
    });
    server.srv().Get("/dl/", [this](const httplib::Request&, httplib::Response& res) {
      // An empty list means the vendor publishes none: the request gets a 404 and the fetch fails.
      if (list.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(list, "application/json");
    });
  }
  std::string Build(const std::vector<Entry>& entries) {
    // The counter gives each archive its own file, a0 and then a1, so a second build does not
    // write over the first.
    const std::string file = tmp / ("a" + std::to_string(built_++));
    BuildArchive(file, entries, false);
    return Slurp(file);
  }
  static std::string GoList(const std::string& sum) {
    return R"([{"version":"go1.24.4","files":[{"filename":"go1.24.4.linux-amd64.tar.gz","sha256":")" + sum + R"("}]}])";
  }
  ToolchainRelease Release(const std::string& pin) {
    ToolchainArtifact a{"linux", "amd64", server.url("/dl/go1.24.4.linux-amd64.tar.gz"), pin, kArchiveTarGz, 1, "bin"};
    return ToolchainRelease{"go", "1.24.4", "test", "pinned for the test", {a}};
  }
  // The two fetchers differ: the one for sums may be held to the host it was given, the one for
  // archives has no such limit. Both trust the test server's certificate authority.
  std::pair<ManagedInstallResult, base::Error> Run(const ToolchainRelease& r, bool sameHost = true) {
    platform::CancelToken ctx;
    FetchPolicy sums;
    sums.caFile = server.ca();
    sums.sameHostOnly = sameHost;
    return InstallPinnedToolchain(ctx, root, MakeHttpArtifactFetcher(server.ca()), MakeHttpArtifactFetcher(sums), r,
                                  r.Artifacts[0]);
  }
  // Looks at the tool's folder only; the root itself or its sum record may exist.
  bool NothingLanded() const { return !fs::exists(root + "/go"); }
  int built_ = 0;
};

TEST_F(VendorPin, UnfilledPinTakesTheVendorSumAndRecordsIt) {
  list = GoList(base::Sha256Hex(archive));
  auto [res, err] = Run(Release(kUnfilled));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.SHA256, base::Sha256Hex(archive));
  EXPECT_TRUE(fs::exists(root + "/go/bin/go"));
  // The record is keyed by the archive's address, which is the same for each release built here,
  // whatever its pin.
  EXPECT_EQ(RecordedVendorSum(root, Release(kUnfilled).Artifacts[0].URL), base::Sha256Hex(archive));

  // The same version again after the copy went away: the vendor's list now
  // says otherwise and the archive changed, but the recorded sum holds.
  fs::remove_all(root + "/go");
  // The new archive and the new list agree with each other, so asking the vendor again would let
  // it through; the recorded sum alone can refuse it. The tool folder had to be removed first,
  // because a bin folder with entries skips the pin lookup.
  archive = Build({File("go/bin/go", "#!/bin/sh\necho 'go version go1.24.4 linux/amd64' # other\n", 0755)});
  list = GoList(base::Sha256Hex(archive));
  auto [res2, err2] = Run(Release(kUnfilled));
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.message().find("的 SHA-256 对不上"), std::string::npos) << err2.message();
  EXPECT_TRUE(NothingLanded());
}

TEST_F(VendorPin, FilledPinWinsOverTheList) {
  list = GoList(std::string(64, 'b'));  // would refuse the archive
  // Counted as a difference, so requests made before the install do not matter.
  const int before = server.requests();
  auto [res, err] = Run(Release(base::Sha256Hex(archive)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(server.requests(), before + 1) << "only the archive is fetched";
  // A built-in pin is not copied into the record, which holds vendor sums alone.
  EXPECT_EQ(RecordedVendorSum(root, Release(kUnfilled).Artifacts[0].URL), "");
}

TEST_F(VendorPin, RefusalsLeaveNothing) {
  struct Case {
    const char* what;
    std::string list;
    std::function<void(ToolchainRelease&)> change;
    const char* text;
  };
  // The cases fail at different stages: comparing the archive, fetching the list, searching it,
  // and validating the artifact. The last one names port 1, which is never contacted because the
  // address is refused first.
  const std::vector<Case> cases = {
      {"wrong sum", GoList(std::string(64, 'd')), nullptr, "的 SHA-256 对不上"},
      {"no list", "", nullptr, "取厂商的校验和清单"},
      {"list without the file", R"([{"version":"go1.24.4","files":[]}])", nullptr, "找不到"},
      {"plain http", GoList(std::string(64, 'd')),
       [](ToolchainRelease& r) { r.Artifacts[0].URL = "http://127.0.0.1:1/dl/go1.24.4.linux-amd64.tar.gz"; },
       "不是 https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    list = c.list;
    // Built anew for each case, so the address changed by one does not carry over to the next.
    ToolchainRelease r = Release(kUnfilled);
    if (c.change) c.change(r);
    auto [res, err] = Run(r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.text), std::string::npos) << err.message();
    EXPECT_TRUE(NothingLanded());
    // The cases share one root, so a sum recorded by a refused install would also change what the
    // later cases test.
    EXPECT_EQ(RecordedVendorSum(root, r.Artifacts[0].URL), "");
  }
}

TEST_F(VendorPin, SumListRedirectToAnotherHostIsRefused) {
  list = GoList(base::Sha256Hex(archive));
  // The port is what follows the last colon of the server's base address.
  const std::string port = server.url("").substr(server.url("").rfind(':') + 1);
  server.srv().Get("/elsewhere", [port](const httplib::Request&, httplib::Response& res) {
    // Same server and port, but the name is localhost instead of 127.0.0.1. Hosts are compared by
    // name, so this already counts as another one.
    res.set_redirect("https://localhost:" + port + "/dl/");
  });
  server.srv().Get("/same", [port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:" + port + "/dl/");
  });
  FetchPolicy p;
  p.caFile = server.ca();
  p.sameHostOnly = true;
  ArtifactFetcher f = MakeHttpArtifactFetcher(p);
  struct Collect : FetchSink {
    base::Error Begin(int64_t) override { return {}; }
    base::Error Write(std::string_view b) override {
      body.append(b);
      return {};
    }
    std::string body;
  };
  platform::CancelToken ctx;
  Collect away;
  base::Error e = f(ctx, server.url("/elsewhere"), away);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("只认清单点名的那台主机"), std::string::npos) << e.message();
  // The refusal has to come before any of the other host's answer reaches the sink.
  EXPECT_EQ(away.body, "");
  Collect same;
  // The counterpart: a redirect that stays on the host is followed, which shows that redirects as
  // such are not refused.
  ASSERT_FALSE(f(ctx, server.url("/same"), same));
  EXPECT_EQ(same.body, list);
}

}  // namespace
}  // namespace provision
