/*
 * Pins the exact text the JSON writer produces and what the parser accepts, repairs or refuses.
 * Some tests build Json values by hand and write them; others run ParseJson first and write the
 * result back, which checks both directions at once. Members keep the order in which they were
 * inserted until SortKeys or SortKeysDeep rearranges them. The depth and memory limits are tried
 * with documents on both sides of the limit.
 */
#include "base/json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

struct StringCase {
  std::string in;
  std::string want;
};

TEST(WriteJson, StringEscapes) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("nul\0bell\a", 9), R"("nul\u0000bell\u0007")"},
      {"\b\f\x1b\x1f", R"("\u0008\u000c\u001b\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\""},
      // Each invalid byte is one replacement; a real U+FFFD stays as it is.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(Json(c.in)), c.want) << c.in;
  }
}

TEST(WriteJson, KeysAreEscapedToo) {
  Json j = Json::object();
  j["<k>"] = 1;
  EXPECT_EQ(WriteJson(j), R"({"\u003ck\u003e":1})");
}

TEST(WriteJson, Numbers) {
  struct Case {
    Json in;
    std::string want;
  };
  // Nonzero floats from 1e-6 up to just below 1e21 in size are written in plain digits, others
  // with a signed exponent. 590295810358705651712 is 2^69: its shortest digits are
  // 5902958103587057, and five zeros fill it up. 9007199254740993.0 is rounded to the even
  // neighbour as soon as it becomes a double. NaN and the infinities have no JSON form and become
  // null.
  const Case cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(0.0), "0"},
      {Json(-0.0), "-0"},
      {Json(100.0), "100"},
      {Json(0.1), "0.1"},
      {Json(1.5), "1.5"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(-1e21), "-1e+21"},
      {Json(1.2345e22), "1.2345e+22"},
      {Json(1e-6), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(1e-10), "1e-10"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(123456789.125), "123456789.125"},
      {Json(-0.000123), "-0.000123"},
      // Shortest digits padded with zeros, not the binary value's digits.
      {Json(590295810358705651712.0), "590295810358705700000"},
      {Json(1.2345678901234567e20), "123456789012345670000"},
      {Json(1180591620717411303424.0), "1.1805916207174113e+21"},
      {Json(9007199254740993.0), "9007199254740992"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(c.in), c.want) << c.want;
  }
}

TEST(WriteJson, FloatsReadBackExactly) {
  // A fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double f;
    // Random bits, unlike random values, spread the numbers over the whole range of exponents.
    // memcpy reads them as a double without breaking the aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    // About one pattern in 2048 is an infinity or a NaN; these are written as null and cannot read
    // back.
    if (!std::isfinite(f)) continue;
    std::string text = WriteJson(Json(f));
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), f) << text;
    // At most 17 significant digits, possibly padded with zeros.
    std::size_t digits = 0;
    // Looks at the part before the exponent, or at the whole text when there is no e. Zeros are
    // not counted, so the padding of large numbers adds nothing.
    for (char c : text.substr(0, text.find('e'))) digits += (c >= '1' && c <= '9') ? 1 : 0;
    ASSERT_LE(digits, 17u) << text;
  }
}

