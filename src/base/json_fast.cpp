#include "base/json_fast.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/fast_json_library.h"
#include "base/json_inside.h"
#include "base/json_parser_keep.h"
#include "platform/core/per_thread.h"

namespace base {

// Access to the tape behind a view (see JsonView's private part).
struct JsonTape {
  static char Kind(const JsonView& v) noexcept { return v.Kind(); }
  static const std::uint64_t* Tape(const JsonView& v) noexcept { return v.Doc()->tape; }
  static const std::uint8_t* Strings(const JsonView& v) noexcept { return v.Doc()->strings; }
  static std::size_t After(const std::uint64_t* tape, std::size_t at) noexcept { return JsonView::TapeAfter(tape, at); }
  static std::string_view String(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t at) noexcept {
    return JsonView::TapeString(tape, strings, at);
  }
  static JsonView Make(const JsonTapeDoc* doc, std::size_t at) noexcept { return JsonView(doc, at); }
  static JsonView At(const JsonView& v, std::size_t at) noexcept { return JsonView(v.Doc(), at); }
  template <class T>
  static T Word(const JsonView& v) noexcept {
    T x;
    std::memcpy(&x, &v.Doc()->tape[v.at_ + 1], sizeof x);
    return x;
  }
};

namespace {

using Items = std::vector<Json::object_t::value_type>;

Items& ItemsOf(Json& object) { return static_cast<Items&>(object.get_ref<Json::object_t&>()); }

// Appends a member the way the ordered document's reader does: a repeated
// key keeps its first place and takes the last value. Objects past a few
// keys look keys up in an index instead of one by one.
class ObjectBuilder {
 public:
  // `keys` is a hint of how many members come.
  ObjectBuilder(Json& object, std::size_t keys) : items_(ItemsOf(object)) { items_.reserve(keys); }
  // Keys must outlive the builder.
  void Add(std::string_view key, Json value) {
    constexpr std::size_t kIndexFrom = 16;
    if (index_.empty() && items_.size() >= kIndexFrom) {
      for (std::size_t i = 0; i < first_keys_.size(); ++i) index_.emplace(first_keys_[i], i);
    }
    if (!index_.empty()) {
      auto [it, added] = index_.try_emplace(key, items_.size());
      if (!added) {
        items_[it->second].second = std::move(value);
        return;
      }
    } else {
      for (auto& item : items_) {
        if (item.first == key) {
          item.second = std::move(value);
          return;
        }
      }
      first_keys_.push_back(key);
    }
    items_.emplace_back(std::string(key), std::move(value));
  }

