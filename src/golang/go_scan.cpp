/*
 * Turns Go source bytes into tokens, one per call of Scan, and reports lexical errors through a
 * callback while scanning goes on. The constructor records where lines start and loads the first
 * character. From then on ch_ is the current character, offset_ its byte position and rd_ the
 * position just after it; Next moves all three, and code that sets them directly must keep them in
 * step. Scan picks a helper by the first character of the token. insert_semi_ carries over from
 * one token to the next and decides whether a line end becomes a semicolon.
 */
#include "golang/go_scan.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace golang {
namespace {

// Negative, so it differs from every byte and code point, and loops can test for the end with ch_
// < 0.
constexpr int32_t kEOF = -1;
constexpr int32_t kBOM = 0xFEFF;

struct TokName {
  Tok tok;
  std::string_view name;
};
// The entries must stand in the same order as the Tok enumerators: TokString indexes this table by
// token value, and Keyword searches from kBreak to the end, so the keywords must also come last.
constexpr TokName kNames[] = {
    {Tok::kIllegal, "ILLEGAL"}, {Tok::kEOF, "EOF"}, {Tok::kComment, "COMMENT"}, {Tok::kIdent, "IDENT"},
    {Tok::kInt, "INT"}, {Tok::kFloat, "FLOAT"}, {Tok::kImag, "IMAG"}, {Tok::kChar, "CHAR"}, {Tok::kString, "STRING"},
    {Tok::kAdd, "+"}, {Tok::kSub, "-"}, {Tok::kMul, "*"}, {Tok::kQuo, "/"}, {Tok::kRem, "%"}, {Tok::kAnd, "&"},
    {Tok::kOr, "|"}, {Tok::kXor, "^"}, {Tok::kShl, "<<"}, {Tok::kShr, ">>"}, {Tok::kAndNot, "&^"},
    {Tok::kAddAssign, "+="}, {Tok::kSubAssign, "-="}, {Tok::kMulAssign, "*="}, {Tok::kQuoAssign, "/="},
    {Tok::kRemAssign, "%="}, {Tok::kAndAssign, "&="}, {Tok::kOrAssign, "|="}, {Tok::kXorAssign, "^="},
    {Tok::kShlAssign, "<<="}, {Tok::kShrAssign, ">>="}, {Tok::kAndNotAssign, "&^="}, {Tok::kLand, "&&"},
    {Tok::kLor, "||"}, {Tok::kArrow, "<-"}, {Tok::kInc, "++"}, {Tok::kDec, "--"}, {Tok::kEql, "=="},
    {Tok::kLss, "<"}, {Tok::kGtr, ">"}, {Tok::kAssign, "="}, {Tok::kNot, "!"}, {Tok::kNeq, "!="}, {Tok::kLeq, "<="},
    {Tok::kGeq, ">="}, {Tok::kDefine, ":="}, {Tok::kEllipsis, "..."}, {Tok::kLparen, "("}, {Tok::kLbrack, "["},
    {Tok::kLbrace, "{"}, {Tok::kComma, ","}, {Tok::kPeriod, "."}, {Tok::kRparen, ")"}, {Tok::kRbrack, "]"},
    {Tok::kRbrace, "}"}, {Tok::kSemicolon, ";"}, {Tok::kColon, ":"}, {Tok::kTilde, "~"}, {Tok::kBreak, "break"},
    {Tok::kCase, "case"}, {Tok::kChan, "chan"}, {Tok::kConst, "const"}, {Tok::kContinue, "continue"},
    {Tok::kDefault, "default"}, {Tok::kDefer, "defer"}, {Tok::kElse, "else"}, {Tok::kFallthrough, "fallthrough"},
    {Tok::kFor, "for"}, {Tok::kFunc, "func"}, {Tok::kGo, "go"}, {Tok::kGoto, "goto"}, {Tok::kIf, "if"},
    {Tok::kImport, "import"}, {Tok::kInterface, "interface"}, {Tok::kMap, "map"}, {Tok::kPackage, "package"},
    {Tok::kRange, "range"}, {Tok::kReturn, "return"}, {Tok::kSelect, "select"}, {Tok::kStruct, "struct"},
    {Tok::kSwitch, "switch"}, {Tok::kType, "type"}, {Tok::kVar, "var"},
};

Tok Keyword(std::string_view s) {
  // Keywords are 2 to 11 lower-case letters; most identifiers are not.
  if (s.size() < 2 || s.size() > 11 || s[0] < 'b' || s[0] > 'v') return Tok::kIdent;
  for (std::size_t i = static_cast<std::size_t>(Tok::kBreak); i < std::size(kNames); ++i) {
    // Length and first letter are compared first so that most entries are dismissed without
    // comparing the whole name.
    if (kNames[i].name.size() == s.size() && kNames[i].name[0] == s[0] && kNames[i].name == s) return kNames[i].tok;
  }
  return Tok::kIdent;
}

bool AsciiIdentChar(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// Sets bit 0x20, which turns 'A' (0x41) into 'a' (0x61) and leaves digits and kEOF unchanged.
// Other characters may change into something else ('@' becomes '`'), so compare the result with
// letters only.
int32_t Lower(int32_t c) { return ('a' - 'A') | c; }
bool IsDecimal(int32_t c) { return '0' <= c && c <= '9'; }
bool IsHex(int32_t c) { return IsDecimal(c) || ('a' <= Lower(c) && Lower(c) <= 'f'); }
bool IsLetter(int32_t c) {
  // Also settles kEOF, so the Unicode lookup below never gets a negative value.
  if (c < 0x80) return ('a' <= Lower(c) && Lower(c) <= 'z') || c == '_';
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
}
// Decimal digits of other scripts count here, which serves identifiers; number literals go by
// IsDecimal and IsHex.
bool IsDigit(int32_t c) { return IsDecimal(c) || (c >= 0x80 && utf8proc_category(c) == UTF8PROC_CATEGORY_ND); }
int DigitVal(int32_t c) {
  if (IsDecimal(c)) return c - '0';
  if ('a' <= Lower(c) && Lower(c) <= 'f') return Lower(c) - 'a' + 10;
  // 16 is not below any base in use, so a caller's `d >= base` test refuses non-digits and kEOF as
  // well.
  return 16;
}

// "U+0040 '@'" (the character itself only when it prints).
std::string CharName(int32_t c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  std::string s = buf;
  auto cat = utf8proc_category(c);
  // Of the space separators only the plain blank is shown; control, format, unassigned and similar
  // characters get just their number.
  const bool prints = c >= 0x20 && cat != UTF8PROC_CATEGORY_CC && cat != UTF8PROC_CATEGORY_CF &&
                      cat != UTF8PROC_CATEGORY_CS && cat != UTF8PROC_CATEGORY_CO && cat != UTF8PROC_CATEGORY_CN &&
                      cat != UTF8PROC_CATEGORY_ZL && cat != UTF8PROC_CATEGORY_ZP &&
                      (cat != UTF8PROC_CATEGORY_ZS || c == ' ');
  if (prints) {
    utf8proc_uint8_t u[4];
    auto n = utf8proc_encode_char(c, u);
    s += " '" + std::string(reinterpret_cast<char*>(u), static_cast<std::size_t>(n)) + "'";
  }
  return s;
}

// prefix is the lower-case letter after the 0, '0' for a literal that merely starts with 0, and 0
// for a decimal one.
std::string LitName(int32_t prefix) {
  switch (prefix) {
    case 'x': return "hexadecimal literal";
    case 'o':
    case '0': return "octal literal";
    case 'b': return "binary literal";
  }
  return "decimal literal";
}

// Returns the index of the first misplaced '_', or -1. Each character is reduced to a class, '0'
// for a digit, '_' or '.' for anything else, and compared with the class before it. "1__2" gives
// 2, as the second '_' does not follow a digit, and "1_.5" gives 1, as a '.' follows the '_'.
long InvalidSep(std::string_view x) {
  int32_t x1 = ' ';
  int32_t d = '.';
  std::size_t i = 0;
  if (x.size() >= 2 && x[0] == '0') {
    x1 = Lower(static_cast<unsigned char>(x[1]));
    if (x1 == 'x' || x1 == 'o' || x1 == 'b') {
      // A base prefix counts as a digit, so "0x_1" is accepted.
      d = '0';
      i = 2;
    }
  }
  for (; i < x.size(); ++i) {
    int32_t p = d;
    d = static_cast<unsigned char>(x[i]);
    if (d == '_') {
      if (p != '0') return static_cast<long>(i);
    } else if (IsDecimal(d) || (x1 == 'x' && IsHex(d))) {
      d = '0';
    } else {
      if (p == '_') return static_cast<long>(i) - 1;
      d = '.';
    }
  }
  if (d == '_') return static_cast<long>(x.size()) - 1;
  return -1;
}

}  // namespace

std::string_view TokString(Tok t) { return kNames[static_cast<std::size_t>(t)].name; }

// A range test that depends on the enumerators from kIdent to kString staying next to each other;
// identifiers are included.
bool IsLiteral(Tok t) { return t >= Tok::kIdent && t <= Tok::kString; }

// A higher number binds tighter: in a || b == c + d * e the product is grouped first.
int Precedence(Tok t) {
  switch (t) {
    case Tok::kLor: return 1;
    case Tok::kLand: return 2;
    case Tok::kEql: case Tok::kNeq: case Tok::kLss: case Tok::kLeq: case Tok::kGtr: case Tok::kGeq: return 3;
    case Tok::kAdd: case Tok::kSub: case Tok::kOr: case Tok::kXor: return 4;
    case Tok::kMul: case Tok::kQuo: case Tok::kRem: case Tok::kShl: case Tok::kShr: case Tok::kAnd:
    case Tok::kAndNot: return 5;
    default: return 0;
  }
}

Scanner::Scanner(std::string_view src, ErrorFn on_error) : src_(src), on_error_(std::move(on_error)) {
  // For "a\nb\n" lines_ becomes {0, 2}: the second line feed ends the text and starts no line. The
  // search length shrinks to 0 at the end, where memchr returns null and stops the loop.
  for (const char* p = src.data(); (p = static_cast<const char*>(std::memchr(p, '\n', src.data() + src.size() - p)));) {
    ++p;
    // A line is only a line when something is on it: the end of a file
    // after its last line feed still counts to that line.
    if (p < src.data() + src.size()) lines_.push_back(static_cast<std::size_t>(p - src.data()));
  }
  // This can already call on_error_, for a first byte that is NUL or invalid UTF-8, so the
  // callback must be usable before the constructor returns.
  Next();
  if (ch_ == kBOM) Next();  // a byte order mark is ignored at the start
}

void Scanner::Position(std::size_t offset, int* line, int* column) const {
  auto it = std::upper_bound(lines_.begin(), lines_.end(), offset);
  std::size_t idx = static_cast<std::size_t>(it - lines_.begin()) - 1;
  *line = static_cast<int>(idx) + 1;
  *column = static_cast<int>(offset - lines_[idx]) + 1;
}

int Scanner::LineForward(std::size_t offset) {
  // Going backwards restarts the search from the first line, so the answer stays right for offsets
  // out of order and only the speed is lost.
  if (line_cursor_ >= lines_.size() || lines_[line_cursor_] > offset) line_cursor_ = 0;
  while (line_cursor_ + 1 < lines_.size() && lines_[line_cursor_ + 1] <= offset) ++line_cursor_;
  return static_cast<int>(line_cursor_) + 1;
}

// At the end of the source this sets kEOF and leaves rd_ alone, so further calls change nothing.
void Scanner::Next() {
  if (rd_ < src_.size()) {
    offset_ = rd_;
    int32_t r = static_cast<unsigned char>(src_[rd_]);
    std::size_t w = 1;
    if (r == 0) {
      Error(offset_, "illegal character NUL");
    } else if (r >= 0x80) {
      utf8proc_int32_t cp = -1;
      // At most 4 bytes are offered, the longest UTF-8 sequence, and fewer near the end so that
      // nothing past the source is read.
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(src_.data() + rd_),
                                static_cast<utf8proc_ssize_t>(std::min<std::size_t>(4, src_.size() - rd_)), &cp);
      if (n <= 0) {
        Error(offset_, "illegal UTF-8 encoding");
        // w is still 1 here: a bad sequence costs one byte, and decoding resumes at the next one.
        r = 0xFFFD;
      } else {
        r = cp;
        w = static_cast<std::size_t>(n);
        if (r == kBOM && offset_ > 0) Error(offset_, "illegal byte order mark");
      }
    }
    rd_ += w;
    ch_ = r;
  } else {
    offset_ = src_.size();
    ch_ = kEOF;
  }
}

