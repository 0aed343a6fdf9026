#include "platform/tcp.h"

#include <algorithm>
#include <string>

#include "platform/windows/winsock.h"

namespace platform {

namespace {

SOCKET Sock(std::intptr_t native) { return static_cast<SOCKET>(native); }

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

base::Error SocketError(const std::string& what) {
  return win::Error(static_cast<DWORD>(WSAGetLastError()), what);
}

}  // namespace

base::Result<TcpStream> TcpStream::ConnectLoopback(int port) {
  if (auto err = win::StartWinsock(); !err.ok()) return err;
  // The flag keeps the socket out of child processes, which could otherwise hold the connection
  // open after this side closes it.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return SocketError("socket");
  TcpStream stream(static_cast<std::intptr_t>(s));
  const sockaddr_in a = Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return SocketError("connect 127.0.0.1:" + std::to_string(port));
  }
  return stream;
}

base::Result<std::size_t> TcpStream::Read(char* buf, std::size_t n) {
  // recv takes its length as an int, so one read is capped at 1 << 30 bytes. A result of 0 is
  // passed on as a success: the peer has ended its side, or n was 0.
  const int got = ::recv(Sock(native_), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  if (got < 0) return SocketError("read");
  return static_cast<std::size_t>(got);
}

base::Error TcpStream::Write(std::string_view data) {
  // send may take fewer bytes than offered, so the rest is offered again; 3 GiB needs at least
  // three rounds because of the cap. Empty data sends nothing and succeeds.
  while (!data.empty()) {
    const int n = ::send(Sock(native_), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
    if (n <= 0) return SocketError("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<int> TcpStream::LocalPort() const {
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(Sock(native_), reinterpret_cast<sockaddr*>(&local), &len) != 0) return SocketError("getsockname");
  return static_cast<int>(ntohs(local.sin_port));
}

void TcpStream::Close() {
  if (native_ != -1) ::closesocket(Sock(native_));
  native_ = -1;
}

void TcpListener::Close() {
  if (native_ != -1) ::closesocket(Sock(native_));
  native_ = -1;
}

// Windows' SO_REUSEADDR lets another socket take a port in use; the
// exclusive use is what keeps the port this listener's.
void KeepPortExclusive(std::intptr_t socket) {
  BOOL one = TRUE;
  ::setsockopt(Sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

base::Result<TcpListener> TcpListener::ListenLoopback(int port, int backlog) {
  if (auto err = win::StartWinsock(); !err.ok()) return err;
  TcpListener l;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return SocketError("socket");
  l.native_ = static_cast<std::intptr_t>(s);
  // The option has to be set before bind, since it governs how the port is claimed.
  KeepPortExclusive(l.native_);
  sockaddr_in a = Loopback(port);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) return SocketError("bind 127.0.0.1:" + std::to_string(port));
  if (::listen(s, backlog) != 0) return SocketError("listen");
  // With port 0 the system picks a free port at bind. Reading the address back into `a` gives the
  // real number for port_.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return SocketError("getsockname");
  l.port_ = ntohs(a.sin_port);
  return l;
}

base::Result<TcpStream> TcpListener::Accept() {
  const SOCKET c = ::accept(Sock(native_), nullptr, nullptr);
  if (c == INVALID_SOCKET) return SocketError("accept");
  return TcpStream(static_cast<std::intptr_t>(c));
}

// A listening socket cannot be shut down on Windows; closing it ends a
// waiting accept.
void TcpListener::Shutdown() {
  if (native_ != -1) ::closesocket(Sock(native_));
  native_ = -1;
}

// Entry i of the answer belongs to streams[i]. On a timeout r is 0 and the entries are all false;
// a negative timeout waits without limit.
base::Result<std::vector<bool>> WaitStreamsReadable(const std::vector<TcpStream*>& streams,
                                                    std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  for (TcpStream* s : streams) fds.push_back(WSAPOLLFD{Sock(s->native()), POLLRDNORM, 0});
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(timeout.count()));
  if (r < 0) return SocketError("poll");
  std::vector<bool> ready;
  // A hang-up or an error counts as readable, because a read then returns at once instead of
  // blocking.
  for (const WSAPOLLFD& p : fds) ready.push_back(r > 0 && (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0);
  return ready;
}

base::Error ShutdownTcpConnection(int local_port, int remote_port) {
  return base::Error::New("shut down the connection from port " + std::to_string(local_port) + " to port " +
                              std::to_string(remote_port) + ": not available on this system",
                          "unsupported");
}

}  // namespace platform
