/*
 * Turns instants into calendar text and back. FromUnix, FromUnixNano, NowUTC, Add and ParseRFC3339
 * build their results through Make, which carries nanoseconds into 0 to 999999999 and turns the
 * zero instant into the zero flag; Now, UTC and Local copy a value and change just its offset. On
 * the way out, AbsSec gives the instant, and ToCivil shifts it by the offset and splits it into
 * the fields that Format and FormatLayout print.
 */
#include "base/timefmt.h"

#include <chrono>
#include <cstdio>

#include "platform/core/utc_offset.h"

namespace base {
namespace {

// Seconds from 1970-01-01 to 0001-01-01, the zero time.
constexpr int64_t kZeroUnix = -62135596800LL;
constexpr int64_t kNanos = 1000000000LL;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so the leap day comes last; January and February count with the
  // year before.
  y -= m <= 2;
  // Plain division would round a negative year towards zero; y - 399 makes it a floor, so year -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before a month counted from March: 31 for April, 275
  // for December, so 14 December is day 288.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 1970-01-01 comes to 4 * 146097 + 135080 = 719468,
  // which must map to 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that 365 divides evenly. The last day of an era, 146096, becomes
  // 145999 and gives year 399; without the final term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Values 10 and 11 are January and February, for which the year gets back the one that
  // DaysFromCivil took.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division truncates towards zero: -1 / 86400 is 0, and the step down makes it -1.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The instant in seconds since the epoch, the zero time included.
int64_t AbsSec(const Time& t) { return t.zero ? kZeroUnix : t.unix_sec; }

// A value for an instant: the zero instant becomes the zero time.
Time Make(int64_t sec, int64_t nsec, int32_t offset) {
  // The carry into sec must come first, as the next line changes nsec. With nsec -1, sec drops by
  // one and nsec becomes 999999999.
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  Time t;
  t.offset_sec = offset;
  // The offset is kept, so the zero time can still print at +08:00; unix_sec stays 0.
  if (sec == kZeroUnix && nsec == 0) return t;  // zero = true
  t.zero = false;
  t.unix_sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  return t;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, min, sec;
};

Civil ToCivil(const Time& t) {
  int64_t local = AbsSec(t) + t.offset_sec;
  // Floor keeps rem in 0 to 86399 before 1970 too: local -1 is day -1 at 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.min = static_cast<unsigned>(rem / 60 % 60);
  c.sec = static_cast<unsigned>(rem % 60);
  return c;
}

void AppendYear(std::string* out, int64_t year) {
  char buf[32];
  if (year < 0) {
    // The sign stands outside the padding, so year -1 gives -0001; %04lld on -1 would give -001.
    std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  *out += buf;
}

void Append2(std::string* out, unsigned v) {
  *out += static_cast<char>('0' + v / 10 % 10);
  *out += static_cast<char>('0' + v % 10);
}

std::string Format(const Time& t, bool nano) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(35);
  AppendYear(&out, c.year);
  out += '-';
  Append2(&out, c.month);
  out += '-';
  Append2(&out, c.day);
  out += 'T';
  Append2(&out, c.hour);
  out += ':';
  Append2(&out, c.min);
  out += ':';
  Append2(&out, c.sec);
  if (nano && !t.zero && t.nsec != 0) {
    char frac[16];
    // nsec is not zero here, so stripping zeros stops at a digit before it reaches the dot:
    // .120000000 becomes .12.
    std::snprintf(frac, sizeof frac, ".%09d", t.nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
  } else {
    // The sign is written first, then the division works on the positive value: -19800 gives
    // -05:30.
    int32_t off = t.offset_sec;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Append2(&out, static_cast<unsigned>(off / 3600));
    out += ':';
    Append2(&out, static_cast<unsigned>(off / 60 % 60));
  }
  return out;
}

int32_t HostOffset(int64_t sec) { return platform::UtcOffsetAt(sec); }

const char kLayout[] = "2006-01-02T15:04:05Z07:00";

Error ParseError(std::string_view s, const std::string& why) {
  // Same shape as the errors other tools print for a bad RFC 3339 text.
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return Error::New("parsing time " + q + " as \"" + kLayout + "\": " + why, "invalid");
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) { return Make(sec, nsec, offset_sec); }

Time Time::FromUnixNano(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // The remainder takes the sign of ns: -1 ns is second -1 plus 999999999.
  if (rest < 0) {
    rest += 1000000000;
    --sec;
  }
  return Make(sec, static_cast<int32_t>(rest), 0);
}

Time Time::NowUTC() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Make(ns / 1000000000, static_cast<int32_t>(ns % 1000000000), 0);
}

Time Time::Now() {
  Time t = NowUTC();
  t.offset_sec = HostOffset(t.unix_sec);
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_sec = 0;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  // AbsSec rather than unix_sec, which is 0 in the zero time and would ask for the offset in 1970.
  t.offset_sec = HostOffset(AbsSec(*this));
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t dsec = ns / kNanos;
  int64_t dnsec = ns % kNanos;
  // dnsec has the sign of d, so the sum may be negative or pass a second; Make borrows or carries.
  return Make(AbsSec(*this) + dsec, (zero ? 0 : nsec) + dnsec, offset_sec);
}

// Needs 128 bits: from year 1 to 2026 is some 6.4e19 ns, while int64_t ends near 9.2e18, about 292
// years.
std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Saturates at the limits of a duration, as far-apart instants overflow it.
  __int128 diff = static_cast<__int128>(AbsSec(*this) - AbsSec(other)) * kNanos +
                  ((zero ? 0 : nsec) - (other.zero ? 0 : other.nsec));
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t kMin = INT64_MIN;
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

bool Time::Before(const Time& o) const {
  int64_t a = AbsSec(*this), b = AbsSec(o);
  if (a != b) return a < b;
  return (zero ? 0 : nsec) < (o.zero ? 0 : o.nsec);
}

std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  // The shortest form is 19 characters plus Z, and this check keeps the fixed positions below in
  // range.
  if (s.size() < 20) return ParseError(s, "too short");
  bool ok = true;
  // Digits of `from` at [at, at+len) within [lo, hi]; clears ok otherwise.
  auto num_in = [&](std::string_view from, size_t at, size_t len, unsigned lo, unsigned hi) -> unsigned {
    unsigned x = 0;
    for (size_t i = at; i < at + len; ++i) {
      char c = from[i];
      if (c < '0' || c > '9') {
        ok = false;
        // lo keeps the value usable in later steps, while ok stays false until the next check.
        return lo;
      }
      x = x * 10 + static_cast<unsigned>(c - '0');
    }
    if (x < lo || x > hi) {
      ok = false;
      return lo;
    }
    return x;
  };
  auto num = [&](size_t at, size_t len, unsigned lo, unsigned hi) { return num_in(s, at, len, lo, hi); };
  unsigned year = num(0, 4, 0, 9999);
  unsigned month = num(5, 2, 1, 12);
  if (!ok) return ParseError(s, "bad date");
  unsigned day = num(8, 2, 1, DaysIn(month, year));
  if (!ok) return ParseError(s, "day out of range");
  unsigned hour = num(11, 2, 0, 23);
  unsigned min = num(14, 2, 0, 59);
  unsigned sec = num(17, 2, 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return ParseError(s, "bad date or time");
  }
  std::string_view rest = s.substr(19);
  int64_t nsec = 0;
  // A dot without a digit after it stays in rest and fails as a bad time zone.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    // The first nine digits, scaled to nanoseconds once (not a division per
    // digit); digits past the nanosecond are dropped.
    static constexpr int64_t kScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                           10000,      1000,      100,      10,      1};
    size_t n = 1;
    int digits = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (rest[n] - '0');
        ++digits;
      }
      ++n;
    }
    // For .5, nsec is 5 with one digit, and times 100000000 it gives 500000000.
    nsec *= kScale[digits];
    rest.remove_prefix(n);
  }
  int32_t offset = 0;
  if (rest != "Z") {
    // A length of exactly 6 rejects +0800 and trailing text, and covers the positions num_in
    // reads.
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return ParseError(s, "bad time zone");
    }
    unsigned hh = num_in(rest, 1, 2, 0, 23);
    unsigned mm = num_in(rest, 4, 2, 0, 59);
    if (!ok) return ParseError(s, "bad time zone");
    offset = static_cast<int32_t>((hh * 60 + mm) * 60);
    if (rest[0] == '-') offset = -offset;
  }
  int64_t days = DaysFromCivil(year, month, day);
  int64_t local = days * 86400 + hour * 3600 + min * 60 + sec;
  // The text holds local time: 20:00 at +08:00 is the instant 12:00 UTC.
  return Make(local - offset, nsec, offset);
}

std::string FormatLayout(const Time& t, std::string_view layout) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = ToCivil(t);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    // Near the end r may be shorter than a token and then does not match. No token begins another,
    // so the order of the tests does not matter.
    std::string_view r = layout.substr(i);
    if (r.substr(0, 4) == "2006") {
      AppendYear(&out, c.year);
      i += 4;
    } else if (r.substr(0, 3) == "Jan") {
      out += kMonths[c.month - 1];
      i += 3;
    } else if (r.substr(0, 2) == "01") {
      Append2(&out, c.month);
      i += 2;
    } else if (r.substr(0, 2) == "02") {
      Append2(&out, c.day);
      i += 2;
    } else if (r.substr(0, 2) == "15") {
      Append2(&out, c.hour);
      i += 2;
    } else if (r.substr(0, 2) == "04") {
      Append2(&out, c.min);
      i += 2;
    } else if (r.substr(0, 2) == "05") {
      Append2(&out, c.sec);
      i += 2;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

}  // namespace base
