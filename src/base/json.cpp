#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fast.h"
#include "base/unicode.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a string: printable ASCII other than the
// quote, the backslash and the HTML-significant <, > and &.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.data() + start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush(s.size());
  out += '"';
}

namespace {

void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Shortest digits that read back to the same value, as d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponents come out with at least two digits: "e-07" is written "e-7".
    std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // Plain notation from the same digits, padded with zeros (never the exact
  // binary value's further digits).
  std::size_t e = sci.find('e');
  int exp = 0;
  const char* ep = sci.data() + e + 1;
  if (*ep == '+') ++ep;  // from_chars takes a minus sign only
  std::from_chars(ep, sci.data() + sci.size(), exp);
  std::string digits;
  bool neg = sci[0] == '-';
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  if (neg) out += '-';
  if (exp >= 0) {
    auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

void WriteBase64(std::string& out, const std::vector<std::uint8_t>& b) {
  static constexpr char kB64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < b.size()) {
    std::uint32_t v = b[i] << 16;
    if (i + 1 < b.size()) v |= b[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < b.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

void Newline(std::string& out, bool pretty, int depth) {
  if (!pretty) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Where Write puts its text: a string, emptied into a stream now and then
// when one is given.
struct Sink {
  std::string text;
  std::ostream* stream = nullptr;
  void Drain(bool all) {
    constexpr std::size_t kPiece = 1 << 16;
    if (stream == nullptr || (!all && text.size() < kPiece)) return;
    stream->write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  }
};

void Write(Sink& sink, const Json& v, bool pretty, int depth) {
  std::string& out = sink.text;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_float:
      WriteFloat(out, v.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary:
      WriteBase64(out, v.get_binary());
      return;
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        Newline(out, pretty, depth + 1);
        Write(sink, e, pretty, depth + 1);
        sink.Drain(false);
      }
      Newline(out, pretty, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ',';
        first = false;
        Newline(out, pretty, depth + 1);
        AppendJsonString(out, k);
        out += pretty ? ": " : ":";
        Write(sink, e, pretty, depth + 1);
        sink.Drain(false);
      }
      Newline(out, pretty, depth);
      out += '}';
      return;
    }
  }
}

// Replaces each invalid UTF-8 byte by U+FFFD; `moves` records, for every
// replacement, the offset in the new text after it and the offset in the old
// text after it, so that error offsets can be reported against the input.
std::string Sanitize(std::string_view s, std::vector<std::pair<std::size_t, std::size_t>>* moves) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.data() + i, d.size);
      i += d.size;
      continue;
    }
    AppendRune(out, kRuneError);
    ++i;
    moves->emplace_back(out.size(), i);
  }
  return out;
}

std::size_t OriginalOffset(std::size_t pos,
                           const std::vector<std::pair<std::size_t, std::size_t>>& moves) {
  // The last replacement that ends at or before pos fixes the shift.
  std::size_t orig = pos;
  for (const auto& [fixed, old] : moves) {
    if (fixed > pos) break;
    orig = pos - fixed + old;
  }
  return orig;
}

