/*
 * Checks that a held printer keeps its text back until release or destruction, and that lines from
 * several threads reach the stream whole. Output goes to a string stream, which the tests compare
 * or split into lines.
 */
#include "executor/printer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace executor {
namespace {

TEST(HeldPrinter, KeepsItsLinesBackUntilReleasedThenWritesThrough) {
  std::ostringstream os;
  Printer out(os);
  {
    Printer held(out, Printer::Held{});
    held.Line("turn: announcement");
    // No line end here, so the next Line must complete the same line in the buffer.
    held.Write("turn: partial ");
    held.Line("line");
    out.Line("pre-check: report");
    EXPECT_EQ(os.str(), "pre-check: report\n") << "nothing of the held printer shows before its release";
    held.Release();
    EXPECT_EQ(os.str(), "pre-check: report\nturn: announcement\nturn: partial line\n");
    held.Line("turn: later");
    EXPECT_EQ(os.str(), "pre-check: report\nturn: announcement\nturn: partial line\nturn: later\n");
    held.Release();  // a second release changes nothing
  }
  {
    // The inner scope ends without a Release(), so the destructor has to write the text.
    Printer dropped(out, Printer::Held{});
    dropped.Line("never released");
  }
  EXPECT_NE(os.str().find("never released\n"), std::string::npos) << "a held printer that goes writes what it held";
}

TEST(HeldPrinter, LinesOfSeveralThreadsStayWhole) {
  std::ostringstream os;
  Printer out(os);
  Printer held(out, Printer::Held{});
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) held.Line("aaaaaaaaaaaaaaaa");
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) out.Line("bbbbbbbbbbbbbbbb");
  });
  // Release runs against both writers, so held lines may go out in the buffered piece or singly
  // through the parent.
  std::thread r([&] { held.Release(); });
  a.join();
  b.join();
  r.join();
  // Read only after all three joins; order is left open, and only whole lines and their counts
  // matter.
  std::istringstream in(os.str());
  int as = 0, bs = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "aaaaaaaaaaaaaaaa") {
      ++as;
    } else if (line == "bbbbbbbbbbbbbbbb") {
      ++bs;
    } else {
      ADD_FAILURE() << "a mixed line: " << line;
    }
  }
  EXPECT_EQ(as, 200);
  EXPECT_EQ(bs, 200);
}

}  // namespace
}  // namespace executor
