#include "platform/tcp.h"

// What both systems share: a socket is owned by one object, closed when it
// is dropped or replaced. Opening and closing are each system's own.

namespace platform {

TcpStream::~TcpStream() { Close(); }
TcpStream::TcpStream(TcpStream&& o) noexcept : native_(o.native_) { o.native_ = -1; }
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    Close();
    native_ = o.native_;
    o.native_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() { Close(); }
TcpListener::TcpListener(TcpListener&& o) noexcept : native_(o.native_), port_(o.port_) { o.native_ = -1; }
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    Close();
    native_ = o.native_;
    port_ = o.port_;
    o.native_ = -1;
  }
  return *this;
}

}  // namespace platform
