// Console text on POSIX systems is UTF-8.
#include "platform/codepage.h"

#include <string>

namespace platform {
namespace {

base::Error Unsupported(unsigned codepage) {
  return base::Error::New("code page " + std::to_string(codepage) + ": not available on this system",
                          "unsupported");
}

}  // namespace

unsigned ConsoleOutputCodePage() { return kCodePageUtf8; }
unsigned AnsiCodePage() { return kCodePageUtf8; }

// Strict: the text passes only if the repair changes nothing, so one bad byte fails the whole call
// with "invalid".
base::Result<std::string> CodePageToUtf8(std::string_view bytes, unsigned codepage) {
  if (codepage != kCodePageUtf8) return Unsupported(codepage);
  std::string fixed = ReplaceInvalidUtf8(bytes);
  if (fixed != bytes) return base::Error::New("text is not valid UTF-8", "invalid");
  return fixed;
}

// UTF-8 is the one page accepted, so both directions are the same check.
base::Result<std::string> Utf8ToCodePage(std::string_view text, unsigned codepage) {
  return CodePageToUtf8(text, codepage);
}

// Lenient, unlike CodePageToUtf8: bad bytes are replaced and a value always comes back.
std::optional<std::string> ConsoleBytesToUtf8(std::string_view bytes) {
  return ReplaceInvalidUtf8(bytes);
}

}  // namespace platform
