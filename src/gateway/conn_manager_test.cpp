/*
 * Drives ConnManager without a network: Make replaces its probe, verify, resolve, storage and
 * clock hooks with lambdas over the fixture's members. A test sets which addresses answer
 * (healthy), what they say to the token (verdicts) and what a search or config.json yields (found,
 * stored), then feeds failures or calls Recover. Results are read from the printed text, the
 * client's address and the logs of probed and written addresses. The tests at the end use real
 * files and environment variables instead, to check the free functions for the config file and the
 * pinned address.
 */
#include "gateway/conn_manager.h"

#include <sstream>

#include <gtest/gtest.h>

#include "front/config.h"
#include "front/test_env.h"
#include "gateway/http_error.h"
#include "gateway/test_util.h"
#include "tests/support/os_helpers.h"

namespace gateway {
namespace {

using std::chrono::seconds;

// The transport kind is what OnFailure counts as a lost network; the HTTP, size and JSON errors in
// later tests are reported without being counted.
base::Error Refused() { return base::Error::New("Get \"http://old:18091/x\": Connection refused", "transport"); }

class ConnManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.api = "http://old:18091";
    cfg.ws = "ws1";
    cfg.token = "tok";
    ClientOptions opts;
    opts.out = &out;
    client = std::make_unique<Client>(cfg, opts);
  }
  std::unique_ptr<ConnManager> Make(bool pinned) {
    auto m = std::make_unique<ConnManager>(*client, pinned, "vantrel");
    m->probe = [this](const platform::CancelToken&, const std::string& a) {
      probed.push_back(a);
      // Matches the exact string, so an address passed on with its trailing slash would count as
      // not answering.
      return healthy.count(a) > 0;
    };
    m->verify = [this](const platform::CancelToken&, const std::string& a, const GatewayIdentity& id) {
      verified.push_back(a);
      EXPECT_EQ(id.workspace, "ws1");
      EXPECT_EQ(id.token, "tok");
      auto it = verdicts.find(a);
      // An address without a verdict is unsure, so a switch needs an explicit kRecognised in the
      // test.
      return it == verdicts.end() ? TokenVerdict::kUnsure : it->second;
    };
    m->resolve = [this](const platform::CancelToken&) -> base::Result<std::string> {
      ++resolves;
      if (found.empty()) return base::Error::New("nothing answered");
      return found;
    };
    m->read_api = [this] { return stored; };
    m->write_api = [this](const std::string& a) {
      written.push_back(a);
      return write_error;
    };
    m->now = [this] { return now; };
    return m;
  }

  front::Config cfg;
  std::ostringstream out;
  std::unique_ptr<Client> client;
  platform::CancelToken ctx;
  std::set<std::string> healthy;
  std::map<std::string, TokenVerdict> verdicts;
  std::vector<std::string> probed, verified, written;
  std::string found, stored;
  base::Error write_error;
  // Counts searches. With healthy empty, a Recover that is not stopped earlier gets as far as the
  // search, so tests use this to see when recovery ran.
  int resolves = 0;
  // Moves only when a test adds to it, which makes the five-minute limit on advice exact.
  std::chrono::steady_clock::time_point now{};
};

TEST_F(ConnManagerTest, PinnedAddressIsNeverTouched) {
  auto m = Make(true);
  m->EnsureReachable(ctx);
  EXPECT_FALSE(m->Recover(ctx));
  EXPECT_TRUE(probed.empty());
  m->OnFailure(ctx, Refused());
  EXPECT_EQ(out.str(),
            "\n  ⚠️ 连不上 Agent 网关 http://old:18091\n"
            "     原因：网络够不着这个地址（Get \"http://old:18091/x\": Connection refused）\n"
            "     下一步：\n"
            "       地址是用 --api / MARROWBAY_API 指定的，本程序不会自动改它。\n"
            "       确认那台机器还在、端口还开着，或者换一个地址重启。\n");
}

