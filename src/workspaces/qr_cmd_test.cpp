/*
 * Runs the qr command against a temporary environment and checks its output, the gateway calls it
 * made and the configuration it left behind. In QrTest the network is replaced by lambdas that log
 * each call in probes and answer from the members healthy, verdict and found, which a test sets
 * before calling Qr. Config writes the config.json that a run starts from. The pair session tests
 * use a fake gateway instead, so that the requests sent to it can be inspected.
 */
#include "workspaces/qr_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "workspaces/pair_session.h"
#include "workspaces/share_link.h"
#include "tests/support/os_helpers.h"

namespace workspaces {
namespace {

using front::testing::Slurp;
using front::testing::Spit;
using ::testing::HasSubstr;
using ::testing::Not;
using gateway::TokenVerdict;

const std::string kWs = "aaaaaaaa-1111-4000-8000-000000000001";

TEST(IsLoopback, Addresses) {
  for (const char* a : {"http://localhost:18091", "http://LOCALHOST", "http://127.9.0.1:1/x", "http://[::1]:80",
                        "http://u@127.0.0.1"}) {
    EXPECT_TRUE(IsLoopback(a)) << a;
  }
  // "localhost" fails for lack of a scheme, and "localhost.evil" shows that the whole host is
  // compared, not its beginning.
  for (const char* a : {"", "localhost", "http://192.168.1.2:1", "http://localhost.evil", "http://[::2]"}) {
    EXPECT_FALSE(IsLoopback(a)) << a;
  }
}

class QrTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so these variables are set on top of what TempEnv
  // prepares.
  QrTest() {
    vt_test::SetEnv("MARROWBAY_FIXTURE", "0");
    // The device id expected when the configuration holds none.
    vt_test::SetEnv("MARROWBAY_DEVICE", "cli-test");
    // The lambdas read the members at call time, so a test can change an answer between two runs.
    env_.healthy = [this](const platform::CancelToken&, const std::string& a) {
      probes.push_back("healthy " + a);
      return healthy;
    };
    env_.verify = [this](const platform::CancelToken&, const std::string& a, const gateway::GatewayIdentity&) {
      probes.push_back("verify " + a);
      return verdict;
    };
    env_.search = [this](const platform::CancelToken&, const gateway::GatewayIdentity&, const std::string& issuer,
                         std::ostream& o) -> base::Result<std::string> {
      probes.push_back("search " + issuer);
      // An empty found stands for a search without result. Otherwise the notice has line breaks
      // around it, which the JSON notes must trim.
      if (found.empty()) return base::Error::New("没有任何网关答应");
      o << "\nⓘ 托管网关认这个工作区的令牌\n\n";
      return found;
    };
  }
  // max_parallel is a number among texts, there to show that rewriting the address keeps settings
  // of other types.
  void Config(const std::string& api, const std::string& extra = "") {
    Spit(front::ConfigPath(), R"({"api":")" + api + R"(","workspace":")" + kWs +
                                  R"(","token":"tok","path":"/p/app","device":"dev1","max_parallel":3)" + extra + "}");
  }
  // Clears what the last run left, so that each run is judged alone. The configuration file is not
  // reset: a second run sees what the first one wrote.
  base::Error Qr(front::Words w) {
    out.str("");
    err.str("");
    probes.clear();
    return RunQR(w, io, env_);
  }
  front::testing::TempEnv env;
  QrEnv env_;
  bool healthy = true;
  TokenVerdict verdict = TokenVerdict::kRecognised;
  std::string found;
  std::vector<std::string> probes;
  std::ostringstream out, err;
  // Declared after out and err because it is bound to them.
  front::Io io{out, err};
};

// No configuration exists at first. The two argument cases fail before it would be read, and the
// third depends on it being absent.
TEST_F(QrTest, ArgumentAndConfigErrors) {
  struct Case {
    front::Words words;
    std::string error;
  } cases[] = {
      {{"--api"}, "--api 后面缺少地址"},
      {{"--bogus"}, "qr 不认识参数 \"--bogus\""},
      {{}, "还没配过的话先在项目目录下跑 vantrel pair"},
  };
  for (const auto& c : cases) {
    auto e = Qr(c.words);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), HasSubstr(c.error));
  }
  // Cut off in the middle, so the file can be read but not parsed.
  Spit(front::ConfigPath(), "{\"api\": ");
  EXPECT_THAT(Qr({}).message(), HasSubstr(" 不是合法 JSON："));
  // The workspace is present and only the token is missing, which is enough to be refused.
  Spit(front::ConfigPath(), R"({"api":"http://gw:1","workspace":")" + kWs + R"("})");
  EXPECT_THAT(Qr({}).message(), HasSubstr("配置里缺 workspace / token，重新跑一次 vantrel pair"));
  // Qr empties the list at each run, so this speaks for the last one, with the missing token.
  EXPECT_TRUE(probes.empty());
}

