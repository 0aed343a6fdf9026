// The multicast socket on Windows (Winsock).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <mutex>

#include "platform/windows/wide.h"
#include "platform/windows/winsock.h"
#include "platform/multicast.h"

namespace platform {
namespace {

std::string WsaError(const std::string& what) {
  const int code = ::WSAGetLastError();
  return what + ": " + win::ErrorText(static_cast<DWORD>(code));
}

in_addr Ipv4(const std::string& dotted) {
  in_addr a{};
  ::InetPtonA(AF_INET, dotted.c_str(), &a);
  return a;
}

// Owns the socket and closes it in its destructor. The socket is nonblocking, so a caller sleeps
// in Wait and then calls Receive, which returns at once when nothing is queued.
class WinSocket : public MulticastSocket {
 public:
  WinSocket(SOCKET s, std::string group, LPFN_WSARECVMSG recvmsg) : s_(s), group_(std::move(group)), recvmsg_(recvmsg) {
    sockaddr_in self{};
    int len = sizeof self;
    // The port is read back from the bound socket: if port 0 was asked for, this is the one the
    // system chose. SendGroup sends to this same port.
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&self), &len) == 0) port_ = ntohs(self.sin_port);
  }
  ~WinSocket() override { ::closesocket(s_); }

  int LocalPort() const override { return port_; }

  // True means there is something to read, false that the limit passed; a failed select or a
  // socket in the error set gives an error.
  base::Result<bool> Wait(std::chrono::milliseconds limit) override {
    fd_set read, fail;
    FD_ZERO(&read);
    FD_ZERO(&fail);
    FD_SET(s_, &read);
    FD_SET(s_, &fail);
    timeval tv;
    tv.tv_sec = static_cast<long>(limit.count() / 1000);
    // The rest below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
    // Winsock ignores the first argument, so 0 will do.
    int n = ::select(0, &read, nullptr, &fail, &tv);
    if (n == SOCKET_ERROR) return base::Error::New(WsaError("select"));
    if (n == 0) return false;
    if (FD_ISSET(s_, &fail)) return base::Error::New("multicast socket failed");
    return true;
  }

  // False covers an empty queue, a receive error and a datagram without content alike; `d` holds a
  // complete datagram only after true.
  bool Receive(Datagram& d) override {
    char buf[9000];
    sockaddr_in from{};
    int fromlen = sizeof from;
    // 0 stands for an unknown link and stays unless a control message below names one, so a reused
    // Datagram does not keep an old index.
    d.ifindex = 0;
    int n = 0;
    if (recvmsg_) {
      char ctrl[256];
      WSABUF data{sizeof buf, buf};
      WSAMSG mh{};
      mh.name = reinterpret_cast<sockaddr*>(&from);
      mh.namelen = fromlen;
      mh.lpBuffers = &data;
      mh.dwBufferCount = 1;
      mh.Control.buf = ctrl;
      mh.Control.len = sizeof ctrl;
      DWORD got = 0;
      if (recvmsg_(s_, &mh, &got, nullptr, nullptr) == SOCKET_ERROR) return false;
      n = static_cast<int>(got);
      // These messages arrive because OpenMulticastSocket turned IP_PKTINFO on; the one of that
      // type carries the index of the receiving interface.
      for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&mh); c; c = WSA_CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          IN_PKTINFO info;
          // Copied out rather than read in place, so the alignment of the control bytes does not
          // matter.
          std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
          d.ifindex = info.ipi_ifindex;
        }
      }
    } else {
      n = ::recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n == SOCKET_ERROR) return false;
    }
    if (n <= 0) return false;
    d.data.assign(buf, static_cast<std::size_t>(n));
    // Address and port are kept in host order; SendTo turns them back to network order for the
    // reply.
    d.from_addr = ntohl(from.sin_addr.s_addr);
    d.from_port = ntohs(from.sin_port);
    return true;
  }

  void SendGroup(const MulticastLink& l, const std::string& bytes) override {
    // The outgoing link is a setting of the socket, so it is chosen before each send; otherwise
    // the datagram would leave by the link of an earlier call.
    in_addr out = Ipv4(l.address);
    ::setsockopt(s_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&out), sizeof out);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port_));
    to.sin_addr = Ipv4(group_);
    ::sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void SendTo(const Datagram& d, const std::string& bytes) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.from_port);
    to.sin_addr.s_addr = htonl(d.from_addr);
    ::sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  SOCKET s_;
  std::string group_;
  int port_ = 0;
  LPFN_WSARECVMSG recvmsg_;
};

}  // namespace

base::Result<std::unique_ptr<MulticastSocket>> OpenMulticastSocket(const std::vector<MulticastLink>& links, const std::string& group,
                                                                   int port) {
  // Winsock has to be started before the first socket call in a process.
  if (auto err = win::StartWinsock()) return err;
  // Child processes must not inherit the socket, or one of them could keep the port in use after
  // this process closes it.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Error::New(WsaError("socket"));
  DWORD one = 1;
  auto opt = [&](int level, int name, DWORD value) {
    ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
  };
  // Other responders on the machine share the port.
  opt(SOL_SOCKET, SO_REUSEADDR, one);
  opt(IPPROTO_IP, IP_PKTINFO, one);
  opt(IPPROTO_IP, IP_MULTICAST_TTL, 255);
  // Loops sent datagrams back, so that listeners on this same machine hear them too.
  opt(IPPROTO_IP, IP_MULTICAST_LOOP, one);
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port can be shared only because SO_REUSEADDR was set before this call.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    // The message is built before closesocket, which may replace the last error.
    std::string e = WsaError("bind UDP " + std::to_string(port));
    ::closesocket(s);
    return base::Error::New(e);
  }
  // Membership is per interface, so the group is joined once for each link, named by its own
  // address.
  for (const auto& l : links) {
    ip_mreq mr{};
    mr.imr_multiaddr = Ipv4(group);
    mr.imr_interface = Ipv4(l.address);
    ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mr), sizeof mr);
  }
  // WSARecvMsg tells which link a query came in on; without it, answers
  // go out only where that is plain (one link).
  LPFN_WSARECVMSG recvmsg = nullptr;
  // The function is a Winsock extension, so its address is asked of the socket's provider at run
  // time.
  GUID id = WSAID_WSARECVMSG;
  DWORD got = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvmsg, sizeof recvmsg, &got, nullptr,
                 nullptr) == SOCKET_ERROR) {
    recvmsg = nullptr;
  }
  // From here the WinSocket owns `s`.
  return std::unique_ptr<MulticastSocket>(std::make_unique<WinSocket>(s, group, recvmsg));
}

}  // namespace platform