// Returns 0 at the end, the same as for a NUL byte. That is enough for callers that look for a '.'
// or a digit.
unsigned char Scanner::Peek() const { return rd_ < src_.size() ? static_cast<unsigned char>(src_[rd_]) : 0; }

// A line feed is left in place while a semicolon is pending, since Scan must see it to produce the
// token. FindLineEnd also relies on this to notice the end of the line.
void Scanner::SkipWhitespace() {
  while (ch_ == ' ' || ch_ == '\t' || (ch_ == '\n' && !insert_semi_) || ch_ == '\r') Next();
}

// After a "/" that starts a comment: whether a newline or the end comes
// before the next token. The scanner is back where it was afterwards.
bool Scanner::FindLineEnd() {
  // The "/" has been read and ch_ is the character after it, so the comment starts one byte back.
  const std::size_t start = offset_ - 1;
  bool found = false;
  for (;;) {
    if (ch_ != '/' && ch_ != '*') break;
    if (ch_ == '/') {
      found = true;
      break;
    }
    Next();
    bool newline = false;
    while (ch_ >= 0) {
      int32_t c = ch_;
      if (c == '\n') {
        newline = true;
        break;
      }
      Next();
      if (c == '*' && ch_ == '/') {
        Next();
        break;
      }
    }
    if (newline) {
      found = true;
      break;
    }
    SkipWhitespace();
    if (ch_ < 0 || ch_ == '\n') {
      found = true;
      break;
    }
    if (ch_ != '/') break;
    Next();
  }
  ch_ = '/';
  offset_ = start;
  // Next() then reloads the character after the "/", which restores ch_, offset_ and rd_ to their
  // values on entry.
  rd_ = start + 1;
  Next();
  return found;
}

