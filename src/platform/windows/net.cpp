/*
 * Parses addresses, lists the IPv4 addresses of the adapters and probes a port on the loopback
 * address. The parsers and the probe make sure Winsock is started before they use it. When that
 * fails, the parsers give no value while the probe answers true. Listing adapters goes through the
 * IP helper library and gives an empty list on failure.
 */
#include "platform/net.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/wide.h"
#include "platform/windows/winsock.h"

namespace platform {
namespace {

bool WinsockReady() { return !win::StartWinsock(); }

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.size() >= 64 || !WinsockReady()) return std::nullopt;
  const std::string t(text);
  IpAddress a;
  // IPv4 is tried first and fills only the first four bytes; v6 tells the caller which form
  // `bytes` holds.
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

// inet_addr takes the same lenient forms as inet_aton; its one ambiguous
// answer (255.255.255.255 is also its failure) is told apart by the text.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4Lenient(std::string_view text) {
  if (text.empty() || text.size() >= 64 || !WinsockReady()) return std::nullopt;
  const std::string t(text);
  const unsigned long v = inet_addr(t.c_str());
  if (v == INADDR_NONE && t != "255.255.255.255") return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  // inet_addr gives network order, so the bytes in memory are already in written order: `127.1`
  // yields 127, 0, 0, 1.
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // A buffer that is too small makes the call write the needed size into `size`. The list can grow
  // between two calls, so this is tried up to three times.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      // One entry per address: an adapter with two IPv4 addresses appears twice, with the same
      // name and index.
      InterfaceAddress i;
      std::memcpy(i.ipv4.data(), &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, 4);
      i.name = a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string(a->AdapterName);
      i.index = static_cast<unsigned>(a->IfIndex);
      i.up = a->OperStatus == IfOperStatusUp;
      i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      i.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
      out.push_back(std::move(i));
    }
  }
  return out;
}

bool LoopbackAccepts(int port, std::chrono::milliseconds limit) {
  // Without a socket nothing can be tested, and the answer is then true; false means the
  // connection was tried and not made within the limit.
  if (!WinsockReady()) return true;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return true;
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // A nonblocking connect usually reports WSAEWOULDBLOCK and goes on in the background.
    ok = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(limit.count() / 1000);
    tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
    // Success shows in the writable set, a refused connection in the failed set, and a timeout
    // makes select return 0.
    ok = select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable);
  }
  closesocket(s);
  return ok;
}

}  // namespace platform
