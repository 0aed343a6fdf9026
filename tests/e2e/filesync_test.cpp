// `vantrel push` in one folder and `vantrel pull` in another, through
// fake-gateway and through a second gateway written apart from it
// (sync_gateway.py), with real git.
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/process_signal.h"
#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kWs = "ws-sync";
constexpr const char* kToken = "tok-sync";

std::string FakeGatewayBin() {
  return (fs::path(VANTREL_BIN).parent_path().parent_path().parent_path() / "tests" / "fakes" / "gateway" /
          "fake-gateway")
      .string();
}

// A gateway program that prints its address on its first line.
class GatewayProc {
 public:
  bool Start(const std::vector<std::string>& argv) {
    platform::ProcessSpec spec;
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.in = spec.err = platform::Stdio::Inherit();
    spec.out = platform::Stdio::Pipe();
    auto started = platform::StartDirect(spec);
    if (!started.ok()) return false;
    proc_ = std::move(*started);
    out_ = proc_->TakeStdout();
    auto l = platform::ReadLine(*out_);
    if (!l.ok()) return false;
    auto at = l->find("http://");
    if (at == std::string::npos) return false;
    api_ = l->substr(at);
    return true;
  }
  ~GatewayProc() {
    if (proc_) {
      (void)platform::SignalProcess(proc_->pid(), platform::ProcessSignal::kTerminate);
      (void)proc_->Wait();
    }
  }
  const std::string& api() const { return api_; }

 private:
  std::unique_ptr<platform::DirectProcess> proc_;
  std::unique_ptr<platform::PipeEnd> out_;
  std::string api_;
};

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

const std::string kPem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
const std::string kOpenSsh =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
const std::string kServiceAccount =
    R"({"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"})";

class FileSyncTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-filesync-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    std::vector<std::string> argv;
    if (GetParam() == "fake") {
      argv = {FakeGatewayBin(), "--workspace", std::string(kWs) + ":" + kToken, "--admin-token", "adm"};
    } else {
      argv = {"python3", SYNC_GATEWAY_PY, kWs, kToken};
    }
    ASSERT_TRUE(gw_.Start(argv)) << "gateway did not start";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A device: its own home and configuration root, one folder.
  e2e::Outcome Run(const std::string& device, const std::string& words) {
    const std::string home = dir_ + "/home-" + device;
    fs::create_directories(home);
    return e2e::RunVantrel(home, "GIT_CONFIG_GLOBAL=/dev/null",
                           words + " --api " + gw_.api() + " --ws " + kWs + " --token " + kToken + " --device " + device);
  }
  void Git(const std::string& dir, const std::string& args) {
    const std::string cmd = "cd '" + dir +
                            "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t "
                            "GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@e git " +
                            args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string dir_;
  GatewayProc gw_;
};