void Scanner::SkipComment() {
  const std::size_t offs = offset_ - 1;
  if (ch_ == '/') {
    // The rest of the line, checked for what the reader would report
    // (NUL, invalid UTF-8, a byte order mark) only when it is not ASCII.
    const char* from = src_.data() + rd_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', src_.size() - rd_));
    const std::size_t end = nl ? static_cast<std::size_t>(nl - src_.data()) : src_.size();
    bool plain = true;
    for (const char* p = from; p < src_.data() + end; ++p) {
      const auto b = static_cast<unsigned char>(*p);
      if (b == 0 || b >= 0x80) {
        plain = false;
        break;
      }
    }
    if (plain) {
      // Jumps to the line feed without consuming it as part of the comment; Next() makes it the
      // current character, or sets kEOF if there is none.
      rd_ = end;
      Next();
      return;
    }
    Next();
    while (ch_ != '\n' && ch_ >= 0) Next();
    return;
  }
  Next();
  while (ch_ >= 0) {
    int32_t c = ch_;
    Next();
    if (c == '*' && ch_ == '/') {
      Next();
      return;
    }
  }
  // Reported at the opening "/" and not at the end of the source, where the scanner now stands.
  Error(offs, "comment not terminated");
}

std::string_view Scanner::ScanIdentifier() {
  const std::size_t offs = offset_;
  // ASCII letters and digits without the character-by-character reader.
  std::size_t i = rd_;
  while (i < src_.size() && AsciiIdentChar(static_cast<unsigned char>(src_[i]))) ++i;
  // Skipped when a non-ASCII first letter has no ASCII name character after it; the loop at the
  // end then does the work.
  if (i > rd_ || ch_ < 0x80) {
    if (i < src_.size() && static_cast<unsigned char>(src_[i]) < 0x80) {
      // The next character is ASCII and ends the name: take it as read.
      offset_ = i;
      rd_ = i + 1;
      ch_ = static_cast<unsigned char>(src_[i]);
      // This path bypasses Next(), which otherwise reports NUL, so the check is repeated here.
      if (ch_ == 0) Error(offset_, "illegal character NUL");
      if (!IsLetter(ch_) && !IsDigit(ch_)) return src_.substr(offs, offset_ - offs);
    } else if (i >= src_.size()) {
      offset_ = src_.size();
      rd_ = src_.size();
      ch_ = kEOF;
      return src_.substr(offs, offset_ - offs);
    } else {
      // A non-ASCII byte follows the ASCII run. Next() decodes it, and the loop below decides
      // whether it continues the name, as the last letter of "café" does.
      rd_ = i;
      Next();
    }
  }
  while (IsLetter(ch_) || IsDigit(ch_)) Next();
  return src_.substr(offs, offset_ - offs);
}

