#include "desktop/console_server.h"

#include <httplib.h>

namespace desktop {

namespace {
constexpr std::size_t kBodyMax = 1u << 20;
}

ConsoleServer::ConsoleServer(std::shared_ptr<const RouteTable> routes, std::size_t threads)
    : routes_(std::move(routes)), http_(std::make_unique<httplib::Server>()) {
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_payload_max_length(kBodyMax);
  // The guard runs before the body is read and before any route.
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string_view rest;
    const Route* route = routes_->Match(req.path, &rest);
    const Access access = route != nullptr ? route->access(req.method, rest) : Access::kRead;
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (auto refusal = CheckRequest(req.get_header_value("Host"), origin, req.method, access, port_)) {
      WritePlain(res, refusal->status, refusal->text);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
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
