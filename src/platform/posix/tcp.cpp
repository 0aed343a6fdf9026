#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

namespace {

int Fd(std::intptr_t native) { return static_cast<int>(native); }

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int PortOf(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
  return -1;
}

// The descriptors this process holds open (0..4095 where /proc is missing).
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.push_back(std::atoi(e.path().filename().c_str()));
  }
  // A listing error discards the partial result too, and every number below 4096 is tried instead;
  // numbers that are not open simply fail the caller's socket queries.
  if (ec || fds.empty()) {
    fds.clear();
    for (int fd = 0; fd < 4096; ++fd) fds.push_back(fd);
  }
  return fds;
}

}  // namespace

base::Result<TcpStream> TcpStream::ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "socket");
  TcpStream s(fd);
  const sockaddr_in a = Loopback(port);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
    if (errno != EINTR) return base::Error::FromErrno(errno, "connect 127.0.0.1:" + std::to_string(port));
  }
}

// Returns as soon as some bytes arrive, possibly fewer than n; 0 for a non-zero n means the peer
// has ended its side.
base::Result<std::size_t> TcpStream::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(Fd(native_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Error::FromErrno(errno, "read");
  }
}

base::Error TcpStream::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::send(Fd(native_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return base::Error::FromErrno(n < 0 ? errno : EIO, "write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<int> TcpStream::LocalPort() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(Fd(native_), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::Error::FromErrno(errno, "getsockname");
  }
  return PortOf(local);
}

void TcpStream::Close() {
  // Resetting to -1 makes a second Close do nothing, rather than close a number the system may
  // have reused.
  if (native_ != -1) ::close(Fd(native_));
  native_ = -1;
}

void TcpListener::Close() {
  if (native_ != -1) ::close(Fd(native_));
  native_ = -1;
}

// Has to run before bind. On Linux SO_REUSEADDR lets a restarted listener bind while old
// connections linger in TIME_WAIT, yet still refuses a port that another socket is listening on.
void KeepPortExclusive(std::intptr_t socket) {
  int one = 1;
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

base::Result<TcpListener> TcpListener::ListenLoopback(int port, int backlog) {
  TcpListener l;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "socket");
  l.native_ = fd;
  KeepPortExclusive(fd);
  sockaddr_in a = Loopback(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    return base::Error::FromErrno(errno, "bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd, backlog) != 0) return base::Error::FromErrno(errno, "listen");
  // With port 0 the kernel chooses a free port at bind, so the real number is read back from the
  // socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return base::Error::FromErrno(errno, "getsockname");
  l.port_ = ntohs(a.sin_port);
  return l;
}

base::Result<TcpStream> TcpListener::Accept() {
  for (;;) {
    const int c = ::accept4(Fd(native_), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return TcpStream(c);
    if (errno != EINTR) return base::Error::FromErrno(errno, "accept");
  }
}

// On Linux this wakes a thread blocked in Accept, which then returns an error. The descriptor
// stays open until Close, so its number cannot be reused under that thread.
void TcpListener::Shutdown() {
  if (native_ != -1) ::shutdown(Fd(native_), SHUT_RDWR);
}

// Element i of the result belongs to streams[i]; a timeout gives all false, not an error. Each
// retry after EINTR starts the full timeout again.
base::Result<std::vector<bool>> WaitStreamsReadable(const std::vector<TcpStream*>& streams,
                                                    std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (TcpStream* s : streams) fds.push_back(pollfd{Fd(s->native()), POLLIN, 0});
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (r >= 0) {
      std::vector<bool> ready;
      // Hang-up and error count as readable, because a read would then return at once with the end
      // or the failure.
      for (const pollfd& p : fds) ready.push_back(r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
      return ready;
    }
    if (errno != EINTR) return base::Error::FromErrno(errno, "poll");
  }
}

base::Error ShutdownTcpConnection(int local_port, int remote_port) {
  for (int fd : OpenDescriptors()) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not sockets fail here, and listening sockets fail at getpeername, so
    // only connected ones are compared.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Only shut down, not closed: the owner still holds the descriptor and sees the end of the
    // connection through its own calls.
    if (PortOf(local) == local_port && PortOf(peer) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return {};
    }
  }
  return base::Error::New("no connection from port " + std::to_string(local_port) + " to port " +
                              std::to_string(remote_port),
                          "not_found");
}

}  // namespace platform