// Returns bit 1 if a digit was seen and bit 2 if a '_' was. Up to base 10 it accepts every decimal
// digit, so that a wrong one stays in the same token, and stores the offset of the first that is
// too large: in "08" with base 8 that is the 8. A null `invalid` turns this off.
int Scanner::Digits(int base, long* invalid) {
  int digsep = 0;
  if (base <= 10) {
    const int32_t max = '0' + base;
    while (IsDecimal(ch_) || ch_ == '_') {
      int ds = 1;
      if (ch_ == '_') {
        ds = 2;
      } else if (ch_ >= max && invalid && *invalid < 0) {
        *invalid = static_cast<long>(offset_);
      }
      digsep |= ds;
      Next();
    }
  } else {
    while (IsHex(ch_) || ch_ == '_') {
      digsep |= ch_ == '_' ? 2 : 1;
      Next();
    }
  }
  return digsep;
}

Tok Scanner::ScanNumber() {
  const std::size_t offs = offset_;
  Tok tok = Tok::kIllegal;
  int base = 10;
  int32_t prefix = 0;
  int digsep = 0;
  long invalid = -1;
  if (ch_ != '.') {
    tok = Tok::kInt;
    if (ch_ == '0') {
      Next();
      switch (Lower(ch_)) {
        case 'x': Next(); base = 16; prefix = 'x'; break;
        case 'o': Next(); base = 8; prefix = 'o'; break;
        case 'b': Next(); base = 2; prefix = 'b'; break;
        // The leading 0 is itself a digit, hence digsep = 1; without it a plain "0" would be
        // reported as having no digits.
        default: base = 8; prefix = '0'; digsep = 1;
      }
    }
    digsep |= Digits(base, &invalid);
  }
  // A literal such as ".5" comes straight here with tok still kIllegal, and this branch makes it a
  // float.
  if (ch_ == '.') {
    tok = Tok::kFloat;
    if (prefix == 'o' || prefix == 'b') Error(offset_, "invalid radix point in " + LitName(prefix));
    Next();
    digsep |= Digits(base, &invalid);
  }
  if ((digsep & 1) == 0) Error(offset_, LitName(prefix) + " has no digits");
  // In a hexadecimal literal 'e' was already taken as a digit by Digits, so an 'e' found here
  // follows a decimal, octal or binary mantissa.
  if (int32_t e = Lower(ch_); e == 'e' || e == 'p') {
    if (e == 'e' && prefix != 0 && prefix != '0') {
      Error(offset_, std::string("'") + static_cast<char>(ch_) + "' exponent requires decimal mantissa");
    } else if (e == 'p' && prefix != 'x') {
      Error(offset_, std::string("'") + static_cast<char>(ch_) + "' exponent requires hexadecimal mantissa");
    }
    Next();
    tok = Tok::kFloat;
    if (ch_ == '+' || ch_ == '-') Next();
    int ds = Digits(10, nullptr);
    digsep |= ds;
    if ((ds & 1) == 0) Error(offset_, "exponent has no digits");
  } else if (prefix == 'x' && tok == Tok::kFloat) {
    Error(offset_, "hexadecimal mantissa requires a 'p' exponent");
  }
  if (ch_ == 'i') {
    tok = Tok::kImag;
    Next();
  }
  std::string_view lit = src_.substr(offs, offset_ - offs);
  // Waits until the kind of token is known: "08" is an error, but "08.5" and "08i" are valid
  // decimal forms.
  if (tok == Tok::kInt && invalid >= 0) {
    Error(static_cast<std::size_t>(invalid), std::string("invalid digit '") +
                                                 src_[static_cast<std::size_t>(invalid)] + "' in " + LitName(prefix));
  }
  // The separators are checked once over the whole literal, including fraction and exponent, and
  // just the first misplaced one is reported.
  if (digsep & 2) {
    if (long i = InvalidSep(lit); i >= 0) Error(offs + static_cast<std::size_t>(i), "'_' must separate successive digits");
  }
  return tok;
}

