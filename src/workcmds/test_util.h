// Set-up of the workforce command tests: the fake gateway with one
// workspace, a client of it, and the command's output captured.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/gateway/test_util.h"
#include "workcmds/common.h"

namespace workcmds::testing {

using Json = nlohmann::ordered_json;

class CmdTest : public gateway::testing::GatewayTest {
 protected:
  Cmd C() { return Cmd{ctx, *client, out}; }
  std::string Take() {
    std::string s = out.str();
    out.str("");
    return s;
  }
  std::string SeedTask(const Json& task) {
    auto id = gw.SeedTask(gateway::testing::kWs, task);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : std::string();
  }
  void Add(const std::string& kind, const Json& record) {
    ASSERT_FALSE(gw.AddRecord(gateway::testing::kWs, kind, record));
  }
  Json Task(const std::string& id) { return gw.TaskJson(gateway::testing::kWs, id).value_or(Json()); }
  // The POST requests sent, by path suffix.
  std::size_t Posts(const std::string& suffix) { return RequestsTo("POST", suffix).size(); }
  std::size_t AllPosts() {
    std::size_t n = 0;
    for (const auto& r : gw.Requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }
};

}  // namespace workcmds::testing
