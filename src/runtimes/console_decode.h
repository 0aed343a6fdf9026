// Turning what a child process wrote into UTF-8 text: UTF-16 output (with or
// without a byte order mark), UTF-8, the console's code page, and as a last
// resort the valid parts with each invalid run shown as U+FFFD.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runtimes {

// The code-page step: the decoded text, or none when the bytes are not text
// of the console's code page.
using OemDecodeFn = std::function<std::optional<std::string>(std::string_view)>;
// The platform's code-page step (the console's code page on Windows).
std::optional<std::string> OemDecodePlatform(std::string_view bytes);

// Never fails; invalid sequences never pass through.
std::string DecodeConsoleOutput(std::string_view bytes);
// The same; *unchanged tells whether the text is the bytes as they were
// (UTF-8 output, nothing replaced).
std::string DecodeConsoleOutput(std::string_view bytes, bool* unchanged);
// The same with another code-page step in place of the platform's.
std::string DecodeConsoleOutputWith(std::string_view bytes, const OemDecodeFn& codePage,
                                    bool* unchanged = nullptr);
// Little-endian 16-bit units (a last odd byte dropped); an unpaired
// surrogate becomes U+FFFD.
std::string DecodeUTF16LE(std::string_view bytes);

}  // namespace runtimes
