// The multicast socket on POSIX systems.
#include "platform/multicast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Reads errno at the moment of the call, so it must run before anything else that can change it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns the descriptor from construction on and closes it in the destructor. One socket serves all
// links: Receive tells which link a datagram came in on, and SendGroup picks the link to send
// through.
class PosixSocket : public MulticastSocket {
 public:
  PosixSocket(int fd, std::string group) : fd_(fd), group_(std::move(group)) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    // Asks the system for the port actually bound, which matters when the caller passed 0;
    // SendGroup uses this number as its destination port.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) == 0) port_ = ntohs(self.sin_port);
  }
  ~PosixSocket() override { ::close(fd_); }

  int LocalPort() const override { return port_; }

  base::Result<bool> Wait(std::chrono::milliseconds limit) override {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0) {
      // An interrupted poll looks like a timeout to the caller, so false can come back before the
      // limit has passed.
      if (errno == EINTR) return false;
      return base::Error::New(Errno("poll"));
    }
    if (n == 0) return false;
    // poll reports these two without being asked, and they would otherwise be taken for a readable
    // socket.
    if (p.revents & (POLLERR | POLLNVAL)) return base::Error::New("multicast socket failed");
    return true;
  }

  // Takes one datagram without blocking, whatever Wait said before; false means nothing was
  // delivered and `d` is untouched. Data beyond 9000 bytes is cut off by the buffer.
  bool Receive(Datagram& d) override {
    char buf[9000];
    char ctrl[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n <= 0) return false;
    d.data.assign(buf, static_cast<std::size_t>(n));
    // Address and port are kept in host byte order; SendTo converts them back, so a received
    // Datagram can be passed there unchanged to answer its sender.
    d.from_addr = ntohl(from.sin_addr.s_addr);
    d.from_port = ntohs(from.sin_port);
    d.ifindex = 0;
    // The arrival interface comes as a control message, which the kernel adds because
    // OpenMulticastSocket turned on IP_PKTINFO. Without one, ifindex stays 0, which is no valid
    // interface index.
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out instead of read through a cast pointer, as the control buffer is a plain char
        // array with no alignment promise.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    return true;
  }

  void SendGroup(const MulticastLink& l, const std::string& bytes) override {
    ip_mreqn mr{};
    // The outgoing interface is a setting of the socket, not of the single send, so it is set
    // again before each group send.
    mr.imr_ifindex = static_cast<int>(l.index);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, group_.c_str(), &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void SendTo(const Datagram& d, const std::string& bytes) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.from_port);
    to.sin_addr.s_addr = htonl(d.from_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  std::string group_;
  int port_ = 0;
};

}  // namespace

// Binds first and then joins the group once per link. The reuse options have to be set before
// bind, since they decide whether a port already held by another socket can be shared.
base::Result<std::unique_ptr<MulticastSocket>> OpenMulticastSocket(const std::vector<MulticastLink>& links, const std::string& group,
                                                                   int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(Errno("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // 255 is the largest TTL an IPv4 packet can carry; loop 1 lets members of the group on this same
  // host receive what is sent here.
  unsigned char ttl = 255, loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is built before close, which may overwrite errno.
    std::string e = Errno(("bind UDP " + std::to_string(port)).c_str());
    ::close(fd);
    return base::Error::New(e);
  }
  for (const auto& l : links) {
    ip_mreqn mr{};
    ::inet_pton(AF_INET, group.c_str(), &mr.imr_multiaddr);
    // The interface is chosen by index, so the local address in `mr` can stay zero.
    mr.imr_ifindex = static_cast<int>(l.index);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr);
  }
  return std::unique_ptr<MulticastSocket>(std::make_unique<PosixSocket>(fd, group));
}

}  // namespace platform
