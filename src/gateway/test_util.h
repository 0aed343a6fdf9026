// Shared set-up of the gateway client tests: a fake gateway with one
// workspace and a client pointed at it whose output is captured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "front/config.h"
#include "gateway/client.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace gateway::testing {

inline constexpr const char* kWs = "ws-test-1";
inline constexpr const char* kToken = "tok-secret";
inline constexpr const char* kDevice = "cli-testhost";

// A gateway on loopback that answers every request with one 200 answer whose
// body it sends a piece at a time, a piece every `every`: a slow link. After
// `silent_after` bytes of the body it sends nothing more (while the
// connection stays open) until it is stopped. An `endless` answer has no
// length and goes on with blanks after the body: it never ends.
class TrickleServer {
 public:
  struct Plan {
    std::string body;
    std::size_t piece = 64;
    std::chrono::milliseconds every{50};
    std::size_t silent_after = std::string::npos;
    bool endless = false;
  };

  explicit TrickleServer(Plan plan) : plan_(std::move(plan)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TrickleServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string Api() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  // Waits up to `d` for `fd` to be ready for `events`; false once stopped.
  bool WaitFor(int fd, short events, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, events, 0};
      int step = static_cast<int>(std::max<long>(0, std::min<long>(left.count(), 20)));
      if (::poll(&p, 1, step) > 0) return true;
      if (left.count() <= 0) return events == 0;
    }
    return false;
  }
  static bool Send(int c, const std::string& s) {
    return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  void AcceptLoop() {
    while (!stop_) {
      if (!WaitFor(fd_, POLLIN, std::chrono::milliseconds(20))) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && WaitFor(c, POLLIN, std::chrono::seconds(5))) {
      ssize_t got = ::read(c, buf, sizeof buf);
      if (got <= 0) break;
      head.append(buf, static_cast<std::size_t>(got));
    }
    ++requests_;
    std::string length = plan_.endless ? "" : "Content-Length: " + std::to_string(plan_.body.size()) + "\r\n";
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + length + "\r\n";
    bool ok = Send(c, out);
    for (std::size_t at = 0; ok && !stop_;) {
      if (at >= plan_.silent_after) {
        WaitFor(-1, 0, std::chrono::hours(1));  // silent until stopped
        break;
      }
      std::string piece = at < plan_.body.size() ? plan_.body.substr(at, plan_.piece) : std::string(" ");
      ok = Send(c, piece);
      at += piece.size();
      if (!plan_.endless && at >= plan_.body.size()) break;
      WaitFor(-1, 0, plan_.every);
    }
    ::close(c);
  }

  Plan plan_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gw.Start(0));
    gw.AddWorkspace(kWs, kToken, "测试");
    cfg.api = gw.base_url();
    cfg.ws = kWs;
    cfg.token = kToken;
    cfg.device = kDevice;
    MakeClient({});
  }
  void TearDown() override {
    client.reset();  // closes kept-alive connections so the server stops at once
    gw.Stop();
  }

  void MakeClient(ClientOptions opts) {
    if (opts.clock == nullptr) opts.clock = &clock;
    opts.out = &out;
    client = std::make_unique<Client>(cfg, opts);
  }

  // The requests whose path ends with `suffix`.
  std::vector<fakes::LoggedRequest> RequestsTo(const std::string& method, const std::string& suffix) {
    std::vector<fakes::LoggedRequest> r;
    for (auto& q : gw.Requests()) {
      if (q.method == method && q.path.size() >= suffix.size() &&
          q.path.compare(q.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        r.push_back(q);
      }
    }
    return r;
  }

  std::string WsPath(const std::string& tail) { return std::string("/api/workspaces/") + kWs + tail; }

  fakes::FakeGateway gw;
  front::Config cfg;
  ManualClock clock;
  std::ostringstream out;
  std::unique_ptr<Client> client;
  platform::CancelToken ctx;
};

}  // namespace gateway::testing
