/*
 * Announces the gateway's port, device and workspace over multicast DNS and renews the
 * announcement when the machine's IPv4 addresses change. StartLocalGatewayHeartbeat derives the
 * advert from the configuration and hands it to StartBuiltinMDNSHeartbeat, which publishes once on
 * the caller's thread and then starts a watch thread. That thread compares address sets at each
 * interval, closes the old publication and makes a new one. Each built-in publication has its own
 * detached serving thread, tied to its handle by a shared State. Failures become printed lines,
 * and the returned function cancels the watch and joins it.
 */
#include "workspaces/heartbeat.h"

#include <utf8proc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/unicode.h"
#include "platform/os.h"
#include "workspaces/mdns_responder.h"
#include "workspaces/text_util.h"

namespace workspaces {
namespace {

// Only the wording in the messages; the loop waits for env.every, so a change to the default there
// needs a change here too.
constexpr const char* kEvery = "15s";

// Process-wide, so the firewall hint appears once however many heartbeats are started.
std::once_flag g_firewall_once;

std::string Joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The dotted quad of an IPv4 address given as "a.b.c.d/len" or
// "::ffff:a.b.c.d/len"; "" for anything else and for 127.0.0.0/8.
std::string IPv4Of(std::string_view addr) {
  auto slash = addr.find('/');
  if (slash != std::string_view::npos) addr = addr.substr(0, slash);
  for (std::string_view mapped : {"::ffff:", "::FFFF:"}) {
    if (addr.starts_with(mapped)) addr.remove_prefix(mapped.size());
  }
  unsigned p[4];
  char tail = 0;
  std::string s(addr);
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &p[0], &p[1], &p[2], &p[3], &tail) != 4) return {};
  for (unsigned v : p) {
    if (v > 255) return {};
  }
  if (p[0] == 127) return {};
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// The scheme (lower-cased) and the explicit port of an address; false when
// it has no "scheme://host" form.
bool SchemeAndPort(std::string_view api, std::string& scheme, std::string& port, std::string& host) {
  auto sep = api.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = base::ToLower(api.substr(0, sep));
  std::string_view auth = api.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // Drops user information, so "user:pw@host:80" is not split at the wrong colon.
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty()) return false;
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address. "[::1]:8080" gives host "[::1]", brackets
  // kept, and port "8080".
  if (auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = auth.rfind(':');
  }
  port = colon == std::string_view::npos ? std::string() : std::string(auth.substr(colon + 1));
  host = base::ToLower(auth.substr(0, colon));
  return true;
}

// The handle of one publication. State is shared with the detached serving thread, which may
// outlive the handle when Close runs out of time.
class BuiltinPublication : public Publication {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Set by the serving thread as its last step, under mu.
    bool done = false;
  };
  BuiltinPublication(std::string name, platform::CancelToken cancel, std::shared_ptr<State> state)
      : name_(std::move(name)), cancel_(std::move(cancel)), state_(std::move(state)) {}
  ~BuiltinPublication() override { Close(); }
  std::string name() const override { return name_; }
  void Close() override {
    // Cancel comes before the wait, because the serving thread sets done only after its run has
    // ended. A second call, such as the destructor's, returns at once when done is already set.
    cancel_.Cancel();
    std::unique_lock<std::mutex> l(state_->mu);
    state_->cv.wait_for(l, std::chrono::seconds(3), [&] { return state_->done; });
  }

 private:
  std::string name_;
  platform::CancelToken cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::map<std::string, std::string> LocalGatewayAdvert::TXTMap() const {
  std::map<std::string, std::string> m;
  for (const auto& t : txt) {
    // Only the first "=" splits, so "a=b=c" gives key "a" with value "b=c"; a string without "="
    // becomes a key with an empty value.
    auto eq = t.find('=');
    if (eq == std::string::npos) {
      m[t] = "";
    } else {
      m[t.substr(0, eq)] = t.substr(eq + 1);
    }
  }
  return m;
}

std::optional<LocalGatewayAdvert> DiscoveryRegistration(const front::Config* cfg) {
  if (!cfg || cfg->ws.empty() || cfg->device.empty()) return std::nullopt;
  std::string scheme, port_text, host;
  if (!SchemeAndPort(Trimmed(cfg->api), scheme, port_text, host) || scheme != "http") return std::nullopt;
  // A gateway on this machine's loopback is out of a phone's reach: telling
  // the network about it would only mislead.
  if (host == "localhost" || host.starts_with("127.") || host == "[::1]") return std::nullopt;
  // The http default, used when the address names no port.
  int port = 80;
  if (!port_text.empty()) {
    // Five digits at most keep std::stoi from overflowing; values such as 0 or 70000 get this far
    // and fail the range check below.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    port = std::stoi(port_text);
    if (port <= 0 || port > 65535) return std::nullopt;
  }
  LocalGatewayAdvert a;
  a.name = BonjourServiceName(cfg->device);
  a.port = port;
  a.txt = {"device=" + cfg->device, "workspace=" + cfg->ws, "scheme=http"};
  return a;
}