// Finds the offset where arrays and objects nest deeper than the limit, or
// npos. Brackets inside strings do not count.
std::size_t TooDeepAt(std::string_view s, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Builds the document from parser events. The ordered object looks keys up
// one by one, which makes large objects quadratic to read; here every object
// past a few keys gets a hash index of its keys while it is being read.
// Duplicate keys keep the first key's place and take the last value.
class DomBuilder {
 public:
  Json root;
  bool failed = false;
  bool too_big = false;
  std::size_t error_pos = 0;
  std::string error_text;
  // Estimated bytes the document may take, and taken so far.
  std::size_t budget = SIZE_MAX;
  std::size_t used = 0;

  bool null() { return Place(Json()); }
  bool boolean(bool v) { return Place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Place(Json(v)); }
  bool string(Json::string_t& v) { return Charge(kStringCost + HeapText(v)) && Place(Json(std::move(v))); }
  bool binary(Json::binary_t& v) {
    return Charge(kBoxCost + v.size()) &&
           Place(Json::binary(std::move(static_cast<Json::binary_t::container_type&>(v))));
  }
  bool start_object(std::size_t) { return Charge(kBoxCost) && Open(Json::object()); }
  bool start_array(std::size_t) { return Charge(kBoxCost) && Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& k) {
    Frame& f = stack_.back();
    auto& items =
        static_cast<std::vector<Json::object_t::value_type>&>(f.value->get_ref<Json::object_t&>());
    constexpr std::size_t kIndexFrom = 16;
    if (f.index.empty() && items.size() >= kIndexFrom) {
      if (!Charge(items.size() * kIndexEntryCost)) return false;
      for (std::size_t i = 0; i < items.size(); ++i) f.index.emplace(items[i].first, i);
    }
    if (!f.index.empty()) {
      auto [it, added] = f.index.try_emplace(k, items.size());
      if (!added) {
        f.slot = &items[it->second].second;
        return true;
      }
      if (!Charge(kIndexEntryCost + HeapText(k))) return false;
    } else {
      for (auto& item : items) {
        if (item.first == k) {
          f.slot = &item.second;
          return true;
        }
      }
    }
    if (!Charge(sizeof(Json::object_t::value_type) + HeapText(k))) return false;
    items.emplace_back(std::move(k), Json());
    f.slot = &items.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    failed = true;
    error_pos = position;
    error_text = e.what();
    return false;
  }

 private:
  struct Frame {
    Json* value = nullptr;
    Json* slot = nullptr;  // the member that the next value fills
    std::unordered_map<std::string, std::size_t> index;
  };

  // Heap costs as measured with glibc's allocator: the allocation behind an
  // object or array value and behind a string value, and an entry of the key
  // index of a large object.
  static constexpr std::size_t kBoxCost = 32;
  static constexpr std::size_t kStringCost = 48;
  static constexpr std::size_t kIndexEntryCost = 64;
  static std::size_t HeapText(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }

  bool Charge(std::size_t n) {
    used += n;
    if (used <= budget) return true;
    too_big = true;
    return false;
  }

  Json* Put(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto& a = f.value->get_ref<Json::array_t&>();
      used += sizeof(Json);  // the slot; members are charged at their key
      a.push_back(std::move(v));
      return &a.back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }
  bool Place(Json&& v) {
    Put(std::move(v));
    if (used <= budget) return true;
    too_big = true;
    return false;
  }
  bool Open(Json&& v) {
    Frame f;
    f.value = Put(std::move(v));
    stack_.push_back(std::move(f));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

Result<Json> ParseJsonOrdered(std::string_view text, const JsonLimits& limits) {
  std::vector<std::pair<std::size_t, std::size_t>> moves;
  std::string fixed;
  std::string_view input = text;
  if (!ValidUTF8(text)) {
    fixed = Sanitize(text, &moves);
    input = fixed;
  }
  if (std::size_t at = TooDeepAt(input, limits.max_depth); at != std::string_view::npos) {
    return Error::New("json: syntax error at offset " +
                          std::to_string(OriginalOffset(at, moves)) + ": exceeded max depth",
                      "json");
  }
  DomBuilder dom;
  if (limits.memory_factor != 0) {
    std::size_t factor = limits.memory_factor;
    dom.budget = text.size() > (SIZE_MAX - limits.memory_slack) / factor ? SIZE_MAX
                                                                          : text.size() * factor + limits.memory_slack;
  }
  try {
    Json::sax_parse(input.data(), input.data() + input.size(), &dom);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what(), "json");
  }
  if (dom.too_big) {
    return Error::New("json: 文档里的值太多太碎：读进内存估计要 " + std::to_string(dom.used) + " 字节以上，超过了 " +
                          std::to_string(text.size()) + " 字节文本的 " + std::to_string(limits.memory_factor) +
                          " 倍，不读了",
                      "json");
  }
  if (dom.failed) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>"
    // or "[json.exception.out_of_range.406] <detail>".
    std::string what = dom.error_text;
    if (what.rfind("[json.exception.", 0) == 0) {
      if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    }
    if (what.rfind("parse error", 0) == 0) {
      if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
    }
    // The parser counts the end of input as one more byte read.
    std::size_t at = std::min<std::size_t>(dom.error_pos, input.size());
    return Error::New("json: syntax error at offset " +
                          std::to_string(OriginalOffset(at, moves)) + ": " + what,
                      "json");
  }
  return std::move(dom.root);
}

std::string WriteJson(const Json& value) {
  Sink sink;
  Write(sink, value, false, 0);
  return std::move(sink.text);
}

std::string WriteJsonIndent(const Json& value) {
  Sink sink;
  Write(sink, value, true, 0);
  return std::move(sink.text);
}

bool WriteJsonIndentLineTo(std::ostream& out, const Json& value) {
  Sink sink;
  sink.stream = &out;
  Write(sink, value, true, 0);
  sink.text += '\n';
  sink.Drain(true);
  out.flush();
  return static_cast<bool>(out);
}

std::string WriteJsonLine(const Json& value) { return WriteJson(value) + '\n'; }

std::string WriteJsonIndentLine(const Json& value) { return WriteJsonIndent(value) + '\n'; }

Json SortKeys(const Json& object) {
  if (!object.is_object()) return object;
  std::vector<const Json::object_t::value_type*> items;
  const auto& o = object.get_ref<const Json::object_t&>();
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  // Keys are already unique: append without the ordered map's lookup.
  auto& vec = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
  vec.reserve(items.size());
  for (const auto* kv : items) vec.emplace_back(kv->first, kv->second);
  return out;
}

void SortKeysDeep(Json& value) {
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      for (auto& e : v->get_ref<Json::array_t&>()) {
        if (e.is_structured()) todo.push_back(&e);
      }
      continue;
    }
    if (!v->is_object()) continue;
    auto& items = static_cast<std::vector<Json::object_t::value_type>&>(v->get_ref<Json::object_t&>());
    bool sorted = std::is_sorted(items.begin(), items.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!sorted) {
      // Keys are const inside the object: build the sorted one, moving the values.
      std::vector<std::size_t> order(items.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return items[a].first < items[b].first; });
      Json out = Json::object();
      auto& vec = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
      vec.reserve(items.size());
      for (std::size_t i : order) vec.emplace_back(items[i].first, std::move(items[i].second));
      *v = std::move(out);
    }
    for (auto& kv : static_cast<std::vector<Json::object_t::value_type>&>(v->get_ref<Json::object_t&>())) {
      if (kv.second.is_structured()) todo.push_back(&kv.second);
    }
  }
}

}  // namespace base
