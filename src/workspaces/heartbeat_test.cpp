/*
 * Checks how a device's announcement on the local network is derived from the configuration, kept
 * in step with the machine's IPv4 addresses and written as mDNS packets. The pure helpers run over
 * tables of inputs, while the heartbeat itself runs against FakeNet, whose Env puts a scripted
 * address reader and a fake publisher into HeartbeatEnv. The republishing tests start the
 * heartbeat, wait until the script has run out, stop it, and then read the text and counters. The
 * packet test passes bytes between Encode, Decode and Answer without a network.
 */
#include "workspaces/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "workspaces/mdns_responder.h"

namespace workspaces {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(HeartbeatTest, RegistrationFromTheConfiguration) {
  struct Case {
    std::string api;
    int port;  // 0: no announcement
  } cases[] = {
      {"http://192.168.1.5", 80},      {"http://192.168.1.5:18091/", 18091}, {"HTTP://lab.local:8080", 8080},
      {"https://gw.example.com", 0},   {"http://h:0", 0},                    {"http://h:65536", 0},
      {"http://h:80x", 0},             {"not a url", 0},                     {"http://[fe80::1]:7000/x", 7000},
      {"http://127.0.0.1:18091", 0},   {"http://LOCALHOST:1", 0},            {"http://[::1]:18091", 0},
  };
  // A URL without a port means 80 and the scheme's case does not matter. https, a loopback host in
  // any of its three spellings, and a port outside 1 to 65535 (0, 65536, "80x") give no
  // announcement.
  for (const auto& c : cases) {
    front::Config cfg;
    cfg.api = c.api;
    cfg.ws = "ws-1";
    cfg.device = "dev.local";
    auto a = DiscoveryRegistration(&cfg);
    if (c.port == 0) {
      EXPECT_FALSE(a) << c.api;
      continue;
    }
    ASSERT_TRUE(a) << c.api;
    EXPECT_EQ(a->port, c.port) << c.api;
    // The dot becomes a dash in the instance name only; the TXT entry keeps the device name as
    // configured.
    EXPECT_EQ(a->name, "dev-local");
    EXPECT_THAT(a->txt, ElementsAre("device=dev.local", "workspace=ws-1", "scheme=http"));
    EXPECT_EQ(a->TXTMap().size(), 3u);
  }
  front::Config no_device;
  no_device.api = "http://h:1";
  no_device.ws = "ws";
  EXPECT_FALSE(DiscoveryRegistration(&no_device));
  EXPECT_FALSE(DiscoveryRegistration(nullptr));

