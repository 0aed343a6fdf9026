/*
 * Collects the addresses at which a gateway could answer and probes them in parallel, one thread
 * per candidate. SearchGateway works on an AddressSearch that carries both the addresses and the
 * probe functions, so a test can replace the network. Each thread records its findings in its own
 * Candidate; the choice is made after all threads have joined, by role and not by speed of answer.
 * When nothing can be chosen, the same records decide which explanation the returned error
 * carries, from a gateway that refused the token down to no answer at all.
 */
#include "gateway/address_search.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>

#include "base/unicode.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "vocab/text_util.h"

#ifndef VT_HOSTED_GATEWAY
#define VT_HOSTED_GATEWAY "https://gateway.marrowbay.example"
#endif

namespace gateway {

std::string GatewayPort() {
  const char* p = std::getenv("MARROWBAY_PORT");
  if (p != nullptr && *p != '\0') return p;
  return "18091";
}

std::string HostedGatewayEndpoint() { return VT_HOSTED_GATEWAY; }

std::vector<std::string> LanIPv4() {
  std::vector<std::string> out;
  for (const platform::InterfaceAddress& a : platform::InterfaceAddresses()) {
    const auto& b = a.ipv4;
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                  std::to_string(b[3]));
  }
  return out;
}

std::string MdnsOriginFor(std::string_view host, std::string_view port) {
  std::string name(vocab::text::TrimSpace(host));
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string lower = base::ToLower(name);
  if (name.empty() || lower == "localhost") return "";
  bool dot_local = lower.size() >= 6 && lower.compare(lower.size() - 6, 6, ".local") == 0;
  if (!dot_local) {
    // A dotted name outside ".local" belongs to ordinary DNS, so no mDNS origin is derived from
    // it.
    if (name.find('.') != std::string::npos) return "";
    name += ".local";
  }
  return "http://" + name + ":" + std::string(port);
}

std::string MdnsOrigin(std::string_view port) {
  auto host = platform::HostName();
  if (!host.ok()) return "";
  return MdnsOriginFor(*host, port);
}

AddressSearch DefaultAddressSearch(std::string issuer) {
  AddressSearch s;
  s.issuer = std::move(issuer);
  s.lan = LanIPv4();
  s.port = GatewayPort();
  s.hosted = HostedGatewayEndpoint();
  // Needs s.port, so it must stay after the port is set.
  s.mdns = MdnsOrigin(s.port);
  s.healthy = HealthyWithin;
  s.verify = VerifyWorkspaceTokenWithin;
  return s;
}

bool SameGatewayAddress(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t(vocab::text::TrimSpace(s));
    while (!t.empty() && t.back() == '/') t.pop_back();
    return base::ToLower(t);
  };
  const std::string na = norm(a);
  // Two blank addresses do not count as equal, so an unset issuer matches no candidate and the
  // token goes to nobody.
  return !na.empty() && na == norm(b);
}