 private:
  Items& items_;
  // The index looks at the keys where they were read, which do not move.
  std::vector<std::string_view> first_keys_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Parsers are kept per thread and lent to documents, so that a document can
// be read while another is still in use: a few small ones
// (base/json_parser_keep.h).
constexpr std::size_t kParsersKept = 4;

thread_local bool ordered_only = false;

// JSON text read so far, and whether the fast reader is wanted.
std::atomic<std::size_t> json_read_so_far{0};
std::atomic<bool> fast_wanted{false};

// Set once the library is known to be loaded (it stays loaded).
std::atomic<bool> fast_loaded{false};

// Whether a document of `size` bytes is read with the fast reader: once the
// process has read enough JSON, and when its library loads.
bool FastReaderFor(std::size_t size) {
  if (!fast_wanted.load(std::memory_order_relaxed)) {
    if (json_read_so_far.fetch_add(size, std::memory_order_relaxed) + size < kFastJsonReaderAfter) return false;
    fast_wanted.store(true, std::memory_order_relaxed);
  }
  if (fast_loaded.load(std::memory_order_relaxed)) return true;
  if (!FastJsonReaderLoaded()) return false;
  fast_loaded.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

void UseFastJsonReader() {
  fast_wanted.store(true, std::memory_order_relaxed);
  (void)FastJsonReaderLoaded();
}

void ResetFastJsonReaderForTest() {
  fast_wanted.store(false, std::memory_order_relaxed);
  json_read_so_far.store(0, std::memory_order_relaxed);
}

struct JsonDoc::Parser {
  simdjson::dom::parser p;
  // Where the views into its current document look.
  JsonTapeDoc tape_doc;
};

namespace {

// The parsers this thread keeps for the next documents.
std::vector<std::unique_ptr<JsonDoc::Parser>>& Parsers() {
  struct Kept {};
  return platform::PerThread<std::vector<std::unique_ptr<JsonDoc::Parser>>, Kept>();
}

// "-0" reads as the signed integer 0 in the ordered document and as a
// plain 0 (kept unsigned) on the fast tape; documents that may hold it take
// the ordered reader. The text is searched first (a "-0" before a delimiter
// is rare; the search looks at each '-' only), and the tape, which must then
// hold a zero, only when the text may hold one.
bool TapeHoldsZero(const std::uint64_t* tape) {
  constexpr std::uint64_t kMinusZero = std::uint64_t{1} << 63;
  const std::size_t end = static_cast<std::uint32_t>(tape[0]);
  for (std::size_t at = 1; at < end; ++at) {
    const char kind = static_cast<char>(tape[at] >> 56);
    if (kind == 'l' || kind == 'u' || kind == 'd') {
      ++at;
      if (tape[at] == 0 || (kind == 'd' && tape[at] == kMinusZero)) return true;
    }
  }
  return false;
}

bool MayHoldMinusZero(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p)))) != nullptr) {
    if (end - p < 2) return false;
    if (p[1] == '0') {
      if (end - p == 2) return true;
      const char c = p[2];
      if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    }
    ++p;
  }
  return false;
}

// Charges of the ordered reader's memory estimate (below).
constexpr std::size_t kBoxCost = 32, kStringCost = 48, kIndexEntryCost = 64, kSlot = sizeof(Json),
                      kMember = sizeof(Json::object_t::value_type), kIndexFrom = 16;
constexpr std::size_t HeapOf(std::size_t n) { return n > 15 ? n + 1 : 0; }

// Two bounds of that estimate from above that read no string. Per value:
// a key costs at most kMember + kIndexEntryCost and twice its heap bytes, a
// string value kStringCost + kSlot and its heap bytes, an array or object
// kBoxCost + kSlot, a number or literal kSlot. A string's heap bytes (its
// length plus one, when it has any) are no more than its bytes in the text,
// quotes included (the fast reader takes only valid UTF-8, and escapes only
// shrink), so all of them together are at most the text's size.
constexpr std::size_t kStringBound = kMember + kIndexEntryCost;  // >= kStringCost + kSlot
constexpr std::size_t kBoxBound = kBoxCost + kSlot;
static_assert(kStringBound >= kStringCost + kSlot);

