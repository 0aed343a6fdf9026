/*
 * Checks the choice of gateway address without a network: the fixture swaps the health and token
 * probes for lookups in two containers, so a test states who answers and with which verdict, then
 * calls SearchGateway and compares the address, the notice or the error text. The identity passed
 * in selects the branch, an empty one for pairing and known for an existing workspace. Separate
 * tests cover the making of ".local" origins and the filter on the machine's own addresses, the
 * latter against the real interfaces.
 */
#include "gateway/address_search.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <sstream>

#include <gtest/gtest.h>

namespace gateway {
namespace {

// The probe functions capture this and look at answering and verdicts when they are called, so a
// test may change either after Search() has returned. The probe threads only read them, and
// SearchGateway joins those threads before it returns, so changes between searches need no lock.
class AddressSearchTest : public ::testing::Test {
 protected:
  AddressSearch Search() {
    AddressSearch s;
    s.lan = {"192.168.1.5", "10.0.0.7"};
    s.port = "18091";
    s.hosted = "https://hosted.example";
    s.mdns = "http://box.local:18091";
    s.healthy = [this](const platform::CancelToken&, const std::string& a, std::chrono::milliseconds) {
      return answering.count(a) > 0;
    };
    s.verify = [this](const platform::CancelToken&, const std::string& a, const GatewayIdentity&,
                      std::chrono::milliseconds) {
      auto it = verdicts.find(a);
      // An address without an entry counts as unsure, so a test lists only the verdicts it cares
      // about.
      return it == verdicts.end() ? TokenVerdict::kUnsure : it->second;
    };
    return s;
  }
  std::set<std::string> answering;
  std::map<std::string, TokenVerdict> verdicts;
  std::ostringstream out;
  platform::CancelToken ctx;
  GatewayIdentity known{"ws1", "tok"};
};

TEST_F(AddressSearchTest, LanFirstAndTheLocalNameWhenItIsAcceptedToo) {
  // Without a workspace (pairing) whatever answers is accepted.
  answering = {"http://10.0.0.7:18091", "https://hosted.example"};
  EXPECT_EQ(*SearchGateway(ctx, GatewayIdentity{}, Search(), out, "vantrel"), "http://10.0.0.7:18091");
  answering.insert("http://box.local:18091");
  EXPECT_EQ(*SearchGateway(ctx, GatewayIdentity{}, Search(), out, "vantrel"), "http://box.local:18091");
  EXPECT_EQ(out.str(), "");
  // A ".local" name alone or localhost alone is never the answer.
  answering = {"http://box.local:18091", "http://localhost:18091"};
  EXPECT_FALSE(SearchGateway(ctx, GatewayIdentity{}, Search(), out, "vantrel").ok());
  // With a workspace, the issuer of its token is taken where it answers.
  answering = {"http://10.0.0.7:18091", "http://box.local:18091"};
  verdicts = {{"http://10.0.0.7:18091", TokenVerdict::kRecognised}};
  AddressSearch search = Search();
  // Upper case and a trailing slash must not stop this from matching the candidate; both are
  // normalised away before the comparison.
  search.issuer = "HTTP://10.0.0.7:18091/";
  EXPECT_EQ(*SearchGateway(ctx, known, search, out, "vantrel"), "http://10.0.0.7:18091");
}

// The workspace's token goes to the gateway recorded as its issuer and to
// nothing else that answers: not a LAN address, not localhost, not the
// machine's ".local" name, not the hosted gateway.
TEST_F(AddressSearchTest, TheTokenGoesOnlyToItsIssuer) {
  answering = {"http://192.168.1.5:18091", "http://10.0.0.7:18091", "http://localhost:18091",
               "http://box.local:18091", "https://hosted.example"};
  // Every address would accept the token, so the failure below can only come from not asking.
  for (const auto& a : answering) verdicts[a] = TokenVerdict::kRecognised;
  std::vector<std::string> asked;
  std::mutex mu;
  auto searching = [&](std::string issuer) {
    AddressSearch s = Search();
    s.issuer = std::move(issuer);
    // The original function is copied out first and captured by value: s.verify is about to be
    // replaced, and this local ends with the lambda call.
    auto verify = s.verify;
    s.verify = [&, verify](const platform::CancelToken& c, const std::string& a, const GatewayIdentity& id,
                           std::chrono::milliseconds limit) {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(a);
      return verify(c, a, id, limit);
    };
    return s;
  };
  auto r = SearchGateway(ctx, known, searching("http://127.0.0.1:18091"), out, "vantrel");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(asked, std::vector<std::string>{});
  EXPECT_EQ(r.error().message(),
            "这些地址答应了，但工作区的令牌只发给签发它的那台网关（http://127.0.0.1:18091），"
            "不发给在网络上找到的地址，所以没法确认它们是不是同一台：\n\n"
            "    · http://192.168.1.5:18091\n    · http://10.0.0.7:18091\n    · https://hosted.example\n"
            "    · http://box.local:18091\n\n"
            "  不确定的时候不改你的配置。确认其中一个就是那台网关的话，用 vantrel qr --api <地址> 明确指定。");
  EXPECT_EQ(out.str(), "");

  // The hosted gateway, when it issued the token, is asked and taken.
  EXPECT_EQ(*SearchGateway(ctx, known, searching("https://hosted.example"), out, "vantrel"), "https://hosted.example");
  // Exactly one entry, since the earlier search added none.
  EXPECT_EQ(asked, std::vector<std::string>{"https://hosted.example"});
}

TEST_F(AddressSearchTest, HostedGatewayWithNotice) {
  answering = {"https://hosted.example"};
  verdicts = {{"https://hosted.example", TokenVerdict::kRecognised}};
  AddressSearch search = Search();
  search.issuer = "https://hosted.example";
  EXPECT_EQ(*SearchGateway(ctx, known, search, out, "vantrel"), "https://hosted.example");
  EXPECT_EQ(out.str(),
            "\nⓘ 你自己的网关一个都没答应；托管网关认这个工作区的令牌：\n     https://hosted.example\n"
            "  改用它 —— 同一个工作区（令牌在那台后端上验过），没有新建任何东西。\n"
            "  想让内容全部留在自己机器上：本地起一个网关，然后\n     vantrel qr --api http://<你的局域网IP>:18091\n\n");
}

TEST_F(AddressSearchTest, RefusalsExplainWhatToDo) {
  answering = {"http://192.168.1.5:18091", "http://10.0.0.7:18091"};
  verdicts = {{"http://192.168.1.5:18091", TokenVerdict::kForeign}};
  AddressSearch search = Search();
  search.issuer = "http://192.168.1.5:18091";
  auto r = SearchGateway(ctx, known, search, out, "vantrel");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "找到的网关不是发这把令牌的那一台：\n\n"
            "    · http://192.168.1.5:18091 答应了，但它**不认**这个工作区的令牌 —— 那是**另一台服务器**，不是你换了地址。\n"
            "      令牌是发它的那台网关认的，这个工作区还在**原来那台**上。\n"
            "      把那台网关起起来再重跑，或者 vantrel qr --api <那台的地址> 明确指定。\n"
            "      别去跑 pair —— 那会新建一个空工作区。");

