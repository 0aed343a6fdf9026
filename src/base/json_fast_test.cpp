#include "base/json_fast.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fast_json_library.h"
#include "base/json_inside.h"
#include "platform/guarded_memory.h"

namespace base {
namespace {

// The document with the type of every number spelled out, so that an
// unsigned 1 and a signed 1 (equal to nlohmann) differ here.
std::string Typed(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_integer: return "i" + WriteJson(j);
    case Json::value_t::number_unsigned: return "u" + WriteJson(j);
    case Json::value_t::number_float: return "f" + WriteJson(j);
    case Json::value_t::array: {
      std::string s = "[";
      for (const auto& e : j) s += Typed(e) + ",";
      return s + "]";
    }
    case Json::value_t::object: {
      std::string s = "{";
      for (const auto& [k, v] : j.items()) s += WriteJson(Json(k)) + ":" + Typed(v) + ",";
      return s + "}";
    }
    default: return WriteJson(j);
  }
}

// What the view says of a value through its own accessors, walking arrays
// by iteration and objects by key lookup of the reference's keys (the first
// few: a lookup reads the whole object).
std::string Viewed(JsonView v, const Json& keys_from) {
  std::string s = std::to_string(static_cast<int>(v.type())) + ":";
  switch (v.type()) {
    case JsonView::Type::kBool: return s + (v.boolean() ? "t" : "f");
    case JsonView::Type::kInt:
    case JsonView::Type::kUint: return s + std::to_string(v.integer()) + "/" + WriteJson(Json(v.number()));
    case JsonView::Type::kFloat: return s + WriteJson(Json(v.number())) + "/" + std::to_string(v.integer());
    case JsonView::Type::kString: return s + std::string(v.str());
    case JsonView::Type::kArray: {
      s += std::to_string(v.size()) + "[";
      std::size_t i = 0;
      for (JsonView e : v) s += Viewed(e, keys_from.is_array() && i < keys_from.size() ? keys_from[i++] : Json()) + ",";
      return s + "]";
    }
    case JsonView::Type::kObject: {
      s += "{";
      if (keys_from.is_object()) {
        int n = 0;
        for (const auto& [k, e] : keys_from.items()) {
          if (++n > 40) break;
          s += k + "=" + Viewed(v[k], e) + ",";
        }
      }
      return s + "}" + (v["\x01no such key"].missing() ? "" : "!");
    }
    default: return s;
  }
}

int fast_reads = 0, ordered_reads = 0;

// Reads the text both ways and expects the same outcome.
void ExpectSameAsOrdered(const std::string& text, const JsonLimits& limits = {}) {
  UseFastJsonReader();
  SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
  auto want = ParseJsonOrdered(text, limits);
  JsonDoc got = ReadJson(text, limits);
  auto parsed = ParseJson(text, limits);
  ASSERT_EQ(parsed.ok(), want.ok());
  if (want.ok()) {
    EXPECT_EQ(Typed(*parsed), Typed(*want));
  } else {
    EXPECT_EQ(parsed.error().message(), want.error().message());
  }
  ++(got.read_fast() ? fast_reads : ordered_reads);
  ASSERT_EQ(got.ok(), want.ok()) << (want.ok() ? got.error().message() : want.error().message());
  if (!want.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message());
    EXPECT_EQ(got.error().kind(), want.error().kind());
    EXPECT_TRUE(got.root().missing());
    return;
  }
  EXPECT_EQ(Typed(got.root().ToJson()), Typed(*want));
  EXPECT_EQ(Viewed(got.root(), *want), Viewed(JsonView(*want), *want));
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string Repeat(const std::string& item, std::size_t n, const char* open, const char* close) {
  std::string s = open;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s + close;
}

TEST(ReadJson, SameAsOrderedReader) {
  const std::vector<std::string> cases = {
      // Ordinary lines.
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]},"n":3,"x":-2.5,"ok":true,"z":null})",
      R"([1,"two",[3],{"four":4},false,null,0.5,-7])", R"("just a string")", "42", "  {}  ", "[]", "\t\r\n[ ]\n",
      "\xef\xbb\xbf{\"bom\":1}",
      // Duplicate keys, in a small object and past the index threshold.
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2],"b":0,"a":"last"})",
      "{" + [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
        return s;
      }() + "\"end\":true}",
      // Numbers at and past the edges of the integer types.
      "[0,-0,-0.0,0.0,1e2,1E2,1e-2,-1e-400,1e400]", "[-0]", "-0", "[9223372036854775807,9223372036854775808]",
      "[-9223372036854775808,-9223372036854775809]", "[18446744073709551615,18446744073709551616]",
      "[123456789012345678901234567890,-123456789012345678901234567890e5]",
      "[0.1,2.2250738585072014e-308,4.9e-324,1.7976931348623157e308,3.141592653589793238462643383279]",
      // Strings: escapes, surrogates, control characters, invalid UTF-8.
      R"(["\u0000\b\f\n\r\t\/\\\"","\ud83d\ude00","\u4e2d\u6587","\u00e9"])", R"(["\ud800"])", R"(["\udc00x"])",
      R"(["\ud800\u0041"])", "[\"raw\x01control\"]", "{\"k\":\"bad \xff byte\",\"\xc3\x28\":\"key\"}",
      "[\"\xe4\xb8\"]", "[\"\xed\xa0\x80\"]", "\"\xf4\x90\x80\x80\"", "[\"\xef\xbf\xbd\"]",
      // Broken and truncated lines.
      "", " ", "{", R"({"type":"result","x":)", R"({"type":"result","x":[1,2,,3]})", R"({"a":1,})", "[1,2",
      R"({"a" 1})", "{'a':1}", "[1] x", "{}{}", "nul", "tru", "[01]", "[1.]", "[.5]", "[+1]", "[1e]", "[-]",
      "[\"unterminated]", R"(["bad \x escape"])", R"(["\u12"])", "[NaN]", "[Infinity]", "\xef\xbb\xbf",
      "{\"a\":1}\n", "[1]\x00",
      // Nesting at and past the limit.
      Nested(127), Nested(128), Nested(129), Nested(2000), "[" + Nested(127) + "," + Nested(128) + "]",
      std::string(200, '{'),
  };
  fast_reads = ordered_reads = 0;
  for (const auto& c : cases) ExpectSameAsOrdered(c);
  // The comparison means something only if most documents were read fast.
  EXPECT_GE(fast_reads, 18);
}

