#include "runtimes/event_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace runtimes::ej {
namespace {

// MayHoldString must say yes for every line that spells a word in quotes or
// holds a backslash before a "u", wherever it falls against the 16-byte
// steps, and no otherwise.
TEST(MayHoldString, SameAsSearchingEachWord) {
  const std::initializer_list<std::string_view> words = {"agent_message", "error", "turn.failed"};
  auto reference = [&](const std::string& line) {
    if (line.find("\\u") != std::string::npos) return true;
    for (std::string_view w : words) {
      if (line.find("\"" + std::string(w) + "\"") != std::string::npos) return true;
    }
    return false;
  };
  const std::vector<std::string> pieces = {
      R"("error")",  R"("errors")", R"("error)",  R"(error")",   R"("agent_message")", R"("agent_messages")",
      R"("turn.failed")", R"("turn_failed")", R"(\u0065rror)", R"(\\u)", R"(\"error\")", R"(\n\t\")",
      R"("e")", R"("")", R"(")", "\\",  "u",
  };
  int yes = 0;
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (const std::string& tail : {std::string(), std::string(20, 't'), std::string("\"tx\":\"t\"")}) {
        std::string line = R"({"type":"te")" + std::string(at, 'x');
        line = line.substr(0, at) + piece + tail;
        EXPECT_EQ(MayHoldString(line, words), reference(line)) << line;
        yes += reference(line) ? 1 : 0;
      }
    }
  }
  EXPECT_GT(yes, 0);
  EXPECT_FALSE(MayHoldString("", words));
  EXPECT_FALSE(MayHoldString(R"({"type":"item.completed","item":{"type":"command_execution"}})", words));
  EXPECT_TRUE(MayHoldString(R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})", words));
}

}  // namespace
}  // namespace runtimes::ej
