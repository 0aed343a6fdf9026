/*
 * Takes the arguments from Windows' own UTF-16 command line, since `argv` holds code-page text
 * that can lose characters.
 */
#include "platform/arguments.h"

#include <windows.h>

#include "platform/codepage.h"

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) return std::vector<std::string>(argv, argv + argc);
  return SplitWindowsCommandLine(Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(line))));
}

}  // namespace platform