// Called with ch_ just after the backslash. On false the error has been reported and the offending
// character is still unread, so a closing quote there can still end the literal.
bool Scanner::ScanEscape(int32_t quote) {
  const std::size_t offs = offset_;
  int n = 0;
  uint32_t base = 0, max = 0;
  switch (ch_) {
    case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\':
      Next();
      return true;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      // The first octal digit is not consumed here, as it counts among the three; x, u and U are
      // stepped over. "\400" is 256 and fails the limit of 255.
      n = 3; base = 8; max = 255;
      break;
    case 'x': Next(); n = 2; base = 16; max = 255; break;
    case 'u': Next(); n = 4; base = 16; max = 0x10FFFF; break;
    case 'U': Next(); n = 8; base = 16; max = 0x10FFFF; break;
    default:
      // Only the quote of the surrounding literal may be escaped: \" in a string, \' in a rune.
      if (ch_ == quote) {
        Next();
        return true;
      }
      Error(offs, ch_ < 0 ? "escape sequence not terminated" : "unknown escape sequence");
      return false;
  }
  uint32_t x = 0;
  for (; n > 0; --n) {
    uint32_t d = static_cast<uint32_t>(DigitVal(ch_));
    if (ch_ < 0 || d >= base) {
      Error(offset_, ch_ < 0 ? "escape sequence not terminated"
                             : "illegal character " + CharName(ch_) + " in escape sequence");
      return false;
    }
    // "\x41" gives 4 * 16 + 1 = 65. Eight hexadecimal digits, the longest form, just fit in 32
    // bits.
    x = x * base + d;
    Next();
  }
  // Surrogate halves are refused along with values above the limit, as they are not characters of
  // their own.
  if (x > max || (0xD800 <= x && x < 0xE000)) {
    Error(offs, "escape sequence is invalid Unicode code point");
    return false;
  }
  return true;
}

