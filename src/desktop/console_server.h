// The HTTP transport of the console: cpp-httplib on 127.0.0.1, every
// request checked by the guard of routes.h and the key of console_key.h and
// then handed to its route; every answer forbids being framed.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "desktop/console_key.h"
#include "desktop/routes.h"

namespace httplib {
class Server;
}

namespace desktop {

class ConsoleServer {
 public:
  // `threads`: requests served at once (each may wait on a command).
  ConsoleServer(std::shared_ptr<const RouteTable> routes, ConsoleKey key, std::size_t threads = 32);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free port of the system's choice).
  base::Error Bind(int port);
  int port() const { return port_; }
  // Serves until Stop().
  base::Error Serve();
  void Stop();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;

  bool Guard(const httplib::Request& req, httplib::Response& res) const;

  std::shared_ptr<const RouteTable> routes_;
  ConsoleKey key_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
};

}  // namespace desktop