TEST(WriteJson, CompactAndIndentedForms) {
  auto parsed = ParseJson(
      R"({"name":"x","list":[1,[],{}],"obj":{"a":null,"b":[true,false]},"empty":{}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(WriteJson(*parsed),
            R"({"name":"x","list":[1,[],{}],"obj":{"a":null,"b":[true,false]},"empty":{}})");
  // Each level adds two spaces, and an empty list or object stays on its line as [] or {}.
  EXPECT_EQ(WriteJsonIndent(*parsed),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"a\": null,\n"
            "    \"b\": [\n"
            "      true,\n"
            "      false\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(WriteJsonIndentLine(*parsed), WriteJsonIndent(*parsed) + "\n");
  EXPECT_EQ(WriteJsonLine(Json::array()), "[]\n");
  for (const auto& v : {Json(), Json::object(), Json::array()}) {
    EXPECT_EQ(WriteJson(v), WriteJsonIndent(v));
  }
  EXPECT_EQ(WriteJsonIndent(Json()), "null");
}

TEST(ParseJson, KeepsOrderAndTypes) {
  auto r = ParseJson(" {\"z\":1,\"a\":2.0,\"m\":18446744073709551615,\"n\":-3,\"z\":4} ");
  ASSERT_TRUE(r.ok());
  // Duplicate key: last value, first place. 2.0 stays a float and prints "2".
  EXPECT_EQ(WriteJson(*r), R"({"z":4,"a":2,"m":18446744073709551615,"n":-3})");
  EXPECT_TRUE((*r)["a"].is_number_float());
  // The number is above the signed range and must stay an exact integer, not turn into a float.
  EXPECT_TRUE((*r)["m"].is_number_unsigned());
}

TEST(ParseJson, DuplicateKeysInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k39":{"x":1},"k3":"last"})";
  auto r = ParseJson(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 43 members are written, but 40 keys are distinct. k3 goes from 3 to "again" to "last" and
  // stays in fourth place.
  ASSERT_EQ(r->size(), 40u);
  auto it = r->begin();
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(it.value(), "last");
  EXPECT_EQ((*r)["k39"], Json::parse(R"({"x":1})"));
  EXPECT_EQ((*r)["k38"], 38);
}

TEST(ParseJson, InvalidUtf8InStringsBecomesReplacement) {
  // 0xff gives one U+FFFD. 0xe4 0xb8 is a three-byte character cut short by the z, and its two
  // bytes give one each.
  auto r = ParseJson("{\"k\xff\":\"a\xe4\xb8z\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->begin().key(), "k\xef\xbf\xbd");
  EXPECT_EQ((*r)["k\xef\xbf\xbd"], "a\xef\xbf\xbd\xef\xbf\xbdz");
  // Once read, the replacement is an ordinary character.
  EXPECT_EQ(WriteJson(*r), "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd\xef\xbf\xbdz\"}");
}

TEST(ParseJson, ErrorsNameTheOffset) {
  struct Case {
    std::string in;
    std::string offset;
  };
  // The offset counts the bytes read, including the one that broke the syntax: in ["abc", x] the x
  // is the ninth byte. With three bad bytes in place of abc it is still 9; counted after the
  // replacement, at three bytes each, it would be 15.
  const Case cases[] = {
      {"", "offset 0:"},
      {"{\"a\":tru}", "offset 9:"},
      {"[1,2", "offset 4:"},
      {"{} x", "offset 4:"},
      // Offsets count the input's bytes, not the replacements' bytes.
      {"[\"abc\", x]", "offset 9:"},
      {"[\"\xff\xff\xff\", x]", "offset 9:"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_TRUE(r.error().Is("json"));
    EXPECT_NE(r.error().message().find(c.offset), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("json: syntax error at offset ", 0), 0u)
        << r.error().message();
  }
  // 1e400 is valid syntax but beyond the largest double, about 1.8e308; it is refused rather than
  // read as infinity.
  auto big = ParseJson("[1e400]");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "json: syntax error at offset 6: number overflow parsing '1e400'");
}

TEST(ParseJson, DepthLimit) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  auto r = ParseJson(ok);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(WriteJson(*r), ok);

  std::string deep = "[" + ok + "]";
  auto d = ParseJson(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("exceeded max depth"), std::string::npos);
  // Brackets inside strings are text.
  EXPECT_TRUE(ParseJson("\"" + std::string(kMaxJsonDepth + 5, '[') + "\"").ok());
  // The limit is the caller's to set; 10,000 nested objects are refused at once.
  std::string objects;
  // The objects are never closed, so the depth error has to come before the parser reaches the end
  // of the text and finds the braces missing.
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  auto o = ParseJson(objects);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().message().find("exceeded max depth"), std::string::npos);
  // The limit counts containers, not the value inside: three lists around 1 fit a limit of 3, four
  // do not.
  EXPECT_TRUE(ParseJson("[[[1]]]", JsonLimits{3}).ok());
  EXPECT_FALSE(ParseJson("[[[[1]]]]", JsonLimits{3}).ok());
}

TEST(ParseJson, MemoryStaysASmallMultipleOfTheText) {
  // Tightly packed tiny values cost far more in memory than in text: each
  // "[[]]," takes about 110 bytes.
  std::string packed = "[";
  // 200000 pieces of five bytes make about 1 MB of text that would need some 22 MB as values.
  for (int i = 0; i < 200000; ++i) packed += "[[]],";
  packed += "[]]";
  JsonLimits tight;
  tight.memory_slack = 0;
  auto r = ParseJson(packed, tight);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is("json"));
  EXPECT_NE(r.error().message().find("太多太碎"), std::string::npos) << r.error().message();
  // The same count of values with text behind them reads fine, and a small
  // packed document stays under the default slack.
  std::string texts = "[";
  for (int i = 0; i < 200000; ++i) texts += "\"value number " + std::to_string(i) + "\",";
  texts += "\"\"]";
  EXPECT_TRUE(ParseJson(texts, tight).ok());
  EXPECT_TRUE(ParseJson("[{},{},[],[[]]]").ok());
  JsonLimits unlimited;
  // A factor of 0 turns the check off, so the very text refused above now reads.
  unlimited.memory_factor = 0;
  EXPECT_TRUE(ParseJson(packed, unlimited).ok());
}

