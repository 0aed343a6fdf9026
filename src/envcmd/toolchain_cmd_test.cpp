/*
 * Runs the toolchain command in-process against replaced services and checks its text, JSON and
 * errors. The Toolchain fixture supplies a fixed platform, no gateway and a fake probe, which is
 * enough for the help, list and manifest-source tests. ToolchainInstall builds on it with a
 * loopback https server, a small archive and a built-in manifest pointing there, so the real
 * download and install code runs. The last test checks GatewayIdentity directly, without a
 * fixture.
 */
#include "envcmd/toolchain_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/hash.h"
#include "base/json.h"
#include "provision/tls_server_test.h"
#include "provision/vendor_pin.h"

namespace envcmd {
namespace {

namespace fs = std::filesystem;
using provision::testing::TempDir;
using ::testing::HasSubstr;

struct Toolchain : ::testing::Test {
  // Declared before io, which is constructed from both streams.
  std::ostringstream out, err;
  front::Io io{out, err};
  ToolchainServices s;
  std::vector<std::string> probed;

  // The empty identity makes ToolchainSource stop before any request, so s.get can stay null until
  // a test sets a gateway.
  void SetUp() override {
    s.os = "linux";
    s.arch = "amd64";
    s.gatewayIdentity = [] { return std::vector<std::string>{}; };
    s.probe = [this](std::string_view tool) {
      probed.emplace_back(tool);
      provision::EnvStatus st;
      st.Name = std::string(tool);
      st.State = "ENV_BOOTSTRAPPABLE_USERSPACE";
      return st;
    };
  }
  // Empties out first, so an assertion sees the output of the latest command alone. The result is
  // true on failure, which is why success is written as ASSERT_FALSE(Run(...)).
  base::Error Run(std::vector<std::string> words) {
    out.str("");
    return RunToolchain(words, io, s);
  }
};

TEST_F(Toolchain, WordsHelpAndUnknown) {
  for (auto words : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}}) {
    ASSERT_FALSE(Run(words));
    EXPECT_THAT(out.str(), HasSubstr(" toolchain —— MarrowBay 受管工具链\n"));
  }
  base::Error e = Run({"frob"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "toolchain: 未知子命令 \"frob\"（可用：list / manifest / install）");
  // No word, --json alone and status --json all list.
  ASSERT_FALSE(Run({}));
  EXPECT_THAT(out.str(), HasSubstr("清单来源：内置（未配置服务端地址）\n本机：linux/amd64\n"));
  for (auto words : std::vector<std::vector<std::string>>{{"--json"}, {"status", "--json"}}) {
    ASSERT_FALSE(Run(words));
    auto doc = base::ParseJson(out.str());
    ASSERT_TRUE(doc.ok()) << out.str();
    EXPECT_EQ((*doc)["source"], "内置（未配置服务端地址）");
  }
}

TEST_F(Toolchain, ListOfTheBuiltinManifest) {
  TempDir tmp;
  // Just go gets a file under this root, so go must read as installed and gradle, at index 1, as
  // not.
  s.root = tmp / "root";
  fs::create_directories(s.root + "/go/bin");
  std::ofstream(s.root + "/go/bin/go") << "x";
  ASSERT_FALSE(Run({"list", "--json"}));
  auto doc = base::ParseJson(out.str());
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> tools;
  for (const auto& r : (*doc)["toolchains"]) tools.push_back(r["tool"]);
  // Releases come first and unmanaged tools after them, each in manifest order; the indexes 0, 1
  // and 4 used below depend on it.
  EXPECT_EQ(tools, (std::vector<std::string>{"go", "gradle", "java", "node", "python", "docker", "android_sdk", "xcode"}));
  const auto& go = (*doc)["toolchains"][0];
  EXPECT_EQ(go["installed"], true);
  EXPECT_EQ(go["platform_supported"], true);
  EXPECT_EQ(go["bin_dir"], s.root + "/go/bin");
  EXPECT_EQ((*doc)["toolchains"][1]["installed"], false);
  const auto& python = (*doc)["toolchains"][4];
  EXPECT_EQ(python["managed"], false);
  // RowJson omits an empty folder, so the key itself must be absent, not blank.
  EXPECT_FALSE(python.contains("bin_dir"));
  EXPECT_THAT(python["why"].get<std::string>(), HasSubstr("  下一步："));
  // The text table shows — in the four columns of an unmanaged row.
  ASSERT_FALSE(Run({"list"}));
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("python +— +— +— +— +ENV_BOOTSTRAPPABLE_USERSPACE"));
  ASSERT_FALSE(Run({"manifest"}));
  // The star stands for an artifact whose GOARCH is empty.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("gradle +8\\.14 +linux/\\*"));
  EXPECT_THAT(out.str(), HasSubstr("不受管（这是结论，不是遗漏）：\n  · python —— "));
}