  // Each entry is split at its first "=", so "k=2=3" gives "2=3" and, being later, replaces "1".
  // An entry without "=" maps to an empty value.
  LocalGatewayAdvert a;
  a.txt = {"k=1", "k=2=3", "bare"};
  EXPECT_EQ(a.TXTMap(), (std::map<std::string, std::string>{{"bare", ""}, {"k", "2=3"}}));
}

TEST(HeartbeatTest, InstanceNames) {
  // 59 letters and two three-byte characters. Cutting to 60 characters keeps the first of the two
  // whole, which makes 59 + 3 = 62 bytes, within the 63 that a DNS label allows.
  std::string zh59 = std::string(59, 'a') + "中文";
  struct Case {
    std::string device, want;
  } cases[] = {
      {"dev.local", "dev-local"},
      {"Lab PC #2", "Lab-PC--2"},
      {"研发机", "研发机"},
      {std::string(100, 'x'), std::string(60, 'x')},
      {zh59, std::string(59, 'a') + "中"},
      {"a\xff" "b", "a-b"},
      {"", "marrowbay-device"},
  };
  // The invalid byte in the "a\xff" row turns into one dash. That literal is split because "b" is
  // a hex digit and would otherwise be read as part of the escape.
  for (const auto& c : cases) EXPECT_EQ(BonjourServiceName(c.device), c.want) << c.device;
  EXPECT_EQ(BonjourServiceName(zh59).size(), 62u);
}

TEST(HeartbeatTest, MechanismAndAddressSet) {
  // The system tool is chosen on darwin alone, unless the setting, trimmed and compared without
  // case, asks for the built-in one. On the other systems "dns-sd" has no effect.
  EXPECT_EQ(DiscoveryImpl("darwin", ""), "dns-sd");
  EXPECT_EQ(DiscoveryImpl("darwin", "  BUILTIN "), kBuiltinDiscovery);
  EXPECT_EQ(DiscoveryImpl("windows", "dns-sd"), kBuiltinDiscovery);
  EXPECT_EQ(DiscoveryImpl("linux", "dns-sd"), kBuiltinDiscovery);

  std::vector<IfaceSnapshot> ifaces = {
      {true, false, {"192.168.1.9/24", "fe80::1/64"}},
      {true, false, {"10.0.0.2/8", "::ffff:192.168.1.9/120"}},
      {false, false, {"172.16.0.1/16"}},
      {true, true, {"127.0.0.1/8"}},
      {true, false, {"127.0.1.1/8", "169.254.3.4/16", "bogus"}},
  };
  EXPECT_THAT(IPv4SetOf(ifaces), ElementsAre("10.0.0.2", "169.254.3.4", "192.168.1.9"));
  // While nothing is published, a non-empty current set is enough to register. Once something is
  // published, any difference counts, including a change to the empty set, which is how an
  // unplugged cable leads to a pause.
  EXPECT_TRUE(DiscoveryNeedsReregister(false, {}, {"10.0.0.2"}));
  EXPECT_FALSE(DiscoveryNeedsReregister(false, {"10.0.0.2"}, {}));
  EXPECT_FALSE(DiscoveryNeedsReregister(true, {"a", "b"}, {"a", "b"}));
  EXPECT_TRUE(DiscoveryNeedsReregister(true, {"a"}, {"a", "b"}));
  EXPECT_TRUE(DiscoveryNeedsReregister(true, {"a"}, {}));
}

// A scripted network: each check reads the next address set; publications
// fail while `fail` is set.
struct FakeNet {
  // Held by the reader, the publisher and Close, which all touch the script position or the
  // counters.
  std::mutex mu;
  std::vector<std::vector<std::string>> sets;
  std::size_t next = 0;
  bool fail = false;
  int published = 0, closed = 0;

