#include "desktop/console_server.h"

#include <httplib.h>

#include "platform/tcp.h"

namespace desktop {

namespace {
constexpr std::size_t kBodyMax = 1u << 20;
}

ConsoleServer::ConsoleServer(std::shared_ptr<const RouteTable> routes, ConsoleKey key, std::size_t threads)
    : routes_(std::move(routes)), key_(std::move(key)), http_(std::make_unique<httplib::Server>()) {
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_payload_max_length(kBodyMax);
  // The port is this console's alone: a second copy (of any user) finds it
  // taken instead of sharing it (the library's default on Linux would
  // share it, SO_REUSEPORT, and split the requests between the two).
  http_->set_socket_options([](socket_t sock) { platform::KeepPortExclusive(static_cast<std::intptr_t>(sock)); });
  // No page of another site may show the console in a frame (and so lay
  // its own over the console's buttons): as headers, which a page's
  // <meta> cannot stand for.
  http_->set_default_headers({{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}});
  // The guard runs before the body is read and before any route.
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Guard(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  const std::string any = "(.*)";
  http_->Get(any, dispatch);
  http_->Post(any, dispatch);
  http_->Put(any, dispatch);
  http_->Patch(any, dispatch);
  http_->Delete(any, dispatch);
  http_->Options(any, dispatch);
}

// True when the request may go on to its route; otherwise the answer is
// written: a refusal, or the page's address with its key admitted (the
// cookie set and the browser sent on to "/", so the key leaves the
// address bar).
bool ConsoleServer::Guard(const httplib::Request& req, httplib::Response& res) const {
  if (auto refusal = CheckHost(req.get_header_value("Host"), port_)) {
    WritePlain(res, refusal->status, refusal->text);
    return false;
  }
  const std::string cookies = req.get_header_value("Cookie"), fetch_site = req.get_header_value("Sec-Fetch-Site");
  KeyFacts facts{req.method, req.path, std::nullopt, cookies, fetch_site};
  if (req.has_param("key")) facts.key_param = req.get_param_value("key");
  const KeyCheck key = CheckKey(key_, port_, facts);
  if (key.verdict == KeyCheck::kRefuse) {
    WritePlain(res, 403, key.text);
    return false;
  }
  if (key.verdict == KeyCheck::kAdmit) {
    res.status = 303;
    res.set_header("Set-Cookie", key.set_cookie);
    res.set_header("Location", "/");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    return false;
  }
  std::string_view rest;
  const Route* route = routes_->Match(req.path, &rest);
  const Access access = route != nullptr ? route->access(req.method, rest) : Access::kRead;
  std::optional<std::string> origin;
  if (req.has_header("Origin")) origin = req.get_header_value("Origin");
  if (auto refusal = CheckRequest(req.get_header_value("Host"), origin, req.method, access, port_)) {
    WritePlain(res, refusal->status, refusal->text);
    return false;
  }
  return true;
}

ConsoleServer::~ConsoleServer() { Stop(); }

void ConsoleServer::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  std::string_view rest;
  const Route* route = routes_->Match(req.path, &rest);
  if (route == nullptr) {
    WritePlain(res, 404, "404 page not found");
    return;
  }
  route->handler(req, res, rest);
}

base::Error ConsoleServer::Bind(int port) {
  if (port < 0 || port > 65535) return base::Error::New("listen tcp: invalid port " + std::to_string(port));
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return base::Error::New("listen tcp 127.0.0.1:0: no free port");
    return {};
  }
  if (!http_->bind_to_port("127.0.0.1", port)) {
    return base::Error::New("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  }
  port_ = port;
  return {};
}

base::Error ConsoleServer::Serve() {
  if (!http_->listen_after_bind()) return base::Error::New("serve 127.0.0.1:" + std::to_string(port_) + " failed");
  return {};
}

void ConsoleServer::Stop() {
  if (http_ && http_->is_running()) http_->stop();
}

}  // namespace desktop
