/*
 * Converts text between Windows code pages and UTF-8, going through UTF-16 in both directions.
 * Each conversion calls the system twice, first to measure and then to fill a buffer of that size.
 * Input that cannot be carried over exactly is reported as an "invalid" error instead of being
 * replaced silently.
 */
#include "platform/codepage.h"

#include "platform/windows/wide.h"

namespace platform {

unsigned ConsoleOutputCodePage() {
  UINT cp = GetConsoleOutputCP();
  // The console call gives 0 when the process has no console; the ANSI page then stands in, and
  // the OEM page after it.
  if (cp == 0) cp = GetACP();
  if (cp == 0) cp = GetOEMCP();
  return cp;
}

unsigned AnsiCodePage() { return GetACP(); }

base::Result<std::string> CodePageToUtf8(std::string_view bytes, unsigned codepage) {
  // The system call fails on a length of 0, so empty input is answered here.
  if (bytes.empty()) return std::string();
  const int n = static_cast<int>(bytes.size());
  int len = MultiByteToWideChar(codepage, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0);
  if (len <= 0) {
    DWORD e = GetLastError();
    return win::Error(e, "decode code page " + std::to_string(codepage),
                      e == ERROR_NO_UNICODE_TRANSLATION ? "invalid" : "");
  }
  std::wstring wide(static_cast<std::size_t>(len), L'\0');
  if (MultiByteToWideChar(codepage, MB_ERR_INVALID_CHARS, bytes.data(), n, wide.data(), len) != len) {
    return win::Error(GetLastError(), "decode code page " + std::to_string(codepage), "invalid");
  }
  return win::Narrow(wide);
}

base::Result<std::string> Utf8ToCodePage(std::string_view text, unsigned codepage) {
  if (text.empty()) return std::string();
  if (ReplaceInvalidUtf8(text) != text) return base::Error::New("text is not valid UTF-8", "invalid");
  std::wstring wide = win::Wide(text);
  const int n = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  // For UTF-8 and UTF-7 the system call fails if given the best-fit flag or a used-default
  // pointer, so both are left out.
  const bool utf = codepage == CP_UTF8 || codepage == CP_UTF7;
  DWORD flags = utf ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL* used = utf ? nullptr : &used_default;
  int len = WideCharToMultiByte(codepage, flags, wide.data(), n, nullptr, 0, nullptr, used);
  if (len <= 0) return win::Error(GetLastError(), "encode code page " + std::to_string(codepage));
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(codepage, flags, wide.data(), n, out.data(), len, nullptr, used);
  // With best fit off, a character such as ∞ in page 1252 sets this flag instead of turning into
  // 8.
  if (used_default) {
    return base::Error::New("encode code page " + std::to_string(codepage) +
                                ": the text holds characters the code page does not have",
                            "invalid");
  }
  return out;
}

std::optional<std::string> ConsoleBytesToUtf8(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  auto r = CodePageToUtf8(bytes, ConsoleOutputCodePage());
  // Empty input has already returned an empty string, so nullopt means that decoding failed or
  // gave nothing.
  if (!r.ok() || r->empty()) return std::nullopt;
  return *r;
}

}  // namespace platform
