#include "front/io.h"

#include <iostream>

#include "base/terminal_text.h"

namespace front {
namespace {

struct Streams {
  std::streambuf* raw_out;
  base::TerminalSafeBuf* out;
  base::TerminalSafeBuf* err;
  std::ostream* raw;
  Io* io;
};

// Built once and never destroyed: std::cout and std::cerr are flushed after
// every static object is gone, and must still find their buffers then.
Streams& Installed() {
  static Streams* s = [] {
    auto* st = new Streams;
    st->raw_out = std::cout.rdbuf();
    st->out = new base::TerminalSafeBuf(std::cout.rdbuf());
    st->err = new base::TerminalSafeBuf(std::cerr.rdbuf());
    std::cout.rdbuf(st->out);
    std::cerr.rdbuf(st->err);
    st->raw = new std::ostream(st->raw_out);
    st->io = new Io{std::cout, std::cerr};
    return st;
  }();
  return *s;
}

}  // namespace

Io& StdIo() { return *Installed().io; }

std::ostream& RawStdout() {
  Streams& s = Installed();
  std::cout.flush();  // what the filtered stream holds goes first
  return *s.raw;
}

void FinishStdIo() {
  Streams& s = Installed();
  std::cout.flush();
  std::cerr.flush();
  s.out->Finish();
  s.err->Finish();
}

}  // namespace front
