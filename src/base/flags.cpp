/*
 * Parses command words into typed variables and prints the usage listing. Each defining method
 * stores the default through the caller's pointer and records a Flag that pairs this pointer with
 * a Kind; Parse then calls Impl::ParseOne until the flags end or one fails, and Flag::Set turns
 * each value's text into the target's type. The value parsers report through text, where an empty
 * string means success, and ParseOne builds that reason into the message that Fail prints and
 * returns. Flags have to be defined before Parse, since an unknown name stops it.
 */
#include "base/flags.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "base/quote.h"

namespace base {
namespace {

// Tells Flag::Set which type the untyped target pointer is cast to, so each defining method must
// pass the kind that matches its pointer.
enum class Kind { kBool, kString, kInt64, kInt, kDuration, kFloat };

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Changes ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or the base prefix and a digit).
bool UnderscoreOK(std::string_view s) {
  // `saw` holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a
  // digit after it, so "1_000" and "0x_1" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore has no digit after it.
  return saw != '_';
}

// Integer literal with the base taken from its prefix (0x, 0o, 0b, 0 for
// octal) and underscores between digits. Returns "" on success, else the
// reason ("parse error" / "value out of range").
const char* ParseInt64(std::string_view s0, int64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  int base = 10;
  // A prefix counts only when something follows it: "0x" alone is read as octal and fails on the
  // 'x'. A plain "0" leaves no digits and gives 0, "010" gives 8, and "08" is a parse error.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max_val = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, so the check before the multiplication catches every overflow there, and
  // the wrap check after the addition catches the last digit's.
  const uint64_t cutoff = max_val / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return kParseError;
    }
    // Letters up to 'z' were given digit values above, so this one test rejects them for every
    // base, as it does '8' in octal.
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) return kRangeError;
    n = n1;
  }
  // Checks the whole text with sign and prefix, because an underscore directly after a prefix is
  // allowed.
  if (underscores && !UnderscoreOK(s0)) return kParseError;
  // The negative range reaches one further than the positive: a magnitude of 2^63 is accepted only
  // with a minus sign, and the unsigned subtraction from 0 then yields the smallest int64_t
  // without signed overflow.
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return kRangeError;
  if (neg && n > limit) return kRangeError;
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return "";
}

// `prefix` must be in lower case, as only the characters of `s` are lowered.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

// Real numbers in the literal syntax of decimal and hexadecimal floats,
// with "inf", "infinity" and "nan" in any case. "" on success, else the reason.
const char* ParseFloat64(std::string_view s, double* out) {
  if (s.empty()) return kParseError;
  {
    // Infinity and NaN take the whole text.
    std::string_view t = s;
    double sign = 1;
    bool has_sign = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      has_sign = true;
      t.remove_prefix(1);
    }
    size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
    // A partial match such as "infin" is cut back to 3, and then fails the full-length test below
    // because the text is longer than "inf".
    if (n > 3 && n < 8) n = 3;
    if ((n == 3 || n == 8) && n == t.size()) {
      *out = sign * HUGE_VAL;
      return "";
    }
    // NaN is taken without a sign only; "-nan" goes on to the digit scan and fails there for want
    // of digits.
    if (!has_sign && t.size() == 3 && CommonPrefixLenIgnoreCase(t, "nan") == 3) {
      *out = std::nan("");
      return "";
    }
  }
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    ++i;
  }
  bool hex = false;
  // The sign and the "0x" are skipped here because std::from_chars takes neither a plus sign nor a
  // hexadecimal prefix; the sign is applied to the result at the end.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  const size_t mant_start = i;
  bool underscores = false, sawdot = false, sawdigits = false;
  // Stops at the first character that cannot belong to the mantissa, including a second dot. In
  // hexadecimal 'e' is a digit, which is why the exponent letter there is 'p': "0x1p-2" is 0.25.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return kParseError;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i >= s.size()) return kParseError;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return kParseError;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return kParseError;  // a hexadecimal float needs its exponent
  }
  if (i != s.size()) return kParseError;
  if (underscores && !UnderscoreOK(s)) return kParseError;

  // Underscores were checked against the full text, so they can now be dropped; std::from_chars
  // would stop at the first one.
  std::string clean;
  for (char c : s.substr(mant_start)) {
    if (c != '_') clean += c;
  }
  double v = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
  // std::from_chars reports both directions alike and leaves v unchanged, so strtod reads the text
  // again: "1e999" becomes infinite and is refused, "1e-999" is accepted as 0.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (the nearest tiny value).
    std::string c_text = (hex ? "0x" : "") + clean;
    v = std::strtod(c_text.c_str(), nullptr);
    if (std::isinf(v)) return kRangeError;
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return kParseError;
  }
  *out = neg ? -v : v;
  return "";
}

bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// One defined flag. It does not own `target`, and Set writes there only after the whole value has
// parsed, so a bad value leaves the earlier one in place.
struct Flag {
  std::string name;
  std::string usage;
  Kind kind = Kind::kString;
  void* target = nullptr;
  std::string def_value;  // the default as text, as shown in the usage

  // Sets the target from text; "" on success, else the reason.
  std::string Set(std::string_view value) const {
    switch (kind) {
      case Kind::kBool: {
        bool b;
        if (!ParseBool(value, &b)) return kParseError;
        *static_cast<bool*>(target) = b;
        return "";
      }
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(value);
        return "";
      case Kind::kInt64:
      case Kind::kInt: {
        int64_t v = 0;
        // Held as a std::string so that empty() tests the text and not the pointer.
        std::string reason = ParseInt64(value, &v);
        if (!reason.empty()) return reason;
        if (kind == Kind::kInt64) {
          *static_cast<int64_t*>(target) = v;
        } else {
          // Parsed at 64 bits first, then narrowed only if it fits, so 3000000000 for a 32-bit int
          // is "value out of range" and is not cut short.
          if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return kRangeError;
          *static_cast<int*>(target) = static_cast<int>(v);
        }
        return "";
      }
      case Kind::kDuration: {
        auto d = ParseDuration(value);
        // Whatever error the duration parser gives is reduced to the one reason the flag messages
        // use.
        if (!d.ok()) return kParseError;
        *static_cast<Duration*>(target) = *d;
        return "";
      }
      case Kind::kFloat: {
        double v = 0;
        std::string reason = ParseFloat64(value, &v);
        if (!reason.empty()) return reason;
        *static_cast<double*>(target) = v;
        return "";
      }
    }
    return kParseError;
  }

  // Compares the default's text, not the target, which may already hold a parsed value. Defaults()
  // leaves out the "(default ...)" part when this is true.
  bool DefaultIsZero() const {
    switch (kind) {
      case Kind::kBool: return def_value == "false";
      case Kind::kString: return def_value.empty();
      case Kind::kInt64:
      case Kind::kInt: return def_value == "0";
      case Kind::kDuration: return def_value == "0s";
      case Kind::kFloat: return def_value == "0";
    }
    return false;
  }

  // The value's word in the usage and the usage with the backquotes of an
  // explicit word removed.
  void UnquoteUsage(std::string* word, std::string* text) const {
    *text = usage;
    // With the usage "read `file` first" the word is "file" and the text "read file first". A lone
    // backquote stays in the text, and the word then comes from the kind.
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        *word = usage.substr(open + 1, close - open - 1);
        *text = usage.substr(0, open) + *word + usage.substr(close + 1);
        return;
      }
    }
    switch (kind) {
      case Kind::kBool: *word = ""; break;
      case Kind::kString: *word = "string"; break;
      case Kind::kInt64:
      case Kind::kInt: *word = "int"; break;
      case Kind::kDuration: *word = "duration"; break;
      case Kind::kFloat: *word = "float"; break;
    }
  }
};

