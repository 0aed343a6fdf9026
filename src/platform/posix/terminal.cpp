/*
 * Tells whether a standard stream is a terminal and reads one line from standard input with echo
 * switched off. When input is not a terminal, the same reading loop runs without touching any
 * settings.
 */
#include "platform/terminal.h"

#include <cerrno>

#include <termios.h>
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

base::Result<std::string> ReadSecretLine() {
  termios old {};
  const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the Enter key's newline, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = false;
  char c = 0;
  ssize_t n = 0;
  // Reading single bytes leaves whatever follows the newline for the next reader.
  while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
    if (n != 1) continue;
    got = true;
    if (c == '\n') break;
    line += c;
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // An empty line sets got and returns ""; only input that ends before any byte is an error.
  if (!got) return base::Error::New("标准输入已经结束，没读到一行", "eof");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform
