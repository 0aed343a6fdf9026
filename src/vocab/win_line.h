// A Windows command line put in the form the shell-word readers of the
// decision take: cmd's own reading first (a caret escapes the character
// after it, a backslash is a folder separator and no escape, %NAME% is a
// variable), so that what cmd would run is what the readers see. A line
// that cmd and the other shells split apart in different places cannot be
// read safely and says why.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocab {

struct WinReadableLine {
  std::string text;  // the line as the readers take it
  // Set when cmd and PowerShell or a POSIX shell would split the line into
  // different steps (an operator inside single quotes, a quote escaped
  // with a caret): the construct, as written.
  std::string unreadable;
  // For each byte of `text`, where the bytes it was made from start and end
  // in the line.
  std::vector<std::size_t> from, to;

  // The variables as the readers take them ("${TEMP}") and as written
  // ("%TEMP%").
  std::vector<std::pair<std::string, std::string>> variables;

  // The part of the line a piece of `text` was made from; the piece itself
  // when it is no part of `text`.
  std::string Original(std::string_view line, std::string_view piece) const;
  // A message about `text` with what it quotes from it ("（…）") and its
  // variables written as in the line.
  std::string AsWritten(std::string_view line, std::string message) const;
};

// `root`: the workspace's own path, whose root ("C:\" or "\\server\share\")
// a root-relative path ("\x") lies on.
WinReadableLine ReadableWindowsLine(std::string_view line, std::string_view root);

// The command `call` or `start` runs in one step of a Windows line (`start`
// with its title and switches passed over); `new_folder` is set when
// `start /d` runs it in another folder. Empty when the step is neither.
struct WinLaunch {
  std::string how;      // "call" or "start"
  std::string command;  // as written
  bool new_folder = false;
};
WinLaunch WindowsLaunch(std::string_view step);

}  // namespace vocab
