/*
 * Looks up a program in the folders of a search list while leaving one folder out, by the rules of
 * the system passed in, not necessarily the host's. LookPathExcluding splits the list and derives
 * the extensions, then LookPathIn builds the candidate names and returns the first usable file. An
 * empty extension list has a second meaning on this path: it tells Usable to demand an execute
 * bit. The functions share no state, but file checks go to the real file system.
 */
#include "enforce/path_search.h"

#include <algorithm>
#include <cctype>

#include "base/path_text.h"
#include "base/text.h"
#include "platform/file.h"
#include "vocab/command_env.h"
#include "vocab/shell_segments.h"

namespace enforce {
namespace {

using platform::Os;

// A folder with a backslash, or with no separator at all, gets the system's own. On Windows "C:/a"
// is joined with "/", but "C:\a/b" with "\".
std::string JoinDir(std::string_view dir, std::string_view name, Os os) {
  // A folder written with "/" only keeps that separator (Windows takes both).
  const char sep = dir.find('\\') == std::string_view::npos && dir.find('/') != std::string_view::npos
                       ? '/'
                       : platform::PathSeparator(os);
  return base::JoinPath(dir, name, sep);
}

// A candidate file: it exists and is no folder; without extensions it must
// also carry an execute bit.
bool Usable(const std::string& path, bool need_exec_bit) {
  auto st = platform::StatPath(path);
  // A failed stat just rules the candidate out, so the search goes on to the next one.
  if (!st.ok() || st->kind == platform::EntryKind::kDir) return false;
  // The mask accepts an execute bit for owner, group or others; it does not test whether this
  // process may run the file.
  return !need_exec_bit || (st->mode & 0111) != 0;
}

}  // namespace

std::vector<std::string> SplitPathList(std::string_view list, Os os) {
  std::vector<std::string> out;
  const char sep = platform::PathListSeparator(os);
  // Quotes are ordinary characters here. Empty entries are kept, so "/a::/b" gives three, and
  // callers have to skip them.
  if (os != Os::kWindows) {
    std::size_t start = 0;
    for (;;) {
      std::size_t end = list.find(sep, start);
      out.emplace_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    // A quote toggles the state and is dropped. If it is never closed, later semicolons no longer
    // split and the rest becomes one entry.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next entry is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last entry has no separator after it. It is added even when empty, so an empty list gives
  // one empty entry, as in the other branch.
  out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> ParsePathExt(std::string_view value) {
  std::vector<std::string> out;
  std::string low = base::AsciiLower(value);
  std::size_t start = 0;
  // With end set to the size, start becomes size + 1 and the loop stops. The round at start ==
  // size sees only an empty part, which is dropped.
  while (start <= low.size()) {
    std::size_t end = low.find(';', start);
    if (end == std::string::npos) end = low.size();
    std::string part(base::Trim(std::string_view(low).substr(start, end - start)));
    if (!part.empty()) {
      if (part[0] != '.') part.insert(part.begin(), '.');
      out.push_back(std::move(part));
    }
    start = end + 1;
  }
  if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
  return out;
}

std::vector<std::string> ExecPathExts(Os os, std::string_view pathext) {
  if (os != Os::kWindows) return {};
  return ParsePathExt(pathext);
}

bool HasExt(std::string_view name, const std::vector<std::string>& exts) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  // The last dot may belong to a folder: "a.d/git" yields ".d/git", which is no extension. Both
  // separators count on every system.
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  // Only the name is lowered, so `exts` must already be lower-case, as ParsePathExt returns them.
  std::string low = base::AsciiLower(ext);
  return std::find(exts.begin(), exts.end(), low) != exts.end();
}

bool SamePathDir(std::string_view a, std::string_view b, bool fold, Os os) {
  if (a.empty() || b.empty()) return false;
  std::string ca = vocab::CleanPath(a, os), cb = vocab::CleanPath(b, os);
  return fold ? base::AsciiLower(ca) == base::AsciiLower(cb) : ca == cb;
}

base::Result<std::string> LookPathIn(std::string_view name, const std::vector<std::string>& dirs,
                                     std::string_view exclude, bool fold, const std::vector<std::string>& exts,
                                     Os os) {
  // A name with a folder part bypasses the search, and its existence is not checked.
  if (base::BaseName(name, platform::PathSeparators(os)) != name) return std::string(name);
  std::vector<std::string> cands;
  // With .com and .exe, "git" becomes "git.com" and "git.exe", while "git.exe" is tried as it
  // stands.
  if (!exts.empty() && !HasExt(name, exts)) {
    for (const auto& e : exts) cands.push_back(std::string(name) + e);
  } else {
    cands.emplace_back(name);
  }
  if (!name.empty()) {
    // Folders form the outer loop, so an earlier folder wins even if its match has a later
    // extension.
    for (const auto& dir : dirs) {
      if (dir.empty() || SamePathDir(dir, exclude, fold, os)) continue;
      for (const auto& c : cands) {
        std::string p = JoinDir(dir, c, os);
        if (Usable(p, exts.empty())) return p;
      }
    }
  }
  return base::Error::New(std::string(name) + ": executable file not found in PATH", "not_found");
}

base::Result<std::string> LookPathExcluding(std::string_view name, std::string_view path_list,
                                            std::string_view exclude, Os os, std::string_view pathext) {
  return LookPathIn(name, SplitPathList(path_list, os), exclude, platform::CaseInsensitivePaths(os),
                    ExecPathExts(os, pathext), os);
}

bool SameExecutableFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto sa = platform::StatPath(a);
  if (!sa.ok()) return false;
  auto sb = platform::StatPath(b);
  return sb.ok() && sa->SameFile(*sb);
}

std::vector<std::string> GuardSearchDirs(std::string_view path_list, std::string_view shim_dir,
                                         std::string_view scope_root, platform::Os os) {
  std::vector<std::string> out;
  for (auto& dir : SplitPathList(path_list, os)) {
    // Folding follows `os`, so on a case-insensitive system a differently cased spelling of the
    // shim folder is dropped as well.
    if (dir.empty() || SamePathDir(dir, shim_dir, platform::CaseInsensitivePaths(os), os)) continue;
    out.push_back(std::move(dir));
  }
  // The result is never empty. For the list "/shims:" with shim folder "/shims", both entries are
  // dropped and the workspace root or "/" takes their place.
  if (out.empty()) out.emplace_back(scope_root.empty() ? std::string_view("/") : scope_root);
  return out;
}

}  // namespace enforce