// Flushed at once so that the message is out even if the process ends right after it.
void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// State behind FlagSet. `flags` and `actual` use a transparent comparison, so a string_view can be
// looked up without making a string. `args` and `next` belong to the current Parse, while `actual`
// keeps gathering names from one Parse to the next.
struct FlagSet::Impl {
  std::string name;
  std::map<std::string, Flag, std::less<>> flags;  // sorted by name
  std::set<std::string, std::less<>> actual;
  std::vector<std::string> args;
  std::size_t next = 0;  // the first word of args not taken yet
  std::function<void(std::string_view)> out = WriteStderr;

  void Define(std::string flag_name, Kind kind, void* target, std::string def, std::string usage) {
    Flag f;
    f.name = flag_name;
    f.usage = std::move(usage);
    f.kind = kind;
    f.target = target;
    f.def_value = std::move(def);
    // Assigning through the key is what lets a later definition replace an earlier one of the same
    // name; the earlier target is no longer written by Parse.
    flags[std::move(flag_name)] = std::move(f);
  }

  // Writes the message and the usage, returns the message as an error.
  Error Fail(const std::string& msg, std::string kind = "usage") {
    out(msg + "\n");
    out(UsageText());
    return Error::New(msg, std::move(kind));
  }

  std::string UsageText() const {
    std::string s = name.empty() ? "Usage:\n" : "Usage of " + name + ":\n";
    return s + Defaults();
  }

  std::string Defaults() const {
    std::string all;
    for (const auto& [n, f] : flags) {
      std::string b = "  -" + n;
      std::string word, text;
      f.UnquoteUsage(&word, &text);
      if (!word.empty()) b += " " + word;
      // A one-letter flag without a value word keeps its usage on the same line.
      b += b.size() <= 4 ? "\t" : "\n    \t";
      for (char c : text) {
        if (c == '\n') {
          b += "\n    \t";
        } else {
          b += c;
        }
      }
      if (!f.DefaultIsZero()) {
        // Only string defaults are quoted; numbers, durations and booleans appear as their plain
        // text.
        b += " (default " + (f.kind == Kind::kString ? Quote(f.def_value) : f.def_value) + ")";
      }
      all += b + "\n";
    }
    return all;
  }

  // One flag off the front of args. Sets *more to false when the flags end.
  Error ParseOne(bool* more) {
    *more = false;
    // An empty error with *more still false tells Parse that the flags ended normally. The same
    // return serves for the first plain word, and a lone "-" counts as one, so both stay in args.
    if (next >= args.size()) return {};
    const std::string& s = args[next];
    if (s.size() < 2 || s[0] != '-') return {};
    size_t minuses = 1;
    if (s[1] == '-') {
      ++minuses;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        return {};
      }
    }
    std::string flag_name = s.substr(minuses);
    // Refuses "---x", "-=v" and "--=v" before the word is taken, so it remains in Args() after the
    // error.
    if (flag_name.empty() || flag_name[0] == '-' || flag_name[0] == '=') {
      return Fail("bad flag syntax: " + s);
    }
    // From here on the word counts as taken, even if the flag turns out to be unknown or its value
    // bad.
    ++next;
    bool has_value = false;
    std::string value;
    // Splits at the first '=' only: "-a=b=c" gives the flag "a" the value "b=c", and "-a=" gives
    // it an empty value, which differs from no value.
    size_t eq = flag_name.find('=', 1);
    if (eq != std::string::npos) {
      value = flag_name.substr(eq + 1);
      has_value = true;
      flag_name.resize(eq);
    }
    auto it = flags.find(flag_name);
    if (it == flags.end()) {
      // Reached only when the name is not defined, so a program's own "h" or "help" flag takes
      // precedence.
      if (flag_name == "help" || flag_name == "h") {
        out(UsageText());
        return Error::New("flag: help requested", "help");
      }
      return Fail("flag provided but not defined: -" + flag_name);
    }
    const Flag& f = it->second;
    // A boolean never takes the following word: in "-x false" the flag becomes true and "false" is
    // the first plain word.
    if (f.kind == Kind::kBool) {
      if (has_value) {
        std::string reason = f.Set(value);
        if (!reason.empty()) {
          return Fail("invalid boolean value " + Quote(value) + " for -" + flag_name + ": " + reason);
        }
      } else {
        f.Set("true");
      }
    } else {
      // The next word is taken whatever it looks like, so "-n -5" sets n to -5 and a following
      // "--" would be used as the value.
      if (!has_value && next < args.size()) {
        has_value = true;
        value = args[next++];
      }
      if (!has_value) return Fail("flag needs an argument: -" + flag_name);
      std::string reason = f.Set(value);
      if (!reason.empty()) {
        return Fail("invalid value " + Quote(value) + " for flag -" + flag_name + ": " + reason);
      }
    }
    // Recorded only after the value was accepted, so Changed() stays false for a flag whose only
    // value was refused.
    actual.insert(flag_name);
    *more = true;
    return {};
  }
};

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
FlagSet::~FlagSet() = default;

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  impl_->Define(std::move(name), Kind::kBool, target, def ? "true" : "false", std::move(usage));
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The default was copied to the target just before, so the string can be moved into the listing
  // text now.
  impl_->Define(std::move(name), Kind::kString, target, std::move(def), std::move(usage));
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  impl_->Define(std::move(name), Kind::kInt64, target, std::to_string(def), std::move(usage));
}

