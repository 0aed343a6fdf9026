/*
 * Decodes raw child-process output by trying encodings in a fixed order and taking the first that
 * fits. The public entry points differ in the code-page callable and flag pointer they hand to the
 * Decode template, which does the choosing. The order matters: ASCII text in UTF-16 is also valid
 * UTF-8, zeros included, so both UTF-16 checks must run before the UTF-8 one.
 */
#include "runtimes/console_decode.h"

#include "base/unicode.h"
#include "platform/codepage.h"

namespace runtimes {

std::optional<std::string> OemDecodePlatform(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  return platform::ConsoleBytesToUtf8(bytes);
}

std::string DecodeUTF16LE(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Going through unsigned char stops a negative char from sign-extending over the other byte;
    // 2D 4E becomes 0x4E2D.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return platform::Utf16ToUtf8(units);
}

namespace {

// Zero bytes in the odd places of at least half of the pairs, and never in
// an even place: ASCII-heavy UTF-16 without a byte order mark.
bool LooksLikeUtf16(std::string_view b) {
  if (b.size() < 2 || b.size() % 2 != 0 || b.find('\0') == std::string_view::npos) return false;
  std::size_t pairs = b.size() / 2, high_zero = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (b[i] == '\0') return false;
    if (b[i + 1] == '\0') ++high_zero;
  }
  // With 4 pairs, two zero high bytes are enough and one is not.
  return high_zero * 2 >= pairs;
}

}  // namespace

namespace {

template <typename CodePage>
std::string Decode(std::string_view bytes, const CodePage& codePage, bool* unchanged) {
  *unchanged = bytes.empty();
  if (bytes.empty()) return {};
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return DecodeUTF16LE(bytes.substr(2));
  }
  if (LooksLikeUtf16(bytes)) return DecodeUTF16LE(bytes);
  if (base::ValidUTF8(bytes)) {
    *unchanged = true;
    return std::string(bytes);
  }
  // The callable's text is checked too; if it is not UTF-8, it is dropped and the original bytes
  // are repaired instead.
  if (auto oem = codePage(bytes); oem && base::ValidUTF8(*oem)) return *oem;
  return platform::ReplaceInvalidUtf8(bytes);
}

}  // namespace

std::string DecodeConsoleOutput(std::string_view bytes) {
  bool unchanged = false;
  return Decode(bytes, OemDecodePlatform, &unchanged);
}

std::string DecodeConsoleOutput(std::string_view bytes, bool* unchanged) {
  return Decode(bytes, OemDecodePlatform, unchanged);
}

std::string DecodeConsoleOutputWith(std::string_view bytes, const OemDecodeFn& codePage, bool* unchanged) {
  bool ignored = false;
  return Decode(bytes, codePage, unchanged ? unchanged : &ignored);
}

}  // namespace runtimes
