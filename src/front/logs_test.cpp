/*
 * Exercises the log printing behind the `logs` command, from the bare tail reader up to a follower
 * running on its own thread. PrintTail is driven through Tail, which puts the content into a
 * temporary file and returns what was printed; the command tests call RunLogsOn with a path,
 * arguments and in-memory streams. The follow test has an order to keep: start the thread, wait
 * for its output, change the file, then cancel before joining.
 */
#include "front/logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "front/front_test_util.h"
#include "platform/file.h"

namespace front {
namespace {

using testing_util::TempRoot;

// Returns what PrintTail writes for the last `n` lines of `content`. A failed open is recorded as
// a test failure and gives an empty string, so the file is not dereferenced without a value.
std::string Tail(const std::string& content, int64_t n) {
  TempRoot tmp;
  tmp.Write("daemon.log", content);
  auto file = platform::File::Open(tmp / "daemon.log", platform::OpenMode::kRead);
  EXPECT_TRUE(file.ok());
  if (!file.ok()) return {};
  std::ostringstream out;
  auto size = PrintTail(*file, n, out);
  EXPECT_TRUE(size.ok());
  // Following continues at the size the file had.
  if (size.ok()) {
    EXPECT_EQ(*size, static_cast<int64_t>(content.size()));
  }
  return out.str();
}

// Trailing line breaks collapse into one: five lines asked of "a\nb\n\n\n" give "a\nb\n". A last
// line without a break gains one, a carriage return is kept, and a count of zero or below prints
// nothing. An empty log still prints a single line break.
TEST(PrintTail, Cases) {
  struct Case {
    std::string content;
    int64_t n;
    std::string out;
  } cases[] = {
      {"", 3, "\n"},
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc\n"},
      {"a\nb\n\n\n", 5, "a\nb\n"},
      {"one\r\ntwo\r\n", 1, "two\r\n"},
      {"\n\n\n", 2, "\n"},
      {"a\nb\n", 0, ""},
      {"a\nb\n", -1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tail(c.content, c.n), c.out) << c.content << " " << c.n;
}

TEST(PrintTail, ReadsOnlyTheEndOfALargeLog) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Tail(big, 3), "line 199997\nline 199998\nline 199999\n");
  std::string tail = Tail(big, 20000);
  // 200000 lines minus 20000 puts the first printed line at number 180000; with its line break
  // that is the 12 characters compared.
  EXPECT_EQ(tail.substr(0, 12), "line 180000\n");
  // Line breaks at the end spanning more than one block, and one long line
  // without any line break across many blocks.
  EXPECT_EQ(Tail("x\n" + std::string(200000, '\n'), 1), "x\n");
  // 327687 bytes, seven more than a multiple of 65536, so reading back in steps of that size
  // leaves a short remainder.
  std::string line(5 * 65536 + 7, 'a');
  EXPECT_EQ(Tail(line, 3), line + "\n");
  // With a count of 1 the search has to cross the whole long line and stop at the break after
  // "first", without printing that word.
  EXPECT_EQ(Tail("first\n" + line, 1), line + "\n");
}

class LogsCommandTest : public ::testing::Test {
 protected:
  TempRoot tmp_;
  // Declared ahead of io_, which is initialised from both streams; members are constructed in
  // declaration order.
  std::ostringstream out_, err_;
  Io io_{out_, err_};
};

TEST_F(LogsCommandTest, MissingLogExplainsWhereOutputGoes) {
  base::Error err = RunLogsOn(tmp_ / "daemon.log", {}, io_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "还没有日志文件（" + (tmp_ / "daemon.log") +
                               "）。\n  · 如果执行体是用 `vantrel run` 在前台跑的，它的输出就在那个终端里；\n"
                               "  · 如果想要常驻并留下日志：`vantrel daemon install`");
  EXPECT_EQ(DaemonLogPath(tmp_.path()), tmp_ / "daemon.log");
  // A root made only of blanks falls back to a fixed path under /tmp.
  EXPECT_EQ(DaemonLogPath("  "), "/tmp/marrowbay-cli.log");
}

TEST_F(LogsCommandTest, TailWithCountForms) {
  tmp_.Write("daemon.log", "1\n2\n3\n4\n");
  for (Words args : {Words{"-n", "2"}, Words{"--n=2"}, Words{"-n=2"}}) {
    // The stream is shared by the rounds, so it is emptied to compare just this form's output.
    out_.str("");
    ASSERT_TRUE(RunLogsOn(tmp_ / "daemon.log", args, io_).ok());
    EXPECT_EQ(out_.str(), "3\n4\n");
  }
  // Without a count the default covers at least these four lines, so the whole log appears.
  out_.str("");
  ASSERT_TRUE(RunLogsOn(tmp_ / "daemon.log", {}, io_).ok());
  EXPECT_EQ(out_.str(), "1\n2\n3\n4\n");
}

TEST_F(LogsCommandTest, SomethingElseThanAFileIsRefusedAtOnce) {
  // A FIFO would block a reader until somebody writes into it.
  ASSERT_FALSE(platform::MakeFifo(tmp_ / "daemon.log"));
  base::Error err = RunLogsOn(tmp_ / "daemon.log", {}, io_);
  EXPECT_TRUE(err.Is("not_regular")) << err.message();
  EXPECT_NE(err.message().find("命名管道"), std::string::npos) << err.message();
  // The same path is reused for a directory, so the pipe has to go first.
  std::filesystem::remove(tmp_ / "daemon.log");
  std::filesystem::create_directory(tmp_ / "daemon.log");
  EXPECT_TRUE(RunLogsOn(tmp_ / "daemon.log", {}, io_).Is("not_regular"));
}

TEST_F(LogsCommandTest, BadCountIsAParseError) {
  // No log exists in this test, so an error naming "abc" also shows that the arguments are parsed
  // before the file is looked at.
  base::Error err = RunLogsOn(tmp_ / "daemon.log", {"-n", "abc"}, io_);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("abc"), std::string::npos);
  EXPECT_NE(err_.str().find("打印最后多少行"), std::string::npos);  // the option list went to stderr
}

