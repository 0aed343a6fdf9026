#include "platform/multicast.h"

#include "platform/net.h"

namespace platform {
namespace {

// One link per interface index (its first address), up, and loopback or
// able to multicast as asked.
std::vector<MulticastLink> LinksOfKind(bool loopback) {
  std::vector<MulticastLink> out;
  for (const InterfaceAddress& a : InterfaceAddresses()) {
    if (!a.up || a.index == 0 || a.loopback != loopback) continue;
    if (!loopback && !a.multicast) continue;
    bool seen = false;
    for (const auto& l : out) seen = seen || l.index == a.index;
    if (seen) continue;
    out.push_back({a.name, a.index,
                   std::to_string(a.ipv4[0]) + "." + std::to_string(a.ipv4[1]) + "." + std::to_string(a.ipv4[2]) + "." +
                       std::to_string(a.ipv4[3])});
  }
  return out;
}

}  // namespace

std::vector<MulticastLink> MulticastLinks() { return LinksOfKind(false); }
std::vector<MulticastLink> LoopbackLinks() { return LinksOfKind(true); }

}  // namespace platform