TEST_F(QrTest, HealthyStoredAddressStaysWithoutWriting) {
  Config("http://192.168.1.20:18091");
  std::string before = Slurp(front::ConfigPath());
  // For a stored address that answers, an unsure verdict must behave like a recognised token,
  // without a warning.
  for (auto v : {TokenVerdict::kRecognised, TokenVerdict::kUnsure}) {
    verdict = v;
    ASSERT_FALSE(Qr({}));
    // Compared as text, since an unchanged address must not even cause the file to be reformatted.
    EXPECT_EQ(Slurp(front::ConfigPath()), before);
    std::string link = PairingLink("http://192.168.1.20:18091", kWs, "tok", "dev1");
    EXPECT_THAT(out.str(), HasSubstr("\n  工作区 " + kWs + "\n  目录   /p/app\n\n  用 Marrowbay App 扫这个码：\n\n"));
    EXPECT_THAT(out.str(), HasSubstr("  扫不了就手工粘这条：\n  " + link + "\n"));
    EXPECT_THAT(out.str(), HasSubstr("这条命令**不会**新建工作区"));
    EXPECT_THAT(out.str(), Not(HasSubstr("⚠️")));
  }
}

TEST_F(QrTest, LoopbackStoredAddressSwitchesAndKeepsTheFile) {
  Config("http://localhost:18091");
  found = "http://192.168.1.20:18091";
  ASSERT_FALSE(Qr({"--json"}));
  // A loopback address is not probed at all. The search is the only call, and it gets the stored
  // address as the issuer of the token.
  EXPECT_EQ(probes, std::vector<std::string>{"search http://localhost:18091"});
  auto doc = nlohmann::json::parse(out.str());  // the document is the only output
  EXPECT_EQ(doc["api"], found);
  EXPECT_EQ(doc["workspace"], kWs);
  EXPECT_EQ(doc["warning"], "");
  // Notes stand in the order they were said, each without its indent and line breaks. The message
  // on the updated file comes last because it follows the write.
  EXPECT_EQ(doc["notes"], nlohmann::json({"⚠️ 存着的网关是 http://localhost:18091 —— 手机上它指手机自己，重新找一个",
                                          "ⓘ 托管网关认这个工作区的令牌",
                                          "✓ 改用 " + found + "（令牌已在那台后端上验过：同一个工作区，什么都没丢）",
                                          "（本机配置已更新，vantrel run 重启后即用新地址）"}));
  auto cfg = nlohmann::json::parse(Slurp(front::ConfigPath()));
  EXPECT_EQ(cfg["api"], found);
  EXPECT_EQ(cfg["max_parallel"], 3);  // numeric settings survive the rewrite
  // No address found: the search's error with the sentence that nothing is lost.
  Config("http://127.0.0.1:18091");
  // Makes the search fail, so its error must come back with the advice appended.
  found.clear();
  auto e = Qr({});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("工作区没有丢——地址定下来之后用 vantrel qr --api <地址> 重新出码"));
}

