#include "base/flat_record.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fast_json_library.h"
#include "base/json_record.h"

namespace base {
namespace {

// Each field read by Scan and the converters, and by the record reader:
// the same values, the same refusals, or Scan declining the object.
TEST(FlatFields, FindsWhatTheRecordReaderFindsOrDeclines) {
  const FlatFields fields{"id", "ok", "n", "at", "kind", "tier"};
  struct Case {
    const char* text;
    bool scanned;  // false: the record reader must decode it
  };
  const Case cases[] = {
      {R"({"id":"a","ok":true,"n":3,"at":"2026-01-02T03:04:05Z","kind":"k"})", true},
      {R"({})", true},
      {R"({"id":"a","id":"b"})", true},                 // the last value
      {R"({"ok":"x","ok":true})", true},                // only the last is looked at
      {R"({"ok":true,"ok":"x"})", true},
      {R"({"ID":"upper"})", false},                     // folds onto a field
      {R"({"id":"a","Id":"b"})", false},
      {"{\"\xe2\x84\xaaind\":\"kelvin\"}", false},      // K (Kelvin sign) folds onto "kind"
      {"{\"t\xffier\":\"x\",\"id\":\"a\"}", false},     // not ASCII
      {R"({"idx":1,"i":2,"tie":3,"":4,"kinds":5})", true},  // near misses are other keys
      {R"({"n":null,"id":null,"at":null})", true},
      {R"({"n":1.0})", true},
      {R"({"n":-0})", true},
      {R"({"n":9223372036854775807})", true},
      {R"({"n":9223372036854775808})", true},
      {R"({"n":-9223372036854775809})", true},
      {R"({"n":1e300})", true},
      {R"({"at":"yesterday"})", true},
      {R"({"at":5})", true},
      {R"({"id":"\ud83d\ude00","kind":"\u00e9"})", true},
      {"{\"id\":\"\xff\xfe\"}", true},
      {R"({"tier":{"id":1},"kind":[1,[2]]})", true},
  };
  auto through_reader = [](JsonView root) {
    std::string id, kind, tier;
    int64_t n = -1;
    bool ok = false;
    Time at;
    JsonIn in(root, "rec");
    in.Str("id", &id);
    in.Bool("ok", &ok);
    in.Int("n", &n);
    in.Time("at", &at);
    in.Str("kind", &kind);
    in.Str("tier", &tier);
    if (in.error()) return std::string("refused");
    return id + "|" + (ok ? "T" : "F") + "|" + std::to_string(n) + "|" + FormatRFC3339Nano(at) + "|" + kind + "|" + tier;
  };
  auto through_scan = [&](JsonView root) {
    JsonView f[6];
    if (!fields.Scan(root, f)) return std::string("declined");
    std::string id, kind, tier;
    int64_t n = -1;
    bool ok = false;
    Time at;
    if (!(FlatStr(f[0], &id) && FlatBool(f[1], &ok) && FlatInt(f[2], &n) && FlatTime(f[3], &at) &&
          FlatStr(f[4], &kind) && FlatStr(f[5], &tier))) {
      return std::string("refused");
    }
    return id + "|" + (ok ? "T" : "F") + "|" + std::to_string(n) + "|" + FormatRFC3339Nano(at) + "|" + kind + "|" + tier;
  };
  UseFastJsonReader();
  for (bool ordered : {false, true}) {
    std::optional<OrderedJsonReading> only;
    if (ordered) only.emplace();
    for (const Case& c : cases) {
      JsonDoc doc = ReadJson(c.text);
      ASSERT_TRUE(doc.ok()) << c.text;
      const std::string got = through_scan(doc.root());
      if (!c.scanned) {
        EXPECT_EQ(got, "declined") << c.text;
        continue;
      }
      EXPECT_EQ(got, through_reader(doc.root())) << c.text << (ordered ? " (ordered)" : " (fast)");
    }
  }
  JsonView f[6];
  for (const char* not_object : {"[1]", "\"x\"", "null", "5"}) {
    JsonDoc doc = ReadJson(not_object);
    EXPECT_FALSE(fields.Scan(doc.root(), f)) << not_object;
  }
}

// Names of the lengths where keys are compared differently (bytes, one
// word, two words, whole), each among keys one letter off; and keys with a
// character outside ASCII at the start, the middle or the end: each name
// takes its own value only, and a key outside ASCII always declines.
TEST(FlatFields, NamesOfEveryLengthAmongNearKeys) {
  const std::string_view names[] = {"a", "abc", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnopqrst"};
  const FlatFields fields{names[0], names[1], names[2], names[3], names[4], names[5]};
  UseFastJsonReader();
  std::string text = "{";
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string name(names[i]);
    for (std::size_t at : {std::size_t{0}, name.size() / 2, name.size() - 1}) {
      std::string near = name;
      near[at] = near[at] == 'z' ? 'y' : static_cast<char>(near[at] + 1);
      text += "\"" + near + "\":-1,";
    }
    text += "\"" + name + "\":" + std::to_string(i) + ",\"" + name + "x\":-2,";
  }
  text.back() = '}';
  for (bool ordered : {false, true}) {
    std::optional<OrderedJsonReading> only;
    if (ordered) only.emplace();
    JsonDoc doc = ReadJson(text);
    ASSERT_TRUE(doc.ok());
    JsonView f[6];
    ASSERT_TRUE(fields.Scan(doc.root(), f));
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(f[i].integer(), static_cast<long long>(i)) << names[i];
    for (std::size_t i = 0; i < std::size(names); ++i) {
      const std::string name(names[i]);
      if (name.size() < 2) continue;
      for (std::size_t at : {std::size_t{0}, (name.size() - 2) / 2, name.size() - 2}) {
        // "é" takes the place of two letters: a key as long as the name.
        const std::string key = name.substr(0, at) + "\xc3\xa9" + name.substr(at + 2);
        JsonDoc other = ReadJson("{\"" + key + "\":1}");
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(fields.Scan(other.root(), f)) << key;
      }
    }
  }
}

}  // namespace
}  // namespace base