TEST_F(Toolchain, GatewayManifestSource) {
  provision::ToolchainManifest good = provision::BuiltinToolchainManifest();
  good.Releases.resize(1);  // go only
  // Dropping the linux artifacts makes the gateway's list differ from the built-in one: on
  // linux/amd64 it has a go release but no package, which the list check after the loop needs.
  good.Releases[0].Artifacts = {good.Releases[0].Artifacts[0]};  // darwin only
  const std::string goodJson = base::WriteJson(provision::ToolchainManifestToJson(good));
  std::vector<std::pair<std::string, std::string>> sent;
  std::string sentURL;
  struct Case {
    std::vector<std::string> id;
    int status;
    std::string body;
    bool transportFails;
    std::string label;
  };
  const std::string api = "https://gw.example";
  // The rows follow the order of the checks in ToolchainSource: address, scheme, credentials,
  // transport, status, parsing, validation, success. The successful row must stay last, because
  // its lambdas remain in s for the checks after the loop.
  const std::vector<Case> cases = {
      {{}, 200, goodJson, false, "内置（未配置服务端地址）"},
      {{"http://gw.example", "ws", "tok"}, 200, goodJson, false, "内置（服务端地址不是 https —— 工具链清单不从明文连接取）"},
      {{api, "ws", ""}, 200, goodJson, false, "内置（本机没有工作区凭据 —— 服务端清单只带凭据取）"},
      {{api, "ws", "tok"}, 0, "", true, "内置（服务端取不到：boom）"},
      {{api, "ws", "tok"}, 404, "", false, "内置（服务端回 HTTP 404）"},
      {{api, "ws", "tok"}, 200, "{", false, "内置（服务端清单解不开："},
      {{api, "ws", "tok"}, 200, R"({"schema_version":2,"releases":[]})", false,
       "内置（服务端清单不合法：toolchain manifest: schema_version=2，本执行机只认 1"},
      {{api + "/", "ws", "tok", "dev-1"}, 200, goodJson, false, "服务端 https://gw.example/api/toolchains"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Refers to an element of cases, which lives to the end of the test, so the later Run calls
    // can still use it.
    s.gatewayIdentity = [&c] { return c.id; };
    s.get = [&](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers)
        -> base::Result<gateway::HttpResponse> {
      sentURL = url;
      sent = headers;
      if (c.transportFails) return base::Error::New("boom");
      return gateway::HttpResponse{c.status, c.body};
    };
    ManifestChoice m = ToolchainSource(s);
    EXPECT_THAT(m.label, HasSubstr(c.label));
    // Fallback labels start with 内置 even when they mention the gateway, so the prefix with its
    // space tells the two sources apart.
    EXPECT_EQ(m.fromGateway, c.label.rfind("服务端 ", 0) == 0);
  }
  // The last address ended in a slash, so this also checks that no double slash gets into the
  // path.
  EXPECT_EQ(sentURL, "https://gw.example/api/toolchains");
  EXPECT_THAT(sent, ::testing::Contains(std::make_pair(std::string("Authorization"), std::string("Bearer tok"))));
  EXPECT_THAT(sent, ::testing::Contains(std::make_pair(std::string("X-Device-Id"), std::string("dev-1"))));
  // A release with no archive for this platform says so.
  ASSERT_FALSE(Run({"list"}));
  EXPECT_THAT(out.str(), HasSubstr("清单里没有 linux/amd64 的包 —— 这台机器上这一条只能靠包管理器"));
  // python is unmanaged on the gateway's list too; frob is nowhere.
  base::Error e = Run({"install", "python"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("python 不在受管清单里："));
  // With neither an artifact nor an unmanaged reason the error names the manifest that was
  // consulted.
  e = Run({"install", "frob"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "清单（服务端 https://gw.example/api/toolchains）里没有 frob 在 linux/amd64 上的包 —— 不编一个路径去装");
  // A flag is not a tool name, so this stops before a manifest is chosen.
  e = Run({"install", "--json"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("toolchain install: 要装哪一条？"));
}

// A loopback https "vendor" serving the go archive and its download list.
struct ToolchainInstall : Toolchain {
  // Comes first because the initializer of machine uses its paths; members are destroyed in
  // reverse, so the folder also outlasts the server and the machine.
  TempDir tmp;
  provision::testing::TlsServer server;
  provision::ScopedMachine machine{
      provision::testing::FakeMachine(tmp / "bin", tmp / "home", tmp / "log")};
  std::string archive;

  void SetUp() override {
    // The override replaces the base version, so the platform and gateway defaults have to be
    // requested here.
    Toolchain::SetUp();
    // The skip returns from SetUp at once and the test body does not run, so nothing below needs a
    // working server.
    if (!server.ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    const std::string file = tmp / "go.tar.gz";
    // The archived go is a shell script with mode 0755 that prints a version line, under the top
    // folder go/.
    provision::testing::BuildArchive(
        file, {provision::testing::File("go/bin/go", "#!/bin/sh\necho 'go version go1.24.4 linux/amd64'\n", 0755)},
        false);
    archive = provision::testing::Slurp(file);
    server.srv().Get("/dl/go1.24.4.linux-amd64.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/octet-stream");
    });
    // The download list gives the hash of the same bytes the other route serves, worked out per
    // request, so sum and archive agree.
    server.srv().Get("/dl/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"version":"go1.24.4","files":[{"filename":"go1.24.4.linux-amd64.tar.gz","sha256":")" +
                          base::Sha256Hex(archive) + R"("}]}])",
                      "application/json");
    });
    s.root = tmp / "root";
    s.archives = provision::MakeHttpArtifactFetcher(server.ca());
    provision::FetchPolicy sums;
    sums.caFile = server.ca();
    sums.sameHostOnly = true;
    s.sums = provision::MakeHttpArtifactFetcher(sums);
    const std::string url = server.url("/dl/go1.24.4.linux-amd64.tar.gz");
    // Changes just the linux/amd64 address and leaves the built-in pin as it is, so the expected
    // sum has to come from the vendor's list. The url is captured by value because it is local to
    // SetUp.
    s.builtin = [url] {
      provision::ToolchainManifest m = provision::BuiltinToolchainManifest();
      for (auto& a : m.Releases[0].Artifacts) {
        if (a.GOOS == "linux" && a.GOARCH == "amd64") a.URL = url;
      }
      return m;
    };
    s.probe = [this](std::string_view tool) {
      provision::EnvStatus st;
      st.Name = std::string(tool);
      // A path inside the managed bin folder sends ToolchainInstall past the other-copy branch to
      // its final check.
      st.BinaryPath = s.root + "/go/bin/go";
      st.State = "ENV_READY";
      st.Version = "1.24.4";
      st.Satisfied = true;
      return st;
    };
  }
};