void FlagSet::Int(std::string name, int* target, int def, std::string usage) {
  *target = def;
  // Differs from the int64_t overload in its kind, which makes Set check the range and write
  // through an int pointer.
  impl_->Define(std::move(name), Kind::kInt, target, std::to_string(def), std::move(usage));
}

void FlagSet::Dur(std::string name, Duration* target, Duration def, std::string usage) {
  *target = def;
  impl_->Define(std::move(name), Kind::kDuration, target, FormatDuration(def), std::move(usage));
}

void FlagSet::Float(std::string name, double* target, double def, std::string usage) {
  *target = def;
  impl_->Define(std::move(name), Kind::kFloat, target, FormatFloat(def), std::move(usage));
}

// Gives callers the same syntax and reasons as a float flag's value.
std::string FlagSet::ParseFloatText(std::string_view s, double* out) { return ParseFloat64(s, out); }

std::string FlagSet::FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled apart, with its sign kept; "-0" is therefore not taken for a zero default in
  // the listing.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits and the decimal exponent.
  char buf[64];
  // Without a precision std::to_chars writes the fewest digits that read back as the same value:
  // 0.92 becomes "9.2e-01", split below into the digits "92" and the exponent -1.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1000000 gives "1e+06" and 0.00001 gives "1e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Places the point by this count: 0.92 has 0 and becomes "0.92", 12.5 has 2 and splits "125"
  // into "12.5", and 1500 has 4 and pads "15" to "1500".
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) {
  // An empty function brings back standard error, so `out` can be called without a check.
  impl_->out = out ? std::move(out) : std::function<void(std::string_view)>(WriteStderr);
}

Error FlagSet::Parse(const std::vector<std::string>& words) {
  impl_->args = words;
  impl_->next = 0;
  Error err;
  for (;;) {
    bool more = false;
    err = impl_->ParseOne(&more);
    // An error ends the loop at once; flags set by the words before it keep their new values.
    if (err || !more) break;
  }
  // The words not taken are what Args() gives (also after an error).
  impl_->args.erase(impl_->args.begin(), impl_->args.begin() + static_cast<std::ptrdiff_t>(impl_->next));
  impl_->next = 0;
  return err;
}

const std::vector<std::string>& FlagSet::Args() const { return impl_->args; }

// Tells a flag given with its default value from one not given, which the target alone cannot
// show.
bool FlagSet::Changed(std::string_view name) const { return impl_->actual.count(name) > 0; }

std::string FlagSet::Usage() const { return impl_->UsageText(); }

std::string FlagSet::Defaults() const { return impl_->Defaults(); }

}  // namespace base
