// Shared set-up of the gateway client tests: a fake gateway with one
// workspace and a client pointed at it whose output is captured.
#pragma once

#include <httplib.h>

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
    server_.set_keep_alive_max_count(1);
    auto answer = [this](const httplib::Request&, httplib::Response& res) { Answer(res); };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TrickleServer() {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Api() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  // Sleeps `d`; false once stopped.
  bool Pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    return false;
  }
  // The next piece from `at`: nothing once the plan goes silent there (it
  // then waits until stopped), blanks past the body of an endless answer.
  bool Next(std::size_t at, httplib::DataSink& sink) const {
    if (at > 0 && !Pause(plan_.every)) return false;
    if (at >= plan_.silent_after) {
      while (Pause(std::chrono::hours(1))) {
      }
      return false;
    }
    const std::string piece = at < plan_.body.size() ? plan_.body.substr(at, plan_.piece) : std::string(" ");
    return sink.write(piece.data(), piece.size());
  }
  void Answer(httplib::Response& res) {
    ++requests_;
    if (plan_.endless) {
      auto sent = std::make_shared<std::size_t>(0);
      // A type the server does not compress: a compressed stream would hold
      // the blanks back until it is flushed.
      res.set_chunked_content_provider("application/octet-stream", [this, sent](std::size_t, httplib::DataSink& sink) {
        if (!Next(*sent, sink)) return false;
        *sent += *sent < plan_.body.size() ? std::min(plan_.piece, plan_.body.size() - *sent) : 1;
        return true;
      });
      return;
    }
    res.set_content_provider(plan_.body.size(), "application/json",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return Next(offset, sink);
                             });
  }

  Plan plan_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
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
