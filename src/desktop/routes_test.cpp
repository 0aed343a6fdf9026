/*
 * Checks the guard and the route lookup directly, with no server running. The first test runs a
 * table of requests through CheckRequest and compares the status of the refusal, with 0 standing
 * for none. The second registers overlapping routes and checks which one wins, what rest it yields
 * and how the access rules class methods and actions.
 */
#include "desktop/routes.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(CheckRequest, HostAndOriginRule) {
  // The table's hosts and origins spell this port out, so a new value has to be changed there as
  // well.
  const int port = 18092;
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> origin;
    std::string method;
    Access access;
    int want;  // 0: passes
  } cases[] = {
      {"loopback address", "127.0.0.1:18092", std::nullopt, "GET", Access::kRead, 0},
      {"localhost", "localhost:18092", std::nullopt, "GET", Access::kRead, 0},
      {"localhost in capitals", "LOCALHOST:18092", std::nullopt, "GET", Access::kRead, 0},
      {"rebinding name", "evil.example:18092", std::nullopt, "GET", Access::kRead, 403},
      {"name ending in localhost", "evil.localhost:18092", std::nullopt, "GET", Access::kRead, 403},
      {"another port", "127.0.0.1:18093", std::nullopt, "GET", Access::kRead, 403},
      {"no port", "127.0.0.1", std::nullopt, "GET", Access::kRead, 403},
      {"no host", "", std::nullopt, "GET", Access::kRead, 403},
      {"other loopback address", "127.0.0.2:18092", std::nullopt, "GET", Access::kRead, 403},
      {"read with foreign origin passes", "127.0.0.1:18092", "https://evil.example", "GET", Access::kRead, 0},
      {"write without origin", "127.0.0.1:18092", std::nullopt, "POST", Access::kWrite, 0},
      {"write from own page", "127.0.0.1:18092", "http://127.0.0.1:18092", "POST", Access::kWrite, 0},
      {"write from localhost page", "127.0.0.1:18092", "http://localhost:18092", "POST", Access::kWrite, 0},
      {"write by GET", "127.0.0.1:18092", std::nullopt, "GET", Access::kWrite, 405},
      {"write by PUT", "127.0.0.1:18092", std::nullopt, "PUT", Access::kWrite, 405},
      {"foreign origin", "127.0.0.1:18092", "https://evil.example", "POST", Access::kWrite, 403},
      {"null origin", "127.0.0.1:18092", "null", "POST", Access::kWrite, 403},
      {"origin of another port", "127.0.0.1:18092", "http://127.0.0.1:8080", "POST", Access::kWrite, 403},
      {"https origin", "127.0.0.1:18092", "https://127.0.0.1:18092", "POST", Access::kWrite, 403},
      {"origin with a path", "127.0.0.1:18092", "http://127.0.0.1:18092/x", "POST", Access::kWrite, 403},
      {"empty origin", "127.0.0.1:18092", "", "POST", Access::kWrite, 403},
  };
  for (const auto& c : cases) {
    auto r = CheckRequest(c.host, c.origin, c.method, c.access, port);
    // A failure prints the case's name, since the line number is the same for the whole table.
    EXPECT_EQ(r ? r->status : 0, c.want) << c.name;
  }
}

TEST(RouteTable, ExactPathsSubtreesAndTheRoot) {
  RouteTable t;
  // The handler is never called; it only fills the slot. References to the forward-declared
  // httplib types are enough for that.
  auto none = [](const httplib::Request&, httplib::Response&, std::string_view) {};
  t.Add("/", ReadOnly(), none);
  t.Add("/api/agent/", WritingActions({"start", "stop"}), none);
  t.Add("/api/agent/run/", PostOnly(), none);
  t.Add("/api/use", PostOnly(), none);
  std::string_view rest;
  // "/", "/api/agent/" and "/api/agent/run/" all match here; the longest must win although it was
  // registered last.
  EXPECT_EQ(t.Match("/api/agent/run/start", &rest)->path, "/api/agent/run/");
  EXPECT_EQ(rest, "start");
  EXPECT_EQ(t.Match("/api/agent/local", &rest)->path, "/api/agent/");
  EXPECT_EQ(rest, "local");
  EXPECT_EQ(t.Match("/api/use", &rest)->path, "/api/use");
  // "/api/use" has no trailing slash, so it does not claim what lies below it and the root takes
  // the path.
  EXPECT_EQ(t.Match("/api/use/x", &rest)->path, "/");
  EXPECT_EQ(rest, "api/use/x");
  // The method does not matter to WritingActions: a GET of "start" still writes, and below a POST
  // of "local" still reads.
  EXPECT_EQ(t.Match("/api/agent/start", nullptr)->access("GET", "start"), Access::kWrite);
  EXPECT_EQ(t.Match("/api/agent/local", nullptr)->access("POST", "local"), Access::kRead);
  EXPECT_EQ(ReadOrPost()("POST", ""), Access::kWrite);
  EXPECT_EQ(ReadOrPost()("DELETE", ""), Access::kRead);
}

}  // namespace
}  // namespace desktop
