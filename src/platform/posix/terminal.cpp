#include "platform/terminal.h"

#include <unistd.h>

namespace platform {

bool TerminalShowsStyles(StdStream stream) {
  return ::isatty(stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace platform
