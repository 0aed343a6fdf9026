// The ordered exclude rules that keep dependencies, build products, runtime
// logs and credentials out of manifests, scans and plain-folder baselines.
// The first matching rule decides; callers copy the default set and drop or
// add rules by name.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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
  std::function<bool(const ExcludeCtx&)> Match;  // empty: never matches
  SecretClass Class;
};

struct ExcludeSet {
  std::vector<ExcludeRule> Rules;

  void Add(ExcludeRule r) { Rules.push_back(std::move(r)); }
  // A copy without the rules of these names.
  ExcludeSet Without(std::initializer_list<std::string_view> names) const;
  // The first rule that matches, or null. Backslashes in both paths count as
  // forward slashes.
  const ExcludeRule* Check(ExcludeCtx ctx) const { return CheckIn(ctx); }
  // The same on a context the caller keeps and reuses (its buffers too).
  const ExcludeRule* CheckIn(ExcludeCtx& ctx) const;
  std::vector<std::string> Names() const;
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

// Predicate kinds the rules are built from.
std::function<bool(const ExcludeCtx&)> ExcludeSegments(std::vector<std::string> names);
std::function<bool(const ExcludeCtx&)> ExcludeBasenames(std::vector<std::string> names);
std::function<bool(const ExcludeCtx&)> ExcludeBasenamePrefixes(std::vector<std::string> names,
                                                               std::vector<std::string> exempt_suffixes);
std::function<bool(const ExcludeCtx&)> ExcludeSegmentSuffixes(std::vector<std::string> suffixes);
std::function<bool(const ExcludeCtx&)> ExcludeSegmentPrefixes(std::vector<std::string> prefixes);
std::function<bool(const ExcludeCtx&)> ExcludeExts(std::vector<std::string> exts);

}  // namespace changes
