/*
 * Compiles a rule list into tables and answers with the lowest index of a rule that matches a
 * prepared path. Exact names go into a hash table, suffixes, prefixes and extensions into lists
 * bucketed by one byte, and rules that need their callable into others_. First passes one `best`
 * index through these tables; each can only lower it, and a table or entry that could not do so is
 * skipped. The constructor does all the building, and Fits tells whether the tables still belong
 * to a given list.
 */
#include "changes/exclude_matcher.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/unicode.h"
#include "changes/exclude.h"

namespace changes {
namespace {

using Kind = ExcludeMatch::Kind;

// Names are short: their first and last eight bytes and their length
// spread them well enough for a table of a few dozen.
std::uint64_t HashOf(std::string_view s) {
  std::uint64_t a = 0, b = 0;
  if (s.size() >= 8) {
    // For 8 to 15 bytes the two loads overlap, and up to 16 they cover the whole name. Longer
    // names that differ only in the middle collide, which the text comparison in Insert and Find
    // resolves.
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + s.size() - 8, 8);
  } else {
    for (unsigned char c : s) a = (a << 8) | c;
  }
  std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ s.size()) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

unsigned char AsciiLower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// `s` and the lower-cased `w` agree byte for byte once `s` is folded to
// ASCII lower case.
bool EqualFolded(std::string_view s, std::string_view w) {
  // Reads w.size() bytes of `s`, so callers check the length first. Any further bytes of `s` are
  // ignored, which is why this also serves as a prefix test.
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (AsciiLower(s[i]) != static_cast<unsigned char>(w[i])) return false;
  }
  return true;
}

// The last (first) bytes are compared before the rest: most names differ
// there already.
inline bool EndsWith(std::string_view s, std::string_view suf) {
  if (s.size() < suf.size()) return false;
  if (suf.empty()) return true;
  if (s.back() != suf.back()) return false;
  return std::memcmp(s.data() + s.size() - suf.size(), suf.data(), suf.size() - 1) == 0;
}

inline bool StartsWith(std::string_view s, std::string_view pre) {
  if (s.size() < pre.size()) return false;
  if (pre.empty()) return true;
  if (s.front() != pre.front()) return false;
  return std::memcmp(s.data() + 1, pre.data() + 1, pre.size() - 1) == 0;
}

}  // namespace

// Runs once, after the last Add. Words are first ordered by rule, and the second sort is stable,
// so each bucket keeps that order. Searches depend on it: they stop at the first hit or at the
// first rule not below `best`.
void ExcludeMatcher::Words::Group(bool by_last) {
  std::stable_sort(all.begin(), all.end(), [](const Word& a, const Word& b) { return a.rule < b.rule; });
  for (const Word& w : all) {
    lowest = std::min(lowest, w.rule);
    if (w.text.empty()) {
      // An empty word has no byte to be grouped by and fits any text, so its lowest rule is all
      // that needs keeping.
      empty = std::min(empty, w.rule);
    } else {
      grouped.push_back(w);
    }
  }
  auto key = [by_last](const Word& w) {
    return static_cast<unsigned char>(by_last ? w.text.back() : w.text.front());
  };
  std::stable_sort(grouped.begin(), grouped.end(), [&](const Word& a, const Word& b) { return key(a) < key(b); });
  std::size_t at = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    // Bucket b runs from from[b] up to from[b + 1]. For the suffixes ".a" (97) and ".o" (111),
    // from[97] is 0, from[98] to from[111] are 1 and from[112] is 2.
    from[b] = static_cast<std::uint32_t>(at);
    while (at < grouped.size() && key(grouped[at]) == b) ++at;
  }
  // The extra entry gives byte 255 an end as well.
  from[256] = static_cast<std::uint32_t>(grouped.size());
}