std::string BonjourServiceName(std::string_view device) {
  std::string out;
  std::size_t pos = 0;
  // The length is tested before a character is added. With 59 bytes so far, a 4-byte character
  // still fits and gives 63, the limit of a DNS label.
  while (pos < device.size() && out.size() < 60) {
    auto r = base::DecodeRune(device, pos);
    // Moves on by at least one byte, so undecodable input cannot stall the loop.
    pos += std::max<std::size_t>(r.size, 1);
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r.rune));
    // Letters, decimal digits, "-" and "_" are kept; each other character or invalid sequence
    // becomes one "-", so "My Mac" gives "My-Mac".
    bool keep = r.valid && (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                            cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND ||
                            r.rune == '-' || r.rune == '_');
    if (keep) {
      base::AppendRune(out, r.rune);
    } else {
      out += '-';
    }
  }
  // Reached with an empty result only for an empty device; a name made of symbols alone comes out
  // as hyphens.
  return out.empty() ? "marrowbay-device" : out;
}

std::string DiscoveryImpl(std::string_view platform, std::string_view setting) {
  // The setting matters on darwin only, where any value other than the built-in word, including
  // none, selects the system tool.
  if (platform == "darwin" && base::ToLower(Trimmed(setting)) != kBuiltinDiscovery) return "dns-sd";
  return std::string(kBuiltinDiscovery);
}

std::vector<std::string> IPv4SetOf(const std::vector<IfaceSnapshot>& ifaces) {
  std::vector<std::string> out;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addrs) {
      std::string v4 = IPv4Of(a);
      if (!v4.empty()) out.push_back(v4);
    }
  }
  // Sorting and removing duplicates lets two snapshots be compared with plain !=, whatever order
  // the interfaces were listed in.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> LocalIPv4Set() {
  std::vector<IfaceSnapshot> snaps;
  // Each link counts as up and not loopback. The "/32" only supplies the address/prefix form and
  // is cut off again by IPv4Of.
  for (const auto& l : platform::MulticastLinks()) snaps.push_back({true, false, {l.address + "/32"}});
  return IPv4SetOf(snaps);
}

bool DiscoveryNeedsReregister(bool live, const std::vector<std::string>& last, const std::vector<std::string>& now) {
  // With nothing published, an unchanged address set still asks for an attempt; this is what
  // retries a failed publication at each interval. Without addresses there is nothing to try.
  if (!live) return !now.empty();
  return now != last;
}

