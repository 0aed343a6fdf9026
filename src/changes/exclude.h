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
// predicates do not split the path again and again.
struct ExcludeCtx {
  std::string Rel;  // relative path, forward slashes
  std::string Abs;  // absolute path, forward slashes
  bool IsDir = false;
  int64_t Size = 0;  // 0 for folders

  // Derived by Prepare(): the non-empty "/"-separated segments of Rel and
  // the last one (the base name).
  std::vector<std::string_view> segments;
  std::string_view base;
  void Prepare();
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
  const ExcludeRule* Check(ExcludeCtx ctx) const;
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