namespace {

enum class Role { kLan, kLocalhost, kHosted, kMdns };

struct Candidate {
  std::string address;
  std::chrono::milliseconds limit;
  Role role;
  bool answered = false;
  TokenVerdict verdict = TokenVerdict::kUnsure;
  bool accepted = false;
  // Answered, but not the token's issuer: never asked about the token.
  bool unasked = false;
};

std::string PadRight(const std::string& s, std::size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

std::string ExplainOtherServer(const std::string& address, std::string_view prog) {
  return "    · " + address + " 答应了，但它**不认**这个工作区的令牌 —— 那是**另一台服务器**，不是你换了地址。\n" +
         "      令牌是发它的那台网关认的，这个工作区还在**原来那台**上。\n" + "      把那台网关起起来再重跑，或者 " +
         std::string(prog) + " qr --api <那台的地址> 明确指定。\n" + "      别去跑 pair —— 那会新建一个空工作区。";
}

}  // namespace

base::Result<std::string> SearchGateway(const platform::CancelToken& ctx, const GatewayIdentity& id,
                                        const AddressSearch& search, std::ostream& out, std::string_view prog) {
  // The list must be complete before the first thread starts: the threads hold references to its
  // elements, which a later push_back could move. Its order is also the order of addresses in the
  // error texts.
  std::vector<Candidate> cands;
  for (const auto& ip : search.lan) {
    cands.push_back({"http://" + ip + ":" + search.port, search.local_limit, Role::kLan});
  }
  cands.push_back({"http://localhost:" + search.port, search.local_limit, Role::kLocalhost});
  cands.push_back({search.hosted, ProbeBudget(search.hosted), Role::kHosted});
  if (!search.mdns.empty()) cands.push_back({search.mdns, search.local_limit, Role::kMdns});

  bool known = id.Known();
  std::vector<std::thread> probes;
  for (auto& c : cands) {
    // healthy and verify may be called from several threads at once, so any replacement must allow
    // that. The captured references stay valid because all threads are joined in this function.
    probes.emplace_back([&ctx, &id, &search, &c, known] {
      if (!search.healthy(ctx, c.address, c.limit)) return;
      c.answered = true;
      if (!known) {
        c.accepted = true;
      } else if (!SameGatewayAddress(c.address, search.issuer)) {
        c.unasked = true;
      } else {
        // The second request gets the full limit again, so asking the issuer may take up to two
        // limits, 2 x 1200 ms for a local address with the default setting.
        c.verdict = search.verify(ctx, c.address, id, c.limit);
        c.accepted = c.verdict == TokenVerdict::kRecognised;
      }
    });
  }
  for (auto& t : probes) t.join();

  const Candidate* mdns = nullptr;
  const Candidate* hosted = nullptr;
  const Candidate* localhost = nullptr;
  const Candidate* first_lan = nullptr;
  for (const auto& c : cands) {
    if (c.role == Role::kMdns) mdns = &c;
    if (c.role == Role::kHosted) hosted = &c;
    if (c.role == Role::kLocalhost) localhost = &c;
    // The first accepted entry of search.lan wins, whichever thread finished first.
    if (c.role == Role::kLan && c.accepted && first_lan == nullptr) first_lan = &c;
  }
  // The ".local" name is only a substitute for an accepted LAN address; accepted alone, it is
  // passed over.
  if (first_lan != nullptr) return (mdns != nullptr && mdns->accepted) ? mdns->address : first_lan->address;
  if (hosted != nullptr && hosted->accepted) {
    if (known) {
      out << "\nⓘ 你自己的网关一个都没答应；托管网关认这个工作区的令牌：\n     " << hosted->address
          << "\n  改用它 —— 同一个工作区（令牌在那台后端上验过），没有新建任何东西。\n"
             "  想让内容全部留在自己机器上：本地起一个网关，然后\n     "
          << prog << " qr --api http://<你的局域网IP>:" << search.port << "\n\n";
    } else {
      out << "\nⓘ 你自己的网关一个都没答应，所以这个工作区建在了托管网关上：\n     " << hosted->address
          << "\n  你说的话、执行摘要、diff 片段都会经过那台服务器。\n"
             "  想让这些全部留在自己机器上：本地起一个网关，然后重跑\n     "
          << prog << " pair --api http://<你的局域网IP>:" << search.port << "\n\n";
    }
    out.flush();
    return hosted->address;
  }
  if (known) {
    std::string foreign, unsure, unasked;
    for (const auto& c : cands) {
      if (!c.answered) continue;
      if (c.unasked) {
        // Localhost is left out because a phone could not use it; if it alone answered, the list
        // stays empty and control reaches the localhost explanation below.
        if (c.role != Role::kLocalhost) unasked += "\n    · " + c.address;
        continue;
      }
      if (c.verdict == TokenVerdict::kForeign) foreign.append("\n").append(ExplainOtherServer(c.address, prog));
      if (c.verdict == TokenVerdict::kUnsure) unsure += "\n    · " + c.address;
    }
    // A definite refusal is reported ahead of doubt, and doubt ahead of addresses that were not
    // asked; each stage returns, so the order of these tests sets the priority.
    if (!foreign.empty()) {
      std::string unsure_lines;
      for (const auto& c : cands) {
        if (c.answered && !c.unasked && c.verdict == TokenVerdict::kUnsure) {
          unsure_lines += "\n    · " + c.address + " 答应了，但没能证明它认这把令牌 —— 不确定，不动。";
        }
      }
      return base::Error::New("找到的网关不是发这把令牌的那一台：\n" + foreign + unsure_lines);
    }
    if (!unsure.empty()) {
      return base::Error::New("这些地址答应了，但**没能证明**它们认这个工作区的令牌（没答复 / 5xx / 超时）：\n" + unsure +
                              "\n\n  不确定的时候不改你的配置。等那台网关好了再重跑，或者 " + std::string(prog) +
                              " qr --api <地址> 明确指定。");
    }
    if (!unasked.empty()) {
      return base::Error::New(
          "这些地址答应了，但工作区的令牌只发给签发它的那台网关" +
          (search.issuer.empty() ? std::string() : "（" + search.issuer + "）") +
          "，不发给在网络上找到的地址，所以没法确认它们是不是同一台：\n" + unasked +
          "\n\n  不确定的时候不改你的配置。确认其中一个就是那台网关的话，用 " + std::string(prog) +
          " qr --api <地址> 明确指定。");
    }
  }
  // Pairing accepts an answering localhost as well, yet the choice above does not consider it, so
  // it ends here as an error.
  if (localhost != nullptr && localhost->answered) {
    std::string lans;
    for (const auto& c : cands) {
      if (c.role != Role::kLan) continue;
      if (!lans.empty()) lans += " ";
      lans += c.address;
    }
    return base::Error::New("网关只在 localhost:" + search.port +
                            " 上答应，手机连不到它（在手机上 localhost 指手机自己）。\n试过的局域网地址：" + lans +
                            "\n托管网关 " + search.hosted +
                            " 也没有答应。\n\n要么让网关监听 0.0.0.0，要么用 --api "
                            "明确指定一个手机能访问的地址。\n什么都没建，也什么都没丢——改好了重跑这条命令就行。");
  }
  std::string tried;
  for (const auto& c : cands) {
    if (c.role == Role::kMdns) continue;
    tried += "\n    " + PadRight(c.address, 38) + " 没反应";
  }
  std::string p(prog);
  return base::Error::New("没有任何网关答应——你的网络里没有，托管的那个也没有。\n\n  试过：" + tried +
                          "\n\n  挑一条：\n    · 自己在跑网关 → 先把它起起来，再重跑 " + p +
                          " pair\n    · 在需要登录的公司/公共网络里 → 托管网关可能被挡了，换个网络试试\n    · "
                          "已经知道地址 → " +
                          p + " pair --api <地址>\n\n  什么都没建，也什么都没丢。哪一个起来了就重跑这条命令。");
}

base::Result<std::string> GuessPhoneReachableAPIFor(const platform::CancelToken& ctx, const GatewayIdentity& id,
                                                    const std::string& issuer, std::ostream& out,
                                                    std::string_view prog) {
  return SearchGateway(ctx, id, DefaultAddressSearch(issuer), out, prog);
}

}  // namespace gateway