  // The same search object now sees no verdict for the issuer, which turns the refusal into an
  // unsure answer.
  verdicts.clear();
  r = SearchGateway(ctx, known, search, out, "vantrel");
  EXPECT_EQ(r.error().message(),
            "这些地址答应了，但**没能证明**它们认这个工作区的令牌（没答复 / 5xx / 超时）：\n\n"
            "    · http://192.168.1.5:18091\n\n"
            "  不确定的时候不改你的配置。等那台网关好了再重跑，或者 vantrel qr --api <地址> 明确指定。");

  answering = {"http://localhost:18091"};
  r = SearchGateway(ctx, GatewayIdentity{}, Search(), out, "vantrel");
  EXPECT_EQ(r.error().message().substr(0, r.error().message().find('\n')),
            "网关只在 localhost:18091 上答应，手机连不到它（在手机上 localhost 指手机自己）。");
  EXPECT_NE(r.error().message().find("试过的局域网地址：http://192.168.1.5:18091 http://10.0.0.7:18091\n"),
            std::string::npos);

  answering.clear();
  r = SearchGateway(ctx, known, Search(), out, "vantrel");
  // Each address is padded to 38 columns.
  EXPECT_NE(r.error().message().find("  试过：\n    http://192.168.1.5:18091" + std::string(14, ' ') + " 没反应\n"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("box.local"), std::string::npos);
}

TEST(MdnsOriginTest, Names) {
  EXPECT_EQ(MdnsOriginFor("box", "18091"), "http://box.local:18091");
  EXPECT_EQ(MdnsOriginFor(" Box.Local. ", "1"), "http://Box.Local:1");
  EXPECT_EQ(MdnsOriginFor("box.corp.lan", "1"), "");
  EXPECT_EQ(MdnsOriginFor("LOCALHOST", "1"), "");
  EXPECT_EQ(MdnsOriginFor(" ", "1"), "");
}

TEST(LanIPv4Test, NoLoopbackOrLinkLocal) {
  for (const auto& ip : LanIPv4()) {
    // rfind with position 0 can match only at the start, so 0 means the prefix is present. On a
    // machine without other interfaces the list is empty and the test passes without a check.
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
  }
}

}  // namespace
}  // namespace gateway
