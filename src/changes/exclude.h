// The ordered exclude rules that keep dependencies, build products, runtime
// logs and credentials out of manifests, scans and plain-folder baselines.
// The first matching rule decides; callers copy the default set and drop or
// add rules by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "changes/exclude_match.h"

namespace changes {

// "CREDENTIAL", "PRIVATE_KEY_MATERIAL", "HIGH_RISK_SIGNING_SECRET" or empty.
using SecretClass = std::string;
inline constexpr std::string_view kClassCredential = "CREDENTIAL";
inline constexpr std::string_view kClassPrivateKey = "PRIVATE_KEY_MATERIAL";
inline constexpr std::string_view kClassSigning = "HIGH_RISK_SIGNING_SECRET";

// What a rule's predicate sees. Check fills the derived fields once, so the
// predicates neither split the path again nor allocate.
struct ExcludeCtx {
  std::string_view Rel;  // relative path
  std::string_view Abs;  // absolute path
  bool IsDir = false;
  int64_t Size = 0;  // 0 for folders
  // Set by a walk that checked the entry's folder (every folder above it)
  // against the same rules and entered it because none matched: the rules
  // that look at every name of the path then need to look at the last one
  // only. Left false, the whole path is looked at.
  bool ParentLetThrough = false;

  // Derived by Check: "\" read as "/", the non-empty segments of Rel, the
  // last one (the base name) and its lower-cased form.
  std::vector<std::string_view> segments;
  std::string_view base;
  std::string baseLower;
  std::string relBuf, absBuf;  // storage when "\" had to be replaced
  void Prepare();

  static ExcludeCtx For(std::string_view rel, std::string_view abs, bool is_dir, int64_t size) {
    ExcludeCtx c;
    c.Rel = rel;
    c.Abs = abs;
    c.IsDir = is_dir;
    c.Size = size;
    return c;
  }
};

struct ExcludeRule {
  std::string Name;
  std::string Reason;
  ExcludeMatch Match;  // empty: never matches
  SecretClass Class;
};

class ExcludeMatcher;

// Holds the matcher compiled from a set's rules. Copies share it: it names
// rules by their place and predicate, not by address.
class ExcludeMatcherSlot {
 public:
  ExcludeMatcherSlot() = default;
  ExcludeMatcherSlot(const ExcludeMatcherSlot& o);
  ExcludeMatcherSlot& operator=(const ExcludeMatcherSlot& o);
  ~ExcludeMatcherSlot();
  // The matcher of `rules`, compiled anew when the rules changed since.
  const ExcludeMatcher& For(const std::vector<ExcludeRule>& rules) const;

 private:
  mutable std::atomic<const ExcludeMatcher*> fast_{nullptr};
  mutable std::mutex mu_;
  mutable std::shared_ptr<const ExcludeMatcher> owned_;
};

struct ExcludeSet {
  std::vector<ExcludeRule> Rules;

  void Add(ExcludeRule r) { Rules.push_back(std::move(r)); }
  // A copy without the rules of these names.
  ExcludeSet Without(std::initializer_list<std::string_view> names) const;
  // The first rule that matches, or null. Backslashes in both paths count as
  // forward slashes.
  const ExcludeRule* Check(const ExcludeCtx& ctx) const;
  // The same on a context the caller keeps and reuses (its buffers too).
  const ExcludeRule* CheckIn(ExcludeCtx& ctx) const;
  // The same on a context that CheckIn (of any set) has just prepared for
  // the same paths: the paths are not read again.
  const ExcludeRule* CheckPrepared(const ExcludeCtx& ctx) const;
  // The first matching rule found by calling every predicate in order, the
  // way the rules are defined; CheckIn answers the same, faster.
  const ExcludeRule* CheckOneByOne(ExcludeCtx& ctx) const;
  std::vector<std::string> Names() const;

 private:
  // Rules may be changed between checks (not while other threads check):
  // the matcher notices and compiles them again.
  ExcludeMatcherSlot matcher_;
};

// The twenty default rules, freshly built.
ExcludeSet DefaultFileExcludes();

// The non-empty segments of a path with "\" read as "/".
std::vector<std::string> FilePathSegments(std::string_view p);
// Five "-"-separated groups of 8, 4, 4, 4 and 12 hex digits (either case).
bool FileLooksLikeUUID(std::string_view s);
// A ".jsonl" session log of a coding agent (below ".claude/projects/", or a
// UUID-named file below a "projects" folder).
bool FileIsClaudeSessionLog(const ExcludeCtx& c);

// Predicate kinds the rules are built from. Each records its kind and list,
// so that a set can compile its rules into one matcher.
ExcludeMatch ExcludeSegments(std::vector<std::string> names);
ExcludeMatch ExcludeBasenames(std::vector<std::string> names);
ExcludeMatch ExcludeBasenamePrefixes(std::vector<std::string> names, std::vector<std::string> exempt_suffixes);
ExcludeMatch ExcludeSegmentSuffixes(std::vector<std::string> suffixes);
ExcludeMatch ExcludeSegmentPrefixes(std::vector<std::string> prefixes);
ExcludeMatch ExcludeExts(std::vector<std::string> exts);

}  // namespace changes
