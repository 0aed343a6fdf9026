// One UDP socket joined to an IPv4 multicast group on a set of links (the
// mDNS responder's), and the links themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// An IPv4 interface a multicast socket serves.
struct MulticastLink {
  std::string name;
  unsigned index = 0;
  std::string address;  // dotted quad
};

// The interfaces that are up, can multicast and are not loopback (one
// address each).
std::vector<MulticastLink> MulticastLinks();
// The loopback interface as a link (tests serve on it); none when the
// system shows none.
std::vector<MulticastLink> LoopbackLinks();

// One datagram that came in, with where it came from (IPv4 address and port
// in host order) and the index of the link it arrived on (0: unknown).
struct Datagram {
  std::string data;
  std::uint32_t from_addr = 0;
  std::uint16_t from_port = 0;
  unsigned ifindex = 0;
};

class MulticastSocket {
 public:
  virtual ~MulticastSocket() = default;
  // Waits until a datagram can be read: true when one can, false when the
  // time ran out; an error when the socket failed.
  virtual base::Result<bool> Wait(std::chrono::milliseconds limit) = 0;
  // Reads one datagram without waiting; false when none is there.
  virtual bool Receive(Datagram& d) = 0;
  // Sends to the group (on the socket's port) out of one link.
  virtual void SendGroup(const MulticastLink& link, const std::string& bytes) = 0;
  // Sends straight back to where a datagram came from.
  virtual void SendTo(const Datagram& to, const std::string& bytes) = 0;
  // The port the socket is bound to.
  virtual int LocalPort() const = 0;
};

// A socket bound to `port` (0: any free one) on every address, joined to the
// IPv4 group `group` (dotted quad) on each of `links`; the error names the
// step that failed.
base::Result<std::unique_ptr<MulticastSocket>> OpenMulticastSocket(const std::vector<MulticastLink>& links,
                                                                   const std::string& group, int port);

}  // namespace platform