TEST(ReadJson, MinusZeroAnywhere) {
  // "-0" reads as a signed zero: found wherever it lies against the 16-byte
  // steps of the search, after other '-' and before each delimiter.
  int minus_zeros = 0;
  for (std::size_t pad = 0; pad < 40; ++pad) {
    for (const char* number : {"-0", "-0.0", "-0.5", "-01", "-10"}) {
      for (const char* after : {"]", ",1]", " ]", "\t]", "\r\n]", "}"}) {
        const bool object = after[0] == '}';
        std::string text = std::string(object ? "{\"-\":\"" : "[\"") + std::string(pad, '-') + "\"" +
                           (object ? ",\"k\":" : ",") + number + after;
        ExpectSameAsOrdered(text);
        minus_zeros += std::string(number) == "-0" ? 1 : 0;
      }
    }
    ExpectSameAsOrdered(std::string(pad, ' ') + "-0");
  }
  EXPECT_GT(minus_zeros, 200);
}

TEST(JsonView, AFloatBeyondTheIntegersIsHeldToTheirRange) {
  UseFastJsonReader();
  const std::string text = "[1e19,-1e19,18446744073709551616,2.9,-2.9]";
  const std::vector<long long> want = {LLONG_MAX, LLONG_MIN, LLONG_MAX, 2, -2};
  JsonDoc fast = ReadJson(text);
  auto ordered = ParseJsonOrdered(text);
  ASSERT_TRUE(fast.ok());
  ASSERT_TRUE(ordered.ok());
  for (JsonView root : {fast.root(), JsonView(*ordered)}) {
    std::vector<long long> got;
    for (JsonView e : root) got.push_back(e.integer());
    EXPECT_EQ(got, want);
  }
}