std::size_t Saturating(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// From the tape's length alone, with every word a key: a string takes one
// word, an array or object two (kBoxBound / 2 each), a number two (kSlot /
// 2 each), a literal one (kSlot).
std::size_t TapeWordsBound(const std::uint64_t* tape, std::size_t text_size) {
  static_assert(kStringBound >= kBoxBound / 2 && kStringBound >= kSlot);
  const std::size_t words = static_cast<std::uint32_t>(tape[0]) - 1;  // the root's two words cost nothing
  if (words > SIZE_MAX / kStringBound) return SIZE_MAX;
  return Saturating(words * kStringBound, text_size > SIZE_MAX / 2 ? SIZE_MAX : 2 * text_size);
}

// From the number of values of each kind, counted in one pass without a
// stack, every string taken for a key.
std::size_t KindCountBound(const std::uint64_t* tape, std::size_t text_size) {
  std::uint32_t strings = 0, boxes = 0, scalars = 0;
  const std::size_t end = static_cast<std::uint32_t>(tape[0]);
  for (std::size_t at = 1; at < end; ++at) {
    switch (static_cast<char>(tape[at] >> 56)) {
      case '"': ++strings; break;
      case '{':
      case '[': ++boxes; break;
      case 'l':
      case 'u':
      case 'd':
        ++scalars;
        ++at;  // the number's own word
        break;
      case 'n':
      case 't':
      case 'f': ++scalars; break;
      default: break;
    }
  }
  // Counts are below the tape's length (< 2^32): the sum fits 64 bits.
  const std::uint64_t values = std::uint64_t{strings} * kStringBound + std::uint64_t{boxes} * kBoxBound +
                               std::uint64_t{scalars} * kSlot;
  return Saturating(values > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(values),
                    text_size > SIZE_MAX / 2 ? SIZE_MAX : 2 * text_size);
}

// A bound of that estimate from above, in one pass without a key index:
// every key is taken as new (a repeated key is charged less), and in an
// object that gets an index every key is charged as an index entry.
std::size_t OrderedCostBound(const std::uint64_t* tape, const std::uint8_t* strings) {
  // Per open container: whether it is an object, whether it wants a key
  // next, whether it is charged for an index.
  struct Frame {
    bool object, want_key, indexed;
  };
  std::vector<Frame> stack;
  std::size_t used = 0;
  const std::size_t end = static_cast<std::uint32_t>(tape[0]);
  for (std::size_t at = 1; at < end;) {
    const char kind = static_cast<char>(tape[at] >> 56);
    const bool in_array = !stack.empty() && !stack.back().object;
    if (kind == '{' || kind == '[') {
      used += kBoxCost + (in_array ? kSlot : 0);
      Frame f{kind == '{', kind == '{', false};
      if (f.object) {
        const std::size_t members = (tape[at] >> 32) & 0xFFFFFF;
        if (members == 0xFFFFFF) return SIZE_MAX;  // too many to count here
        if (members > kIndexFrom) {
          f.indexed = true;
          used += members * kIndexEntryCost;
        }
      }
      stack.push_back(f);
      ++at;
      continue;
    }
    if (kind == '}' || kind == ']') {
      stack.pop_back();
      if (!stack.empty() && stack.back().object) stack.back().want_key = true;
      ++at;
      continue;
    }
    if (kind == '"' && !stack.empty() && stack.back().want_key) {
      stack.back().want_key = false;
      const std::size_t heap = HeapOf(JsonTape::String(tape, strings, at).size());
      used += kMember + heap + (stack.back().indexed ? heap : 0);
      ++at;
      continue;
    }
    if (kind == '"') used += kStringCost + HeapOf(JsonTape::String(tape, strings, at).size());
    if (in_array) used += kSlot;
    if (!stack.empty() && stack.back().object) stack.back().want_key = true;
    at = JsonTape::After(tape, at);
  }
  return used;
}

// Whether the ordered reader would refuse the document for the memory its
// values would take: the same estimate, charged at the same steps, over
// the tape.
bool TooBigForOrderedReader(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t budget) {
  auto heap = HeapOf;
  struct Frame {
    bool object = false;
    bool want_key = false;
    std::size_t keys_from = 0;  // first of this object's keys in `keys`
    std::unordered_set<std::string_view> index;
  };
  std::vector<Frame> stack;
  std::vector<std::string_view> keys;
  std::size_t used = 0;
  auto charge = [&](std::size_t n) {
    used += n;
    return used <= budget;
  };
  // The slot of a value placed in an array is charged without a check.
  auto slot = [&] {
    if (!stack.empty() && !stack.back().object) used += kSlot;
  };
  // After a value, an object wants its next key.
  auto placed = [&] {
    if (!stack.empty() && stack.back().object) stack.back().want_key = true;
  };
  const std::size_t end = static_cast<std::uint32_t>(tape[0]);
  for (std::size_t at = 1; at < end;) {
    const char kind = static_cast<char>(tape[at] >> 56);
    if (kind == '{' || kind == '[') {
      if (!charge(kBoxCost)) return true;
      slot();
      Frame f;
      f.object = kind == '{';
      f.want_key = f.object;
      f.keys_from = keys.size();
      stack.push_back(std::move(f));
      ++at;
      continue;
    }
    if (kind == '}' || kind == ']') {
      if (stack.back().object) keys.resize(stack.back().keys_from);
      stack.pop_back();
      placed();
      ++at;
      continue;
    }
    if (kind == '"' && !stack.empty() && stack.back().want_key) {
      Frame& f = stack.back();
      f.want_key = false;
      std::string_view k = JsonTape::String(tape, strings, at);
      const std::size_t items = keys.size() - f.keys_from;
      if (f.index.empty() && items >= kIndexFrom) {
        if (!charge(items * kIndexEntryCost)) return true;
        for (std::size_t i = f.keys_from; i < keys.size(); ++i) f.index.insert(keys[i]);
      }
      bool repeated = false;
      if (!f.index.empty()) {
        repeated = !f.index.insert(k).second;
        if (!repeated && !charge(kIndexEntryCost + heap(k.size()))) return true;
      } else {
        for (std::size_t i = f.keys_from; i < keys.size() && !repeated; ++i) repeated = keys[i] == k;
      }
      if (!repeated) {
        if (!charge(kMember + heap(k.size()))) return true;
        keys.push_back(k);
      }
      ++at;
      continue;
    }
    if (kind == '"' && !charge(kStringCost + heap(JsonTape::String(tape, strings, at).size()))) return true;
    slot();
    if (used > budget) return true;
    placed();
    at = JsonTape::After(tape, at);
  }
  return false;
}

}  // namespace

