#include "base/json_parser_keep.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fast_json_library.h"
#include "base/json_fast.h"

namespace base {
namespace {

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

TEST_F(KeptParser, LargeListsOneAfterAnotherReadEachRight) {
  const List first(3600);
  ASSERT_GT(first.text.size(), kKeepSmallParserUpTo);
  ExpectReadsRight(first);
  // A large document's parser goes with it.
  EXPECT_EQ(KeptJsonParsers(), 0u);
  // A shorter list, a longer one and another shape: none showing what an
  // earlier one left behind.
  for (const List& next : {List(2900, "done"), List(4800), List(3300, "nested", true)}) {
    ASSERT_GT(next.text.size(), kKeepSmallParserUpTo);
    ExpectReadsRight(next);
  }
  // A broken large list still reads as an error, and the next one is right.
  // (Broken early on: the error is then found by the ordered reader, slow
  // on a large text.)
  std::string broken = first.text;
  broken[broken.find("\"attempts\"", broken.size() / 16) + 11] = '}';
  EXPECT_FALSE(ReadJson(broken).ok());
  ExpectReadsRight(first);
  // A list cut short is still cut short, right after the whole list was
  // read. (The error itself is the ordered reader's, slow on a large text:
  // one cut only.)
  EXPECT_FALSE(ReadJson(std::string_view(first.text).substr(0, first.text.size() - 2)).ok());
  ExpectReadsRight(first);
}

TEST_F(KeptParser, DocumentsAliveAtOnceKeepTheirOwnValues) {
  const List a(3000, "a"), b(3000, "b"), c(3, "c"), d(3, "d");
  JsonDoc da = ReadJson(a.text);
  JsonDoc dc = ReadJson(c.text);
  ExpectReadsRight(d);             // a small parser lent and given back
  JsonDoc dd = ReadJson(d.text);   // takes it again; dc keeps its own
  JsonDoc db = ReadJson(b.text);
  EXPECT_EQ(Found(da), a.want);
  EXPECT_EQ(Found(db), b.want);
  EXPECT_EQ(Found(dc), c.want);
  EXPECT_EQ(Found(dd), d.want);
}

TEST_F(KeptParser, SmallParsersKeptPerThreadAndFreedBeforeALongWaitOnly) {
  {
    JsonDoc docs[6] = {ReadJson(List(3).text), ReadJson(List(4).text), ReadJson(List(5).text),
                       ReadJson(List(6).text), ReadJson(List(7).text), ReadJson(List(3000).text)};
    EXPECT_EQ(KeptJsonParsers(), 0u);  // all lent out
  }
  // A few small ones are kept for the next documents; the large one is not.
  const std::size_t kept = KeptJsonParsers();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 6u);

  // Another thread reads with parsers of its own.
  std::size_t other = 0, otherAtStart = 1;
  std::thread t([&] {
    otherAtStart = KeptJsonParsers();
    ExpectReadsRight(List(3));
    other = KeptJsonParsers();
    ReleaseJsonParsers();
  });
  t.join();
  EXPECT_EQ(otherAtStart, 0u);
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(KeptJsonParsers(), kept);

  ReleaseJsonParsersBeforeWait(std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseParsersBeforeWaitOf) -
                               std::chrono::milliseconds(1));
  EXPECT_EQ(KeptJsonParsers(), kept);
  ReleaseJsonParsersBeforeWait(kReleaseParsersBeforeWaitOf);
  EXPECT_EQ(KeptJsonParsers(), 0u);
  ExpectReadsRight(List(3));  // and reads as before after it
}

}  // namespace
}  // namespace base