// A new slot has its text but still counts as free until seg or base is set, so the caller must
// set one of them before the next Insert.
ExcludeMatcher::Name& ExcludeMatcher::Insert(std::string_view s) {
  // At most half the slots are filled, so a probe always meets a free one and ends. With 16 slots
  // the ninth name makes 18 > 16 and the table grows to 32, a power of two as mask_ requires.
  if ((nameCount_ + 1) * 2 > names_.size()) {
    std::vector<Name> old = std::move(names_);
    names_.assign(std::max<std::size_t>(16, old.size() * 2), Name{});
    mask_ = names_.size() - 1;
    nameCount_ = 0;
    for (Name& n : old) {
      if (n.seg == kNone && n.base == kNone) continue;
      // Does not grow again, since the names just moved out filled at most half of a table of half
      // this size.
      Name& slot = Insert(n.text);
      slot = std::move(n);
    }
  }
  for (std::size_t i = HashOf(s) & mask_;; i = (i + 1) & mask_) {
    Name& n = names_[i];
    if (n.seg == kNone && n.base == kNone) {
      n.text.assign(s);
      ++nameCount_;
      return n;
    }
    if (n.text == s) return n;
  }
}

const ExcludeMatcher::Name* ExcludeMatcher::Find(std::string_view s) const {
  // A table that never took a name has no slots to probe.
  if (nameCount_ == 0) return nullptr;
  for (std::size_t i = HashOf(s) & mask_;; i = (i + 1) & mask_) {
    const Name& n = names_[i];
    if (n.seg == kNone && n.base == kNone) return nullptr;
    if (n.text == s) return &n;
  }
}

ExcludeMatcher::ExcludeMatcher(const std::vector<ExcludeRule>& rules) {
  ids_.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const ExcludeMatch& m = rules[i].Match;
    const auto rule = static_cast<std::uint32_t>(i);
    // Recorded even for a rule that never matches, so that ids_ keeps the same positions as the
    // rule list.
    ids_.push_back(m.id());
    if (!m) continue;  // never matches
    switch (m.kind()) {
      case Kind::kSegments:
      case Kind::kBasenames:
        for (const auto& w : m.words()) {
          Name& n = Insert(w);
          std::uint32_t& at = m.kind() == Kind::kSegments ? n.seg : n.base;
          // A name listed by several rules keeps the lowest. Segment and base-name rules share the
          // slot but not the field, so neither hides the other.
          at = std::min(at, rule);
          nameLowest_ = std::min(nameLowest_, rule);
        }
        break;
      case Kind::kSegmentSuffixes:
        for (const auto& w : m.words()) suffixes_.Add(w, rule);
        break;
      case Kind::kSegmentPrefixes:
        for (const auto& w : m.words()) prefixes_.Add(w, rule);
        break;
      case Kind::kExts:
        for (const auto& w : m.words()) exts_.Add(w, rule);
        break;
      case Kind::kBasenamePrefixes:
        basePrefixes_.push_back({rule, m.words(), m.exempt()});
        break;
      case Kind::kExtsThen:
        others_.push_back({rule, m.words()});
        break;
      case Kind::kCustom:
        others_.push_back({rule, {}});
        break;
    }
  }
  suffixes_.Group(true);
  prefixes_.Group(false);
  exts_.Group(true);
}

// Compares predicates by identity and position only; a changed Name, Reason or Class needs no new
// tables.
bool ExcludeMatcher::Fits(const std::vector<ExcludeRule>& rules) const {
  if (rules.size() != ids_.size()) return false;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (rules[i].Match.id() != ids_[i]) return false;
  }
  return true;
}

