/*
 * Parses IP addresses, lists the IPv4 addresses of the interfaces and probes a loopback port. The
 * functions share no state. Address bytes are kept in network order, so the first byte is the
 * first number of the dotted form.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

// IPv4 is tried first and fills only the first four bytes. The longest IPv6 text has 45
// characters, so the length limit turns away no valid address.
std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.size() >= 64) return std::nullopt;
  const std::string t(text);
  IpAddress a;
  if (::inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

// inet_aton also takes short, hex and octal forms: "127.1" and "0x7f000001" both give 127, 0, 0,
// 1.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4Lenient(std::string_view text) {
  if (text.size() >= 64) return std::nullopt;
  const std::string t(text);
  in_addr a{};
  if (::inet_aton(t.c_str(), &a) == 0) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

// Gives one entry per address, so an interface with two addresses appears twice; a failed query
// gives an empty list.
std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    InterfaceAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(a.ipv4.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      std::memcpy(a.ipv4.data(), in6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    a.name = i->ifa_name != nullptr ? i->ifa_name : "";
    a.index = ::if_nametoindex(a.name.c_str());
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

bool LoopbackAccepts(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // With no socket to probe with, the answer is true: the port counts as accepting unless a probe
  // showed otherwise.
  if (fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connect makes the socket writable too, so SO_ERROR must be read to tell it from
    // success. A timeout makes poll return 0, which gives false.
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace platform
