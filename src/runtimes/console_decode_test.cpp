#include "runtimes/console_decode.h"

#include <gtest/gtest.h>

namespace runtimes {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(ConsoleDecode, RulesInOrder) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"bom utf16", B({0xFF, 0xFE, 'h', 0, 'i', 0}), "hi"},
      {"utf16 without bom", B({0x6F, 0, 0x6B, 0}), "ok"},
      {"utf16 chinese with bom", B({0xFF, 0xFE, 0x2D, 0x4E, 0x87, 0x65}), "中文"},
      {"utf8 kept", "中文 ok\n", "中文 ok\n"},
      {"utf8 bom kept", B({0xEF, 0xBB, 0xBF, 'x'}), B({0xEF, 0xBB, 0xBF, 'x'})},
      {"odd length with a zero skips utf16", B({'a', 0, 'b'}), B({'a', 0, 'b'})},
      {"unpaired surrogate", B({0xFF, 0xFE, 0x00, 0xD8, 'a', 0}), "\xEF\xBF\xBD" "a"},
      {"odd trailing byte dropped", B({0xFF, 0xFE, 'a', 0, 'b'}), "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeConsoleOutput(c.in), c.want) << c.name;
    // Said to be unchanged exactly when the text is the bytes as they came.
    bool unchanged = !(c.in == c.want);
    EXPECT_EQ(DecodeConsoleOutput(c.in, &unchanged), c.want) << c.name;
    EXPECT_EQ(unchanged, c.in == c.want) << c.name;
  }
}

TEST(ConsoleDecode, Utf16WithZeroLowByteFallsThrough) {
  // U+4E00 is 00 4E: a zero in an even place, so rule 3 does not apply and
  // the bytes are not valid UTF-8 either.
  std::string in = B({0x00, 0x4E, 'a', 0});
  std::string got = DecodeConsoleOutput(in);
  EXPECT_NE(got, "一a");
  EXPECT_EQ(got.find('\xFF'), std::string::npos);
}

TEST(ConsoleDecode, CodePageStepThenReplacement) {
  const std::string gbk = B({0xD6, 0xD0, 0xCE, 0xC4});  // "中文" in GBK
  const OemDecodeFn gbkPage = [&](std::string_view b) -> std::optional<std::string> {
    if (b == gbk) return std::string("中文");
    return std::nullopt;
  };
  EXPECT_EQ(DecodeConsoleOutputWith(gbk, gbkPage), "中文");
  // Not decodable: valid parts kept, each invalid run one U+FFFD.
  EXPECT_EQ(DecodeConsoleOutputWith(B({'o', 'k', 0xC3, 0x28, 0xFF, 0xFE, 'x'}), gbkPage),
            "ok\xEF\xBF\xBD(\xEF\xBF\xBDx");
  const OemDecodeFn badPage = [](std::string_view) { return std::optional<std::string>("\xff bad"); };
  EXPECT_EQ(DecodeConsoleOutputWith(B({'a', 0xFF, 0xFF, 'b'}), badPage), "a\xEF\xBF\xBD" "b");
}

TEST(ConsoleDecode, HostStepNeverPassesInvalidBytes) {
  std::string got = DecodeConsoleOutput(B({'x', 0x80, 0x81, 'y', 0xC0}));
  EXPECT_EQ(got, "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

}  // namespace
}  // namespace runtimes
