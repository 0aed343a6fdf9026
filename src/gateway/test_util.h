// Shared set-up of the gateway client tests: a fake gateway with one
// workspace and a client pointed at it whose output is captured.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "front/config.h"
#include "gateway/client.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace gateway::testing {

inline constexpr const char* kWs = "ws-test-1";
inline constexpr const char* kToken = "tok-secret";
inline constexpr const char* kDevice = "cli-testhost";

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