TEST_F(ConnManagerTest, TwoFailuresThenSuccess) {
  auto m = Make(false);
  m->OnFailure(ctx, Refused());
  // The second failure prints nothing, because now has not moved since the first advice. Two
  // failures also stay below the count at which OnSuccess announces the gateway is back, so one
  // block of advice is the whole output.
  m->OnFailure(ctx, Refused());
  m->OnSuccess();
  EXPECT_EQ(m->fails(), 0);
  EXPECT_EQ(resolves, 0);
  std::string text = out.str();
  EXPECT_EQ(text,
            "\n  ⚠️ 连不上 Agent 网关 http://old:18091\n"
            "     原因：网络够不着这个地址（Get \"http://old:18091/x\": Connection refused）\n"
            "     下一步：\n"
            "       1) 先确认这台电脑和手机在同一个网络里\n"
            "       2) 在这台电脑上跑：vantrel qr\n"
            "          它找同一台网关的新地址、用**同一个工作区**重新出码；网络上别的地址它只列出来，\n"
            "          确认是那台网关再用 vantrel qr --api <地址> 指定（令牌不会发给没确认的地址）。\n"
            "          工作区不会丢——别去跑 pair，那会新建一个空的。\n"
            "     （我也会每隔一会儿自己试一次，成功了会在这里说一声。）\n");
  // After the reset the next failure advises again at once.
  out.str("");
  m->OnFailure(ctx, Refused());
  EXPECT_NE(out.str().find("连不上 Agent 网关"), std::string::npos);
}

TEST_F(ConnManagerTest, RecoveryAtThirdAndEveryTwentiethFailure) {
  auto m = Make(false);
  std::vector<int> recovered_at;
  // found is empty, so each recovery fails and the count runs on unbroken: (23 - 3) % 20 and (43 -
  // 3) % 20 are both 0. A successful one would reset it.
  for (int i = 1; i <= 43; ++i) {
    int before = resolves;
    m->OnFailure(ctx, Refused());
    if (resolves != before) recovered_at.push_back(i);
  }
  EXPECT_EQ(recovered_at, (std::vector<int>{3, 23, 43}));
  m->OnSuccess();
  EXPECT_NE(out.str().find("  ✓ 网关又通了（http://old:18091），继续接命令\n"), std::string::npos);
}

TEST_F(ConnManagerTest, AdviceRepeatsAfterFiveMinutes) {
  auto m = Make(false);
  m->OnFailure(ctx, Refused());
  // At 299 s the second failure is still inside the limit. One more second makes 300, and the
  // advice returns with a count of 3, which includes the silent failure.
  now += seconds(299);
  m->OnFailure(ctx, Refused());
  EXPECT_EQ(out.str().find("已经连续失败"), std::string::npos);
  now += seconds(1);
  m->OnFailure(ctx, Refused());
  EXPECT_NE(out.str().find("     已经连续失败 3 次\n"), std::string::npos) << out.str();
}

TEST_F(ConnManagerTest, HttpErrorsAreReportedButNeverCounted) {
  auto m = Make(false);
  base::Error e = HttpError{"GET", "http://old:18091/api/workspaces/ws1/commands", 401, ""}.ToError();
  for (int i = 0; i < 5; ++i) m->OnFailure(ctx, e);
  EXPECT_EQ(m->fails(), 0);
  EXPECT_EQ(resolves, 0);
  std::string line = "  ⚠️ 轮询失败: " + e.message() + "\n";
  // One line for each of the five rounds: the five-minute limit covers the advice alone, not these
  // reports.
  EXPECT_EQ(out.str(), line + line + line + line + line);
}

TEST_F(ConnManagerTest, AnswersThatCannotBeReadAreNotNetworkFailures) {
  auto m = Make(false);
  base::Error big = base::Error::New(
      "Get \"http://old:18091/x\": 答复超过 8388608 字节的上限，已放弃", std::string(kTooLargeKind));
  base::Error garbled = base::Error::New("invalid JSON at offset 3", std::string(kJsonKind));
  for (int i = 0; i < 3; ++i) m->OnFailure(ctx, big);
  m->OnFailure(ctx, garbled);
  EXPECT_EQ(m->fails(), 0);
  EXPECT_EQ(resolves, 0);
  const std::string too_large = "  ⚠️ 轮询失败：网关答复得太大，没有读完 —— 网络是通的（" + big.message() + "）\n";
  EXPECT_EQ(out.str(), too_large + too_large + too_large + "  ⚠️ 轮询失败: " + garbled.message() + "\n");
  EXPECT_EQ(out.str().find("网络够不着"), std::string::npos);
}