TEST(ReadJson, SameAsOrderedReaderOnLargeDocuments) {
  // Past the memory estimate of the ordered reader (many empty strings),
  // just under it, and a large ordinary document.
  ExpectSameAsOrdered(Repeat(R"("")", 100000, "[", "]"));
  ExpectSameAsOrdered(Repeat(R"("")", 60000, "[", "]"));
  ExpectSameAsOrdered(Repeat(R"(0)", 100000, "[", "]"));
  ExpectSameAsOrdered(Repeat(R"({})", 100000, "[", "]"));
  std::string obj = "{";
  for (int i = 0; i < 20000; ++i) obj += "\"key" + std::to_string(i) + "\":{},";
  obj += "\"key7\":\"again\"}";
  ExpectSameAsOrdered(obj);
  ExpectSameAsOrdered(Repeat(R"({"id":"t-1","status":"pending","attempts":2,"args":{"a":[1,2.5,"x"]}})", 3000, "[", "]"));
  // Limits other than the usual depth.
  ExpectSameAsOrdered(Nested(10), JsonLimits{9, 16, 1 << 20});
  ExpectSameAsOrdered(Repeat(R"("")", 1000, "[", "]"), JsonLimits{kMaxJsonDepth, 2, 100});
}

TEST(ReadJson, TheFastReaderTakesOverOnceEnoughJsonWasRead) {
  const std::string small = R"({"a":[1,"two"]})";
  const std::string big = Repeat(R"("x")", kFastJsonReaderAfter / 4 + 1, "[", "]");
  ResetFastJsonReaderForTest();
  EXPECT_FALSE(ReadJson(small).read_fast());
  JsonDoc doc = ReadJson(big);
  EXPECT_TRUE(doc.read_fast());
  EXPECT_EQ(doc.root().size(), kFastJsonReaderAfter / 4 + 1);
  EXPECT_TRUE(ReadJson(small).read_fast());

  // Many small documents add up to the mark; until then each reads alike.
  ResetFastJsonReaderForTest();
  std::size_t read = small.size();
  auto first = ParseJson(small);
  for (; read + small.size() < kFastJsonReaderAfter; read += small.size()) {
    JsonDoc d = ReadJson(small);
    ASSERT_FALSE(d.read_fast()) << read;
    ASSERT_EQ(WriteJson(d.root().ToJson()), WriteJson(*first));
  }
  JsonDoc past = ReadJson(small);
  EXPECT_TRUE(past.read_fast());
  EXPECT_EQ(WriteJson(past.root().ToJson()), WriteJson(*first));
}

#ifndef _WIN32
// Another build of the parser's library than the one the program was made
// against (a system update) is not used: every document is read by the
// ordered reader, with the same values. Run in a process of its own, since
// the library is looked at once per process.
TEST(ReadJson, AnotherBuildOfTheLibraryIsLeftUnused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ExpectFastJsonLibraryBuildForTest("0123456789abcdef0123456789abcdef01234567");
        UseFastJsonReader();
        const std::string big = Repeat(R"({"k":[1,-0.5,"x\u00e9"]})", 2000, "[", "]");
        const JsonDoc doc = ReadJson(big);
        auto ordered = ParseJsonOrdered(big);
        const bool ok = !FastJsonReaderLoaded() && !doc.read_fast() && doc.ok() && ordered.ok() &&
                        WriteJson(doc.root().ToJson()) == WriteJson(*ordered) &&
                        FastJsonReaderProblem().find("not build 0123456789abcdef") != std::string::npos;
        std::fprintf(stderr, "%s\n", FastJsonReaderProblem().c_str());
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "is build [0-9a-f]+, not build 0123456789abcdef");
  // The build this program was made against is the one installed here.
  UseFastJsonReader();
  EXPECT_TRUE(FastJsonReaderLoaded()) << FastJsonReaderProblem();
  EXPECT_EQ(FastJsonReaderProblem(), "");
}
#endif

