/*
 * Works out where the configuration folder and the folders beside it lie, and joins path parts by
 * the rules of a given system. The root is the value of the variable named by kConfigDirEnv if
 * that is not blank, else ".marrowbay" under the home folder. The protected and gate roots are
 * that same text with a suffix. An empty string means that no root is known and is passed on as
 * such. Functions ending in For take their inputs as arguments; their short forms fill in the
 * host's values.
 */
#include "vocab/config_roots.h"

#include <cstdlib>

#include "platform/paths.h"

namespace vocab {
namespace {

// Length of the white-space rune at the front of s (0 when there is none):
// ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reading past the end gives 0, so a rune cut off at the end of the text matches nothing.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // The length must match exactly, so that the tail is one whole rune. For U+00A0 the last byte
    // alone gives 0, and the two bytes C2 A0 give 2.
    if (SpaceAtFront(tail) == len) return len;
  }
  return 0;
}

// The result is a view into the caller's text, which has to outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// Lexical clean of a slash-separated path: one slash between elements, no
// "." elements, ".." removing the element before it (or kept at the front
// of a relative path, dropped at the root).
std::string CleanSlashPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  // dotdot marks the part of out that a later ".." may not remove. For "../a/.." it is 2 after the
  // first element, so "a" goes and ".." stays.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator left before the removed element.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
        if (rooted && out.empty()) out = std::string("/");
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root already ends in a slash, so one is added only after an earlier element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string WithSuffix(const std::string& root, const char* suffix) {
  // An unknown root must stay empty; with the suffix added it would turn into a relative path such
  // as "-gate".
  return root.empty() ? std::string() : root + suffix;
}

std::string Home() {
  auto home = platform::HomeDir();
  return home.ok() ? *home : std::string();
}

}  // namespace

std::string ProcessGetenv(const std::string& name) {
  // A variable that is unset and one that is set to nothing both come back as "".
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// On Windows separators are trimmed at the ends of each part, so {"C:\", "a/b"} gives "C:\a\b",
// and "." or ".." elements stay in. On POSIX the joined text is cleaned lexically.
std::string JoinForOS(platform::Os os, const std::vector<std::string>& parts) {
  if (os == platform::Os::kWindows) {
    std::string out;
    bool first = true;
    for (const auto& part : parts) {
      std::string e = part;
      for (char& c : e) {
        if (c == '/') c = '\\';
      }
      size_t lead = e.find_first_not_of('\\');
      if (lead == std::string::npos) continue;  // empty or separators only
      size_t end = e.find_last_not_of('\\');
      std::string core = e.substr(lead, end - lead + 1);
      if (first) {
        // A rooted ("\x") or UNC ("\\server\share") first element stays so;
        // dropping its separators would make the result relative.
        if (lead >= 2) {
          out = std::string(2, '\\');
        } else if (lead == 1) {
          out = std::string(1, '\\');
        }
        out += core;
        first = false;
      } else {
        out += '\\';
        out += core;
      }
    }
    return out;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty parts at the front are skipped, since {"", "a"} would otherwise become the rooted
    // "/a".
    if (parts[i].empty()) continue;
    std::string joined;
    for (size_t j = i; j < parts.size(); ++j) {
      if (j > i) joined += '/';
      joined += parts[j];
    }
    return CleanSlashPath(joined);
  }
  return "";
}

// A trailing separator would put "-protected" and "-gate" inside the root
// ("/x/state/-protected") instead of beside it. A root folder ("/", "D:\")
// keeps its separator.
static std::string_view WithoutTrailingSeparators(platform::Os os, std::string_view p) {
  auto sep = [&](char c) { return c == '/' || (os == platform::Os::kWindows && c == '\\'); };
  // The size test keeps "/" whole and the colon test keeps "D:\", while "/x/state/" is cut to
  // "/x/state".
  while (p.size() > 1 && sep(p.back()) && !(os == platform::Os::kWindows && p[p.size() - 2] == ':')) {
    p.remove_suffix(1);
  }
  return p;
}

std::string MarrowBayConfigRootFor(platform::Os os, const std::string& home, const GetenvFn& getenv) {
  if (getenv) {
    std::string value = getenv(kConfigDirEnv);
    std::string_view trimmed = TrimBlanks(value);
    if (!trimmed.empty()) return std::string(WithoutTrailingSeparators(os, trimmed));
  }
  // A blank home gives no root at all, rather than a ".marrowbay" relative to the current folder.
  if (TrimBlanks(home).empty()) return "";
  return JoinForOS(os, {home, ".marrowbay"});
}

std::string MarrowBayProtectedRootFor(const std::string& home, const GetenvFn& getenv) {
  return WithSuffix(MarrowBayConfigRootFor(platform::HostOs(), home, getenv), "-protected");
}

std::string MarrowBayGateRootFor(const std::string& home, const GetenvFn& getenv) {
  return WithSuffix(MarrowBayConfigRootFor(platform::HostOs(), home, getenv), "-gate");
}

std::string MarrowBayConfigRoot() { return MarrowBayConfigRootFor(platform::HostOs(), Home(), ProcessGetenv); }
std::string MarrowBayProtectedRoot() { return MarrowBayProtectedRootFor(Home(), ProcessGetenv); }
std::string MarrowBayGateRoot() { return MarrowBayGateRootFor(Home(), ProcessGetenv); }

// The first entry lies beside the root and is made by plain appending, so root must come without a
// trailing separator. The others lie inside it.
std::vector<std::string> MarrowBayIdentityRootsFor(platform::Os os, const std::string& root) {
  if (TrimBlanks(root).empty()) return {};
  return {
      root + "-protected",
      JoinForOS(os, {root, "config.json"}),
      JoinForOS(os, {root, "provider_profiles.json"}),
      JoinForOS(os, {root, "workspaces"}),
  };
}

// The list is filled only when the variable names a folder; the default root under the home folder
// is not reported here.
std::vector<std::string> MarrowBayIdentityDenyRootsFor(platform::Os os, const GetenvFn& getenv) {
  if (!getenv) return {};
  std::string value = getenv(kConfigDirEnv);
  std::string_view trimmed = TrimBlanks(value);
  if (trimmed.empty()) return {};
  return MarrowBayIdentityRootsFor(os, std::string(WithoutTrailingSeparators(os, trimmed)));
}

std::vector<std::string> MarrowBayIdentityDenyRoots() {
  return MarrowBayIdentityDenyRootsFor(platform::HostOs(), ProcessGetenv);
}

}  // namespace vocab
