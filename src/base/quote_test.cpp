#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      // Invalid bytes one by one, lower-case hex.
      {"a\xff", R"("a\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable Unicode stays; a real U+FFFD is printable.
      {"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 e\xcc\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 e\xcc\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Spaces other than U+0020, format, line separators, C1, private use,
      // noncharacters.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
       "\"\xf0\x9f\x91\xa8\\u200d\xf0\x9f\x91\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(NeutralizeControls, Table) {
  const Case cases[] = {
      {"plain\ttab", "plain\ttab"},
      {"a\nb\r\n", R"(a\nb\r\n)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {std::string("\0\a\x7f", 3), R"(\x00\a\x7f)"},
      {"\xc2\x9b" "2J", R"(\u009b2J)"},
      {"bad\xff\xe4\xb8", R"(bad\xff\xe4\xb8)"},
      // Quotes, backslashes and printable Unicode are left alone; so are
      // unprintable but harmless characters such as U+00A0.
      {"\"\\ \xe4\xb8\xad \xc2\xa0", "\"\\ \xe4\xb8\xad \xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeutralizeControls(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace base