void Scanner::ScanRune() {
  const std::size_t offs = offset_ - 1;
  bool valid = true;
  int n = 0;
  for (;;) {
    int32_t c = ch_;
    if (c == '\n' || c < 0) {
      // One error per literal: after a bad escape neither this message nor the one at the end is
      // added.
      if (valid) {
        Error(offs, "rune literal not terminated");
        valid = false;
      }
      break;
    }
    Next();
    if (c == '\'') break;
    // Counts characters, with an escape as one, since ScanEscape consumes its remainder. '' ends
    // with 0 and 'ab' with 2, and both are refused below.
    ++n;
    if (c == '\\' && !ScanEscape('\'')) valid = false;
  }
  if (valid && n != 1) Error(offs, "illegal rune literal");
}

void Scanner::ScanString() {
  const std::size_t offs = offset_ - 1;
  for (;;) {
    int32_t c = ch_;
    // The line feed stays unread, so after an unterminated string it still ends the statement.
    if (c == '\n' || c < 0) {
      Error(offs, "string literal not terminated");
      break;
    }
    Next();
    if (c == '"') break;
    // The result can be ignored: the error has been reported and the string goes on to its closing
    // quote.
    if (c == '\\') ScanEscape('"');
  }
}

// Line feeds and backslashes are ordinary content here; only a backquote or the end of the source
// stops the loop.
void Scanner::ScanRawString() {
  const std::size_t offs = offset_ - 1;
  for (;;) {
    int32_t c = ch_;
    if (c < 0) {
      Error(offs, "raw string literal not terminated");
      break;
    }
    Next();
    if (c == '`') break;
  }
}

