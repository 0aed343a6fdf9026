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

// Constant keys (the table a decoder keeps), of the lengths where their
// comparison changes form, among members that differ from one of them only
// in one byte (first, middle or last) or in a byte more: each key takes
// only its own member's value, wherever the near ones stand.
TEST(Fields, ConstantKeysTellNearKeysApart) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "a", "ab", "abc", "abcd", "abcde", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnopq", "sessionID"};
  std::string text = "{";
  auto member = [&](std::string_view k, int v) {
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(k) + "\":" + std::to_string(v);
  };
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::string key(kKeys[i]);
    std::vector<std::string> near;
    for (std::size_t at : {std::size_t{0}, key.size() / 2, key.size() - 1}) {
      std::string n = key;
      n[at] = static_cast<char>(n[at] - 'a' + 'A');
      near.push_back(n);
    }
    near.push_back(key + "Z");
    for (std::size_t j = 0; j < near.size(); ++j) member(near[j], -1);
    member(key, static_cast<int>(i));
    for (std::size_t j = 0; j < near.size(); ++j) member(near[j], -2);
  }
  text += "}";
  base::UseFastJsonReader();
  for (bool ordered : {false, true}) {
    std::optional<base::OrderedJsonReading> reference;
    if (ordered) reference.emplace();
    auto doc = DecodeObject(text);
    ASSERT_TRUE(doc.has_value());
    const auto f = Fields(doc->root(), kKeys);
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      SCOPED_TRACE(std::string(kKeys[i]));
      EXPECT_EQ(f[i].integer(), static_cast<long long>(i));
      EXPECT_EQ(f[i].ToJson(), doc->root()[kKeys[i]].ToJson());
    }
  }
}

}  // namespace
}  // namespace runtimes::ej