// A stream that collects what the follower writes, safely across threads.
class SyncBuf : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return str();
  }

 protected:
  // The base implementation may call the virtual overflow on the same thread, which locks again;
  // hence the recursive mutex.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int overflow(int c) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;
};

TEST_F(LogsCommandTest, FollowPrintsWhatIsAppendedUntilStopped) {
  tmp_.Write("daemon.log", "old-1\nold-2\n");
  SyncBuf buf;
  std::ostream out(&buf);
  std::ostringstream err;
  Io io{out, err};
  platform::CancelToken stop;
  // Starts as an error, so the final check passes only if the follower assigned a successful
  // result.
  base::Error result = base::Error::New("not finished");
  std::thread follower([&] { result = RunLogsOn(tmp_ / "daemon.log", {"-n", "1", "-f"}, io, &stop); });
  // Polls up to 600 times at 50 ms, about 30 seconds, for the exact text. It returns the last text
  // seen, so a timeout shows up as a readable mismatch.
  auto wait_for = [&](const std::string& want) {
    for (int i = 0; i < 600 && buf.Text() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return buf.Text();
  };
  EXPECT_EQ(wait_for("old-2\n"), "old-2\n");
  {
    // The inner scope closes the stream, which flushes the text to the file before the wait
    // begins.
    std::ofstream append(tmp_ / "daemon.log", std::ios::app);
    append << "new-1\npartial";
  }
  // "partial" has no line break yet and is still expected, so the follower does not hold text back
  // until its line is complete.
  EXPECT_EQ(wait_for("old-2\nnew-1\npartial"), "old-2\nnew-1\npartial");
  // Rotation by truncation: the new content is followed from its start.
  {
    // The file shrinks from 25 bytes to 6, below the position already read. No break is inserted,
    // hence "partialfresh".
    std::ofstream rotated(tmp_ / "daemon.log", std::ios::trunc);
    rotated << "fresh\n";
  }
  EXPECT_EQ(wait_for("old-2\nnew-1\npartialfresh\n"), "old-2\nnew-1\npartialfresh\n");
  // Following ends only on cancellation, so join would block without this. `result` is read after
  // the join because the thread writes it.
  stop.Cancel();
  follower.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

}  // namespace
}  // namespace front
