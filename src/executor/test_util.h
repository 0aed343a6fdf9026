// Shared set-up of the executor's tests against the in-process fake gateway:
// a temporary configuration root and project folder, one workspace, a client
// whose clock and output the test controls, and a printer over the output.
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "executor/printer.h"
#include "front/config.h"
#include "front/test_env.h"
#include "gateway/client.h"
#include "gateway/clock.h"
#include "gateway/tasks.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace executor::testing {

inline constexpr const char* kWs = "ws-exec-1";
inline constexpr const char* kToken = "tok-exec";
inline constexpr const char* kDevice = "cli-exechost";

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gw.Start(0));
    gw.AddWorkspace(kWs, kToken, "执行体测试");
    project = env.dir() + "/proj";
    std::filesystem::create_directories(project);
    cfg.api = gw.base_url();
    cfg.ws = kWs;
    cfg.token = kToken;
    cfg.device = kDevice;
    cfg.path = project;
    gateway::ClientOptions opts;
    opts.clock = &clock;
    opts.out = &sink;
    client = std::make_unique<gateway::Client>(cfg, opts);
  }
  void TearDown() override {
    client.reset();
    gw.Stop();
  }

  // Seeds a task and claims it for this device; returns its id.
  std::string ClaimedTask(const std::string& text) {
    auto id = gw.SeedTask(kWs, fakes::Json{{"text", text}});
    EXPECT_TRUE(id.ok());
    auto claimed = gateway::Claim(*client, ctx, *id);
    EXPECT_TRUE(claimed.ok() && claimed->claimed);
    return *id;
  }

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

  std::string Output() { return sink.str(); }

  front::testing::TempEnv env;
  fakes::FakeGateway gw;
  front::Config cfg;
  gateway::ManualClock clock;
  std::ostringstream sink;
  Printer out{sink};
  std::unique_ptr<gateway::Client> client;
  platform::CancelToken ctx;
  std::string project;
};

}  // namespace executor::testing
