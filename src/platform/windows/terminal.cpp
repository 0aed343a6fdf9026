/*
 * Answers whether a standard stream is a console, prepares it for styled output and reads one line
 * without echoing it. GetConsoleMode is the test throughout: it fails for files and pipes.
 */
#include "platform/terminal.h"

#include <windows.h>

#include <algorithm>

#include "platform/codepage.h"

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
  // On an input handle the same mode bit means echo, so input has to be turned away before the
  // flag is tested.
  if (stream == StdStream::kIn) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

base::Result<std::string> ReadSecretLine() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  std::string line;
  bool got = false;
  if (in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode)) {
    ::SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::u16string typed;
    wchar_t c = 0;
    DWORD n = 0;
    // Enter arrives as "\r\n": the '\r' is dropped and the '\n' ends the line. UTF-16 units are
    // gathered first and converted together, so surrogate pairs stay whole.
    while (::ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1) {
      got = true;
      if (c == L'\n') break;
      if (c != L'\r') typed += static_cast<char16_t>(c);
    }
    ::SetConsoleMode(in, mode);
    line = Utf16ToUtf8(typed);
    std::fill(typed.begin(), typed.end(), u'\0');
  } else {
    char c = 0;
    DWORD n = 0;
    // Reading byte by byte leaves what follows the line in the pipe for the next reader.
    while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
      got = true;
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  // An empty line sets got and returns "", which keeps it apart from the end of input.
  if (!got) return base::Error::New("标准输入已经结束，没读到一行", "eof");
  return line;
}

}  // namespace platform
