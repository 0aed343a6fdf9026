/*
 * Feeds byte chunks to LineSplitter and compares the lines and truncation flags that come out.
 * Most cases go through Split, which gathers the callbacks of a whole stream; the others drive a
 * splitter themselves to reach its counters or its chunk() view. The last one runs ReadLines on
 * the pipe of a real child process.
 */
#include "runtimes/line_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fast_json_library.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/json_inside.h"
#include "base/unicode.h"
#include "platform/process.h"

namespace runtimes {
namespace {

struct Got {
  std::vector<std::string> lines;
  std::vector<bool> truncated;
};

// Runs one stream from first chunk to Finish, so a tail without a line feed is among the results.
// Entry i of `truncated` belongs to entry i of `lines`.
Got Split(const std::vector<std::string>& chunks, std::size_t max) {
  Got g;
  LineSplitter s(
      [&](std::string_view line, bool t) {
        // Copied, because the view points into the chunk or the splitter's buffer and is valid
        // only during the call.
        g.lines.emplace_back(line);
        g.truncated.push_back(t);
      },
      max);
  for (const auto& c : chunks) s.Feed(c);
  s.Finish();
  return g;
}

TEST(LineSplitter, SplitsAcrossChunks) {
  auto g = Split({"ab", "c\r\nde", "f\n\n", "tail"}, 100);
  // "ab" waits in the buffer until "c\r" completes it, and the carriage return goes at delivery;
  // the second line feed after "def" makes the empty line.
  EXPECT_EQ(g.lines, (std::vector<std::string>{"abc", "def", "", "tail"}));
  EXPECT_EQ(g.truncated, (std::vector<bool>{false, false, false, false}));
  EXPECT_TRUE(Split({}, 10).lines.empty());
  EXPECT_EQ(Split({"x\n"}, 10).lines.size(), 1u);  // no phantom line after a final line feed
  // Whole lines inside one chunk: at the limit, past it, after a cut line.
  auto w = Split({"ab\r\n0123456789\n0123456789A\nnext\r\npart", "ial\n"}, 10);
  // The third line has 11 bytes against a limit of 10, so it loses its "A" and is flagged; "next"
  // shows that the flag does not carry over.
  EXPECT_EQ(w.lines, (std::vector<std::string>{"ab", "0123456789", "0123456789", "next", "partial"}));
  EXPECT_EQ(w.truncated, (std::vector<bool>{false, false, true, false, false}));
}

TEST(LineSplitter, LongLinesAreCutAtTheLimitAndTheRestSkipped) {
  std::string big(10000, 'x');
  // The first chunk fills the 64 bytes and starts the skipping, which must last into the second
  // chunk up to its line feed.
  auto g = Split({big.substr(0, 3000), big.substr(3000) + "\nnext\n"}, 64);
  ASSERT_EQ(g.lines.size(), 2u);
  EXPECT_EQ(g.lines[0], std::string(64, 'x'));
  EXPECT_TRUE(g.truncated[0]);
  EXPECT_EQ(g.lines[1], "next");
  EXPECT_FALSE(g.truncated[1]);
  // The cut never splits a UTF-8 sequence.
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "测";
  auto c = Split({cjk + "\n"}, 10);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_TRUE(base::ValidUTF8(c.lines[0]));
  // Each character takes 3 bytes, so 10 bytes hold three and the lead byte of a fourth; that byte
  // is dropped, which leaves 9.
  EXPECT_EQ(c.lines[0], "测测测");
}

TEST(LineSplitter, HundredMegabyteLineKeepsMemoryBounded) {
  std::size_t count = 0, longest = 0;
  LineSplitter s(
      [&](std::string_view line, bool) {
        ++count;
        longest = std::max(longest, line.size());
      },
      1 << 20);
  std::string chunk(1 << 20, 'y');
  // The first chunk fills the limit exactly and is not yet a cut; the second finds no room and
  // turns skipping on.
  for (int i = 0; i < 100; ++i) s.Feed(chunk);
  s.Feed("\n{\"type\":\"result\"}\n");
  s.Finish();
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(longest, std::size_t{1} << 20);
  EXPECT_EQ(s.truncated_lines(), 1u);
}

// Lines read as JSON inside the chunk while they are handed out (where
// they lie when enough of it follows) read as their copies do, although the
// bytes after each would complete or change it.
TEST(LineSplitter, LinesReadAsJsonWhereTheyLieReadAsCopies) {
  base::UseFastJsonReader();
  const std::string lines[] = {R"({"a":tru)", "e}", "[1", "2]", "123", "456", R"({"t":"text"})", R"("abc)", "\"",
                               "-0", R"(["\u12)", R"(34"])", R"({"s":")" + std::string(70, 'x') + R"("})"};
  std::string chunk;
  for (const auto& l : lines) chunk += l + "\n";
  for (std::size_t tail : {std::size_t{0}, std::size_t{200}}) {
    std::vector<std::string> got, want;
    LineSplitter s([&](std::string_view line, bool) {
      const base::JsonDoc doc = base::ReadJsonInside(line, s.chunk());
      got.push_back(doc.ok() ? base::WriteJson(doc.root().ToJson()) : "error: " + doc.error().message());
      const base::JsonDoc copy = base::ReadJson(std::string(line));
      want.push_back(copy.ok() ? base::WriteJson(copy.root().ToJson()) : "error: " + copy.error().message());
    });
    // The braces have no line feed, so with a tail they arrive from Finish as one more line, when
    // chunk() is already empty.
    s.Feed(chunk + std::string(tail, '}'));
    s.Finish();
    ASSERT_EQ(got.size(), std::size(lines) + (tail > 0 ? 1 : 0));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[4], "123");
    EXPECT_EQ(got[12], R"({"s":")" + std::string(70, 'x') + R"("})");
  }
}

TEST(ReadLines, FromAChildProcess) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "printf 'one\\ntwo\\r\\nthree'"};
  spec.out = platform::Stdio::Pipe();
  auto p = platform::StartProcess(spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto out = (*p)->TakeStdout();
  std::vector<std::string> lines;
  // The pipe is read to its end before Wait, so the child cannot be left blocked on a full pipe.
  auto err = ReadLines(*out, [&](std::string_view l, bool) { lines.emplace_back(l); });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->ok());
}

}  // namespace
}  // namespace runtimes
