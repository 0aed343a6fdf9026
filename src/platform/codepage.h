// Text conversions between console code pages, UTF-16 and UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

inline constexpr unsigned kCodePageUtf8 = 65001;

// The code page console output is written in: Windows: the console's output
// code page, else the ANSI code page, else the OEM code page. POSIX: UTF-8.
unsigned ConsoleOutputCodePage();
// The ANSI code page (Windows); UTF-8 elsewhere.
unsigned AnsiCodePage();

// Bytes in `codepage` to UTF-8. Invalid input is an error (kind "invalid").
// POSIX knows only UTF-8 (kind "unsupported" for any other page).
base::Result<std::string> CodePageToUtf8(std::string_view bytes, unsigned codepage);
base::Result<std::string> Utf8ToCodePage(std::string_view text, unsigned codepage);

// The console step of output decoding: bytes written by a console program,
// turned into UTF-8 through the console's code page. Windows: none when the
// bytes are not valid in that page. POSIX: output is UTF-8 already, so the
// bytes come back with each run of invalid bytes replaced by one U+FFFD.
std::optional<std::string> ConsoleBytesToUtf8(std::string_view bytes);

// Each maximal run of bytes that are not valid UTF-8 becomes one U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view bytes);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace platform
