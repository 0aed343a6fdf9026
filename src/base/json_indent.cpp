/*
 * Checks that a text is one JSON value and copies it token by token with new white space, in one
 * recursive-descent pass. Value picks a reader by the first byte, and Container calls back into
 * Value for what it holds. The readers share the cursor at_ and the output out_: on success each
 * has copied its token and left at_ just past it. A false from one of them ends the run, and what
 * out_ holds by then is dropped.
 */
#include "base/json_indent.h"

#include "base/unicode.h"

namespace base {
namespace {

// Bounds the recursion of Value and Container, and so the stack. The outermost value has depth 0,
// so 513 nested arrays pass and 514 do not.
constexpr int kMaxIndentDepth = 512;

class JsonIndenter {
 public:
  explicit JsonIndenter(std::string_view in) : in_(in) { out_.reserve(in.size() + in.size() / 4); }

  std::optional<std::string> Run() {
    Blanks();
    if (!Value(0)) return std::nullopt;
    Blanks();
    if (at_ != in_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  bool More() const { return at_ < in_.size(); }
  char Peek() const { return in_[at_]; }

  void Blanks() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }

  void Line(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool Value(int depth) {
    if (!More() || depth > kMaxIndentDepth) return false;
    switch (Peek()) {
      case '{': return Container(depth, '}', true);
      case '[': return Container(depth, ']', false);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Container(int depth, char close, bool object) {
    out_ += Peek();
    ++at_;
    Blanks();
    if (More() && Peek() == close) {
      out_ += close;
      ++at_;
      return true;
    }
    for (;;) {
      Line(depth + 1);
      if (object) {
        // String steps over its first byte unchecked, so the quote has to be tested here.
        if (!More() || Peek() != '"' || !String()) return false;
        Blanks();
        if (!More() || Peek() != ':') return false;
        ++at_;
        out_ += ": ";
        Blanks();
      }
      if (!Value(depth + 1)) return false;
      Blanks();
      if (!More()) return false;
      if (Peek() == ',') {
        out_ += ',';
        ++at_;
        Blanks();
        // After a comma the loop asks for another element, so "[1,]" fails: Value meets the
        // bracket and Number finds no digit there.
        continue;
      }
      if (Peek() != close) return false;
      ++at_;
      Line(depth);
      out_ += close;
      return true;
    }
  }

  bool Word(std::string_view w) {
    if (in_.substr(at_, w.size()) != w) return false;
    out_ += w;
    at_ += w.size();
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  static bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  std::size_t Digits() {
    std::size_t n = 0;
    while (More() && Digit(Peek())) ++at_, ++n;
    return n;
  }

  bool Number() {
    const std::size_t start = at_;
    if (More() && Peek() == '-') ++at_;
    // A leading zero ends the integer part: for "01" the 1 is left over, and Run refuses it.
    if (More() && Peek() == '0') {
      ++at_;
    } else if (Digits() == 0) {
      return false;
    }
    if (More() && Peek() == '.') {
      ++at_;
      if (Digits() == 0) return false;
    }
    if (More() && (Peek() == 'e' || Peek() == 'E')) {
      ++at_;
      if (More() && (Peek() == '+' || Peek() == '-')) ++at_;
      if (Digits() == 0) return false;
    }
    out_.append(in_.substr(start, at_ - start));
    return true;
  }

  bool String() {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out_ += '"';
    ++at_;
    while (More()) {
      // Unsigned, because as a negative char a byte from 0x80 up would fall under the 0x20 test.
      auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        out_ += '"';
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ + 1 >= in_.size()) return false;
        const char e = in_[at_ + 1];
        std::size_t len = 2;
        if (e == 'u') {
          if (at_ + 6 > in_.size()) return false;
          for (std::size_t k = 2; k < 6; ++k) {
            if (!Hex(in_[at_ + k])) return false;
          }
          len = 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        // The bytes of an escape are copied together, so an escaped quote does not end the string.
        out_.append(in_.substr(at_, len));
        at_ += len;
        continue;
      }
      if (c < 0x80) {
        out_ += static_cast<char>(c);
        ++at_;
        continue;
      }
      DecodedRune d = DecodeRune(in_, at_);
      if (!d.valid) {
        // Byte 0xff adds the five characters \\xff, which a JSON reader turns back into the text
        // \xff. Only one byte is passed over, so decoding starts afresh at the next.
        out_ += "\\\\x";
        out_ += kHexDigits[c >> 4];
        out_ += kHexDigits[c & 0xF];
        ++at_;
        continue;
      }
      out_.append(in_.substr(at_, d.size));
      at_ += d.size;
    }
    return false;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> IndentJsonAsSent(std::string_view text) { return JsonIndenter(text).Run(); }

}  // namespace base
