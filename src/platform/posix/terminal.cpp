#include "platform/terminal.h"

#include <unistd.h>

namespace platform {

namespace {

int Descriptor(StdStream stream) {
  switch (stream) {
    case StdStream::kIn: return STDIN_FILENO;
    case StdStream::kOut: return STDOUT_FILENO;
    case StdStream::kErr: break;
  }
  return STDERR_FILENO;
}

}  // namespace

bool StreamIsTerminal(StdStream stream) { return ::isatty(Descriptor(stream)) == 1; }

bool TerminalShowsStyles(StdStream stream) { return StreamIsTerminal(stream); }

}  // namespace platform