void JsonDoc::ParserReturn::operator()(Parser* p) const noexcept {
  std::unique_ptr<Parser> owned(p);
  auto& parsers = Parsers();
  if (p->p.capacity() <= kKeepSmallParserUpTo && parsers.size() < kParsersKept) parsers.push_back(std::move(owned));
}

std::size_t KeptJsonParsers() { return Parsers().size(); }

void ReleaseJsonParsers() { Parsers().clear(); }

void ReleaseJsonParsersBeforeWait(std::chrono::milliseconds wait) {
  if (wait >= kReleaseParsersBeforeWaitOf) ReleaseJsonParsers();
}

struct JsonDoc::Ordered {
  Json json;
  Error error;
};

void JsonDoc::OrderedDelete::operator()(Ordered* o) const noexcept { delete o; }

const Error& JsonDoc::error() const noexcept {
  static const Error none;
  return ordered_ != nullptr && root_.missing() ? ordered_->error : none;
}

namespace {

// Whether `text` lies inside [from, to) with kJsonReadAhead bytes of it
// after the text's end.
bool InsideWithReadAhead(std::string_view text, const char* from, const char* to) {
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  const auto lo = reinterpret_cast<std::uintptr_t>(from);
  const auto hi = reinterpret_cast<std::uintptr_t>(to);
  return lo != 0 && at >= lo && at <= hi && hi - at >= text.size() && hi - at - text.size() >= kJsonReadAhead;
}

// Whether the ordered reader would refuse the document for its memory
// estimate under `limits`.
bool OverOrderedMemoryLimit(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t size,
                            const JsonLimits& limits) {
  // No document can take more than 32 times its text (a list of empty
  // strings, the worst, takes about 21): below that size the estimate
  // cannot exceed the budget, and it is not worked out.
  if (limits.memory_factor == 0 || limits.memory_factor >= 32 ||
      size <= limits.memory_slack / (32 - limits.memory_factor)) {
    return false;
  }
  const std::size_t factor = limits.memory_factor;
  const std::size_t budget =
      size > (SIZE_MAX - limits.memory_slack) / factor ? SIZE_MAX : size * factor + limits.memory_slack;
  // Bounds from the cheapest up; the exact estimate keeps an index of
  // keys and is worked out only when none of them settles it.
  return TapeWordsBound(tape, size) > budget && KindCountBound(tape, size) > budget &&
         OrderedCostBound(tape, strings) > budget && TooBigForOrderedReader(tape, strings, budget);
}

}  // namespace

