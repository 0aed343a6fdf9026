/*
 * Refuses ids that could not stand as a single path element, with an "invalid_id" error quoting
 * the id; the first failing check decides the reason given.
 */
#include "vocab/path_id.h"

#include <string>

#include "base/quote.h"

namespace vocab {

base::Error CheckPathID(std::string_view what, std::string_view id) {
  auto bad = [&](std::string_view why) {
    return base::Error::New(std::string(what) + " " + base::Quote(id) + " 不可用：" + std::string(why), "invalid_id");
  };
  if (id.empty()) return bad("为空");
  if (id == "." || id == "..") return bad("不能是 . 或 ..");
  // Unsigned matters: where char is signed, UTF-8 bytes such as 0xE4 would be negative and count
  // as control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return bad("含控制字符");
    switch (c) {
      case '/': case '\\': case '?': case '#': case '%': case ' ':
        return bad("含不允许的字符（/ \\ ? # % 或空白）");
      default:
        break;
    }
  }
  // Non-ASCII white space (U+00A0, U+3000, line separators) and C1 controls.
  static constexpr std::string_view kBadSeqs[] = {"\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  for (auto seq : kBadSeqs) {
    if (id.find(seq) != std::string_view::npos) return bad("含不允许的字符（/ \\ ? # % 或空白）");
  }
  return {};
}

}  // namespace vocab
