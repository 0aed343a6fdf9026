/*
 * Checks how JSON objects decode into plain structs and how they are written back. A test hands a
 * text to Decode, which parses it and runs DecodeRec over a Rec; DecodeRec in turn passes
 * DecodeInner down for the nested record, the list and the map. Two tests compare the fast
 * reader's documents with a second opinion: the ordered document, or a slow lookup spelled out in
 * the test. The last tests write with JsonOut and partly read the result back.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include "base/fast_json_library.h"
#include "base/json_fast.h"
#include "base/unicode.h"

namespace base {
namespace {

struct Inner {
  std::string name;
  int count = 0;
};

// Most defaults differ from the zero of their type, so a field that decoding left alone can be
// told from one that was cleared. inner starts as {"in", 2} to show that a nested record is
// decoded in place.
struct Rec {
  std::string id = "keep";
  int64_t pid = 7;
  int small = 1;
  uint64_t size = 3;
  double ratio = 0.5;
  bool on = true;
  std::chrono::nanoseconds every{5};
  std::vector<std::string> tags{"old"};
  std::map<std::string, std::string> env{{"KEEP", "1"}};
  Json extra;
  Inner inner{"in", 2};
  std::vector<Inner> items;
  std::map<std::string, Inner> byname;
};

void DecodeInner(JsonIn& in, Inner* o) {
  in.Str("name", &o->name);
  in.Int("count", &o->count);
}

// The order of these calls decides which error is kept when several fields are bad: id comes
// first, wherever it stands in the document. Moving a call can change the message a test expects.
void DecodeRec(JsonIn& in, Rec* r) {
  in.Str("id", &r->id);
  in.Int("pid", &r->pid);
  in.Int("small", &r->small);
  in.Uint("size", &r->size);
  in.Float("ratio", &r->ratio);
  in.Bool("on", &r->on);
  in.Dur("every", &r->every);
  in.StrList("tags", &r->tags);
  in.StrMap("env", &r->env);
  in.Raw("extra", &r->extra);
  in.Obj("inner", "Inner", &r->inner, DecodeInner);
  in.List("items", "Inner", &r->items, DecodeInner);
  in.Map("byname", "Inner", &r->byname, DecodeInner);
}

// The reader looks into the document held by j, which lives until the return, and the error is
// copied out before both go. On a syntax error the Rec stays untouched.
Error Decode(std::string_view text, Rec* r) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  JsonIn in(*j, "Rec");
  DecodeRec(in, r);
  return in.error();
}

TEST(JsonIn, DecodesEveryKind) {
  Rec r;
  // pid is -(2^53 + 1), which a double cannot hold: a detour through one would give
  // -9007199254740992. size is the largest uint64_t, and ratio is written as an integer to show
  // that a double field takes one.
  Error err = Decode(R"({"id":"a","pid":-9007199254740993,"small":-5,"size":18446744073709551615,
      "ratio":2,"on":false,"every":3000000000,"tags":["x","y"],"env":{"A":"b"},
      "extra":{"k":[1]},"inner":{"name":"n"},"items":[{"name":"i1","count":1},null],
      "byname":{"z":{"count":4}},"unknown":{"deep":true}})",
                     &r);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(r.id, "a");
  EXPECT_EQ(r.pid, -9007199254740993);
  EXPECT_EQ(r.small, -5);
  EXPECT_EQ(r.size, 18446744073709551615u);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.every, std::chrono::seconds(3));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "y"}));
  // Objects add to a map.
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"A", "b"}, {"KEEP", "1"}}));
  EXPECT_EQ(WriteJson(r.extra), R"({"k":[1]})");
  // A nested record keeps the fields its object does not name.
  EXPECT_EQ(r.inner.name, "n");
  EXPECT_EQ(r.inner.count, 2);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "i1");
  // The null element is not skipped; it takes its place as a fresh Inner.
  EXPECT_EQ(r.items[1].name, "");
  EXPECT_EQ(r.byname["z"].count, 4);
}

TEST(JsonIn, WrongTypesAreReportedAndTheRestDecodes) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each document holds one bad value and a good one beside it. 3000000000 is a proper integer but
  // above the 2147483647 an int can hold, so it is reported, not cut down to fit.
  const Case cases[] = {
      {R"({"pid":"12","id":"x"})", "json: 字段 \"pid\" 应是整数，收到的是文本"},
      {R"({"id":5,"pid":1})", "json: 字段 \"id\" 应是文本，收到的是数字 5"},
      {R"({"small":1.5,"id":"x"})", "json: 字段 \"small\" 应是整数，收到的是数字 1.5"},
      {R"({"small":3000000000,"id":"x"})", "json: 字段 \"small\" 应是整数，收到的是数字 3000000000"},
      {R"({"size":-1,"id":"x"})", "json: 字段 \"size\" 应是非负整数，收到的是数字 -1"},
      {R"({"on":"true","id":"x"})", "json: 字段 \"on\" 应是 true 或 false，收到的是文本"},
      {R"({"tags":"a","id":"x"})", "json: 字段 \"tags\" 应是文本列表，收到的是文本"},
      {R"({"env":[],"id":"x"})", "json: 字段 \"env\" 应是值都是文本的对象，收到的是列表"},
      {R"({"inner":{"count":"2"},"id":"x"})", "json: 字段 \"inner.count\" 应是整数，收到的是文本"},
      {R"({"inner":[],"id":"x"})", "json: 字段 \"inner\" 应是对象，收到的是列表"},
      {R"({"every":1.5,"id":"x"})", "json: 字段 \"every\" 应是整数（纳秒），收到的是数字 1.5"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = Decode(c.text, &r);
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_TRUE(err.Is("json"));
    // The bad field keeps its value.
    EXPECT_EQ(r.pid, c.text.find("\"pid\":1") != std::string::npos ? 1 : 7) << c.text;
    // The documents name these fields only to give them a bad value, so in every case they must
    // still show their defaults.
    EXPECT_EQ(r.small, 1);
    EXPECT_EQ(r.size, 3u);
    EXPECT_TRUE(r.on);
    EXPECT_EQ(r.tags, std::vector<std::string>{"old"});
    EXPECT_EQ(r.inner.count, 2);
    EXPECT_EQ(r.every.count(), 5);
    if (c.text.find("\"id\":\"x\"") != std::string::npos) {
      EXPECT_EQ(r.id, "x") << c.text;
    }
  }
}

TEST(JsonIn, FirstErrorIsKeptAndBadElementsAreZero) {
  Rec r;
  Error err = Decode(R"({"tags":["a",1,"b"],"items":[{"count":"x"},{"count":1}],"id":2})", &r);
  // Errors are met in the order the fields are read, not the document's.
  EXPECT_EQ(err.message(), "json: 字段 \"id\" 应是文本，收到的是数字 2");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_EQ(r.items.size(), 2u);
  // Elements start from a fresh Inner, hence 0 here and not the 2 that Rec's own inner starts
  // with.
  EXPECT_EQ(r.items[0].count, 0);
  EXPECT_EQ(r.items[1].count, 1);
  EXPECT_EQ(r.id, "keep");
}

TEST(JsonIn, NullLeavesScalarsAndEmptiesLists) {
  Rec r;
  Error err = Decode(R"({"id":null,"pid":null,"on":null,"inner":null,"tags":null,"env":null,
      "extra":null})",
                     &r);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(r.id, "keep");
  EXPECT_EQ(r.pid, 7);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.inner.name, "in");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.env.empty());
  EXPECT_TRUE(r.extra.is_null());

  Rec whole;
  EXPECT_TRUE(Decode("null", &whole).ok());
  EXPECT_EQ(whole.id, "keep");
}

TEST(JsonIn, KeysMatchCaseInsensitivelyLastWins) {
  Rec r;
  // ID and id both match the field, and the later one gives the value. The key with U+212A folds
  // to "key", which no field asks for, so it is ignored.
  ASSERT_TRUE(Decode(R"({"ID":"upper","Pid":3,"id":"lower","\u212Aey":1})", &r).ok());
  EXPECT_EQ(r.id, "lower");
  EXPECT_EQ(r.pid, 3);
  Rec s;
  // An exact match has no priority: ID folds to the key, stands later and so wins over id.
  ASSERT_TRUE(Decode(R"({"id":"lower","ID":"upper"})", &s).ok());
  EXPECT_EQ(s.id, "upper");
}

TEST(JsonIn, NonObjectRecord) {
  Rec r;
  EXPECT_EQ(Decode("[1]", &r).message(), "json: 应是对象，收到的是列表");
  EXPECT_EQ(r.id, "keep");
}

// Everything a decoded Rec holds, as one text.
std::string Dump(const Rec& r) {
  // An untouched Rec starts with keep|7|1|3|0.500000|on|5. WriteJson keeps the member order of
  // extra, so a difference in order shows as well.
  std::string s = r.id + "|" + std::to_string(r.pid) + "|" + std::to_string(r.small) + "|" + std::to_string(r.size) +
                  "|" + std::to_string(r.ratio) + "|" + (r.on ? "on" : "off") + "|" + std::to_string(r.every.count());
  for (const auto& t : r.tags) s += "|t:" + t;
  for (const auto& [k, v] : r.env) s += "|e:" + k + "=" + v;
  s += "|x:" + WriteJson(r.extra) + "|i:" + r.inner.name + "/" + std::to_string(r.inner.count);
  for (const auto& i : r.items) s += "|l:" + i.name + "/" + std::to_string(i.count);
  for (const auto& [k, i] : r.byname) s += "|m:" + k + "=" + i.name + "/" + std::to_string(i.count);
  return s;
}

// The same record read from the fast reader's document and from the ordered
// document: fields, kept values and the first error agree.
TEST(JsonIn, FastDocumentsDecodeAsOrderedOnes) {
  // Among the limits, pid is 2^63, one above the largest int64_t, and therefore an error; the same
  // number fits size, and small is exactly the lowest int. U+017F folds to s, so the key written
  // with it fills size.
  const char* docs[] = {
      R"({"id":"a","pid":-9007199254740993,"small":-5,"size":18446744073709551615,"ratio":2,"on":false,
          "every":3000000000,"tags":["x","y"],"env":{"A":"b"},"extra":{"k":[1,{"z":null}]},"inner":{"name":"n"},
          "items":[{"name":"i1","count":1},null],"byname":{"z":{"count":4}},"unknown":{"deep":true}})",
      // Keys repeated, in other cases, and folded beyond ASCII.
      R"({"id":"a","ID":"b","id":"c"})",
      R"({"pid":1,"PID":"x","pid":2,"id":"y"})",
      R"({"Id":"first","iD":"second","Id":"third"})",
      R"({"\u017Fize":4,"\u212Aey":1,"ON":false})",
      R"({"env":{"A":"1","B":2,"A":"3"},"byname":{"z":5,"z":{"count":1}},"items":[{"name":"a","NAME":"b","name":"c"}]})",
      R"({"byname":{"z":{"count":1},"z":5},"env":{"A":3,"A":"ok"}})",
      R"({"extra":{"b":1,"a":2,"b":3},"tags":["a",1,null,"b"]})",
      // Wrong types and limits.
      R"({"small":3000000000,"size":-1,"every":1.5,"ratio":"x","on":"true","inner":[],"items":{}})",
      R"({"pid":9223372036854775808,"size":9223372036854775808,"small":-2147483648})",
      R"({"tags":null,"env":null,"items":null,"byname":null,"extra":null,"inner":null,"id":null})",
      "null",
      "[1]",
      R"("text")",
  };
  // Switched on before the first ReadJson. The read_fast() check in the loop confirms it took
  // effect; otherwise two ordered documents could be compared with each other.
  UseFastJsonReader();
  for (const char* text : docs) {
    Rec fast_rec, ordered_rec;
    JsonDoc doc = ReadJson(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_TRUE(doc.read_fast()) << text;
    JsonIn fast(doc.root(), "Rec");
    DecodeRec(fast, &fast_rec);
    auto j = ParseJsonOrdered(text);
    ASSERT_TRUE(j.ok()) << text;
    JsonIn ordered(*j, "Rec");
    DecodeRec(ordered, &ordered_rec);
    EXPECT_EQ(Dump(fast_rec), Dump(ordered_rec)) << text;
    EXPECT_EQ(fast.error().message(), ordered.error().message()) << text;
  }

  // The repeated key keeps its first place: the last match is "ID".
  Rec r;
  JsonDoc doc = ReadJson(R"({"id":"a","ID":"b","id":"c","\u017Fize":4})");
  JsonIn in(doc.root(), "Rec");
  DecodeRec(in, &r);
  // Merging the repeats leaves id = c in first place and ID = b after it, so b wins although c is
  // the value written last.
  EXPECT_EQ(r.id, "b");
  EXPECT_EQ(r.size, 4u);
  // Find hands an ordered copy of a fast document's value.
  const Json* v = in.Find("size");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(WriteJson(*v), "4");
  EXPECT_EQ(in.Find("none"), nullptr);
}

// Lookups in objects of few and of many keys (so that several share the
// lookup's quick index), in any order and with keys of other cases, repeated, absent
// or beyond ASCII, find what a plain reading of the rule finds: of the
// distinct keys that fold to the key, the one first written last, with its
// last value.
TEST(JsonIn, LookupsFollowTheRuleInObjectsOfAnySize) {
  // The rule in two plain steps. The first gathers the distinct keys, compared byte for byte: a
  // repeated key overwrites its value but keeps the place where it was first written. The second
  // takes the last of them that folds to the wanted key, or leaves a missing view.
  auto reference = [](JsonView obj, std::string_view key) {
    std::vector<std::pair<std::string_view, JsonView>> distinct;
    obj.ForEachMemberAsWritten([&](std::string_view k, JsonView v) {
      for (auto& d : distinct) {
        if (d.first == k) {
          d.second = v;
          return;
        }
      }
      distinct.emplace_back(k, v);
    });
    JsonView found;
    for (auto& [k, v] : distinct) {
      if (EqualFold(k, key)) found = v;
    }
    return found;
  };
  std::vector<std::string> keys;
  // The names run f0x, f7, f14, f21x and so on up to f1043. They are more than the 64 bits of the
  // reader's tags_ can tell apart, so some lookups must choose among several members.
  for (int i = 0; i < 150; ++i) {
    // Appended piece by piece: GCC 12 at -O3 misjudges the size of a
    // temporary string built with operator+ here (-Wstringop-overflow).
    std::string key = "f";
    key += std::to_string(i * 7);
    if (i % 3 == 0) key += "x";
    keys.push_back(std::move(key));
  }
  std::vector<std::string> probes = keys;
  // F0X matches by folding. f is a mere prefix of the keys and f1050 is the next number after the
  // last one, so neither may be found. U+017F folds to s, not f, so the probe written with it must
  // not find f7.
  for (const char* extra : {"F0X", "f7", "F7", "f14", "nope", "", "f", "f1050", "ſ7", "\u212Aey", "key", "KEY"}) {
    probes.emplace_back(extra);
  }
  // Each value is the member's position in written, so the number a lookup returns tells which
  // member it chose. The keys need no escaping, as none holds a quote, a backslash or a control
  // character.
  auto object_of = [&](const std::vector<std::string>& written) {
    std::string text = "{";
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (i) text += ',';
      text += '"';
      text += written[i];
      text += "\":";
      text += std::to_string(i);
    }
    return text + "}";
  };
  std::vector<std::string> with_repeats = keys;
  // Puts F7 at 40 and f14 at 42; the next line adds f7 at 154 and F14 at 155. Looking up f7 must
  // give 40: the key f7 keeps its first place, 1, with the value 154, and F7 comes after it.
  // Looking up f14 gives 155.
  with_repeats.insert(with_repeats.begin() + 40, {"F7", "f0x", "f14", "Key"});
  with_repeats.insert(with_repeats.end(), {"f7", "F14", "key"});
  // Keys outside ASCII rule out the lookup by tags. The probes key and U+212A "ey" must both give
  // 3, the later of the two matching members, even where the earlier one matches exactly.
  std::vector<std::string> beyond_ascii = {"a", "\u212Aey", "b", "key", "\u017F"};
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  // Few keys: most have a tag of their own, which other probes share.
  std::vector<std::string> few(keys.begin(), keys.begin() + 12);
  few.emplace_back("F7");
  UseFastJsonReader();
  for (const auto& written : {keys, with_repeats, beyond_ascii, reversed, few}) {
    const std::string text = object_of(written);
    JsonDoc doc = ReadJson(text);
    ASSERT_TRUE(doc.ok()) << text;
    for (int pass = 0; pass < 2; ++pass) {
      // A new reader for each pass, so that no gathered members and no lookup position carry over
      // from the pass before.
      JsonIn in(doc.root(), "Rec");
      // Probes in written order, then backwards (the lookup starts where
      // the last one ended).
      for (std::size_t n = 0; n < probes.size(); ++n) {
        const std::string& key = probes[pass == 0 ? n : probes.size() - 1 - n];
        const JsonView want = reference(doc.root(), key);
        const JsonView got = in.FindView(key);
        EXPECT_EQ(got.missing(), want.missing()) << key << " in " << text;
        EXPECT_EQ(got.integer(), want.integer()) << key << " in " << text;
      }
    }
  }
}

TEST(JsonOut, FieldsInCallOrderWithOmitempty) {
  JsonOut out;
  out.Str("id", "a");
  out.Str("none", "", true);
  out.Int("pid", -1);
  out.Int("zero", 0, true);
  out.Uint("big", 18446744073709551615u);
  out.Float("ratio", 100.0);
  out.Float("fzero", 0, true);
  out.Bool("on", false);
  out.Bool("off", false, true);
  out.Dur("every", std::chrono::seconds(3));
  // The overload decides what empty means: an empty vector writes null, while an optional holding
  // an empty vector writes []. The optional therefore has to be spelled out below.
  out.StrList("nil", std::vector<std::string>{});
  out.StrList("omitted", std::vector<std::string>{}, true);
  out.StrList("empty", std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  out.StrList("nullopt", std::optional<std::vector<std::string>>());
  out.StrList("tags", std::vector<std::string>{"x", "<y>"});
  out.StrMap("env", std::map<std::string, std::string>{{"b", "2"}, {"A", "1"}});
  out.StrMap("nomap", std::map<std::string, std::string>{});
  out.StrMap("emptymap", std::optional<std::map<std::string, std::string>>(
                             std::map<std::string, std::string>{}));
  out.Raw("raw", Json::parse("[1,{}]"));
  out.Raw("rawnull", Json(), true);
  out.List("items", std::vector<Inner>{{"n", 1}}, [](const Inner& i) {
    JsonOut o;
    o.Str("name", i.name);
    o.Int("count", i.count);
    return o.take();
  });
  // The encoder is not called for an empty list; List writes the null itself.
  out.List("noitems", std::vector<Inner>{}, [](const Inner&) { return Json(); });
  EXPECT_EQ(WriteJson(out.take()),
            R"({"id":"a","pid":-1,"big":18446744073709551615,"ratio":100,"on":false,)"
            R"("every":3000000000,"nil":null,"empty":[],"nullopt":null,"tags":["x","\u003cy\u003e"],)"
            R"("env":{"A":"1","b":"2"},"nomap":null,"emptymap":{},"raw":[1,{}],)"
            R"("items":[{"name":"n","count":1}],"noitems":null})");
  EXPECT_EQ(WriteJson(out.take()), "{}");
}

TEST(JsonRecord, Times) {
  JsonOut out;
  out.Time("zero", Time());
  out.Time("omitted", Time(), true);
  // 1700000000 is 22:13:20 UTC on 2023-11-14. The offset of eight hours moves the text to 06:13:20
  // on the next day, and the 500000000 nanoseconds shrink to .5.
  out.Time("at", Time::FromUnix(1700000000, 500000000, 8 * 3600));
  Json j = out.take();
  EXPECT_EQ(WriteJson(j), R"({"zero":"0001-01-01T00:00:00Z","at":"2023-11-15T06:13:20.5+08:00"})");

  JsonIn in(j, "Rec");
  // zero and missing start at nonzero times: the first must be overwritten by the zero time from
  // the text, the second must stay at 2 because the document lacks its key.
  Time at, zero = Time::FromUnix(1, 0), missing = Time::FromUnix(2, 0);
  in.Time("at", &at);
  in.Time("zero", &zero);
  in.Time("missing", &missing);
  ASSERT_TRUE(in.error().ok()) << in.error().message();
  EXPECT_EQ(at.UnixNano(), 1700000000500000000);
  EXPECT_EQ(at.offset_sec, 8 * 3600);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(missing.unix_sec, 2);

  Json bad = Json::parse(R"({"a":"yesterday","b":5})");
  JsonIn bin(bad, "Rec");
  Time a = Time::FromUnix(3, 0), b = Time::FromUnix(4, 0);
  bin.Time("b", &b);
  bin.Time("a", &a);
  EXPECT_EQ(bin.error().message(), "json: 字段 \"b\" 应是 RFC 3339 时间文本，收到的是数字 5");
  EXPECT_EQ(a.unix_sec, 3);
  EXPECT_EQ(b.unix_sec, 4);
  // bin already holds the error of b and would keep it, so the error of a needs a reader of its
  // own.
  JsonIn ain(bad, "Rec");
  ain.Time("a", &a);
  // rfind from position 0 tests for a prefix; what follows is the time parser's own wording and is
  // left open.
  EXPECT_EQ(ain.error().message().rfind("json: 字段 \"a\" 应是 RFC 3339 时间文本：parsing time ", 0), 0u)
      << ain.error().message();
}

TEST(JsonRecord, RoundTrip) {
  JsonOut out;
  out.Str("id", "\xe4\xb8\xad");
  out.Int("pid", 1LL << 60);
  out.StrList("tags", std::vector<std::string>{"a"});
  out.Dur("every", std::chrono::milliseconds(1500));
  auto text = WriteJsonIndent(out.take());
  Rec r;
  ASSERT_TRUE(Decode(text, &r).ok());
  EXPECT_EQ(r.id, "\xe4\xb8\xad");
  EXPECT_EQ(r.pid, 1LL << 60);
  // The list from the text replaces Rec's default "old" instead of adding to it, unlike the maps,
  // which keep their entries.
  EXPECT_EQ(r.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(r.every, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace base