TEST(SortKeysDeep, SortsEveryObjectInPlace) {
  auto r = ParseJson(R"({"b":{"y":[{"d":1,"c":2}],"x":2},"a":{"z":null,"m":"s"}})");
  ASSERT_TRUE(r.ok());
  Json doc = *r;
  SortKeysDeep(doc);
  EXPECT_EQ(WriteJson(doc), R"({"a":{"m":"s","z":null},"b":{"x":2,"y":[{"c":2,"d":1}]}})");
  // As deep as the reader allows, without recursion.
  std::string deep;
  for (int i = 0; i < kMaxJsonDepth - 1; ++i) deep += "{\"b\":1,\"a\":";
  deep += "0" + std::string(kMaxJsonDepth - 1, '}');
  auto d = ParseJson(deep);
  ASSERT_TRUE(d.ok());
  SortKeysDeep(*d);
  // These sixteen characters reach into the fourth level. Without sorting, the text would start
  // with {"b":1.
  EXPECT_EQ(WriteJson(*d).substr(0, 16), R"({"a":{"a":{"a":{)");
}

TEST(WriteJson, IndentedIntoAStreamEqualsTheText) {
  Json doc = Json::object();
  for (int i = 0; i < 5000; ++i) doc["k" + std::to_string(i)] = Json::array({i, "v", Json::object({{"x", i}})});
  std::ostringstream out;
  EXPECT_TRUE(WriteJsonIndentLineTo(out, doc));
  EXPECT_EQ(out.str(), WriteJsonIndentLine(doc));
}

TEST(SortKeys, SortsBytewiseOnlyAtTop) {
  auto r = ParseJson(R"({"b":{"y":1,"x":2},"a":1,"B":2,"\u00e9":3,"aa":4})");
  ASSERT_TRUE(r.ok());
  // The order goes by bytes: B (0x42) before a (0x61), a before the longer aa, and é last because
  // its UTF-8 starts with 0xc3. The object under b keeps y before x.
  EXPECT_EQ(WriteJson(SortKeys(*r)), R"({"B":2,"a":1,"aa":4,"b":{"y":1,"x":2},"é":3})");
  EXPECT_EQ(WriteJson(SortKeys(Json::array({2, 1}))), "[2,1]");
}

TEST(WriteJson, BinaryAsBase64) {
  // Four bytes leave one over after a group of three, hence the two padding signs; the three bytes
  // below fill a group exactly.
  EXPECT_EQ(WriteJson(Json::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");
  EXPECT_EQ(WriteJson(Json::binary({'a', 'b', 'c'})), R"("YWJj")");
}

}  // namespace
}  // namespace base
