/*
 * Scans bytes left to right, copying runs of harmless text whole and replacing control characters
 * and invalid UTF-8 with visible escapes. The stream buffer sends its text through that scan and
 * keeps the unconsumed tail in held_, which is put in front of the next write. Style sequences
 * take a separate raw path, so held_ has to be emptied before one is written. Finish must be
 * called after the last write, or a character still held is not shown.
 */
#include "base/terminal_text.h"

#include "base/unicode.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Line feed and tab have no case because the caller keeps them. Other bytes are split into two hex
// digits: 0x1b gives 1 and b, hence "\x1b".
void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '\v': out += "\\v"; return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

void AppendRuneEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// Bytes a UTF-8 sequence starting with this byte takes; 0 for a byte that
// cannot start one.
std::size_t SequenceLength(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool HiddenControl(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::size_t AppendTerminalSafe(std::string& out, std::string_view s, bool final) {
  out.reserve(out.size() + s.size());
  std::size_t start = 0, i = 0;
  // Copies the pending run [start, i) unchanged. It must run before an escape is appended, and
  // start must then move past the escaped bytes, or text would be reordered or repeated.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7F) || c == '\n' || c == '\t') {
        ++i;
        continue;
      }
      flush();
      AppendControl(out, c);
      start = ++i;
      continue;
    }
    std::size_t len = SequenceLength(c);
    // Waits only if the bytes present could still become a character. "ab\xe4\xb8" stops at 2 with
    // two bytes left over, while "\xe4A" is escaped at once because 'A' cannot continue the
    // sequence.
    if (!final && len != 0 && i + len > s.size()) {
      bool continuation = true;
      for (std::size_t k = i + 1; k < s.size(); ++k) {
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) continuation = false;
      }
      if (continuation) break;  // the rest of this character comes later
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      flush();
      // Only one byte is consumed, so decoding resumes at the very next byte and valid text after
      // a bad byte survives.
      AppendControl(out, c);
      start = ++i;
      continue;
    }
    if (HiddenControl(d.rune)) {
      flush();
      AppendRuneEscape(out, d.rune);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  return i;
}

bool HasHiddenCharacters(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(name, i);
    if (!d.valid || HiddenControl(d.rune)) return true;
    // These marks and separators are refused in names, although AppendTerminalSafe lets them
    // through in ordinary text.
    if (d.rune == 0x061C || d.rune == 0x200E || d.rune == 0x200F || d.rune == 0x2028 || d.rune == 0x2029) return true;
    i += d.size;
  }
  return false;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  AppendTerminalSafe(out, s, true);
  return out;
}

TerminalSafeBuf::~TerminalSafeBuf() = default;

bool TerminalSafeBuf::Put(std::string_view s, bool final) {
  std::string_view data = s;
  std::string joined;
  if (!held_.empty()) {
    // The join is a separate copy, so data stays valid while held_ is reassigned below. With final
    // true everything is consumed and held_ ends up empty.
    joined = held_;
    joined.append(s);
    data = joined;
  }
  scratch_.clear();
  std::size_t used = AppendTerminalSafe(scratch_, data, final);
  held_.assign(data.substr(used));
  // Nothing to write is still success: the piece may have been empty or held back entirely.
  if (scratch_.empty()) return true;
  auto n = static_cast<std::streamsize>(scratch_.size());
  return target_->sputn(scratch_.data(), n) == n;
}

// Skips neutralising, so it may be given only the sequences from CodesOf.
bool TerminalSafeBuf::PutRaw(std::string_view s) {
  auto n = static_cast<std::streamsize>(s.size());
  return target_->sputn(s.data(), n) == n;
}

namespace {

struct StyleCodes {
  std::string_view on, off;
};

StyleCodes CodesOf(TerminalStyle style) {
  switch (style) {
    case TerminalStyle::kQrCode:
      return {"\x1b[30;47m", "\x1b[0m"};
  }
  return {};
}

}  // namespace

void TerminalSafeBuf::PutStyled(TerminalStyle style, std::string_view text) {
  if (!styled_) {
    Put(text, false);
    return;
  }
  // A character split by the text before this ends here.
  if (!held_.empty()) Put({}, true);
  const StyleCodes codes = CodesOf(style);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) {
      PutRaw(codes.on);
      // Passing true turns a character cut off at the line's end into escapes here, before the
      // reset, instead of holding it past the style.
      Put(line, true);
      PutRaw(codes.off);
    }
    if (nl == std::string_view::npos) break;
    Put("\n", true);
    text.remove_prefix(nl + 1);
  }
}

std::streamsize TerminalSafeBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  // Bytes kept in held_ count as written, so the stream sees no short write.
  return Put(std::string_view(s, static_cast<std::size_t>(n)), false) ? n : 0;
}

TerminalSafeBuf::int_type TerminalSafeBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  return Put(std::string_view(&ch, 1), false) ? c : traits_type::eof();
}

// Leaves held_ alone, so a flush between two halves of a character does not break it.
int TerminalSafeBuf::sync() { return target_->pubsync(); }

void TerminalSafeBuf::Finish() {
  Put({}, true);
  target_->pubsync();
}

void WriteStyled(std::ostream& os, TerminalStyle style, std::string_view text) {
  if (auto* buf = dynamic_cast<TerminalSafeBuf*>(os.rdbuf())) {
    os.flush();
    buf->PutStyled(style, text);
    return;
  }
  os << text;
}

}  // namespace base
