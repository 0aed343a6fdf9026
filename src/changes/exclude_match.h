// The predicate of one exclude rule. A predicate made by one of the rule
// builders (segment names, base names, extensions, ...) also keeps its kind
// and its list, so that a rule set can answer for all such rules at once;
// any other callable is kept as it is and called in its turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace changes {

struct ExcludeCtx;

class ExcludeMatch {
 public:
  using Fn = std::function<bool(const ExcludeCtx&)>;
  enum class Kind : std::uint8_t {
    kCustom,            // only the callable knows
    kSegments,          // any segment equals a word (exact case)
    kBasenames,         // a file whose base name equals a word (exact case)
    kBasenamePrefixes,  // a file named a word or the word + "." + more, unless exempt
    kSegmentSuffixes,   // any segment longer than a word ends with it (any case)
    kSegmentPrefixes,   // any segment starts with a word (any case)
    kExts,              // a file whose lower-cased name ends with a word
    kExtsThen,          // such a file, when the callable agrees too (it says
                        // no to every other entry)
  };

  ExcludeMatch() = default;
  ExcludeMatch(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ExcludeMatch> &&
                                              std::is_invocable_r_v<bool, F&, const ExcludeCtx&>>>
  ExcludeMatch(F&& f) {  // NOLINT: a plain predicate converts implicitly
    Fn fn(std::forward<F>(f));
    if (fn) data_ = std::make_shared<const Data>(Data{Kind::kCustom, {}, {}, std::move(fn)});
  }
  // A builder's predicate: `fn` answers alone; kind and lists describe it.
  static ExcludeMatch Made(Kind kind, std::vector<std::string> words, std::vector<std::string> exempt, Fn fn) {
    ExcludeMatch m;
    m.data_ = std::make_shared<const Data>(Data{kind, std::move(words), std::move(exempt), std::move(fn)});
    return m;
  }

  bool operator()(const ExcludeCtx& c) const { return data_ && data_->fn(c); }
  explicit operator bool() const { return data_ != nullptr; }
  friend bool operator==(const ExcludeMatch& m, std::nullptr_t) { return !m; }

  Kind kind() const { return data_ ? data_->kind : Kind::kCustom; }
  // The words as the predicate compares them (lower-cased for the kinds
  // that ignore case), and the exempt suffixes of kBasenamePrefixes.
  const std::vector<std::string>& words() const { return data_ ? data_->words : Empty(); }
  const std::vector<std::string>& exempt() const { return data_ ? data_->exempt : Empty(); }
  // Equal for copies of one predicate, different for any other.
  const void* id() const { return data_.get(); }

 private:
  struct Data {
    Kind kind;
    std::vector<std::string> words, exempt;
    Fn fn;
  };
  static const std::vector<std::string>& Empty() {
    static const std::vector<std::string> none;
    return none;
  }
  std::shared_ptr<const Data> data_;
};

}  // namespace changes