base::Result<std::shared_ptr<Publication>> PublishBuiltinMDNS(const platform::CancelToken& ctx,
                                                              const std::string& name, int port,
                                                              const std::vector<std::string>& txt, std::ostream& out) {
  mdns::ServiceDef def;
  def.instance = name;
  def.type = std::string(kServiceType);
  def.domain = "local";
  def.port = port;
  // Used only for its TXTMap, which turns the "key=value" strings into the map the service
  // definition takes.
  LocalGatewayAdvert advert;
  advert.txt = txt;
  def.txt = advert.TXTMap();
  auto built = mdns::BuildService(def);
  if (!built.ok()) return built.error();
  auto responder = mdns::NewResponder();
  if (!responder.ok()) return base::Error::New("监听 UDP 5353 失败: " + responder.error().message());
  auto probed = (*responder)->Probe(ctx, *built);
  if (!probed.ok()) {
    return base::Error::New("探测 " + built->instance + "." + built->type + "." + built->domain +
                            ". 失败: " + probed.error().message());
  }
  // Registers the service that probing returned, not the one built above; its instance name is
  // also the one the handle reports.
  if (auto err = (*responder)->Add(*probed)) return err;
  // A child token lets Close end this publication without cancelling the caller's token.
  platform::CancelToken pub = ctx.Child();
  auto state = std::make_shared<BuiltinPublication::State>();
  std::shared_ptr<mdns::Responder> serving(std::move(*responder));
  // The thread keeps the responder and State alive through its own shared pointers, but holds out
  // by reference. The stream must outlive the thread, even when Close has stopped waiting for it.
  std::thread([serving, pub, state, &out] {
    base::Error err = serving->Run(pub);
    // An error after cancellation belongs to a normal stop and is not printed.
    if (err && !pub.Cancelled()) {
      out << "  ⚠️ Device Heartbeat（" << kBuiltinLabel << "）退出: " << err.message() << "\n" << std::flush;
    }
    // Setting done under the mutex keeps the waiter in Close from missing the wake-up between its
    // test and its sleep.
    std::lock_guard<std::mutex> l(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  return std::shared_ptr<Publication>(std::make_shared<BuiltinPublication>(probed->instance, pub, state));
}

std::function<void()> StartBuiltinMDNSHeartbeat(const platform::CancelToken& ctx, const std::string& device,
                                                const std::string& name, int port, const std::vector<std::string>& txt,
                                                HeartbeatEnv env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  if (env.os.empty()) env.os = std::string(platform::HostOsWord());
  if (!env.publish) {
    env.publish = [&out](const platform::CancelToken& c, const std::string& n, int p, const std::vector<std::string>& t) {
      return PublishBuiltinMDNS(c, n, p, t, out);
    };
  }
  if (env.os == "windows") {
    std::call_once(g_firewall_once, [&] {
      out << "  ℹ️ Windows 首次监听 UDP 5353 会弹「Windows 安全中心警报」：勾上「专用网络」点「允许访问」，否则手机发现不了这台机器（不弹就是已经放行过）\n";
    });
  }
  platform::CancelToken run = ctx.Child();
  // Taken before the first publication, so an address change while that is under way shows up as a
  // difference in the first round.
  std::vector<std::string> last = env.ipv4_set();
  std::shared_ptr<Publication> live;
  auto first = env.publish(run, name, port, txt);
  if (first.ok()) {
    live = *first;
    out << "Device Heartbeat " << device << " · " << kBuiltinLabel << " " << kServiceType << " · 实例 " << live->name()
        << " · 每 " << kEvery << " 巡检网卡，换网自动重发布\n";
  } else {
    out << "  ⚠️ Device Heartbeat（" << kBuiltinLabel << "）注册失败: " << first.error().message() << " · 每 " << kEvery
        << " 重试\n";
  }
  out.flush();

  // The thread works on its own copies of last and live; from here on only it replaces the
  // publication. The stream is held by reference and must stay valid until the stop function has
  // returned.
  auto watch = std::make_shared<std::thread>([run, env, device, name, port, txt, last, live, &out]() mutable {
    while (!run.WaitFor(env.every)) {
      auto now = env.ipv4_set();
      if (!DiscoveryNeedsReregister(live != nullptr, last, now)) continue;
      // The old publication is closed before the new one probes for the same name, so that the two
      // do not meet on the network.
      if (live) live->Close();
      live.reset();
      // Recorded even if publishing then fails; the retry depends on live being empty, not on this
      // set.
      last = now;
      // The notice is printed once per outage: in the next round nothing is live and the set is
      // still empty, so the check above skips the round.
      if (now.empty()) {
        out << "  ⚠️ Device Heartbeat（" << kBuiltinLabel << "）：本机没有可用的 IPv4 地址，已暂停发布，有网了自动恢复\n"
            << std::flush;
        continue;
      }
      auto again = env.publish(run, name, port, txt);
      if (again.ok()) {
        live = *again;
        out << "Device Heartbeat " << device << " · " << kBuiltinLabel << " 网络变了，已用新地址重发布（"
            << Joined(now, ", ") << "）\n"
            << std::flush;
      } else if (run.Cancelled()) {
        // A publication that fails because the heartbeat is being stopped is not reported as an
        // error.
        break;
      } else {
        out << "  ⚠️ Device Heartbeat（" << kBuiltinLabel << "）换网后重注册失败: " << again.error().message() << " · 每 "
            << kEvery << " 重试\n"
            << std::flush;
      }
    }
    // Runs on this thread before it ends, so joining the watch also covers closing the last
    // publication.
    if (live) live->Close();
  });
  // Stops once, also when the function is dropped without being called.
  struct Stopper {
    platform::CancelToken run;
    std::shared_ptr<std::thread> watch;
    std::once_flag once;
    void Stop() {
      // The stop function and the destructor can both get here. The first call does the work, and
      // a concurrent one waits for it to finish.
      std::call_once(once, [&] {
        run.Cancel();
        // The join means stopping must not be done from the watch thread itself.
        if (watch->joinable()) watch->join();
      });
    }
    ~Stopper() { Stop(); }
  };
  // std::function needs a copyable callable and a once_flag cannot be copied, so the copies share
  // one Stopper; dropping the last copy stops the heartbeat.
  auto stopper = std::make_shared<Stopper>();
  stopper->run = run;
  stopper->watch = watch;
  return [stopper] { stopper->Stop(); };
}

std::function<void()> StartLocalGatewayHeartbeat(const platform::CancelToken& ctx, const front::Config& cfg,
                                                 HeartbeatEnv env) {
  auto advert = DiscoveryRegistration(&cfg);
  // With nothing to announce the caller still gets a callable stop function and need not test for
  // it.
  if (!advert) return [] {};
  std::string os = env.os.empty() ? std::string(platform::HostOsWord()) : env.os;
  std::string setting;
  // A supplied setting function takes the place of the environment variable, which is then not
  // read.
  if (env.discovery_setting) {
    setting = env.discovery_setting();
  } else if (const char* v = std::getenv("MARROWBAY_DISCOVERY_IMPL")) {
    setting = v;
  }
  std::ostream& out = env.out ? *env.out : std::cout;
  // This choice affects the printed notice only; the built-in responder is started in either case.
  if (DiscoveryImpl(os, setting) == "dns-sd") {
    // The system tool exists on darwin only; this build has no dns-sd path.
    out << "  ⚠️ 这台机器没有 dns-sd 工具，改用内置的 " << kBuiltinLabel << " 应答器\n";
  }
  return StartBuiltinMDNSHeartbeat(ctx, cfg.device, advert->name, advert->port, advert->txt, std::move(env));
}

}  // namespace workspaces