TEST(ReadJson, MemoryEstimateAtEveryFactor) {
  // Shapes whose estimate the quick bound gets exactly, overstates (repeated
  // keys, objects with a key index) or cannot count; each read under every
  // factor, so that both sides of the limit are met.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"long key number " + std::to_string(i) + "\":\"\",";
  wide += "\"long key number 3\":[]}";
  std::string repeated = "{";
  for (int i = 0; i < 60; ++i) {
    // Appended piece by piece: GCC 12 at -O3 misjudges the bounds of a
    // temporary string built with operator+ here (-Warray-bounds).
    repeated += "\"k";
    repeated += std::to_string(i % 3);
    repeated += "\":\"a value long enough to be on the heap\",";
  }
  repeated += "\"k\":0}";
  // The densest shapes: objects with a key index, one-letter keys and
  // empty values; long keys and values, some escaped, some not ASCII.
  std::string dense = "{";
  for (int i = 0; i < 26; ++i) dense += std::string("\"") + static_cast<char>('a' + i) + "\":\"\",";
  dense += "\"\":[]}";
  std::string spelled = "{";
  for (int i = 0; i < 20; ++i) {
    spelled += "\"\\u00e9t\u00e9 " + std::to_string(i) + " \\n\\t\\\\ key\":\"\\ud83d\\ude00 value \xe4\xb8\xad\xe6\x96\x87 ok\",";
  }
  spelled += "\"n\":null}";
  const std::string shapes[] = {
      Repeat(R"({"a":"","b":[0,1,"xx"],"c":{}})", 200, "[", "]"),
      Repeat(wide, 20, "[", "]"),
      Repeat(repeated, 20, "[", "]"),
      Repeat(dense, 40, "[", "]"),
      Repeat(spelled, 20, "[", "]"),
  };
  for (const auto& doc : shapes) {
    ASSERT_FALSE(ParseJsonOrdered(doc, JsonLimits{kMaxJsonDepth, 1, 256}).ok());
    ASSERT_TRUE(ParseJsonOrdered(doc, JsonLimits{kMaxJsonDepth, 31, 256}).ok());
    for (std::size_t factor = 1; factor < 32; ++factor) {
      SCOPED_TRACE(factor);
      ExpectSameAsOrdered(doc, JsonLimits{kMaxJsonDepth, factor, 256});
    }
  }
}

TEST(ReadJson, TextsReadInsideTheirBufferReadAsCopies) {
  // Each text followed by bytes that would complete or change it if they
  // were taken for part of it; read where it lies (enough bytes after it),
  // and at the buffer's end (too few: copied), always as ReadJson reads it.
  UseFastJsonReader();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":tru)", "e}"},         {"[1", "2]"},           {"123", "456"},
      {"-", "0"},                    {R"("abc)", "\""},       {R"({"a":1)", "}"},
      {R"({"a":"x"})", R"(,"b":2})"}, {"[1,2,3]", "   "},    {R"({"t":"text"})", "\n{\"t\":1}"},
      {R"({"k":nul)", "l}"},         {R"(["\u12)", "34\"]"}, {"", "{}"},
      {"-0", " "},                   {"[-0]", ""},
  };
  for (const auto& [text, after] : cases) {
    SCOPED_TRACE(text + "|" + after);
    const JsonDoc want = ReadJson(text);
    for (std::size_t pad : {std::size_t{0}, std::size_t{1}, kJsonReadAhead - 1, kJsonReadAhead, kJsonReadAhead * 3}) {
      std::string buffer = "  " + text + after;
      buffer.resize(std::max(buffer.size(), 2 + text.size() + pad), 'x');
      const JsonDoc got = ReadJsonInside(std::string_view(buffer).substr(2, text.size()), buffer);
      ASSERT_EQ(got.ok(), want.ok()) << pad;
      if (want.ok()) {
        EXPECT_EQ(Typed(got.root().ToJson()), Typed(want.root().ToJson()));
      } else {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
    }
  }
  // A text that is not inside the buffer is read as by ReadJson.
  const std::string elsewhere = "[1,2]";
  EXPECT_EQ(ReadJsonInside(elsewhere, "unrelated buffer").root().size(), 2u);
}

TEST(ReadJson, ReadingInsideABufferNeverReadsPastIt) {
  // A buffer that ends where readable memory ends: texts ending 0 to 80
  // bytes before its end (a string last, which the parser copies in wide
  // steps) are read, in place only with enough of the buffer after them.
  UseFastJsonReader();
  const platform::GuardedMemory mem(1);
  ASSERT_TRUE(mem.ok());
  char* const end = mem.data() + mem.size();
  const std::string text = R"(["a","b",")" + std::string(50, 'y') + R"("])";
  for (std::size_t after = 0; after <= 80; ++after) {
    SCOPED_TRACE(after);
    char* const at = end - after - text.size();
    std::memset(mem.data(), ' ', mem.size());
    std::memcpy(at, text.data(), text.size());
    const std::string_view buffer(mem.data(), mem.size());
    const JsonDoc doc = ReadJsonInside(std::string_view(at, text.size()), buffer);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc.root().size(), 3u);
  }
}