// ReadJson, told whether at least kJsonReadAhead readable bytes follow the
// text (then the fast reader need not copy it first).
JsonDoc ReadJsonText(std::string_view text, const JsonLimits& limits, bool readable_after) {
  JsonDoc doc;
  // The fast parser counts depth so that it refuses exactly the documents
  // nested deeper than the usual limit; other limits take the ordered
  // reader, and so does every document the fast reader refuses or reads
  // differently.
  auto read_fast = [&]() -> bool {
    if (limits.max_depth != kMaxJsonDepth || ordered_only || !FastReaderFor(text.size())) return false;
    auto& parsers = Parsers();
    if (text.size() <= kKeepSmallParserUpTo && !parsers.empty()) {
      doc.parser_.reset(parsers.back().release());
      parsers.pop_back();
    } else {
      doc.parser_.reset(new JsonDoc::Parser);
      // The depth is fixed when the parser first takes memory; it grows
      // later with the same depth.
      if (doc.parser_->p.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, std::size_t{kMaxJsonDepth}) !=
          simdjson::SUCCESS) {
        return false;
      }
    }
    simdjson::dom::parser& p = doc.parser_->p;
    if (p.parse(text.data(), text.size(), !readable_after).error() != simdjson::SUCCESS) return false;
    const std::uint64_t* tape = p.doc.tape.get();
    if (MayHoldMinusZero(text) && TapeHoldsZero(tape)) return false;
    const std::uint8_t* strings = p.doc.string_buf.get();
    if (OverOrderedMemoryLimit(tape, strings, text.size(), limits)) return false;
    doc.parser_->tape_doc = {tape, strings};
    doc.root_ = JsonTape::Make(&doc.parser_->tape_doc, 1);
    return true;
  };
  if (!read_fast()) {
    doc.parser_.reset();
    auto r = ParseJsonOrdered(text, limits);
    doc.ordered_.reset(new JsonDoc::Ordered);
    if (r.ok()) {
      doc.ordered_->json = std::move(r).value();
      doc.root_ = JsonView(doc.ordered_->json);
    } else {
      doc.ordered_->error = r.error();
    }
  }
  return doc;
}

JsonDoc ReadJson(std::string_view text, const JsonLimits& limits) { return ReadJsonText(text, limits, false); }

static_assert(kJsonReadAhead >= simdjson::SIMDJSON_PADDING);

JsonDoc ReadJsonInside(std::string_view text, std::string_view buffer, const JsonLimits& limits) {
  return ReadJsonText(text, limits, InsideWithReadAhead(text, buffer.data(), buffer.data() + buffer.size()));
}

Json JsonDoc::TakeJson() && {
  if (ordered_ != nullptr) return std::move(ordered_->json);
  return root_.ToJson();
}

Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) {
  JsonDoc doc = ReadJson(text, limits);
  if (!doc.ok()) return doc.error();
  return std::move(doc).TakeJson();
}

OrderedJsonReading::OrderedJsonReading() : was_(ordered_only) { ordered_only = true; }
OrderedJsonReading::~OrderedJsonReading() { ordered_only = was_; }

JsonView::Type JsonView::JsonType() const noexcept {
  const Json* j = json();
  if (j == nullptr) return Type::kMissing;
  switch (j->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return Type::kNull;
    case Json::value_t::boolean: return Type::kBool;
    case Json::value_t::number_integer: return Type::kInt;
    case Json::value_t::number_unsigned: return Type::kUint;
    case Json::value_t::number_float: return Type::kFloat;
    case Json::value_t::string: return Type::kString;
    case Json::value_t::array: return Type::kArray;
    case Json::value_t::object: return Type::kObject;
    case Json::value_t::binary: return Type::kMissing;
  }
  return Type::kMissing;
}

std::string_view JsonView::JsonStr() const noexcept {
  const Json* j = json();
  if (j == nullptr || !j->is_string()) return {};
  return j->get_ref<const Json::string_t&>();
}

