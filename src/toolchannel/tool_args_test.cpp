/*
 * Runs small JSON literals through the readers and compares the results, with one row or line for
 * each conversion rule.
 */
#include "toolchannel/tool_args.h"

#include <gtest/gtest.h>

namespace toolchannel {
namespace {

// The parse result is dereferenced without a check, so each literal passed in has to be valid
// JSON.
ToolArgs Args(const char* json) { return ToolArgs(*base::ParseJson(json)); }

TEST(ToolArgs, Conversions) {
  struct IntCase {
    // 90.9 and -2.5 show truncation toward zero, where rounding down would give -3 for the second.
    const char* json;
    int64_t want;
  } ints[] = {{R"({"t":"90"})", 90}, {R"({"t":90})", 90},   {R"({"t":90.9})", 90}, {R"({"t":-2.5})", -2},
              {R"({"t":"x"})", 0},   {R"({"t":true})", 0},  {R"({})", 0},          {R"({"t":" 7 "})", 7}};
  for (const auto& c : ints) EXPECT_EQ(Args(c.json).Integer("t"), c.want) << c.json;

  struct FlagCase {
    const char* json;
    // "TRUE" is false because the accepted words are compared with their case.
    bool want;
  } flags[] = {{R"({"b":"TRUE"})", false}, {R"({"b":"yes"})", true}, {R"({"b":1})", true},
               {R"({"b":true})", true},    {R"({"b":0})", false},   {R"({"b":"1"})", true},
               {R"({"b":null})", false}};
  for (const auto& c : flags) EXPECT_EQ(Args(c.json).Flag("b"), c.want) << c.json;

  EXPECT_EQ(Args(R"({"p":12})").Text("p"), "12");
  EXPECT_EQ(Args(R"({"p":null})").Text("p"), "");
  EXPECT_EQ(Args(R"({"p":true})").Text("p"), "true");
  EXPECT_EQ(Args(R"({"n":["a",1]})").Strings("n"), (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(Args(R"({"n":"exec, write,,"})").Strings("n"), (std::vector<std::string>{"exec", "write"}));
  // Repeated items stay: the list is trimmed and filtered but not made unique.
  EXPECT_EQ(Args(R"({"n":[" exec ","",null,"exec"]})").Strings("n"), (std::vector<std::string>{"exec", "exec"}));
  EXPECT_TRUE(Args(R"({"n":5})").Strings("n").empty());
  EXPECT_TRUE(Args(R"({"n":{"a":1}})").Strings("n").empty());
  // An array in place of the argument object counts as no arguments, so the lookup finds nothing.
  EXPECT_EQ(Args(R"([1,2])").Text("p"), "");
}

}  // namespace
}  // namespace toolchannel