TEST(ReadJson, ViewsOfMissingAndMistypedValues) {
  JsonDoc doc = ReadJson(R"({"s":"x","n":5,"a":[1,2],"o":{"k":null}})");
  ASSERT_TRUE(doc.ok());
  JsonView root = doc.root();
  EXPECT_TRUE(root["nope"].missing());
  EXPECT_TRUE(root["nope"].absent());
  EXPECT_TRUE(root["o"]["k"].absent());
  EXPECT_FALSE(root["o"]["k"].missing());
  EXPECT_TRUE(root["s"]["k"].missing());  // not an object
  EXPECT_TRUE(root["a"]["0"].missing());
  EXPECT_EQ(root["n"].str(), "");
  EXPECT_EQ(root["s"].integer(), 0);
  EXPECT_EQ(root["s"].size(), 0u);
  EXPECT_EQ(root["s"].begin(), root["s"].end());
  EXPECT_EQ(JsonView().ToJson(), Json());
  EXPECT_EQ(JsonView().begin(), JsonView().end());
}

TEST(ReadJson, DocumentsOutliveEachOtherAndMoves) {
  // Several documents at once (readers read a line again while holding it),
  // and views that stay valid when their document moves.
  std::vector<JsonDoc> docs;
  for (int i = 0; i < 10; ++i) docs.push_back(ReadJson("{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i * 10, 'x') + "\"}"));
  std::vector<JsonView> roots;
  for (const auto& d : docs) roots.push_back(d.root());
  std::vector<JsonDoc> moved = std::move(docs);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(roots[i]["i"].integer(), i);
    EXPECT_EQ(roots[i]["s"].str().size(), static_cast<std::size_t>(i * 10));
  }
}

TEST(ReadJson, DocumentsMoveWithTheirValuesAndErrors) {
  UseFastJsonReader();
  const std::string want_error = ParseJsonOrdered(R"({"a":)").error().message();
  ASSERT_FALSE(want_error.empty());
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered);
    std::optional<OrderedJsonReading> reference;
    if (ordered) reference.emplace();
    JsonDoc bad = ReadJson(R"({"a":)");
    JsonDoc moved_bad(std::move(bad));
    EXPECT_FALSE(moved_bad.ok());
    EXPECT_EQ(moved_bad.error().message(), want_error);
    EXPECT_TRUE(moved_bad.root().missing());
    JsonDoc good = ReadJson("[1,[2,3],{}]");
    const JsonView root = good.root();
    JsonDoc moved_good;
    moved_good = std::move(good);
    EXPECT_TRUE(moved_good.ok());
    EXPECT_TRUE(moved_good.error().ok());
    EXPECT_EQ(root.size(), 3u);
    std::size_t elements = 0;
    for (JsonView e : moved_good.root()) elements += e.is_array() ? e.size() : 1;
    EXPECT_EQ(elements, 4u);
    // A document moved over another takes its place whole.
    moved_good = std::move(moved_bad);
    EXPECT_FALSE(moved_good.ok());
    EXPECT_EQ(moved_good.error().message(), want_error);
    EXPECT_EQ(WriteJson(std::move(moved_good).TakeJson()), "null");
  }
  EXPECT_TRUE(JsonDoc().ok());
  EXPECT_TRUE(JsonDoc().root().missing());
}

TEST(ReadJson, OrderedReadingIsTheReference) {
  UseFastJsonReader();
  const std::string text = R"({"a":[1,{"b":"c"}]})";
  JsonDoc fast_doc = ReadJson(text);
  EXPECT_TRUE(fast_doc.read_fast());
  Json fast = fast_doc.root().ToJson();
  OrderedJsonReading ordered;
  JsonDoc doc = ReadJson(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc.read_fast());
  EXPECT_EQ(WriteJson(doc.root().ToJson()), WriteJson(fast));
  EXPECT_EQ(doc.root()["a"].size(), 2u);
}

}  // namespace
}  // namespace base
