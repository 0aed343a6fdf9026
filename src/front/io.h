// The standard streams a command writes to. Handlers take an Io so that tests
// can capture what a command prints; the program passes the real streams.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace front {

struct Io {
  std::ostream& out;  // standard output
  std::ostream& err;  // standard error
};

// The process's own standard streams. On first use every byte written to
// std::cout and std::cerr (and so to these) starts passing through
// base::TerminalSafeBuf: text from outside (gateway answers, Runtime output,
// files a Runtime can write) can be printed as it is, without a control or
// escape sequence ever reaching the terminal. The program's own styles
// (base::WriteStyled) reach a stream only when it is a terminal that shows
// them and NO_COLOR is not set. Call it once at start-up, before threads run.
Io& StdIo();

// Standard output without that filter, for byte streams that are not text
// for people: a protocol spoken over standard output, a pass-through of a
// child's output that must stay byte for byte. Everything else uses StdIo().
std::ostream& RawStdout();

// Writes out what the filter holds (the start of a character split across
// writes) and flushes both streams; the program calls it before it exits.
void FinishStdIo();

using Words = std::vector<std::string>;

}  // namespace front