  // Keeps a plain pointer to the FakeNet, which must therefore outlive its publications. The fixed
  // name differs from the requested "lab-pc", so the expected text shows that the name is taken
  // from the publication.
  struct Pub : Publication {
    FakeNet* net;
    explicit Pub(FakeNet* n) : net(n) {}
    std::string name() const override { return "lab-pc-2"; }
    void Close() override {
      std::lock_guard<std::mutex> l(net->mu);
      ++net->closed;
    }
  };
  // The callbacks capture this FakeNet and the env points at `out`, so both must live until the
  // heartbeat is stopped. The token is captured as a copy; cancelling it still wakes the test that
  // waits on its own.
  HeartbeatEnv Env(std::ostream& out, platform::CancelToken checks_done) {
    HeartbeatEnv env;
    env.out = &out;
    env.os = "linux";
    env.every = std::chrono::milliseconds(1);
    env.ipv4_set = [this, checks_done] {
      std::lock_guard<std::mutex> l(mu);
      // The first read past the end shows that the last scripted set has been dealt with, so this
      // is the moment to wake the test. Later reads repeat the last set; `sets` must not be empty.
      if (next >= sets.size()) {
        checks_done.Cancel();
        return sets.back();
      }
      return sets[next++];
    };
    env.publish = [this](const platform::CancelToken&, const std::string&, int, const std::vector<std::string>&)
        -> base::Result<std::shared_ptr<Publication>> {
      std::lock_guard<std::mutex> l(mu);
      // Returns before the counter, so `published` counts successes only.
      if (fail) return base::Error::New("probe refused");
      ++published;
      return std::shared_ptr<Publication>(std::make_shared<Pub>(this));
    };
    return env;
  }
};

TEST(HeartbeatTest, RepublishesOnlyWhenTheAddressesChange) {
  FakeNet net;
  // start, same set reordered (sorted by the reader, so equal), unplugged,
  // still unplugged, back with a new address.
  net.sets = {{"10.0.0.2"}, {"10.0.0.2"}, {}, {}, {"10.0.0.3"}};
  std::ostringstream out;
  platform::CancelToken ctx, done;
  auto stop = StartBuiltinMDNSHeartbeat(ctx, "dev.local", "lab-pc", 18091, {}, net.Env(out, done));
  done.Wait();
  stop();
  // Set 1 publishes, set 2 changes nothing, set 3 closes and prints the pause, set 4 is silent and
  // set 5 publishes again. The text says 15s although this env checks every millisecond, so the
  // printed interval does not follow `every`.
  EXPECT_EQ(out.str(),
            "Device Heartbeat dev.local · mDNS（内置应答器） _marrowbay._tcp · 实例 lab-pc-2 · 每 15s 巡检网卡，换网自动重发布\n"
            "  ⚠️ Device Heartbeat（mDNS（内置应答器））：本机没有可用的 IPv4 地址，已暂停发布，有网了自动恢复\n"
            "Device Heartbeat dev.local · mDNS（内置应答器） 网络变了，已用新地址重发布（10.0.0.3）\n");
  EXPECT_EQ(net.published, 2);
  EXPECT_EQ(net.closed, 2) << "the paused one and the last one at stop";
  stop();  // a second call does nothing
}

TEST(HeartbeatTest, FailedPublicationIsRetriedWhileAddressesExist) {
  FakeNet net;
  net.fail = true;
  // Both sets are equal, so the second attempt can only come from the earlier failure, not from a
  // change of address.
  net.sets = {{"10.0.0.2"}, {"10.0.0.2"}};
  std::ostringstream out;
  platform::CancelToken ctx, done;
  auto stop = StartBuiltinMDNSHeartbeat(ctx, "d", "d", 80, {}, net.Env(out, done));
  done.Wait();
  stop();
  // Substrings are compared because the repeated last set may cause further retries before stop,
  // and their number is not fixed.
  EXPECT_THAT(out.str(), HasSubstr("  ⚠️ Device Heartbeat（mDNS（内置应答器））注册失败: probe refused · 每 15s 重试\n"));
  EXPECT_THAT(out.str(), HasSubstr("换网后重注册失败: probe refused · 每 15s 重试\n"));
  EXPECT_EQ(net.published, 0);

  // No announcement at all: the stop function returns at once.
  front::Config https;
  https.api = "https://gw.example.com";
  https.ws = "w";
  https.device = "d";
  std::ostringstream none;
  HeartbeatEnv env;
  env.out = &none;
  StartLocalGatewayHeartbeat(ctx, https, env)();
  EXPECT_EQ(none.str(), "");
}

TEST(HeartbeatTest, WindowsPrintsTheFirewallNoticeOnce) {
  FakeNet net;
  net.sets = {{"10.0.0.2"}};
  std::ostringstream out;
  // Both rounds write to the same stream, so the notice has to be remembered across heartbeats and
  // not per start.
  for (int i = 0; i < 2; ++i) {
    platform::CancelToken ctx, done;
    auto env = net.Env(out, done);
    env.os = "windows";
    env.discovery_setting = [] { return std::string("dns-sd"); };
    front::Config cfg;
    cfg.api = "http://10.0.0.2:18091";
    cfg.ws = "w";
    cfg.device = "d";
    auto stop = StartLocalGatewayHeartbeat(ctx, cfg, env);
    stop();
  }
  std::string s = out.str();
  // Equal first and last positions mean at most one occurrence; the next check is needed because
  // two misses would be equal as well.
  EXPECT_EQ(s.find("Windows 安全中心警报"), s.rfind("Windows 安全中心警报"));
  EXPECT_NE(s.find("Windows 安全中心警报"), std::string::npos);
  EXPECT_EQ(s.find("dns-sd"), std::string::npos) << "the variable changes nothing on Windows";
}

TEST(MdnsWireTest, AnswersBrowseAndResolveQueries) {
  mdns::ServiceDef s;
  s.instance = "lab-pc";
  s.type = "_marrowbay._tcp";
  s.domain = "local";
  s.host = "labhost";
  s.port = 18091;
  s.txt = {{"device", "dev"}, {"scheme", "http"}};
  mdns::wire::Message q;
  q.id = 7;
  q.questions.push_back({"_marrowbay._tcp.local", mdns::wire::kPTR, false});
  auto decoded = mdns::wire::Decode(mdns::wire::Encode(q));
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->questions.size(), 1u);
  auto ans = mdns::wire::Answer(*decoded, s, "10.1.2.3");
  auto round = mdns::wire::Decode(mdns::wire::Encode(ans));
  ASSERT_TRUE(round.ok());
  EXPECT_TRUE(round->response);
  std::vector<int> types;
  for (const auto& r : round->answers) types.push_back(r.type);
  // One PTR question brings the SRV, TXT and A records along, in this order, which the indexes
  // below rely on.
  EXPECT_THAT(types, ElementsAre(mdns::wire::kPTR, mdns::wire::kSRV, mdns::wire::kTXT, mdns::wire::kA));
  // An A record holds the four address bytes. Each TXT string is preceded by its length: 0x0a for
  // the 10 bytes of "device=dev", 0x0b for the 11 of "scheme=http".
  EXPECT_EQ(round->answers[3].rdata, std::string("\x0a\x01\x02\x03", 4));
  EXPECT_EQ(round->answers[2].rdata, std::string("\x0a" "device=dev" "\x0b" "scheme=http"));

