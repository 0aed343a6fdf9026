/*
 * Turns duration texts into signed nanosecond counts and back. Parsing eats the text from the
 * front: each round takes a whole number, an optional fraction and a unit, and adds their product
 * to an unsigned total, whose sign is applied at the end. Working in uint64_t with a ceiling of
 * 2^63 leaves room for the magnitude of the most negative value, which int64_t cannot hold.
 * Formatting fills a fixed buffer from its end towards its front, smallest digits first. The
 * helpers share no state; they move the caller's view or write index by reference.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Quoting of duration errors: double quotes, \" and \\ escaped, and every
// byte of a non-ASCII or control character written as \xNN. Deliberately
// simpler than Quote(): these texts are compared byte for byte with the
// errors other tools print for the same input.
std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20) {
      size_t width = 1;
      // A broken sequence keeps width 1, so the byte after it is judged afresh: in C3 followed by
      // a double quote, the quote still gets its backslash.
      if (c >= 0xC2 && c <= 0xF4) {
        size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        bool valid = i + need <= s.size();
        for (size_t k = 1; valid && k < need; ++k) {
          unsigned char cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) valid = false;
        }
        if (valid && need >= 3) {
          unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
          if (c == 0xE0 && c1 < 0xA0) valid = false;           // overlong
          if (c == 0xED && c1 >= 0xA0) valid = false;          // surrogate
          if (c == 0xF0 && c1 < 0x90) valid = false;           // overlong
          if (c == 0xF4 && c1 >= 0x90) valid = false;          // > U+10FFFF
        }
        if (valid) width = need;
      }
      for (size_t k = 0; k < width; ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + QuoteDurationText(orig), "invalid");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]*; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return false;
    // x is at most 922337203685477580 here, so the new value is at most 9223372036854775809: it
    // cannot wrap, and the next check catches it if it is past 2^63.
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; stops gaining precision on overflow.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Later digits are still consumed, so that the unit after them is found, but x and scale stop
    // together and their quotient stays right.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  // 0 stands for an unknown unit; ParseDuration must test for it before it divides by the result.
  return 0;
}

// Writes the fraction digits of v (prec of them, trailing zeros and the dot
// omitted when all zero) right-aligned ending at buf[w]; returns the new w
// and v with the fraction removed.
void FmtFrac(std::array<char, 32>& buf, size_t& w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Zeros inside the fraction must stay: 1004000000 with prec 9 drops six zeros, then writes 4,
    // 0, 0 and the dot, giving ".004" and leaving v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
}

void FmtInt(std::array<char, 32>& buf, size_t& w, uint64_t v) {
  // The loop below writes nothing for 0, yet "5m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Invalid(orig);
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t len = s.size();
      LeadingFraction(s, f, scale);
      post = len != s.size();
    }
    // One side of the dot must have digits: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Invalid(orig);

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) {
      return Error::New("time: missing unit in duration " + QuoteDurationText(orig), "invalid");
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + QuoteDurationText(u) + " in duration " +
                            QuoteDurationText(orig),
                        "invalid");
    }
    // Checked before multiplying, which could wrap: for hours the quotient is 2562047, so
    // "3000000h" fails here.
    if (v > kMaxMagnitude / unit) return Invalid(orig);
    v *= unit;
    // The fraction adds at most one unit, so the sum cannot wrap. For "1.5h", f is 5 and scale 10,
    // which adds 1800000000000 to 3600000000000.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    d += v;
    if (d > kMaxMagnitude) return Invalid(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));  // 2^63 wraps to min int64
  // Only a negative text may reach 2^63, and it has returned above.
  if (d > kMaxMagnitude - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  // The longest text, that of min int64, takes 25 characters.
  std::array<char, 32> buf{};
  size_t w = buf.size();
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negated as unsigned, because -d would overflow for min int64; here it gives 2^63.
  if (neg) u = 0 - u;

  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    // u now counts whole seconds. Once a larger unit appears, the smaller ones are written even
    // when zero: one hour gives "1h0m0s".
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace base