TEST_F(ToolchainInstall, InstallsFromTheVendorAndOnlyOnce) {
  // The flag comes before the name on purpose: the install must skip it and still find go.
  ASSERT_FALSE(Run({"install", "--json", "go"})) << out.str();
  EXPECT_THAT(out.str(), HasSubstr("go 1.24.4 → " + s.root + "/go/bin\n"));
  EXPECT_THAT(out.str(), HasSubstr("期望 SHA-256：厂商公布的那一个（内置指纹未填）"));
  // The archive is far below 0.05 MB, so its size rounds to 0.0.
  EXPECT_THAT(out.str(), HasSubstr("✓ go 1.24.4 已就位：" + s.root + "/go/bin（0.0 MB，"));
  EXPECT_THAT(out.str(), HasSubstr("  自管那份：" + s.root + "/go/bin/go\n  probe 复核：ENV_READY 1.24.4"));
  EXPECT_EQ(provision::RecordedVendorSum(s.root, server.url("/dl/go1.24.4.linux-amd64.tar.gz")),
            base::Sha256Hex(archive));
  // The counter covers the archive and the download list alike, so the second install must make no
  // request to the server at all.
  const int before = server.requests();
  ASSERT_FALSE(Run({"install", "go"}));
  EXPECT_EQ(server.requests(), before) << "an installed toolchain is not downloaded again";
  // A copy of go earlier on this process's PATH is named, and the install stands.
  s.probe = [](std::string_view) {
    provision::EnvStatus st;
    st.BinaryPath = "/usr/local/go/bin/go";
    st.State = "ENV_READY";
    return st;
  };
  ASSERT_FALSE(Run({"install", "go"}));
  // The two spaces after ENV_READY come from the empty Version printed between state and path.
  EXPECT_THAT(out.str(), HasSubstr("  本机现状：ENV_READY  /usr/local/go/bin/go\n  ↑ 这是**本进程 PATH 上**那一份"));
}

