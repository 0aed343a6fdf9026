#include "platform/terminal.h"

#include <windows.h>

namespace platform {

namespace {

HANDLE StdHandle(StdStream stream) {
  switch (stream) {
    case StdStream::kIn: return ::GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::kOut: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::kErr: break;
  }
  return ::GetStdHandle(STD_ERROR_HANDLE);
}

}  // namespace

bool StreamIsTerminal(StdStream stream) {
  HANDLE h = StdHandle(stream);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

bool TerminalShowsStyles(StdStream stream) {
  HANDLE h = StdHandle(stream);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  if (stream == StdStream::kIn) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
