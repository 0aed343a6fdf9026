#include "runtimes/event_json.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fast_json_library.h"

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

// Fields gives what a lookup of each key gives: members of lengths no key
// has, keys of 63 bytes and more, the empty key, repeated and absent keys.
TEST(Fields, SameAsLookingUpEachKey) {
  const std::string long_a(63, 'a'), long_b(70, 'b'), long_c(70, 'c');
  const std::string text = R"({"id":1,"type":"t","":"empty","timestamp":5,"sessionID":"s","type":"again",")" + long_a +
                           R"(":"63",")" + long_b + R"(":"70",")" + long_c + R"(":"other 70","x":null,"tokens":{"a":1}})";
  base::UseFastJsonReader();
  for (bool ordered : {false, true}) {
    std::optional<base::OrderedJsonReading> reference;
    if (ordered) reference.emplace();
    auto doc = DecodeObject(text);
    ASSERT_TRUE(doc.has_value());
    const std::array<std::string_view, 9> keys = {"type", "sessionID", "", long_a, long_b, "x", "tokens", "missing", "i"};
    const auto f = Fields(doc->root(), keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(std::string(keys[i]));
      EXPECT_EQ(f[i].missing(), doc->root()[keys[i]].missing());
      EXPECT_EQ(f[i].ToJson(), doc->root()[keys[i]].ToJson());
    }
    EXPECT_EQ(f[0].str(), "again");
    EXPECT_EQ(f[4].str(), "70");
    EXPECT_TRUE(f[7].missing());
  }
}

}  // namespace
}  // namespace runtimes::ej
