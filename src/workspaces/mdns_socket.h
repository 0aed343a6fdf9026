// The operating system side of the mDNS responder: one UDP socket joined to
// the mDNS group on a set of links, the links themselves and the host label.
// posix/mdns_socket.cpp and windows/mdns_socket.cpp each provide it; the
// responder's protocol logic (mdns_responder.cpp) is the same everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "workspaces/mdns_responder.h"

namespace workspaces::mdns {

inline constexpr const char* kGroup = "224.0.0.251";
inline constexpr int kPort = 5353;

// One datagram that came in, with where it came from (IPv4 address and port
// in host order) and the index of the link it arrived on (0: unknown).
struct Datagram {
  std::string data;
  std::uint32_t from_addr = 0;
  std::uint16_t from_port = 0;
  unsigned ifindex = 0;
};

class McastSocket {
 public:
  virtual ~McastSocket() = default;
  // Waits until a datagram can be read: true when one can, false when the
  // time ran out; an error when the socket failed.
  virtual base::Result<bool> Wait(std::chrono::milliseconds limit) = 0;
  // Reads one datagram without waiting; false when none is there.
  virtual bool Receive(Datagram& d) = 0;
  // Sends to the mDNS group (on the socket's port) out of one link.
  virtual void SendGroup(const Link& link, const std::string& bytes) = 0;
  // Sends straight back to where a datagram came from.
  virtual void SendTo(const Datagram& to, const std::string& bytes) = 0;
  // The port the socket is bound to.
  virtual int LocalPort() const = 0;
};

// A socket bound to `port` (0: any free one) on every address, joined to the group on each
// of `links`; the error names the step that failed.
base::Result<std::unique_ptr<McastSocket>> OpenMcastSocket(const std::vector<Link>& links, int port);

// The machine's host name as the system gives it ("" when it gives none).
std::string RawHostName();

// The loopback interface as a link (tests serve on it); none when the
// system shows none.
std::vector<Link> LoopbackLinks();

}  // namespace workspaces::mdns