TEST_P(FileSyncTest, PlainFolderTravelsWithoutItsSecrets) {
  const fs::path a = dir_ + "/a", b = dir_ + "/b";
  const std::string big = Bytes(700 * 1024, 1);  // three chunks
  WriteFile(a / "README.md", "# hello\n");
  WriteFile(a / "src/main.c", "int main(void) { return 0; }\n");
  WriteFile(a / "data/big.bin", big);
  WriteFile(a / "empty", "");
  WriteFile(a / ".env", "API_TOKEN=secret\n");
  WriteFile(a / ".env.example", "API_TOKEN=\n");
  WriteFile(a / "keys/deploy_key", kOpenSsh);
  WriteFile(a / "keys/server.pem", kPem);
  WriteFile(a / "conf/sa.json", kServiceAccount);
  WriteFile(a / "conf/old-style", kPem);
  WriteFile(a / "node_modules/x/index.js", "x");
  fs::create_directories(b);

  auto push = Run("dev-a", "push --path " + a.string());
  ASSERT_EQ(push.code, 0) << push.out << push.err;
  EXPECT_NE(push.out.find("基线 none（不是 git 仓库，只能全量）"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("✓ 已上报 5 个文件"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("  🔑 以下 5 项是凭据或密钥材料，**没有**同步：\n"
                          "     .env  [CREDENTIAL]\n"
                          "     conf/old-style  [PRIVATE_KEY_MATERIAL]\n"
                          "     conf/sa.json  [PRIVATE_KEY_MATERIAL]\n"
                          "     keys/deploy_key  [PRIVATE_KEY_MATERIAL]\n"
                          "     keys/server.pem  [PRIVATE_KEY_MATERIAL]\n"),
            std::string::npos)
      << push.out;

  auto pull = Run("dev-b", "pull --from dev-a --path " + b.string());
  ASSERT_EQ(pull.code, 0) << pull.out << pull.err;
  EXPECT_NE(pull.out.find("源设备 dev-a · 基线 none · 清单 5 条\n✓ 还原 5 个文件（"), std::string::npos) << pull.out;
  EXPECT_EQ(ReadFile(b / "data/big.bin"), big);
  EXPECT_EQ(ReadFile(b / "README.md"), "# hello\n");
  EXPECT_EQ(ReadFile(b / ".env.example"), "API_TOKEN=\n");
  EXPECT_TRUE(fs::exists(b / "empty"));
  for (const char* secret : {".env", "keys", "conf", "node_modules"}) EXPECT_FALSE(fs::exists(b / secret)) << secret;

  if (GetParam() == "fake") {
    // A push with nothing changed sends no content again; with one new
    // file, that file's alone.
    httplib::Client admin(gw_.api());
    auto blob_posts = [&admin] {
      auto r = admin.Get("/__fake/requests", {{"X-Fake-Admin", "adm"}});
      int n = 0;
      const Json log = Json::parse(r ? r->body : "{}", nullptr, false);
      for (const auto& q : log["requests"]) {
        if (q.value("method", "") == "POST" && q.value("path", "").find("/blobs/") != std::string::npos) ++n;
      }
      admin.Delete("/__fake/requests", {{"X-Fake-Admin", "adm"}});
      return n;
    };
    blob_posts();
    ASSERT_EQ(Run("dev-a", "push --path " + a.string()).code, 0);
    EXPECT_EQ(blob_posts(), 0);
    WriteFile(a / "new.txt", "new\n");
    ASSERT_EQ(Run("dev-a", "push --path " + a.string()).code, 0);
    EXPECT_EQ(blob_posts(), 1);
    fs::remove(a / "new.txt");
  }

  // B changes a file, A changes the same one: the pull leaves B's alone and
  // puts the question to the user once.
  WriteFile(b / "README.md", "# mine\n");
  WriteFile(a / "README.md", "# theirs\n");
  ASSERT_EQ(Run("dev-a", "push --path " + a.string()).code, 0);
  pull = Run("dev-b", "pull --path " + b.string());
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_EQ(ReadFile(b / "README.md"), "# mine\n");
  EXPECT_NE(pull.out.find("  ⚠️ 1 个路径两端都改过，本地版本原样保留，需要你自己裁决：\n     README.md（both_modified）\n"
                          "  ↑ 已在手机与 Desktop 上提出 1 条待裁决\n"),
            std::string::npos)
      << pull.out;
  EXPECT_NE(pull.out.find("     跳过 README.md：两端都改过（both_modified），未覆盖本地版本\n"), std::string::npos);
  pull = Run("dev-b", "pull --from dev-a --path " + b.string());
  EXPECT_NE(pull.out.find("  ↑ 这些冲突你之前已经裁决过，不再重复打扰\n"), std::string::npos) << pull.out;
}

TEST_P(FileSyncTest, GitProjectSendsOnlyItsChanges) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  fs::create_directories(a);
  WriteFile(a + "/keep.txt", "keep\n");
  WriteFile(a + "/edit.txt", "v1\n");
  WriteFile(a + "/both.txt", "base\n");
  WriteFile(a + "/gone.txt", "bye\n");
  Git(a, "init -q -b main .");
  Git(a, "add -A");
  Git(a, "commit -q -m start");
  Git(dir_, "clone -q a b");

  const std::string big = Bytes(300 * 1024, 2);
  WriteFile(a + "/edit.txt", "v2\n");
  WriteFile(a + "/both.txt", "theirs\n");
  WriteFile(a + "/new/big.bin", big);
  WriteFile(a + "/id_ed25519", kOpenSsh);
  fs::remove(a + "/gone.txt");
  WriteFile(b + "/both.txt", "mine\n");

  auto push = Run("dev-a", "push --path " + a);
  ASSERT_EQ(push.code, 0) << push.out << push.err;
  EXPECT_NE(push.out.find("为基线，只传差异）"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("✓ 已上报 4 处改动"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("     id_ed25519  [PRIVATE_KEY_MATERIAL]\n"), std::string::npos) << push.out;

  auto pull = Run("dev-b", "pull --from dev-a --path " + b);
  ASSERT_EQ(pull.code, 0) << pull.out << pull.err;
  EXPECT_NE(pull.out.find("基线 git_commit · 清单 4 条"), std::string::npos) << pull.out;
  EXPECT_EQ(pull.out.find("基线不一致"), std::string::npos) << pull.out;
  EXPECT_EQ(ReadFile(b + "/edit.txt"), "v2\n");
  EXPECT_EQ(ReadFile(b + "/new/big.bin"), big);
  EXPECT_EQ(ReadFile(b + "/both.txt"), "mine\n");
  EXPECT_EQ(ReadFile(b + "/gone.txt"), "bye\n");  // deletions are not carried out
  EXPECT_FALSE(fs::exists(b + "/id_ed25519"));
  EXPECT_NE(pull.out.find("     跳过 gone.txt：清单标记为已删除；本次未开启删除许可，保留本地文件\n"), std::string::npos);
  EXPECT_NE(pull.out.find("     both.txt（both_modified）\n"), std::string::npos) << pull.out;

  // --full sends the whole tree from a repository too.
  push = Run("dev-a", "push --full --path " + a);
  EXPECT_NE(push.out.find("基线 none（--full 强制全量）"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("✓ 已上报 4 个文件"), std::string::npos) << push.out;
}

// Starts `vantrel pull` for one device; the caller kills or waits for it.
std::unique_ptr<platform::DirectProcess> StartPull(const std::string& home, const std::string& api,
                                                   const std::string& folder) {
  fs::create_directories(home);
  platform::ProcessSpec spec;
  spec.program = VANTREL_BIN;
  spec.args = {"pull", "--from", "dev-a", "--api", api, "--ws", kWs, "--token", kToken, "--device", "dev-b",
               "--path", folder};
  spec.env = e2e::WithSanitizerEnv(
      {"PATH=/usr/bin:/bin", "HOME=" + home, "MARROWBAY_CONFIG_DIR=" + home + "/state", "GIT_CONFIG_GLOBAL=/dev/null"});
  spec.in = platform::Stdio::Inherit();
  auto started = platform::StartDirect(spec);
  EXPECT_TRUE(started.ok()) << started.error().message();
  return started.ok() ? std::move(*started) : nullptr;
}

// Whether the pull ran to its end and succeeded.
bool PullSucceeded(const std::unique_ptr<platform::DirectProcess>& pull) {
  if (!pull) return false;
  auto status = pull->Wait();
  return status.ok() && status->ok();
}

// A pull killed at any moment leaves every file with its old or its new
// content, never a mix (one gateway is enough).
class PullKillTest : public FileSyncTest {};

TEST_P(PullKillTest, APullKilledAnywhereTearsNoFile) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  constexpr int kFiles = 30;
  auto name = [](int i) { return "f" + std::to_string(i) + ".bin"; };
  auto size = [](int i) { return static_cast<std::size_t>(i % 2 == 0 ? 300 * 1024 : 40 * 1024 + i); };
  fs::create_directories(a);
  for (int i = 0; i < kFiles; ++i) WriteFile(a + "/" + name(i), Bytes(size(i), 100 + i));
  Git(a, "init -q -b main .");
  Git(a, "add -A");
  Git(a, "commit -q -m start");
  Git(dir_, "clone -q a b");
  Git(dir_, "clone -q a c");
  std::vector<std::string> before, after;
  for (int i = 0; i < kFiles; ++i) {
    before.push_back(Bytes(size(i), 100 + i));
    after.push_back(Bytes(size(i) + 1000, 500 + i));
    WriteFile(a + "/" + name(i), after.back());
  }
  ASSERT_EQ(Run("dev-a", "push --path " + a).code, 0);

  // How long a whole pull takes here, in a third clone.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(PullSucceeded(StartPull(dir_ + "/home-c", gw_.api(), dir_ + "/c")));
  const auto whole = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(ReadFile(dir_ + "/c/" + name(0)), after[0]);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  // Each round stops at a random moment of its own share of a whole pull.
  constexpr int kRounds = 6;
  const long long share = std::chrono::duration_cast<std::chrono::microseconds>(whole).count() / kRounds;
  int midway = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto pull = StartPull(dir_ + "/home-b", gw_.api(), b);
    ASSERT_NE(pull, nullptr);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long long>(round * share, (round + 1) * share)(gen)));
    (void)platform::SignalProcess(pull->pid(), platform::ProcessSignal::kKill);
    (void)pull->Wait();
    int fresh = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string now = ReadFile(b + "/" + name(i));
      EXPECT_TRUE(now == before[i] || now == after[i]) << name(i) << " torn in round " << round;
      fresh += now == after[i];
    }
    midway += fresh > 0 && fresh < kFiles;
  }
  std::printf("pull stopped half-way through the files in %d of %d rounds\n", midway, kRounds);
  ASSERT_TRUE(PullSucceeded(StartPull(dir_ + "/home-b", gw_.api(), b)));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(b + "/" + name(i)), after[i]) << name(i);
  for (const auto& e : fs::directory_iterator(b)) {
    EXPECT_EQ(e.path().string().find(".marrowbay-part"), std::string::npos) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Gateways, FileSyncTest, ::testing::Values("fake", "independent"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Gateways, PullKillTest, ::testing::Values("fake"), [](const auto& info) { return info.param; });

}  // namespace
