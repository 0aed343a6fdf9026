#include "base/json_parser_keep.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fast_json_library.h"
#include "base/json_fast.h"

namespace base {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// A list of `n` records, each a little different, past the small parsers'
// size from about 2,700 records on; with what a reader must find in it.
struct List {
  explicit List(int n, std::string_view status = "pending", bool nested = false) {
    text = nested ? R"([{"commands":[)" : R"({"commands":[)";
    for (int i = 0; i < n; ++i) {
      if (i) text += ',';
      const std::string id = "t-" + std::to_string(i), note = "第 " + std::to_string(i) + " 条";
      text += R"({"id":")" + id + R"(","status":")" + std::string(status) + R"(","attempts":)" +
              std::to_string(i % 7) + R"(,"text":")" + note + R"(\n","x":[1,2.5],"note":")" + std::string(300, 'n') + R"("})";
      want += id + "|" + std::string(status) + "|" + std::to_string(i % 7) + "|" + note + "\n|2;";
    }
    text += nested ? "]},[]]" : "]}";
  }
  std::string text, want;
};

// What a reader finds in the document: every record's fields, read through
// the views.
std::string Found(const JsonDoc& doc) {
  JsonView commands = doc.root().is_array() ? (*doc.root().begin())["commands"] : doc.root()["commands"];
  std::string s;
  for (JsonView e : commands) {
    s += std::string(e["id"].str()) + "|" + std::string(e["status"].str()) + "|" + std::to_string(e["attempts"].integer()) +
         "|" + std::string(e["text"].str()) + "|" + std::to_string(e["x"].size()) + ";";
  }
  return s;
}

void ExpectReadsRight(const List& list) {
  JsonDoc doc = ReadJson(list.text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_TRUE(doc.read_fast());
  EXPECT_EQ(Found(doc), list.want);
}

class KeptParser : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastJsonReader();
    ReleaseJsonParsers();
  }
  void TearDown() override { ReleaseJsonParsers(); }
};

TEST_F(KeptParser, LargeParserServesTheNextListsAndReadsEachRight) {
  const List first(3600);
  ASSERT_GT(first.text.size(), kKeepSmallParserUpTo);
  ExpectReadsRight(first);
  const std::size_t kept = KeptLargeJsonParser();
  EXPECT_GE(kept, first.text.size());
  EXPECT_LE(kept, LargeParserCapacity(first.text.size()));

  // A shorter list, a list grown within the room left, and another shape:
  // read by the same parser, none showing what an earlier one left behind.
  for (const List& next : {List(2900, "done"), List(3800), List(3300, "nested", true)}) {
    ASSERT_LE(next.text.size(), kept);
    ASSERT_GT(next.text.size(), kKeepSmallParserUpTo);
    ExpectReadsRight(next);
    EXPECT_EQ(KeptLargeJsonParser(), kept);
  }
  // Past the room, the parser grows with it.
  const List longer(4800);
  ASSERT_GT(longer.text.size(), kept);
  ExpectReadsRight(longer);
  EXPECT_GE(KeptLargeJsonParser(), longer.text.size());

  // A broken large list still reads as an error, and the next one is right.
  // (Broken early on: the error is then found by the ordered reader, slow
  // on a large text.)
  std::string broken = first.text;
  broken[broken.find("\"attempts\"", broken.size() / 16) + 11] = '}';
  EXPECT_FALSE(ReadJson(broken).ok());
  ExpectReadsRight(first);
  // A list cut short is still cut short, though the kept copy of the last
  // list held the two bytes that complete it right after it. (The error
  // itself is the ordered reader's, slow on a large text: one cut only.)
  EXPECT_FALSE(ReadJson(std::string_view(first.text).substr(0, first.text.size() - 2)).ok());
  ExpectReadsRight(first);
}

TEST_F(KeptParser, TwoLargeDocumentsAliveAtOnceKeepTheirOwnValues) {
  const List a(3000, "a"), b(3000, "b");
  JsonDoc da = ReadJson(a.text);
  ExpectReadsRight(b);            // a fresh parser, kept after the line
  JsonDoc db = ReadJson(b.text);  // takes the kept one; da still has its own
  EXPECT_EQ(KeptLargeJsonParser(), 0u);  // both lent out
  EXPECT_EQ(Found(da), a.want);
  EXPECT_EQ(Found(db), b.want);
  da = JsonDoc();
  db = JsonDoc();
  EXPECT_GE(KeptLargeJsonParser(), b.text.size());  // one of them kept, the other freed
  ExpectReadsRight(a);
}

TEST_F(KeptParser, FreedByTheFirstReadAfterTheHoldAndPerThread) {
  ExpectReadsRight(List(3000));
  ASSERT_NE(KeptLargeJsonParser(), 0u);
  const List small(3);

  // Small documents do not take it; it stays until the hold has passed
  // since the last large document, then the next read of any size frees it.
  AgeKeptJsonParserForTest(kKeepLargeParserFor - seconds(2));
  ExpectReadsRight(small);
  EXPECT_NE(KeptLargeJsonParser(), 0u);
  AgeKeptJsonParserForTest(seconds(3));
  EXPECT_NE(KeptLargeJsonParser(), 0u);  // nothing read yet
  ExpectReadsRight(small);
  EXPECT_EQ(KeptLargeJsonParser(), 0u);

  // Another thread reads with its own parsers and keeps its own.
  std::size_t other = 0;
  std::thread t([&] {
    ExpectReadsRight(List(3000));
    other = KeptLargeJsonParser();
    ReleaseJsonParsers();
  });
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_EQ(KeptLargeJsonParser(), 0u);

  ExpectReadsRight(List(3000));
  ReleaseJsonParsers();
  EXPECT_EQ(KeptLargeJsonParser(), 0u);
}

TEST_F(KeptParser, FreedBeforeALongWaitOnly) {
  ExpectReadsRight(List(3000));
  ExpectReadsRight(List(3));
  const std::size_t kept = KeptLargeJsonParser();
  ASSERT_NE(kept, 0u);
  ReleaseJsonParsersBeforeWait(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepLargeParserFor) -
                               std::chrono::milliseconds(1));
  EXPECT_EQ(KeptLargeJsonParser(), kept);
  ReleaseJsonParsersBeforeWait(kKeepLargeParserFor);
  EXPECT_EQ(KeptLargeJsonParser(), 0u);
  ExpectReadsRight(List(3000));  // and reads as before after it
}

TEST(KeptParserPolicy, SizesAndTimes) {
  struct Case {
    std::size_t capacity;
    bool kept;
  };
  for (const Case& c : {Case{1, false}, Case{kKeepSmallParserUpTo, false}, Case{kKeepSmallParserUpTo + 1, true},
                        Case{kKeepLargeParserUpTo, true}, Case{kKeepLargeParserUpTo + 1, false}}) {
    EXPECT_EQ(KeepAsLargeParser(c.capacity), c.kept) << c.capacity;
  }
  const auto t0 = steady_clock::time_point{} + seconds(1000);
  EXPECT_TRUE(LargeParserStillKept(t0, t0));
  EXPECT_TRUE(LargeParserStillKept(t0, t0 + kKeepLargeParserFor - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(LargeParserStillKept(t0, t0 + kKeepLargeParserFor));
  EXPECT_GT(LargeParserCapacity(8 << 20), std::size_t{8 << 20} + (std::size_t{1} << 20) - 1);
}

}  // namespace
}  // namespace base