Tok Scanner::Switch2(Tok t0, Tok t1) {
  if (ch_ == '=') {
    Next();
    return t1;
  }
  return t0;
}

Tok Scanner::Switch3(Tok t0, Tok t1, int32_t c2, Tok t2) {
  if (ch_ == '=') {
    Next();
    return t1;
  }
  if (ch_ == c2) {
    Next();
    return t2;
  }
  return t0;
}

// Takes the longest operator that matches. For '<' the four results are "<", "<=", "<<" and "<<=".
Tok Scanner::Switch4(Tok t0, Tok t1, int32_t c2, Tok t2, Tok t3) {
  if (ch_ == '=') {
    Next();
    return t1;
  }
  if (ch_ == c2) {
    Next();
    if (ch_ == '=') {
      Next();
      return t3;
    }
    return t2;
  }
  return t0;
}

// Literals taken from the source are views into it, so the source must outlive the tokens.
Token Scanner::Scan() {
  for (;;) {
    SkipWhitespace();
    Token t;
    t.pos = offset_;
    bool insert = false;
    const int32_t ch = ch_;
    if (IsLetter(ch)) {
      t.lit = ScanIdentifier();
      t.tok = t.lit.size() > 1 ? Keyword(t.lit) : Tok::kIdent;
      // These can end a statement, so a line feed after them becomes a semicolon; other keywords,
      // such as "if", do not set it.
      insert = t.tok == Tok::kIdent || t.tok == Tok::kBreak || t.tok == Tok::kContinue ||
               t.tok == Tok::kFallthrough || t.tok == Tok::kReturn;
    } else if (IsDecimal(ch) || (ch == '.' && IsDecimal(Peek()))) {
      insert = true;
      t.tok = ScanNumber();
      t.lit = src_.substr(t.pos, offset_ - t.pos);
    } else {
      // From here ch is the first character of the token and ch_ the one after it, which the
      // operator cases rely on.
      Next();
      switch (ch) {
        case kEOF:
          if (insert_semi_) {
            // Cleared so that the next call returns kEOF; the source thus ends with a semicolon
            // first if one is pending.
            insert_semi_ = false;
            return {Tok::kSemicolon, t.pos, "\n"};
          }
          t.tok = Tok::kEOF;
          break;
        case '\n':
          insert_semi_ = false;
          return {Tok::kSemicolon, t.pos, "\n"};
        case '"':
          insert = true;
          t.tok = Tok::kString;
          ScanString();
          t.lit = src_.substr(t.pos, offset_ - t.pos);
          break;
        case '\'':
          insert = true;
          t.tok = Tok::kChar;
          ScanRune();
          t.lit = src_.substr(t.pos, offset_ - t.pos);
          break;
        case '`':
          insert = true;
          t.tok = Tok::kString;
          ScanRawString();
          t.lit = src_.substr(t.pos, offset_ - t.pos);
          break;
        case ':': t.tok = Switch2(Tok::kColon, Tok::kDefine); break;
        case '.':
          t.tok = Tok::kPeriod;
          // Needs both following characters, so ".." stays two separate periods.
          if (ch_ == '.' && Peek() == '.') {
            Next();
            Next();
            t.tok = Tok::kEllipsis;
          }
          break;
        case ',': t.tok = Tok::kComma; break;
        case ';': t.tok = Tok::kSemicolon; t.lit = ";"; break;
        case '(': t.tok = Tok::kLparen; break;
        case ')': insert = true; t.tok = Tok::kRparen; break;
        case '[': t.tok = Tok::kLbrack; break;
        case ']': insert = true; t.tok = Tok::kRbrack; break;
        case '{': t.tok = Tok::kLbrace; break;
        case '}': insert = true; t.tok = Tok::kRbrace; break;
        case '+':
          t.tok = Switch3(Tok::kAdd, Tok::kAddAssign, '+', Tok::kInc);
          insert = t.tok == Tok::kInc;
          break;
        case '-':
          t.tok = Switch3(Tok::kSub, Tok::kSubAssign, '-', Tok::kDec);
          insert = t.tok == Tok::kDec;
          break;
        case '*': t.tok = Switch2(Tok::kMul, Tok::kMulAssign); break;
        case '/':
          if (ch_ == '/' || ch_ == '*') {
            if (insert_semi_ && FindLineEnd()) {
              // The comment is scanned again after the semicolon.
              ch_ = '/';
              offset_ = t.pos;
              rd_ = t.pos + 1;
              // With the flag cleared, the next call skips the comment and the line feed after it
              // without a second semicolon.
              insert_semi_ = false;
              return {Tok::kSemicolon, t.pos, "\n"};
            }
            SkipComment();
            insert_semi_ = false;
            continue;
          }
          t.tok = Switch2(Tok::kQuo, Tok::kQuoAssign);
          break;
        case '%': t.tok = Switch2(Tok::kRem, Tok::kRemAssign); break;
        case '^': t.tok = Switch2(Tok::kXor, Tok::kXorAssign); break;
        case '<':
          // Tested before the other '<' forms, so "a<-b" yields an arrow and not a less-than
          // followed by a minus.
          if (ch_ == '-') {
            Next();
            t.tok = Tok::kArrow;
          } else {
            t.tok = Switch4(Tok::kLss, Tok::kLeq, '<', Tok::kShl, Tok::kShlAssign);
          }
          break;
        case '>': t.tok = Switch4(Tok::kGtr, Tok::kGeq, '>', Tok::kShr, Tok::kShrAssign); break;
        case '=': t.tok = Switch2(Tok::kAssign, Tok::kEql); break;
        case '!': t.tok = Switch2(Tok::kNot, Tok::kNeq); break;
        case '&':
          if (ch_ == '^') {
            Next();
            t.tok = Switch2(Tok::kAndNot, Tok::kAndNotAssign);
          } else {
            t.tok = Switch3(Tok::kAnd, Tok::kAndAssign, '&', Tok::kLand);
          }
          break;
        case '|': t.tok = Switch3(Tok::kOr, Tok::kOrAssign, '|', Tok::kLor); break;
        case '~': t.tok = Tok::kTilde; break;
        default:
          // Next() has already reported a byte order mark inside the source, so it is not reported
          // twice.
          if (ch != kBOM) Error(t.pos, "illegal character " + CharName(ch));
          // An illegal character leaves the pending state as it was: the line feed after "x @"
          // still becomes a semicolon.
          insert = insert_semi_;
          t.tok = Tok::kIllegal;
          t.lit = src_.substr(t.pos, offset_ - t.pos);
      }
    }
    insert_semi_ = insert;
    return t;
  }
}

}  // namespace golang