TEST_F(ToolchainInstall, GatewayCannotChooseTheBytes) {
  // The gateway names another address and pin for go: the built-in one is used.
  provision::ToolchainManifest theirs = s.builtin();
  for (auto& a : theirs.Releases[0].Artifacts) {
    a.URL = server.url("/evil.tar.gz");
    // Sixty-four hex digits keep the form of a SHA-256, so the manifest is accepted and the
    // comparison is reached. As the built-in pin is unfilled, the differing address is what
    // triggers the warning.
    a.SHA256 = std::string(64, 'e');
  }
  const std::string body = base::WriteJson(provision::ToolchainManifestToJson(theirs));
  s.gatewayIdentity = [] { return std::vector<std::string>{"https://gw.example", "ws", "tok"}; };
  s.get = [&](const std::string&, const std::vector<std::pair<std::string, std::string>>&)
      -> base::Result<gateway::HttpResponse> { return gateway::HttpResponse{200, body}; };
  ASSERT_FALSE(Run({"install", "go"})) << out.str();
  EXPECT_THAT(out.str(), HasSubstr("与内置清单对不上 —— 按内置清单装"));
  // The printed address shows which artifact was picked, and the file checked next shows that it
  // was installed.
  EXPECT_THAT(out.str(), HasSubstr("  取：" + server.url("/dl/go1.24.4.linux-amd64.tar.gz")));
  EXPECT_TRUE(fs::exists(s.root + "/go/bin/go"));
}

TEST_F(ToolchainInstall, ProbeStillUnsatisfied) {
  s.probe = [this](std::string_view) {
    provision::EnvStatus st;
    // The path lies in the managed folder, so the result depends on Satisfied, which is not set
    // here, and not on the other-copy branch.
    st.BinaryPath = s.root + "/go/bin/go";
    st.State = "ENV_BOOTSTRAPPABLE_USERSPACE";
    st.Why = "版本太旧";
    return st;
  };
  base::Error e = Run({"install", "go"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "装完了但 probe 说还是不满足（版本太旧）");
  EXPECT_TRUE(fs::exists(s.root + "/go/bin/go")) << "the landed files stay";
}

TEST(ToolchainIdentity, TheTokenTakenAtStartIsTheWorkspaceCredential) {
  // The program takes the token out of its environment before anything
  // else; the manifest request must still carry it.
  const front::TakenEnv taken{{"MARROWBAY_WS", "ws-from-env"}, {"MARROWBAY_TOKEN", "token-from-env"},
                              {"MARROWBAY_DEVICE", "dev-from-env"}};
  // The address is left out of taken, so id[0] would depend on the config file and environment of
  // the machine running the test; it is not checked.
  const std::vector<std::string> id = GatewayIdentity(taken);
  ASSERT_EQ(id.size(), 4u);
  EXPECT_EQ(id[1], "ws-from-env");
  EXPECT_EQ(id[2], "token-from-env");
  EXPECT_EQ(id[3], "dev-from-env");
}

}  // namespace
}  // namespace envcmd