// Lowers `best` to the lowest rule that one segment of the path matches
// among the segment names, suffixes and prefixes (and the base names, for
// the last segment of a file).
void ExcludeMatcher::Segment(std::string_view seg, bool last, bool file, std::uint32_t& best) const {
  if (nameLowest_ < best) {
    if (const Name* n = Find(seg)) {
      best = std::min(best, n->seg);
      if (last && file) best = std::min(best, n->base);
    }
  }
  const bool suffixes = suffixes_.lowest < best, prefixes = prefixes_.lowest < best;
  if (!suffixes && !prefixes) return;
  if (base::IsAscii(seg)) {
    if (suffixes) {
      best = std::min(best, suffixes_.empty);  // a segment is never empty
      const unsigned char b = AsciiLower(seg.back());
      for (std::uint32_t i = suffixes_.from[b]; i < suffixes_.from[b + 1]; ++i) {
        const Word& w = suffixes_.grouped[i];
        if (w.rule >= best) break;
        if (seg.size() > w.text.size() && EqualFolded(seg.substr(seg.size() - w.text.size()), w.text)) {
          best = w.rule;
          break;
        }
      }
    }
    // Tested again because a suffix may just have lowered `best` below every prefix rule.
    if (prefixes_.lowest < best) {
      best = std::min(best, prefixes_.empty);
      const unsigned char b = AsciiLower(seg.front());
      for (std::uint32_t i = prefixes_.from[b]; i < prefixes_.from[b + 1]; ++i) {
        const Word& w = prefixes_.grouped[i];
        if (w.rule >= best) break;
        if (seg.size() >= w.text.size() && EqualFolded(seg, w.text)) {
          best = w.rule;
          break;
        }
      }
    }
    return;
  }
  // Beyond ASCII the segment is lower-cased as a whole, as the predicates do.
  const std::string lower = base::ToLower(seg);
  for (const Word& w : suffixes_.all) {
    if (w.rule >= best) break;
    // The length test uses the segment as given, not its lower-cased copy, exactly as
    // ExcludeSegmentSuffixes does; the two must stay alike.
    if (seg.size() > w.text.size() && EndsWith(lower, w.text)) {
      best = w.rule;
      break;
    }
  }
  for (const Word& w : prefixes_.all) {
    if (w.rule >= best) break;
    if (StartsWith(lower, w.text)) {
      best = w.rule;
      break;
    }
  }
}

std::uint32_t ExcludeMatcher::First(const std::vector<ExcludeRule>& rules, const ExcludeCtx& ctx) const {
  // With the default rules, the file "a/vendor/x.o" gets 4 from "vendor". The extension table
  // starts at rule 10 and is skipped, the two ".jsonl" rules fail on the name, and 4 is returned.
  std::uint32_t best = kNone;
  const bool file = !ctx.IsDir;
  const auto& segs = ctx.segments;
  // Below a folder these rules let through, only the last name can match
  // a segment rule: every other one was a name of that folder's path.
  const std::size_t from = ctx.ParentLetThrough && !segs.empty() ? segs.size() - 1 : 0;
  for (std::size_t i = from; i < segs.size(); ++i) Segment(segs[i], i + 1 == segs.size(), file, best);
  if (file) {
    // A path such as "/" has no segments, so Segment never ran; an empty name in a base-name rule
    // can still match here.
    if (segs.empty() && nameLowest_ < best) {
      if (const Name* n = Find(ctx.base)) best = std::min(best, n->base);
    }
    if (exts_.lowest < best) {
      best = std::min(best, exts_.empty);
      const std::string_view lower = ctx.baseLower;
      if (!lower.empty()) {
        const auto b = static_cast<unsigned char>(lower.back());
        for (std::uint32_t i = exts_.from[b]; i < exts_.from[b + 1]; ++i) {
          const Word& w = exts_.grouped[i];
          if (w.rule >= best) break;
          if (EndsWith(lower, w.text)) {
            best = w.rule;
            break;
          }
        }
      }
    }
    // Entries are in rule order, so the first one that names the file without exempting it is the
    // lowest. An exempt file goes on to the next entry.
    for (const BasePrefix& p : basePrefixes_) {
      if (p.rule >= best) break;
      const std::string_view base = ctx.base;
      bool named = false;
      for (const auto& n : p.names) {
        if (base == n || (base.size() > n.size() && StartsWith(base, n) && base[n.size()] == '.')) {
          named = true;
          break;
        }
      }
      if (!named) continue;
      bool exempt = false;
      for (const auto& e : p.exempt) {
        if (EndsWith(ctx.baseLower, e)) {
          exempt = true;
          break;
        }
      }
      if (!exempt) {
        best = p.rule;
        break;
      }
    }
  }
  // Callables come last, so those at or above the rule already found are not called.
  for (const Other& o : others_) {
    if (o.rule >= best) break;
    if (!o.exts.empty()) {
      if (!file) continue;
      const std::string_view lower = ctx.baseLower;
      if (std::none_of(o.exts.begin(), o.exts.end(), [&](const std::string& e) { return EndsWith(lower, e); })) continue;
    }
    // This rule is below `best` and others_ is in rule order, so nothing lower can follow.
    if (rules[o.rule].Match(ctx)) return o.rule;
  }
  return best;
}

}  // namespace changes
