#include "vocab/win_path.h"

#include <vector>

#include "base/unicode.h"

namespace vocab {
namespace {

bool IsWinSep(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool HasDrive(std::string_view p) { return p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':'; }

// The elements of a path below its root, '\' and '/' alike.
std::vector<std::string_view> WinElements(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !IsWinSep(rest[j])) ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// An element as Windows opens it: trailing spaces and dots dropped, except
// from an element of dots alone ("." and ".." keep their meaning).
std::string_view TrimElement(std::string_view e) {
  while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
  if (e.find_first_not_of('.') == std::string_view::npos) return e;
  while (!e.empty() && (e.back() == '.' || e.back() == ' ')) e.remove_suffix(1);
  return e;
}

// Root and the rest of a path in the absolute form, the root written as
// WinFullPath writes it ("C:\", "\\server\share\").
struct RootAndRest {
  std::string root;
  std::string_view rest;
};

// "\\?\" and "\\.\" before a drive or "UNC\" name the same file as the
// plain form.
std::string_view WithoutLongPrefix(std::string_view p, bool* unc) {
  *unc = false;
  if (p.size() < 4 || !IsWinSep(p[0]) || !IsWinSep(p[1]) || (p[2] != '?' && p[2] != '.') || !IsWinSep(p[3])) {
    return p;
  }
  std::string_view after = p.substr(4);
  if (HasDrive(after)) return after;
  if (after.size() >= 4 && (after[0] == 'U' || after[0] == 'u') && (after[1] == 'N' || after[1] == 'n') &&
      (after[2] == 'C' || after[2] == 'c') && IsWinSep(after[3])) {
    *unc = true;
    return after.substr(4);
  }
  return p;
}

RootAndRest SplitAbsolute(std::string_view p) {
  bool unc = false;
  p = WithoutLongPrefix(p, &unc);
  if (!unc && HasDrive(p)) return {std::string(p.substr(0, 2)) + "\\", p.substr(std::min<std::size_t>(3, p.size()))};
  if (!unc) p.remove_prefix(2);  // the "\\" of a UNC path
  // \\server\share\: the first two elements are the root.
  std::string root = "\\\\";
  std::size_t i = 0;
  for (int n = 0; n < 2; ++n) {
    while (i < p.size() && IsWinSep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !IsWinSep(p[j])) ++j;
    if (j == i) break;
    root.append(p.substr(i, j - i));
    root += '\\';
    i = j;
  }
  return {root, p.substr(i)};
}

// root + the elements, "." and ".." taken, never above the root.
std::string Joined(std::string root, const std::vector<std::string_view>& elements, bool rooted) {
  std::vector<std::string_view> kept;
  for (std::string_view e : elements) {
    e = TrimElement(e);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = std::move(root);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\\';
    out.append(kept[i]);
  }
  return out;
}

// A path that could not be placed, cleaned lexically as it stands.
std::string Unplaced(std::string_view p, WinPathForm form) {
  std::string prefix;
  if (form == WinPathForm::kDriveRelative) {
    prefix = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  } else if (form == WinPathForm::kRootRelative) {
    prefix = "\\";
  }
  std::string out = Joined(prefix, WinElements(p), form == WinPathForm::kRootRelative);
  return out.empty() ? "." : out;
}

std::string Folded(std::string_view full) { return base::CaseFold(full); }

}  // namespace

WinPathForm WinFormOf(std::string_view p) {
  if (HasDrive(p)) return p.size() >= 3 && IsWinSep(p[2]) ? WinPathForm::kAbsolute : WinPathForm::kDriveRelative;
  if (p.size() >= 2 && IsWinSep(p[0]) && IsWinSep(p[1])) return WinPathForm::kAbsolute;
  if (!p.empty() && IsWinSep(p[0])) return WinPathForm::kRootRelative;
  return WinPathForm::kRelative;
}

std::string WinFullPath(std::string_view path, std::string_view base) {
  const WinPathForm form = WinFormOf(path);
  if (form == WinPathForm::kAbsolute) {
    RootAndRest r = SplitAbsolute(path);
    return Joined(std::move(r.root), WinElements(r.rest), true);
  }
  std::string b;
  if (!base.empty() && WinFormOf(base) == WinPathForm::kAbsolute) b = WinFullPath(base);
  if (b.empty()) return Unplaced(path, form);
  RootAndRest at = SplitAbsolute(b);
  std::vector<std::string_view> elements;
  switch (form) {
    case WinPathForm::kRootRelative:
      elements = WinElements(path);
      break;
    case WinPathForm::kDriveRelative:
      // Another drive's working folder is its own, not known here.
      if (!HasDrive(at.root) || Folded(at.root.substr(0, 1)) != Folded(path.substr(0, 1))) {
        return Unplaced(path, form);
      }
      elements = WinElements(at.rest);
      for (auto e : WinElements(path.substr(2))) elements.push_back(e);
      break;
    default:
      elements = WinElements(at.rest);
      for (auto e : WinElements(path)) elements.push_back(e);
      break;
  }
  return Joined(std::move(at.root), elements, true);
}

std::size_t WinRootLength(std::string_view full) {
  if (WinFormOf(full) != WinPathForm::kAbsolute) return 0;
  if (HasDrive(full)) return 3;
  return SplitAbsolute(full).root.size();
}

bool WinPathUnder(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty()) return false;
  std::string r = Folded(WinFullPath(root)), p = Folded(WinFullPath(path));
  if (r == "." || p == ".") return false;
  if (r == p) return true;
  if (r.back() != '\\') r += '\\';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

}  // namespace vocab