TEST_F(ConnManagerTest, StoredAddressIsAdoptedOnlyWhenItsGatewayAcceptsTheToken) {
  // The trailing slash has to go before the address is probed or compared, as healthy and verdicts
  // hold it without one.
  stored = "http://new:18091/";
  struct Case {
    bool answers;
    TokenVerdict verdict;
    bool switched;
  } cases[] = {
      {true, TokenVerdict::kRecognised, true},
      {true, TokenVerdict::kForeign, false},
      {true, TokenVerdict::kUnsure, false},
      {false, TokenVerdict::kRecognised, false},
  };
  for (const auto& c : cases) {
    // The client outlives the passes, so a switch made by the first case must be undone before the
    // next.
    client->SetApi("http://old:18091");
    healthy.clear();
    if (c.answers) healthy.insert("http://new:18091");
    verdicts["http://new:18091"] = c.verdict;
    out.str("");
    auto m = Make(false);
    // In the last case the stored address does not answer, so its favourable verdict is never
    // asked for; Recover goes on to the search, which finds nothing.
    EXPECT_EQ(m->Recover(ctx), c.switched);
    EXPECT_EQ(client->Api(), c.switched ? "http://new:18091" : "http://old:18091");
    if (c.switched) {
      EXPECT_EQ(out.str(), "  ↻ 配置里的网关变了：http://old:18091 → http://new:18091，改用新的\n");
    }
  }
  // An address that came from config.json is not written back to it.
  EXPECT_TRUE(written.empty());
}

TEST_F(ConnManagerTest, FoundAddressRejectingTheTokenIsNotTaken) {
  found = "http://10.0.0.5:18091";
  verdicts[found] = TokenVerdict::kForeign;
  auto m = Make(false);
  EXPECT_FALSE(m->Recover(ctx));
  EXPECT_EQ(client->Api(), "http://old:18091");
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(out.str(),
            "  ⚠️ http://10.0.0.5:18091 答应了，但它**不认**这个工作区的令牌 —— 那是**另一台服务器**，不换。\n"
            "     这个工作区还在原来那台网关上，把它起起来；或者 vantrel qr --api <那台的地址>。\n"
            "     别去跑 pair —— 那会新建一个空工作区。\n");
  out.str("");
  verdicts[found] = TokenVerdict::kUnsure;
  EXPECT_FALSE(m->Recover(ctx));
  EXPECT_EQ(out.str(), "  ⚠️ 没能在 http://10.0.0.5:18091 上验证这个工作区的令牌，先不换地址（不确定的时候不改配置）。\n");
}

TEST_F(ConnManagerTest, FoundAddressIsTakenAndStored) {
  found = "http://10.0.0.5:18091/";
  verdicts["http://10.0.0.5:18091"] = TokenVerdict::kRecognised;
  write_error = base::Error::New("open config.json: permission denied");
  auto m = Make(false);
  // The third failure starts the recovery. fails() is then 0 without any OnSuccess, because the
  // switch resets the count.
  for (int i = 0; i < 3; ++i) m->OnFailure(ctx, Refused());
  EXPECT_EQ(client->Api(), "http://10.0.0.5:18091");
  // SetApi also updates the config object the client was built on.
  EXPECT_EQ(cfg.api, "http://10.0.0.5:18091");
  EXPECT_EQ(m->fails(), 0);
  // Stored once, without the slash; the failed write does not undo the switch.
  EXPECT_EQ(written, std::vector<std::string>{"http://10.0.0.5:18091"});
  std::string text = out.str();
  EXPECT_NE(text.find("  ↻ 换网了：http://old:18091 连不上，改用 http://10.0.0.5:18091（同一个工作区，什么都没丢）\n"
                      "     ⚠️ 新地址没能写回配置：open config.json: permission denied\n"
                      "        下次启动还会用旧地址，手工补一条：vantrel qr\n"),
            std::string::npos)
      << text;
}

TEST_F(ConnManagerTest, CurrentAddressAnsweringMeansNoSwitch) {
  healthy.insert("http://old:18091");
  found = "http://10.0.0.5:18091";
  auto m = Make(false);
  EXPECT_FALSE(m->Recover(ctx));
  EXPECT_EQ(resolves, 0);
}

