#include "front/io.h"

#include <cstdlib>
#include <iostream>

#include "base/terminal_text.h"
#include "platform/terminal.h"

namespace front {
namespace {

struct Streams {
  std::streambuf* raw_out;
  base::TerminalSafeBuf* out;
  base::TerminalSafeBuf* err;
  std::ostream* raw;
  Io* io;
};

// The program's own styles go to a stream that is a terminal showing them,
// unless the user asked for none (NO_COLOR set and not empty).
bool Styled(platform::StdStream stream) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return platform::TerminalShowsStyles(stream);
}

// Built once and never destroyed: std::cout and std::cerr are flushed after
// every static object is gone, and must still find their buffers then.
Streams& Installed() {
  static Streams* s = [] {
    auto* st = new Streams;
    st->raw_out = std::cout.rdbuf();
    st->out = new base::TerminalSafeBuf(std::cout.rdbuf(), Styled(platform::StdStream::kOut));
    st->err = new base::TerminalSafeBuf(std::cerr.rdbuf(), Styled(platform::StdStream::kErr));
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
