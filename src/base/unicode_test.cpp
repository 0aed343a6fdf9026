/*
 * Checks the UTF-8 helpers with tables of escaped bytes, so that malformed sequences can be
 * written as easily as valid ones. The tests also hold functions against each other: DecodeRune
 * against AppendRune and ValidUTF8, and EqualFold against CaseFold. Some literals are split, as in
 * "\xff" "B", because a hex escape would otherwise take the following letter as another digit.
 */
#include "base/unicode.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DecodeRune, Forms) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
    bool valid;
  };
  // U+FFFD written out in the text is valid with size 3; the same rune with size 1 and valid false
  // stands for a bad byte. The rows around the limits pair the last good form with the first bad
  // one, such as F4 8F BF BF and F4 90 80 80.
  const Case cases[] = {
      {"", kRuneError, 0, false},
      {"A", 'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe4\xb8\xad", 0x4E2D, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
      {"\x80", kRuneError, 1, false},           // lone continuation
      {"\xc1\xbf", kRuneError, 1, false},       // overlong 2-byte
      {"\xe0\x9f\xbf", kRuneError, 1, false},   // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", kRuneError, 1, false},  // overlong 4-byte
      {"\xed\xa0\x80", kRuneError, 1, false},   // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1, false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1, false},
      {"\xe4\xb8", kRuneError, 1, false},       // truncated
      {"\xe4\x41\x41", kRuneError, 1, false},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
    EXPECT_EQ(d.valid, c.valid) << c.in;
    // The empty text has no rune to decode, yet it is valid UTF-8.
    EXPECT_EQ(ValidUTF8(c.in), c.valid || c.in.empty()) << c.in;
    // Bad bytes cannot make the round trip, as they would be written back as EF BF BD.
    if (c.valid) {
      std::string back;
      AppendRune(back, c.rune);
      EXPECT_EQ(back, c.in);
    }
  }
  std::string s;
  // Neither value may be encoded, so each adds one U+FFFD.
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ToLower, RuneByRune) {
  EXPECT_EQ(ToLower("HeLLo, World 42"), "hello, world 42");
  // Simple mappings only: no final-sigma rule, dotted I loses its dot,
  // the Kelvin sign becomes k, titlecase digraphs go to lower case.
  EXPECT_EQ(ToLower("\xc3\x80\xc3\x89 \xce\xa3\xce\x91\xce\xa3 \xc4\xb0 \xe2\x84\xaa \xc7\x85"),
            "\xc3\xa0\xc3\xa9 \xcf\x83\xce\xb1\xcf\x83 i k \xc7\x86");
  // Chinese characters have no case and must come through unchanged.
  EXPECT_EQ(ToLower("\xe4\xb8\xad\xe6\x96\x87"), "\xe4\xb8\xad\xe6\x96\x87");
  // The bad byte sends the text down the slower path, which must still lower the A and B around
  // it.
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xef\xbf\xbd" "b");
}

TEST(EqualFold, SimpleFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "ab", false},
      {"\xcf\x83", "\xcf\x82", true},        // σ ς
      {"\xce\xa3", "\xcf\x82", true},        // Σ ς
      {"K", "\xe2\x84\xaa", true},           // Kelvin sign
      {"s", "\xc5\xbf", true},               // long s
      {"\xc7\x84", "\xc7\x85", true},        // Ǆ ǅ
      {"\xc3\x9f", "ss", false},             // ß: only full folding gives ss
      {"\xc3\x9f", "\xe1\xba\x9e", true},    // ß ẞ
      {"\xc4\xb0", "i", false},              // İ folds only under Turkic rules
      {"\xc4\xb1", "I", false},
      {"\xc3\xa9", "\xc3\x89", true},
      {"\xff", "\xfe", true},                // both read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The order of the arguments must not matter, and comparing folded texts must give the same
    // answer as EqualFold.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(CaseFold(c.a) == CaseFold(c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(DisplayWidth, Mixed) {
  struct Case {
    std::string in;
    int width;
  };
  // In the last row 中 is 2, a is 1, the emoji 2, the combining mark 0, and the space and x 1 each:
  // 7 in all.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe4\xb8\xad\xe6\x96\x87", 4},
      {"a\xe4\xb8\xad" "b", 4},
      {"\xf0\x9f\x98\x80", 2},                      // emoji
      {"e\xcc\x81", 1},                              // combining acute
      {"\xef\xbc\xa1", 2},                          // fullwidth A
      {"\xef\xbd\xb1", 1},                          // halfwidth katakana
      {"\xe3\x80\x80", 2},                          // ideographic space
      {"a\xe2\x80\x8b" "b", 2},                     // zero-width space
      {"\xc3\xa9", 1},
      {"\xff\xfe", 2},                              // invalid bytes
      {"a\tb\x1b\xc2\x85", 2},                      // control characters
      {"\xe4\xb8\xad" "a\xf0\x9f\x98\x80\xcc\x81 x", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayWidth(c.in), c.width) << c.in;
  }
}

TEST(Clip, NeverSplitsACharacter) {
  const std::string zh = "\xe4\xb8\xad\xe6\x96\x87";  // 中文
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // 中文 takes three bytes for each character, so limits 3, 4 and 5 all give the first one, and 2
  // gives nothing. The emoji after "a" would end at byte 5 and is dropped whole at 4.
  const Case bytes[] = {
      {zh, 0, ""},
      {zh, 2, ""},
      {zh, 3, "\xe4\xb8\xad"},
      {zh, 4, "\xe4\xb8\xad"},
      {zh, 5, "\xe4\xb8\xad"},
      {zh, 6, zh},
      {zh, 100, zh},
      {"a\xf0\x9f\x98\x80", 4, "a"},
      {"ab\xff" "cd", 3, "ab\xff"},
      {"\xe4\xb8" "x", 1, "\xe4"},  // a truncated sequence is loose bytes
  };
  for (const auto& c : bytes) {
    EXPECT_EQ(ClipBytes(c.in, c.n), c.want) << c.in << " " << c.n;
  }
  // Here n counts characters: 3 of 中文abc is seven bytes, and two bad bytes use up a limit of 2.
  const Case runes[] = {
      {zh + "abc", 3, zh + "a"},
      {zh, 1, "\xe4\xb8\xad"},
      {zh, 0, ""},
      {"\xff\xfe" "a", 2, "\xff\xfe"},
      {"ab", 5, "ab"},
  };
  for (const auto& c : runes) {
    EXPECT_EQ(ClipRunes(c.in, c.n), c.want) << c.in << " " << c.n;
  }
}

TEST(RuneCountAndRepair, InvalidBytesCountOneEach) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("\xe4\xb8\xad\xe6\x96\x87" "a"), 3u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80"), 1u);
  // A truncated sequence is not one character: each of its bytes counts by itself.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // Three leading bytes of a four-byte form give three replacements, matching what RuneCount would
  // count.
  EXPECT_EQ(ToValidUTF8("\xf0\x9f\x98"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("ok \xe4\xb8\xad"), "ok \xe4\xb8\xad");
  // An encoded surrogate and a stray lead byte: whatever goes in, the repaired text must pass the
  // check.
  EXPECT_TRUE(ValidUTF8(ToValidUTF8("\xed\xa0\x80\xc0")));
}

}  // namespace
}  // namespace base
