// Fast JSON reading for code that reads much and keeps little: Runtime
// event lines, task lists, journal lines. ReadJson accepts exactly the
// documents the ordered document reader accepts and gives the same values (invalid UTF-8 read
// as U+FFFD, duplicate keys: the last value wins, the same limits and the
// same error texts), but reads into a flat tape instead of building the
// ordered document; JsonView walks it without copying. Documents the fast
// reader cannot take as they are (invalid UTF-8, numbers it reads
// differently, documents near a limit) are read by the ordered reader,
// behind the same view. Where a record is kept whole or its key order
// matters, take it with ToJson or use ParseJson.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace base {

class JsonViewIterator;

// Where views into a document of the fast reader look: its tape and its
// strings (kept by the document's parser, which does not move).
struct JsonTapeDoc {
  const std::uint64_t* tape = nullptr;
  const std::uint8_t* strings = nullptr;
};

// A value inside a JsonDoc or inside an ordered document; a default view is
// a missing value. Views are small (two words) and are passed by value;
// they stay valid as long as the document they look into.
class JsonView {
 public:
  enum class Type : std::uint8_t { kMissing, kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  JsonView() = default;
  JsonView(const Json& value) noexcept : node_(&value) {}  // NOLINT: implicit by design

  Type type() const noexcept {
    if (at_ != 0) return TapeType();
    return node_ == nullptr ? Type::kMissing : JsonType();
  }
  bool missing() const noexcept { return node_ == nullptr; }
  // Missing or null: what a record decoder treats as "not given".
  bool absent() const noexcept {
    Type t = type();
    return t == Type::kMissing || t == Type::kNull;
  }
  bool is_null() const noexcept { return type() == Type::kNull; }
  bool is_object() const noexcept { return type() == Type::kObject; }
  bool is_array() const noexcept { return type() == Type::kArray; }
  bool is_string() const noexcept { return type() == Type::kString; }
  bool is_boolean() const noexcept { return type() == Type::kBool; }
  // Integers, signed or not (as the ordered document counts them).
  bool is_number_integer() const noexcept {
    Type t = type();
    return t == Type::kInt || t == Type::kUint;
  }
  bool is_number() const noexcept {
    Type t = type();
    return t == Type::kInt || t == Type::kUint || t == Type::kFloat;
  }

  // The bytes of a string; empty for any other value.
  std::string_view str() const noexcept {
    if (at_ != 0) return Kind() == '"' ? TapeString(Doc()->tape, Doc()->strings, at_) : std::string_view();
    return JsonStr();
  }
  // Numbers converted as the ordered document converts them (an unsigned
  // integer above the signed range wraps; a float is truncated); 0 for
  // other values.
  long long integer() const noexcept;
  // A non-negative integer as it is (integer() wraps those above the signed
  // range); 0 for other values.
  unsigned long long unsigned_integer() const noexcept;
  double number() const noexcept;
  // The value of true or false; false for other values.
  bool boolean() const noexcept;

  // The member of an object with this key (the last one, when a key is
  // repeated); missing when absent or when this is not an object.
  JsonView operator[](std::string_view key) const noexcept;
  // Elements of an array, or members of an object (repeated keys counted
  // once each time they appear); 0 for other values.
  std::size_t size() const noexcept;

  // The elements of an array; an empty range for any other value.
  JsonViewIterator begin() const noexcept;
  JsonViewIterator end() const noexcept;

