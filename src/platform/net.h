// Internet addresses written as text, and a look at a loopback port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct IpAddress {
  bool v6 = false;
  // IPv4: the first four bytes; IPv6: all sixteen. Network order.
  std::array<std::uint8_t, 16> bytes{};
};

// The address `text` is in the strict forms: dotted decimal IPv4 with four
// parts, or IPv6 text. None for anything else (names, brackets, zones).
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// An IPv4 address in the lenient forms the classic resolver takes as well:
// fewer than four parts ("127.1"), and parts in hex ("0x7f") or octal
// ("0177"). None when `text` is none of them.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4Lenient(std::string_view text);

// An IPv4 address of one of this machine's network interfaces.
struct InterfaceAddress {
  std::string name;   // the interface's name (Windows: its friendly name)
  unsigned index = 0;  // its index (0: unknown)
  std::array<std::uint8_t, 4> ipv4{};
  bool up = false;
  bool loopback = false;
  bool multicast = false;  // it can send and receive multicast
};

// Every IPv4 address of every interface, in the system's order.
std::vector<InterfaceAddress> InterfaceAddresses();

// Whether something accepts a TCP connection on 127.0.0.1:`port` within
// `limit`. True when this cannot be told (no socket to be had): the caller's
// own request then decides.
bool LoopbackAccepts(int port, std::chrono::milliseconds limit);

}  // namespace platform