  mdns::wire::Message other;
  other.questions.push_back({"_other._tcp.local", mdns::wire::kPTR, false});
  EXPECT_THAT(mdns::wire::Answer(other, s, "10.1.2.3").answers, IsEmpty());

  // Known answers, as a browser writes them (names compressed against the
  // question): a PTR it holds with enough life left is not sent again.
  auto with_known = [](unsigned char ttl) {
    // The header announces one question and one answer. It is 12 bytes long, so the question's
    // name starts at offset 12, and \xc0\x0c below points there. The lengths are passed explicitly
    // because the literals contain zero bytes.
    std::string p("\0\0\0\0\0\x01\0\x01\0\0\0\0", 12);
    p += std::string("\x0a_marrowbay\x04_tcp\x05local\0\0\x0c\0\x01", 27);
    p += std::string("\xc0\x0c\0\x0c\0\x01\0\0\0", 9) + static_cast<char>(ttl);
    // The data length 9 is 1 + 6 for the label and 2 for the pointer. "LAB-pc" against "lab-pc"
    // shows that names match without regard to case.
    p += std::string("\0\x09\x06LAB-pc\xc0\x0c", 11);
    return p;
  };
  auto fresh = mdns::wire::Decode(with_known(100));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->answer_section, 1u);
  EXPECT_THAT(mdns::wire::Answer(*fresh, s, "10.1.2.3").answers, IsEmpty());
  // With 59 seconds left the PTR is sent again together with its companions; with 100 the whole
  // answer stayed empty.
  auto stale = mdns::wire::Decode(with_known(59));
  ASSERT_TRUE(stale.ok());
  std::vector<int> again;
  for (const auto& r : mdns::wire::Answer(*stale, s, "10.1.2.3").answers) again.push_back(r.type);
  EXPECT_THAT(again, ElementsAre(mdns::wire::kPTR, mdns::wire::kSRV, mdns::wire::kTXT, mdns::wire::kA));

  // Hostile packets: truncated, a compression loop.
  EXPECT_FALSE(mdns::wire::Decode(std::string("\0\0\0", 3)).ok());
  // The name at offset 12 is a pointer to offset 12, so following it without a limit would never
  // end.
  std::string loop("\0\0\0\0\0\x01\0\0\0\0\0\0\xc0\x0c\0\x01\0\x01", 18);
  EXPECT_FALSE(mdns::wire::Decode(loop).ok());

  // Refused are an instance name containing a dot and port 0; an empty host is filled in.
  EXPECT_FALSE(mdns::BuildService({"a.b", "_x._tcp", "local", "", 1, {}}).ok());
  EXPECT_FALSE(mdns::BuildService({"a", "_x._tcp", "local", "", 0, {}}).ok());
  auto ok = mdns::BuildService({"a", "_x._tcp", "local", "", 1, {}});
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->host.empty());
}

}  // namespace
}  // namespace workspaces
