// TCP on loopback: a listener on 127.0.0.1 and the connections it takes or
// makes, for local servers, relays and tests; and closing one connection
// of this process from outside its owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// A connected TCP socket, closed when dropped.
class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects to 127.0.0.1:`port`.
  static base::Result<TcpStream> ConnectLoopback(int port);

  bool ok() const { return native_ != -1; }
  // Up to `n` bytes; 0 once the peer closed its side. Interrupted reads are
  // retried.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // Writes all of `data`; a peer that went away is an error, never a signal.
  base::Error Write(std::string_view data);
  void Close();
  // The port of this end.
  base::Result<int> LocalPort() const;
  // The socket (a descriptor on POSIX, a SOCKET on Windows) while open, else -1.
  std::intptr_t native() const { return native_; }

 private:
  explicit TcpStream(std::intptr_t native) : native_(native) {}
  friend class TcpListener;
  std::intptr_t native_ = -1;
};

// A listening socket on 127.0.0.1, closed when dropped.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port the system picks), the
  // address reusable at once after an earlier listener on it.
  static base::Result<TcpListener> ListenLoopback(int port = 0, int backlog = 16);

  int port() const { return port_; }
  // The next connection; an error once Shutdown was called.
  base::Result<TcpStream> Accept();
  // Ends the listening: an Accept waiting in another thread returns with an
  // error. The socket itself is closed when the listener is dropped.
  void Shutdown();

 private:
  void Close();
  std::intptr_t native_ = -1;
  int port_ = 0;
};

// Makes a socket about to listen keep its port to itself, as ListenLoopback
// does: no other socket (of this program or another) may listen on that
// port while it does, and the port may be taken again at once after it
// closed (POSIX: SO_REUSEADDR and never SO_REUSEPORT; Windows: exclusive
// use). For listeners made by a library of their own.
void KeepPortExclusive(std::intptr_t socket);

// Which of `streams` a read would not wait on (bytes, the peer's close or an
// error), once one is so or `timeout` ran out (then all false).
base::Result<std::vector<bool>> WaitStreamsReadable(const std::vector<TcpStream*>& streams,
                                                    std::chrono::milliseconds timeout);

// Shuts down both ways the TCP connection of this process whose local and
// remote ports are these, wherever in the process it is held: its peer
// sees it closed, its owner's next read ends. Kind "not_found" when this
// process holds no such connection. Windows cannot look a socket up by its
// ports: kind "unsupported".
base::Error ShutdownTcpConnection(int local_port, int remote_port);

}  // namespace platform
