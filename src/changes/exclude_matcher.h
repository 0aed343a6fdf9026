// A rule set compiled for checking many paths: the names of all segment and
// base-name rules in one table, the case-folded suffixes, prefixes and
// extensions sorted by their last or first byte, each word with the lowest
// rule that holds it. A check finds the lowest matching rule among those and
// calls the remaining predicates (rules of no known kind) only when they come
// earlier, so the first matching rule is the one the rules give in order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace changes {

struct ExcludeCtx;
struct ExcludeRule;

class ExcludeMatcher {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit ExcludeMatcher(const std::vector<ExcludeRule>& rules);
  // Whether `rules` are still the rules this matcher was compiled from
  // (the same predicates in the same places).
  bool Fits(const std::vector<ExcludeRule>& rules) const;
  // The place of the first rule of `rules` that matches the prepared
  // context, or kNone.
  std::uint32_t First(const std::vector<ExcludeRule>& rules, const ExcludeCtx& ctx) const;

 private:
  struct Name {
    std::string text;
    std::uint32_t seg = kNone;   // lowest segment rule listing it
    std::uint32_t base = kNone;  // lowest base-name rule listing it
  };
  struct Word {
    std::string text;
    std::uint32_t rule = kNone;
  };
  // Words of one kind: all of them by rule, and the non-empty ones grouped
  // by one byte (their last or first) and by rule within a group.
  struct Words {
    std::vector<Word> all;
    std::vector<Word> grouped;
    std::array<std::uint32_t, 257> from{};
    std::uint32_t empty = kNone;  // lowest rule with an empty word
    std::uint32_t lowest = kNone;
    void Add(std::string_view w, std::uint32_t rule) { all.push_back({std::string(w), rule}); }
    void Group(bool by_last);
  };
  struct BasePrefix {
    std::uint32_t rule;
    std::vector<std::string> names, exempt;
  };

  const Name* Find(std::string_view s) const;
  Name& Insert(std::string_view s);
  void Segment(std::string_view seg, bool last, bool file, std::uint32_t& best) const;

  std::vector<const void*> ids_;
  std::vector<Name> names_;  // open addressing, a power of two of slots
  std::size_t mask_ = 0;
  std::size_t nameCount_ = 0;
  std::uint32_t nameLowest_ = kNone;
  Words suffixes_, prefixes_, exts_;
  std::vector<BasePrefix> basePrefixes_;
  // Rules the callable decides, in order; `exts`: asked only about files
  // whose lower-cased name ends with one of them.
  struct Other {
    std::uint32_t rule;
    std::vector<std::string> exts;
  };
  std::vector<Other> others_;
};

}  // namespace changes
