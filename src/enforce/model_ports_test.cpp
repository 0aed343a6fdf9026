/*
 * Checks the scanner on single strings first, then the whole collection from environment,
 * arguments and configuration text. The expected lists are ascending because the ports come out of
 * a std::set.
 */
#include "enforce/model_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace enforce {
namespace {

using ::testing::ElementsAre;

TEST(ModelPorts, UrlPortsAsWrittenOrByScheme) {
  struct Case {
    const char* text;
    std::set<std::uint16_t> want;
  };
  // The rows cover a written port, a scheme's default, credentials, bracketed IPv6, several URLs
  // in one text, and ports out of range, where 99999 and 0 must not turn into 80.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", {8080}},
      {"https://api.example.com/v1", {443}},
      {"http://user:pw@proxy.local:3128", {3128}},
      {"socks5h://127.0.0.1", {1080}},
      {"ws://[::1]:9229/debug", {9229}},
      {R"({"baseURL":"http://localhost:11434/v1","other":"https://x.io"})", {11434, 443}},
      {"base_url = \"http://127.0.0.1:4000\"\nssh://git@host:2222/repo", {4000, 2222}},
      {"git://host/repo ftp://host/x file:///tmp/x", {}},
      {"http://host:99999/ http://host:0/", {}},
      {"no url here: 127.0.0.1:8080", {}},
  };
  for (const auto& c : cases) {
    std::set<std::uint16_t> got;
    UrlPortsIn(c.text, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ModelPorts, TheRunsOwnNamesAndNotTheAgentsSettings) {
  const std::vector<std::string> env = {"ANTHROPIC_BASE_URL=http://127.0.0.1:4000", "OLLAMA_HOST=127.0.0.1:11434",
                                        "HTTPS_PROXY=http://proxy:3128", "NO_PROXY=http://intranet:8081",
                                        "MARROWBAY_API=http://127.0.0.1:18091", "PATH=/usr/bin"};
  const std::vector<std::string> args = {"-c", "model_providers.x.base_url=http://127.0.0.1:5000/v1"};
  // 8081 and 18091 must be absent, since NO_PROXY and MARROWBAY_* are skipped; 11434 has no scheme
  // and comes in through the "_host" suffix.
  EXPECT_THAT(ModelTrafficPorts(env, args, {"[p]\nbase_url = \"http://10.0.0.2:7000\""}),
              ElementsAre(53, 443, 3128, 4000, 5000, 7000, 11434));
  EXPECT_THAT(ModelTrafficPorts({}, {}, {}), ElementsAre(53, 443));
}

}  // namespace
}  // namespace enforce
