/*
 * Screens raw event lines for words of interest, decodes a line into a document whose root must be
 * an object, and reads typed fields out of it. Most callers go from DecodeObject to the readers,
 * which look a key up and check its type. The readers share one contract: false means a wrong
 * type, while an absent field returns true and leaves the output untouched, so defaults must be
 * set beforehand. Views taken from a document must not outlive it. MayHoldString works on
 * undecoded bytes and may answer yes needlessly.
 */
#include "runtimes/event_json.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/json_inside.h"

namespace runtimes::ej {

std::optional<base::JsonDoc> DecodeObject(std::string_view line) {
  base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  return doc;
}

std::optional<base::JsonDoc> DecodeObjectInside(std::string_view line, std::string_view buffer) {
  base::JsonDoc doc = base::ReadJsonInside(line, buffer);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  return doc;
}

bool Absent(base::JsonView obj, std::string_view key) { return obj[key].absent(); }

bool Str(base::JsonView obj, std::string_view key, std::string* out) {
  base::JsonView f = obj[key];
  if (f.absent()) return true;
  if (!f.is_string()) return false;
  // Copies the text, so this result outlives the document, unlike the string_view overload.
  out->assign(f.str());
  return true;
}

bool Str(base::JsonView obj, std::string_view key, std::string_view* out) { return StrOf(obj[key], out); }


bool Int(base::JsonView obj, std::string_view key, long long* out) { return IntOf(obj[key], out); }

bool IntOf(base::JsonView f, long long* out) {
  if (f.absent()) return true;
  if (!f.is_number_integer()) return false;
  *out = f.integer();
  return true;
}

bool OptInt(base::JsonView obj, std::string_view key, std::optional<long long>* out) {
  return OptIntOf(obj[key], out);
}

// An absent field leaves the optional as it was, so a caller starting from an empty one can tell a
// missing count from an explicit 0, which IntOf cannot show.
bool OptIntOf(base::JsonView f, std::optional<long long>* out) {
  if (f.absent()) return true;
  if (!f.is_number_integer()) return false;
  *out = f.integer();
  return true;
}

bool Real(base::JsonView obj, std::string_view key, double* out) { return RealOf(obj[key], out); }

bool RealOf(base::JsonView f, double* out) {
  if (f.absent()) return true;
  // The wider is_number() check lets an integer such as 3 fill a double, where IntOf insists on an
  // integer.
  if (!f.is_number()) return false;
  *out = f.number();
  return true;
}

bool OptBool(base::JsonView obj, std::string_view key, std::optional<bool>* out) { return OptBoolOf(obj[key], out); }

bool OptBoolOf(base::JsonView f, std::optional<bool>* out) {
  if (f.absent()) return true;
  if (!f.is_boolean()) return false;
  *out = f.boolean();
  return true;
}

bool StrList(base::JsonView obj, std::string_view key, std::vector<std::string>* out) {
  base::JsonView f = obj[key];
  if (f.absent()) return true;
  if (!f.is_array()) return false;
  // Built aside and moved in at the end, so a bad element, such as the 3 in ["a",3], leaves *out
  // as it was.
  std::vector<std::string> v;
  for (base::JsonView e : f) {
    // A null element becomes an empty string, so later elements keep their positions:
    // ["a",null,"b"] gives three entries.
    if (e.is_null()) {
      v.emplace_back();
    } else if (e.is_string()) {
      v.emplace_back(e.str());
    } else {
      return false;
    }
  }
  *out = std::move(v);
  return true;
}

base::Json Raw(base::JsonView obj, std::string_view key) { return obj[key].ToJson(); }

namespace {

// Whether the quote at line[at] opens one of the words (its closing quote
// included).
bool OpensWord(std::string_view line, std::size_t at, std::initializer_list<std::string_view> words) {
  // Bytes after the opening quote. A match needs the word plus its closing quote, so a word of 5
  // letters needs at least 6 here, hence the strict comparison below.
  const std::size_t left = line.size() - at - 1;
  const char* p = line.data() + at + 1;
  for (std::string_view w : words) {
    // The length test must come first: it keeps p[0] and p[w.size()] inside the line.
    if (left > w.size() && p[0] == w[0] && p[w.size()] == '"' && std::memcmp(p, w.data(), w.size()) == 0) return true;
  }
  return false;
}

}  // namespace

bool MayHoldString(std::string_view line, std::initializer_list<std::string_view> words) {
  // Event lines are dense with quotes: a search call per quote costs more
  // than the reading it saves. Where the machine allows, 16 bytes are looked
  // at a time, and only a quote followed by the first letter of a word, or
  // a backslash, is looked at further.
  const char* const s = line.data();
  const std::size_t n = line.size();
  std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  __m128i firsts[8];
  std::size_t nfirsts = 0;
  for (std::string_view w : words) {
    if (nfirsts == 8) {
      nfirsts = 0;  // too many to look for at once: every quote is looked at
      break;
    }
    firsts[nfirsts++] = _mm_set1_epi8(w[0]);
  }
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // Each step reads 17 bytes, so every one of the 16 positions has its following byte at hand. A
  // 40-byte line takes steps at 0 and 16 and leaves bytes 32 to 39 to the plain loop.
  for (; i + 17 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
    unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    unsigned slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
    // Keeps a quote only when the next byte starts a word. With more than eight words nfirsts is
    // 0, and every quote goes on to OpensWord.
    if (nfirsts != 0 && quotes != 0) {
      __m128i starts = _mm_setzero_si128();
      for (std::size_t k = 0; k < nfirsts; ++k) starts = _mm_or_si128(starts, _mm_cmpeq_epi8(next, firsts[k]));
      quotes &= static_cast<unsigned>(_mm_movemask_epi8(starts));
    }
    // Clearing the lowest set bit visits each backslash once. The byte after bit 15 is s[i + 16],
    // still inside the line by the loop condition. An escaped backslash before a u also answers
    // yes, which is a false yes and not a missed word.
    for (; slashes != 0; slashes &= slashes - 1) {
      if (s[i + static_cast<std::size_t>(__builtin_ctz(slashes)) + 1] == 'u') return true;
    }
    for (; quotes != 0; quotes &= quotes - 1) {
      if (OpensWord(line, i + static_cast<std::size_t>(__builtin_ctz(quotes)), words)) return true;
    }
  }
#endif
  // Takes the last 16 bytes or fewer, or the whole line where SSE2 is not available. A backslash
  // in the last position has no next byte to test.
  for (; i < n; ++i) {
    if (s[i] == '\\' && i + 1 < n && s[i + 1] == 'u') return true;
    if (s[i] == '"' && OpensWord(line, i, words)) return true;
  }
  return false;
}

}  // namespace runtimes::ej