namespace {

// A number with a fraction or beyond the integers, as the nearest integer
// toward zero that long long holds (a plain conversion of one outside that
// range is undefined, and on x86 gave the most negative value).
long long HeldToLongLong(double d) noexcept {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return LLONG_MAX;
  if (d < -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(d);
}

}  // namespace

long long JsonView::integer() const noexcept {
  if (at_ != 0) {
    switch (JsonTape::Kind(*this)) {
      case 'l': return JsonTape::Word<std::int64_t>(*this);
      case 'u': return static_cast<long long>(JsonTape::Word<std::uint64_t>(*this));
      case 'd': return HeldToLongLong(JsonTape::Word<double>(*this));
      default: return 0;
    }
  }
  const Json* j = json();
  if (j == nullptr || !j->is_number()) return 0;
  if (j->is_number_float()) return HeldToLongLong(j->get<double>());
  return j->get<long long>();
}

unsigned long long JsonView::unsigned_integer() const noexcept {
  if (at_ != 0) {
    switch (JsonTape::Kind(*this)) {
      case 'l': {
        auto v = JsonTape::Word<std::int64_t>(*this);
        return v < 0 ? 0 : static_cast<unsigned long long>(v);
      }
      case 'u': return JsonTape::Word<std::uint64_t>(*this);
      default: return 0;
    }
  }
  const Json* j = json();
  if (j == nullptr || !j->is_number_unsigned()) return 0;
  return j->get<unsigned long long>();
}

double JsonView::number() const noexcept {
  if (at_ != 0) {
    switch (JsonTape::Kind(*this)) {
      case 'l': return static_cast<double>(JsonTape::Word<std::int64_t>(*this));
      case 'u': return static_cast<double>(JsonTape::Word<std::uint64_t>(*this));
      case 'd': return JsonTape::Word<double>(*this);
      default: return 0;
    }
  }
  const Json* j = json();
  if (j == nullptr || !j->is_number()) return 0;
  return j->get<double>();
}

bool JsonView::boolean() const noexcept {
  if (at_ != 0) return JsonTape::Kind(*this) == 't';
  const Json* j = json();
  return j != nullptr && j->is_boolean() && j->get<bool>();
}

JsonView JsonView::operator[](std::string_view key) const noexcept {
  if (at_ != 0) {
    const std::uint64_t* tape = Doc()->tape;
    const std::uint8_t* strings = Doc()->strings;
    if (static_cast<char>(tape[at_] >> 56) != '{') return {};
    const std::size_t end = static_cast<std::uint32_t>(tape[at_]) - 1;
    std::size_t found = 0;
    for (std::size_t at = at_ + 1; at < end;) {
      const std::size_t value = at + 1;
      if (JsonTape::String(tape, strings, at) == key) found = value;
      at = JsonTape::After(tape, value);
    }
    return found == 0 ? JsonView() : JsonView(Doc(), found);
  }
  const Json* j = json();
  if (j == nullptr || !j->is_object()) return {};
  auto it = j->find(key);
  if (it == j->end()) return {};
  return JsonView(*it);
}

std::size_t JsonView::size() const noexcept {
  if (at_ != 0) {
    const std::uint64_t* tape = Doc()->tape;
    char kind = JsonTape::Kind(*this);
    if (kind != '[' && kind != '{') return 0;
    std::size_t count = (tape[at_] >> 32) & 0xFFFFFF;
    if (count < 0xFFFFFF) return count;
    // The tape keeps counts up to 2^24 - 1; larger ones are counted here.
    count = 0;
    const std::size_t end_at = static_cast<std::uint32_t>(tape[at_]) - 1;
    for (std::size_t at = at_ + 1; at < end_at; ++count) {
      at = JsonTape::After(tape, kind == '{' ? at + 1 : at);
    }
    return count;
  }
  const Json* j = json();
  if (j == nullptr || !j->is_structured()) return 0;
  return j->size();
}

void JsonView::Members(bool as_written, MemberFn fn, void* f) const {
  if (at_ == 0) {
    const Json* j = json();
    if (j == nullptr || !j->is_object()) return;
    for (const auto& [k, v] : j->get_ref<const Json::object_t&>()) fn(f, k, JsonView(v));
    return;
  }
  const std::uint64_t* tape = Doc()->tape;
  const std::uint8_t* strings = Doc()->strings;
  if (JsonTape::Kind(*this) != '{') return;
  const std::size_t end = static_cast<std::uint32_t>(tape[at_]) - 1;
  if (as_written) {
    for (std::size_t at = at_ + 1; at < end; at = JsonTape::After(tape, at + 1)) {
      fn(f, JsonTape::String(tape, strings, at), JsonTape::At(*this, at + 1));
    }
    return;
  }
  // Gathered first, so that a repeated key keeps its first place and takes
  // its last value.
  std::vector<std::pair<std::string_view, JsonView>> members;
  std::unordered_map<std::string_view, std::size_t> place;
  for (std::size_t at = at_ + 1; at < end; at = JsonTape::After(tape, at + 1)) {
    std::string_view key = JsonTape::String(tape, strings, at);
    auto [it, added] = place.try_emplace(key, members.size());
    if (added) {
      members.emplace_back(key, JsonTape::At(*this, at + 1));
    } else {
      members[it->second].second = JsonTape::At(*this, at + 1);
    }
  }
  for (const auto& [k, v] : members) fn(f, k, v);
}

void JsonViewIterator::NextNode() noexcept {
  if (at_.node_ != nullptr) at_.node_ = static_cast<const Json*>(at_.node_) + 1;
}

JsonViewIterator JsonView::NodesBegin() const noexcept {
  JsonViewIterator it;
  const Json* j = json();
  if (j != nullptr && j->is_array()) it.at_.node_ = j->get_ref<const Json::array_t&>().data();
  return it;
}

JsonViewIterator JsonView::NodesEnd() const noexcept {
  JsonViewIterator it;
  const Json* j = json();
  if (j != nullptr && j->is_array()) {
    const auto& a = j->get_ref<const Json::array_t&>();
    it.at_.node_ = a.data() + a.size();
  }
  return it;
}

Json JsonView::ToJson() const {
  if (at_ == 0) {
    const Json* j = json();
    return j == nullptr ? Json() : *j;
  }
  const std::uint64_t* tape = Doc()->tape;
  const std::uint8_t* strings = Doc()->strings;
  switch (JsonTape::Kind(*this)) {
    case 'n': return Json();
    case 't': return Json(true);
    case 'f': return Json(false);
    case 'l': {
      auto v = JsonTape::Word<std::int64_t>(*this);
      // The ordered reader keeps non-negative integers unsigned.
      if (v >= 0) return Json(static_cast<Json::number_unsigned_t>(v));
      return Json(static_cast<Json::number_integer_t>(v));
    }
    case 'u': return Json(static_cast<Json::number_unsigned_t>(JsonTape::Word<std::uint64_t>(*this)));
    case 'd': return Json(JsonTape::Word<double>(*this));
    case '"': return Json(std::string(str()));
    case '[': {
      Json out = Json::array();
      auto& a = out.get_ref<Json::array_t&>();
      a.reserve(size());
      for (JsonView e : *this) a.push_back(e.ToJson());
      return out;
    }
    case '{': {
      Json out = Json::object();
      ObjectBuilder b(out, (tape[at_] >> 32) & 0xFFFFFF);
      const std::size_t end = static_cast<std::uint32_t>(tape[at_]) - 1;
      for (std::size_t at = at_ + 1; at < end;) {
        b.Add(JsonTape::String(tape, strings, at), JsonTape::At(*this, at + 1).ToJson());
        at = JsonTape::After(tape, at + 1);
      }
      return out;
    }
    default: return Json();
  }
}

}  // namespace base
