/*
 * Runs IndentJsonAsSent on whole texts: one table compares the output byte for byte, the other
 * expects nullopt for each broken input.
 */
#include "base/json_indent.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IndentJsonAsSent, KeepsEveryTokenAsWritten) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"( {"b":1.50,"a":[],"e":{} ,"b":-0e+7} )", "{\n  \"b\": 1.50,\n  \"a\": [],\n  \"e\": {},\n  \"b\": -0e+7\n}"},
      {R"({"s":"\u00e9\/\n","big":123456789012345678901234567890,"l":[true,false,null,[1]]})",
       "{\n  \"s\": \"\\u00e9\\/\\n\",\n  \"big\": 123456789012345678901234567890,\n  \"l\": [\n    true,\n    false,\n"
       "    null,\n    [\n      1\n    ]\n  ]\n}"},
      {"\"中文 \xe2\x80\xae ok\"", "\"中文 \xe2\x80\xae ok\""},
      // Bytes that are not UTF-8 come out as the text \xNN, the document still JSON.
      {"[\"bad \xff\xc3 end\"]", "[\n  \"bad \\\\xff\\\\xc3 end\"\n]"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto got = IndentJsonAsSent(c.in);
    // ASSERT rather than EXPECT: the next line reads *got, which must hold a value.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(IndentJsonAsSent, RefusesWhatIsNotOneValue) {
  // Some of these begin with a complete value, such as the 0 of "01"; they are refused for the
  // bytes left after it.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\" 1}", "{\"a\":1}{}", "01", "1.", "-", "\"tab\there\"",
                               "\"\\x\"", "\"\\u12g4\"", "tru", "{1:2}", "\"open"}) {
    EXPECT_FALSE(IndentJsonAsSent(bad).has_value()) << bad;
  }
  // The brackets balance, so only the depth can refuse this text: 600 levels go past
  // kMaxIndentDepth.
  EXPECT_FALSE(IndentJsonAsSent(std::string(600, '[') + std::string(600, ']')).has_value());
}

}  // namespace
}  // namespace base
