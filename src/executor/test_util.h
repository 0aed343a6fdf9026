// Shared set-up of the executor's tests against the in-process fake gateway:
// the gateway client tests' fixture (one workspace, a client whose clock and
// output the test controls) with a temporary configuration root, a project
// folder and a printer over the output.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "executor/printer.h"
#include "front/test_env.h"
#include "gateway/tasks.h"
#include "gateway/test_util.h"

namespace executor::testing {

using gateway::testing::kDevice;
using gateway::testing::kWs;

class ExecutorTest : public gateway::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    project = env.dir() + "/proj";
    std::filesystem::create_directories(project);
    cfg.path = project;
  }

  // Seeds a task and claims it for this device; returns its id.
  std::string ClaimedTask(const std::string& text) {
    auto id = gw.SeedTask(kWs, fakes::Json{{"text", text}});
    EXPECT_TRUE(id.ok());
    auto claimed = gateway::Claim(*client, ctx, *id);
    EXPECT_TRUE(claimed.ok() && claimed->claimed);
    return *id;
  }

  std::string Output() { return out.str(); }

  front::testing::TempEnv env;
  Printer printer{out};
  std::string project;
};

}  // namespace executor::testing
