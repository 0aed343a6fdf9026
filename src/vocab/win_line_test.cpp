/*
 * Checks the rewriting of a Windows line into the readers' form, the way back to the original
 * spelling, and the command found behind call and start. The first two belong together:
 * ReadableWindowsLine records where each byte came from, and Original and AsWritten use that
 * record on the same line.
 */
#include "vocab/win_line.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

TEST(WinLine, ReadAsCmdReadsIt) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {"r^d /s /q build", "rd /s /q build"},
      {"echo \"a^b\" ^& x^", "echo \"a^b\" & x"},       // carets inside quotes stay; one at the end goes
      {"echo a ^\nb", "echo a b"},                      // a caret before the line's end joins the lines
      {"type \\x.txt", "type D:/x.txt"},                // on the working folder's drive
      {"type a\\b \\\\srv\\s\\c", "type a/b //srv/s/c"},  // a UNC path stays one
      {">\\log.txt echo", ">D:/log.txt echo"},
      {"del %TEMP%\\x %1 100%", "del ${TEMP}/x %1 100%"},  // %1 is a batch argument, not a variable
  };
  for (const auto& c : cases) {
    // Only the root of this folder is used: "\x.txt" becomes "D:/x.txt", without "ws/app".
    WinReadableLine r = ReadableWindowsLine(c.line, "D:\\ws\\app");
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.unreadable, "") << c.line;
  }
  // The flagged part runs from the opening single quote to the closing one.
  EXPECT_EQ(ReadableWindowsLine("echo 'a & b'", "D:\\ws").unreadable, "'a & b'");
  EXPECT_EQ(ReadableWindowsLine("echo ^\"a & b\"", "D:\\ws").unreadable, "^\"");
  // The quote is closed before the operator, so the shells agree on the split and nothing is
  // flagged.
  EXPECT_EQ(ReadableWindowsLine("echo 'a b' & c", "D:\\ws").unreadable, "");
}

TEST(WinLine, MessagesShowTheLineAsWritten) {
  const std::string line = "cmd /c del /q build\\a.obj & type %APPDATA%\\x";
  WinReadableLine r = ReadableWindowsLine(line, "C:\\ws");
  EXPECT_EQ(r.Original(line, "del /q build/a.obj"), "del /q build\\a.obj");
  // A piece that does not occur in the text comes back as given.
  EXPECT_EQ(r.Original(line, "not in the line"), "not in the line");
  // The two bracketed parts are restored through their byte positions; the last variable stands
  // outside brackets and is restored from the variable list.
  EXPECT_EQ(r.AsWritten(line, "要删的（build/a.obj）与（${APPDATA}/x）：${APPDATA}"),
            "要删的（build\\a.obj）与（%APPDATA%\\x）：%APPDATA%");
}

TEST(WinLine, CallAndStartRunWhatFollows) {
  // The start cases differ in what precedes the command: a quoted title, switches alone, or
  // switches with a value. "/d C:/other" takes two words and "/dC:/other" one, while the 3 after
  // /affinity must not be taken for the program.
  struct Case {
    const char* step;
    const char* how;
    const char* command;
    bool new_folder;
  } cases[] = {
      {"call build.bat x", "call", "build.bat x", false},
      {"@CALL del x", "call", "del x", false},
      {"start \"title\" /b /wait cmd /c rd x", "start", "cmd /c rd x", false},
      {"start /d C:/other prog", "start", "prog", true},
      {"start /dC:/other prog", "start", "prog", true},
      {"start /affinity 3 /node 1 prog", "start", "prog", false},
      {"start", "start", "", false},
      {"git status", "", "", false},
  };
  for (const auto& c : cases) {
    WinLaunch l = WindowsLaunch(c.step);
    EXPECT_EQ(l.how, c.how) << c.step;
    EXPECT_EQ(l.command, c.command) << c.step;
    EXPECT_EQ(l.new_folder, c.new_folder) << c.step;
  }
}

}  // namespace
}  // namespace vocab