// Covers three starts with one manager: the gateway answers but rejects the token, it does not
// answer and no other is found, and a one-shot run, which does not even probe.
TEST_F(ConnManagerTest, StartUpCheck) {
  healthy.insert("http://old:18091");
  verdicts["http://old:18091"] = TokenVerdict::kForeign;
  auto m = Make(false);
  m->EnsureReachable(ctx);
  EXPECT_EQ(client->Api(), "http://old:18091");
  EXPECT_EQ(out.str(),
            "\n  ⚠️ http://old:18091 够得着，但它**不认**这个工作区的令牌 —— 那是**另一台服务器**。\n"
            "     不是令牌坏了：令牌是发它的那台网关认的，这个工作区还在那台上。\n"
            "     下一步：把那台网关起起来，或者 vantrel qr --api <那台的地址>。\n"
            "     别去跑 pair —— 那会新建一个空工作区。\n");
  healthy.clear();
  out.str("");
  m->EnsureReachable(ctx);
  EXPECT_EQ(out.str(),
            "\n  ⚠️ 启动时就连不上 http://old:18091（换过网络？）\n"
            "     没找到能用的地址；下面会一边轮询一边继续试。\n");
  cfg.once = true;
  probed.clear();
  m->EnsureReachable(ctx);
  EXPECT_TRUE(probed.empty());
}

TEST(ApiWasPinnedTest, Forms) {
  front::testing::TempEnv env;
  EXPECT_FALSE(ApiWasPinned({"run", "--interval", "3s", "--apikey"}));
  EXPECT_TRUE(ApiWasPinned({"run", "--api", "http://x"}));
  EXPECT_TRUE(ApiWasPinned({"-api=http://x"}));
  EXPECT_TRUE(ApiWasPinned({"--api=http://x"}));
  vt_test::SetEnv("MARROWBAY_API", "  ");
  EXPECT_FALSE(ApiWasPinned({}));
  vt_test::SetEnv("MARROWBAY_API", "http://x");
  EXPECT_TRUE(ApiWasPinned({}));
}

TEST(WriteConfigApiTest, KeepsOtherMembersAndRefusesBrokenFiles) {
  front::testing::TempEnv env;
  std::string path = front::ConfigPath();
  ASSERT_FALSE(path.empty());
  std::vector<std::pair<std::string, std::string>> synced;
  const ArchivedApiSync sync = [&](const std::string& ws, const std::string& api) { synced.emplace_back(ws, api); };
  front::testing::Spit(path, R"({"workspace":"ws1","token":"tok","api":"http://old","device":"cli-h"})");
  ASSERT_FALSE(WriteConfigAPI("http://new:18091", sync));
  // The file is rewritten with indentation and its members in alphabetical order, though workspace
  // came first in the input.
  EXPECT_EQ(front::testing::Slurp(path),
            "{\n  \"api\": \"http://new:18091\",\n  \"device\": \"cli-h\",\n  \"token\": \"tok\",\n"
            "  \"workspace\": \"ws1\"\n}\n");
  EXPECT_EQ(ReadConfigAPI(), "http://new:18091");
  EXPECT_EQ(synced, (std::vector<std::pair<std::string, std::string>>{{"ws1", "http://new:18091"}}));

  front::testing::Spit(path, "{broken");
  EXPECT_TRUE(WriteConfigAPI("http://other", sync));
  // The broken file must stay byte for byte, since it may hold the only copy of the token.
  EXPECT_EQ(front::testing::Slurp(path), "{broken");
  EXPECT_EQ(ReadConfigAPI(), "");
  EXPECT_EQ(synced.size(), 1u) << "a refused write syncs nothing";

  // A connection manager stores a switched address with the sync it was
  // handed.
  front::Config cfg;
  Client client(cfg, ClientOptions{});
  ConnManager conn(client, false, "vantrel", sync);
  front::testing::Spit(path, R"({"workspace":"ws2","token":"tok","api":"http://old"})");
  ASSERT_FALSE(conn.write_api("http://next:18091"));
  EXPECT_EQ(ReadConfigAPI(), "http://next:18091");
  // The test never puts ws2 into cfg, so the workspace handed to the sync must come from the file.
  EXPECT_EQ(synced.back(), (std::pair<std::string, std::string>{"ws2", "http://next:18091"}));
}

}  // namespace
}  // namespace gateway