// The document of the stored address, for readers that must not move the
// machine: the same document qr prints when that address serves, made
// without asking any gateway and without writing anything.
TEST_F(QrTest, TheStoredDocumentAsksNoGatewayAndWritesNothing) {
  Config("http://192.168.1.20:18091");
  ASSERT_FALSE(Qr({"--json"}));
  auto stored = StoredQrDocument(front::ConfigPath(), "vantrel");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // The whole text is compared, key order and final line break included.
  EXPECT_EQ(*stored, out.str());

  // Loopback and without a device id: qr itself would search for a new address and persist an id
  // here, while the stored document must do neither.
  Spit(front::ConfigPath(), R"({"api":"http://localhost:18091","workspace":")" + kWs + R"(","token":"tok"})");
  const std::string before = Slurp(front::ConfigPath());
  // The list still holds the calls of the Qr run above, and StoredQrDocument does not go through
  // the helper that clears it.
  probes.clear();
  stored = StoredQrDocument(front::ConfigPath(), "vantrel");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  auto doc = nlohmann::json::parse(*stored);
  EXPECT_EQ(doc["api"], "http://localhost:18091");
  EXPECT_EQ(doc["device"], "cli-test");
  EXPECT_EQ(doc["link"], PairingLink("http://localhost:18091", kWs, "tok", "cli-test"));
  EXPECT_THAT(doc["warning"].get<std::string>(), HasSubstr("手机上 localhost 指的是手机自己"));
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(Slurp(front::ConfigPath()), before);
  EXPECT_THAT(StoredQrDocument(env.root() + "/none.json", "vantrel").error().message(),
              HasSubstr("还没配过的话先在项目目录下跑 vantrel pair"));
}

TEST_F(QrTest, GivenAddressIsUsedWithWarnings) {
  Config("http://192.168.1.20:18091");
  verdict = TokenVerdict::kForeign;
  // A foreign verdict and a loopback address together still succeed. The trailing slash is dropped
  // before the address is shown and saved.
  ASSERT_FALSE(Qr({"--api", "http://localhost:9000/"}));
  EXPECT_THAT(out.str(), HasSubstr("  网关按 --api 指定为 http://localhost:9000\n"));
  EXPECT_THAT(out.str(), HasSubstr("**不认**这个工作区的令牌 —— 它是**另一台服务器**。"));
  // This warning comes from AddressWarning and the one before from ResolveQRGateway, so both
  // appear.
  EXPECT_THAT(out.str(), HasSubstr("\n  ⚠️ 网关地址是 http://localhost:9000 —— 手机上 localhost 指的是手机自己"));
  EXPECT_EQ(nlohmann::json::parse(Slurp(front::ConfigPath()))["api"], "http://localhost:9000");
  // JSON mode without any message: notes is null.
  verdict = TokenVerdict::kRecognised;
  Config("http://gw.local:18091");
  ASSERT_FALSE(Qr({"--json"}));
  auto doc = nlohmann::json::parse(out.str());
  // The address is healthy and unchanged, so nothing was said. The warning has its own key and
  // does not count as a note.
  EXPECT_TRUE(doc["notes"].is_null());
  EXPECT_THAT(doc["warning"].get<std::string>(), HasSubstr("**Windows 解析不了 .local 这种 mDNS 名字**"));
}

// qr --all offers only the workspaces of the target gateway: a token goes
// to no gateway but the one recorded as its issuer, not even to ask whether
// it knows it; a workspace recorded without an address matches none.
TEST_F(QrTest, PairSessionOffersOnlyThatGatewaysWorkspaces) {
  fakes::FakeGateway gw;
  // Start returns an error object, which is false on success.
  ASSERT_FALSE(gw.Start());
  const std::string kB = "bbbbbbbb-2222-4000-8000-000000000002", kC = "cccccccc-3333-4000-8000-000000000003";
  gw.AddWorkspace(kWs, "tok", "app");
  gw.AddWorkspace(kB, "tokB", "lib");
  Config(gw.base_url());
  // Recorded with a trailing slash, and must still count as the same gateway.
  Spit(env.root() + "/workspaces/" + kB + ".json",
       R"({"workspace":")" + kB + R"(","token":"tokB","api":")" + gw.base_url() + R"(/"})");
  Spit(env.root() + "/workspaces/" + kC + ".json",
       R"({"workspace":")" + kC + R"(","token":"tokC","api":"http://elsewhere:1"})");
  const std::string kD = "dddddddd-4444-4000-8000-000000000004";
  Spit(env.root() + "/workspaces/" + kD + ".json", R"({"workspace":")" + kD + R"(","token":"tokD","api":""})");
  // A target that claims to know every token it is shown.
  env_.verify = [&](const platform::CancelToken&, const std::string& a, const gateway::GatewayIdentity& id) {
    // Logs the token too, so that the list shows which tokens were offered for checking.
    probes.push_back("verify " + a + " " + id.token);
    return TokenVerdict::kRecognised;
  };
  // The fake listens on loopback: named with --api, it is used as given.
  auto e = Qr({"--all", "--json", "--api", gw.base_url()});
  ASSERT_FALSE(e) << e.message();
  auto doc = nlohmann::json::parse(out.str());
  EXPECT_EQ(doc["kind"], "pair_session");
  // The workspace of config.json and the one recorded with the slash; the other two stay out.
  EXPECT_EQ(doc["count"], 2);
  // The given address equals the stored one, so no message on an updated configuration follows.
  EXPECT_EQ(doc["notes"], nlohmann::json({"网关按 --api 指定为 " + gw.base_url()}));
  EXPECT_THAT(doc["warning"].get<std::string>(), HasSubstr("手机上 localhost 指的是手机自己"));
  EXPECT_EQ(doc["ttl_seconds"].get<int>() > 500, true);
  EXPECT_THAT(doc["link"].get<std::string>(), HasSubstr("marrowbay://pair-device?api="));
  auto sent = nlohmann::json::parse(gw.Requests().back().body);
  EXPECT_EQ(sent["workspaces"].size(), 2u);
  // Looks through the bodies and the header values of every request, since a token could travel in
  // either.
  for (const auto& q : gw.Requests()) {
    for (const char* foreign : {"tokC", "tokD"}) {
      EXPECT_THAT(q.body, Not(HasSubstr(foreign))) << q.path;
      for (const auto& [name, value] : q.headers) EXPECT_THAT(value, Not(HasSubstr(foreign))) << q.path << " " << name;
    }
  }
  // Only the workspace of config.json is checked at the address given.
  std::vector<std::string> want{"verify " + gw.base_url() + " tok"};
  // A single entry also shows that an address given with --api is verified without a health check
  // before it.
  EXPECT_EQ(probes, want);
  // Text mode; an old gateway without the endpoint.
  ASSERT_FALSE(Qr({"--all", "--api", gw.base_url()}));
  EXPECT_THAT(out.str(), HasSubstr("  这台机器上的 2 个工作区都在这个码里，手机扫完自己挑：\n\n    aaaaaaaa  app \n"));
  EXPECT_THAT(out.str(), HasSubstr("码里**没有任何工作区令牌**"));
  // A 404 from the endpoint must turn into a message naming the missing path.
  gw.Script("POST", "/api/pair/start", {fakes::Answer::Error(404, "nope")});
  EXPECT_THAT(Qr({"--all", "--api", gw.base_url()}).message(), HasSubstr("上没有 /api/pair/start（HTTP 404）"));
}

TEST(PairSession, LinkAndAnswerForms) {
  // The two parts are escaped differently: in the query a blank becomes '+' and ':' and '/' are
  // escaped, while in the fragment a blank becomes %20 and these signs stay. The trailing slash of
  // the address is dropped.
  EXPECT_EQ(PairSessionLink("http://gw:1/", "cli x", "a b%é@-._~$&+,/:;=?!()*"),
            "marrowbay://pair-device?api=http%3A%2F%2Fgw%3A1&device=cli+x&v=1#p=a%20b%25%C3%A9@-._~$&+,/:;=?!()*");
  fakes::FakeGateway gw;
  ASSERT_FALSE(gw.Start());
  platform::CancelToken never;
  // The answers are used up in order, one for each of the first three StartPairSession calls
  // below.
  gw.Script("POST", "/api/pair/start",
            {fakes::Answer::WithJson(200, {{"pair_token", "p1"}, {"device_id", ""}, {"expires_at", "2001-01-01T00:00:00+08:00"}}),
             fakes::Answer::WithJson(200, {{"pair_token", "p2"}}),
             fakes::Answer::WithJson(200, {{"pair_token", " "}})});
  std::vector<PairWSItem> items{{kWs, "tok", ""}};
  auto r = StartPairSession(never, gw.base_url(), "cli-me", items);
  ASSERT_TRUE(r.ok());
  // The answer held an empty device id, so the caller's own is kept.
  EXPECT_EQ(r->device, "cli-me");
  // The expiry lies in the past, which gives zero and not a negative time.
  EXPECT_EQ(r->ttl_seconds, 0);
  // Times are turned into UTC: midnight at +08:00 is 16:00 of the day before.
  EXPECT_EQ(r->expires_at, "2000-12-31T16:00:00Z");
  EXPECT_TRUE(r->workspaces.empty());
  r = StartPairSession(never, gw.base_url(), "cli-me", items);
  ASSERT_TRUE(r.ok());
  // The second answer has no expiry, which shows as the first moment of year 1.
  EXPECT_EQ(r->expires_at, "0001-01-01T00:00:00Z");
  // The third answer holds a blank pair token, which counts as none.
  EXPECT_THAT(StartPairSession(never, gw.base_url(), "cli-me", items).error().message(), HasSubstr("网关没给出配对码"));
  // With no workspaces to offer, the call is refused with a message of its own.
  EXPECT_THAT(StartPairSession(never, gw.base_url(), "cli-me", {}).error().message(),
              HasSubstr("一个带令牌的工作区都没有"));
}

}  // namespace
}  // namespace workspaces