  // Calls f(key, value) for each member of an object as the ordered
  // document holds them: a key repeated in the text appears once, at its
  // first place, with its last value. Nothing for other values.
  template <class F>
  void ForEachMember(F&& f) const {
    Members(false, &CallMember<F>, &f);
  }
  // Calls f(key, value) for each member as written, a repeated key each
  // time it appears (an ordered document has none). For scans that take
  // care of repeats themselves and want no allocation.
  template <class F>
  void ForEachMemberAsWritten(F&& f) const {
    if (at_ == 0) {
      Members(true, &CallMember<F>, &f);
      return;
    }
    const JsonTapeDoc* doc = Doc();
    const std::uint64_t* tape = doc->tape;
    const std::uint8_t* strings = doc->strings;
    if (static_cast<char>(tape[at_] >> 56) != '{') return;
    const std::size_t end = static_cast<std::uint32_t>(tape[at_]) - 1;
    for (std::size_t at = at_ + 1; at < end; at = TapeAfter(tape, at + 1)) {
      f(TapeString(tape, strings, at), JsonView(doc, at + 1));
    }
  }

  // The node, when the view looks into an ordered document; nullptr when
  // it looks into a document of the fast reader (or is missing).
  const Json* json() const noexcept { return at_ == 0 ? static_cast<const Json*>(node_) : nullptr; }

  // A copy as an ordered document (null for a missing value), equal to what
  // ParseJson gives for the same text.
  Json ToJson() const;

 private:
  using MemberFn = void (*)(void* f, std::string_view key, JsonView value);
  template <class F>
  static void CallMember(void* f, std::string_view key, JsonView value) {
    (*static_cast<std::remove_reference_t<F>*>(f))(key, value);
  }
  void Members(bool as_written, MemberFn fn, void* f) const;
  // begin() and end() of an ordered document's array.
  JsonViewIterator NodesBegin() const noexcept;
  JsonViewIterator NodesEnd() const noexcept;
  Type JsonType() const noexcept;
  std::string_view JsonStr() const noexcept;

  // The tape the fast reader leaves: one 64-bit word a value (two for
  // numbers), the kind in the top byte. Arrays and objects hold, in their
  // low 32 bits, the place just after their end; strings hold the offset of
  // their length (32 bits) and bytes in the string buffer.
  const JsonTapeDoc* Doc() const noexcept { return static_cast<const JsonTapeDoc*>(node_); }
  char Kind() const noexcept { return static_cast<char>(Doc()->tape[at_] >> 56); }
  Type TapeType() const noexcept {
    switch (Kind()) {
      case 'n': return Type::kNull;
      case 't':
      case 'f': return Type::kBool;
      case 'l': return static_cast<std::int64_t>(Doc()->tape[at_ + 1]) < 0 ? Type::kInt : Type::kUint;
      case 'u': return Type::kUint;
      case 'd': return Type::kFloat;
      case '"': return Type::kString;
      case '[': return Type::kArray;
      case '{': return Type::kObject;
      default: return Type::kMissing;
    }
  }
  // The place just after the value at `at`.
  static std::size_t TapeAfter(const std::uint64_t* tape, std::size_t at) noexcept {
    switch (static_cast<char>(tape[at] >> 56)) {
      case '[':
      case '{':
        return static_cast<std::uint32_t>(tape[at]);
      case 'l':
      case 'u':
      case 'd':
        return at + 2;
      default:
        return at + 1;
    }
  }
  static std::string_view TapeString(const std::uint64_t* tape, const std::uint8_t* strings, std::size_t at) noexcept {
    const std::size_t off = tape[at] & ((std::uint64_t{1} << 56) - 1);
    std::uint32_t len;
    std::memcpy(&len, strings + off, sizeof len);
    return {reinterpret_cast<const char*>(strings + off + sizeof len), len};
  }

  friend class JsonViewIterator;
  friend struct JsonTape;
  JsonView(const JsonTapeDoc* doc, std::size_t at) noexcept : node_(doc), at_(at) {}

  // A node of an ordered document (at_ == 0), or the document of the fast
  // reader whose tape the view looks at, at place at_ (never 0: the tape's
  // first word is not a value).
  const void* node_ = nullptr;
  std::size_t at_ = 0;
};

class JsonViewIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonView;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = JsonView;
  JsonView operator*() const noexcept { return at_; }
  JsonViewIterator& operator++() noexcept {
    if (at_.at_ != 0) {
      at_.at_ = JsonView::TapeAfter(at_.Doc()->tape, at_.at_);
    } else {
      NextNode();
    }
    return *this;
  }
  bool operator==(const JsonViewIterator& o) const noexcept {
    return at_.node_ == o.at_.node_ && at_.at_ == o.at_.at_;
  }
  bool operator!=(const JsonViewIterator& o) const noexcept { return !(*this == o); }

 private:
  friend class JsonView;
  // The next element of an ordered document's array.
  void NextNode() noexcept;
  JsonView at_;
};

inline JsonViewIterator JsonView::begin() const noexcept {
  JsonViewIterator it;
  if (at_ == 0) return NodesBegin();
  if (Kind() == '[') it.at_ = JsonView(Doc(), at_ + 1);
  return it;
}

inline JsonViewIterator JsonView::end() const noexcept {
  JsonViewIterator it;
  if (at_ == 0) return NodesEnd();
  if (Kind() == '[') it.at_ = JsonView(Doc(), static_cast<std::uint32_t>(Doc()->tape[at_]) - 1);
  return it;
}

// A document read by ReadJson. Move-only and small (a move copies four
// words); views into it stay valid when it is moved.
class JsonDoc {
 public:
  JsonDoc() = default;
  JsonDoc(JsonDoc&& o) noexcept
      : parser_(std::move(o.parser_)), ordered_(std::move(o.ordered_)), root_(std::exchange(o.root_, JsonView())) {}
  JsonDoc& operator=(JsonDoc&& o) noexcept {
    parser_ = std::move(o.parser_);
    ordered_ = std::move(o.ordered_);
    root_ = std::exchange(o.root_, JsonView());
    return *this;
  }
  ~JsonDoc() = default;

  // A document that did not read has no top value (every document that
  // reads has one).
  bool ok() const noexcept { return ordered_ == nullptr || !root_.missing(); }
  // The error ParseJson gives for the same text (no error when ok()).
  const Error& error() const noexcept;
  // The top value; missing when the text did not read.
  JsonView root() const noexcept { return root_; }
  // Whether the fast reader took the document (for tests and benchmarks).
  bool read_fast() const noexcept { return parser_ != nullptr; }
  // The whole document as an ordered document (null when it did not read).
  Json TakeJson() &&;

  struct Parser;
  // Gives a parser back to this thread's pool (or frees it).
  struct ParserReturn {
    void operator()(Parser* p) const noexcept;
  };
  // What the ordered reader made of a text the fast reader did not take:
  // the document, or the error.
  struct Ordered;
  struct OrderedDelete {
    void operator()(Ordered* o) const noexcept;
  };

 private:
  // ReadJson and ReadJsonInside (base/json_inside.h) read through it.
  friend JsonDoc ReadJsonText(std::string_view text, const JsonLimits& limits, bool readable_after);
  std::unique_ptr<Parser, ParserReturn> parser_;
  std::unique_ptr<Ordered, OrderedDelete> ordered_;
  JsonView root_;
};

// Reads one JSON document; see the top of this file.
JsonDoc ReadJson(std::string_view text, const JsonLimits& limits = {});

// The ordered document reader by itself, without the fast reader: what
// ReadJson and ParseJson fall back on, and the reference of their tests.
Result<Json> ParseJsonOrdered(std::string_view text, const JsonLimits& limits = {});

// While one lives, ReadJson and ParseJson on this thread read every
// document with ParseJsonOrdered: the reference that tests compare the fast
// reading with.
class OrderedJsonReading {
 public:
  OrderedJsonReading();
  ~OrderedJsonReading();
  OrderedJsonReading(const OrderedJsonReading&) = delete;
  OrderedJsonReading& operator=(const OrderedJsonReading&) = delete;

 private:
  bool was_;
};

}  // namespace base
