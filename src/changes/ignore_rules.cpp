/*
 * Decides whether a path in a git work tree is ignored, by parsing ignore files into ordered
 * pattern lists and matching the path against them. Load comes first: it reads the configuration
 * to find the user's excludes file, fills the two lists that apply to the whole tree, and gives
 * null when something cannot be interpreted. Excluded then asks FolderAt for the path's parent
 * folder, which reads .gitignore files from the top down and caches them, and Match tries the
 * lists from the deepest folder outward. Plain comparisons settle simple patterns and DoWild does
 * the rest. Excluded changes the folder cache and the reason string, so the object is not
 * read-only after loading.
 */
#include "changes/ignore_rules.h"

#include <cctype>
#include <cstring>

#include "base/text.h"
#include "changes/safe_fs.h"

namespace changes {
namespace {

// ---- wildmatch ----------------------------------------------------------

enum { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool GlobSpecial(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// `p` and `text` are NUL-terminated. Character class names never reach
// here (the parser refuses them), and matching is case-sensitive.
int DoWild(const unsigned char* p, const unsigned char* text, bool pathname) {
  // Kept so that the look-back at p[-2] below stays inside the pattern. A recursive call has its
  // own start here, not that of the whole pattern.
  const unsigned char* const pattern = p;
  unsigned char p_ch;
  for (; (p_ch = *p) != '\0'; text++, p++) {
    int matched, negated;
    bool match_slash;
    unsigned char t_ch, prev_ch;
    // With the text used up, a star further left taking more text cannot help, so this aborts the
    // whole search instead of reporting a plain mismatch. A star is let through because it may
    // match nothing.
    if ((t_ch = *text) == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // The next character literally; a lone trailing backslash compares
        // with the text's next byte as a NUL and fails.
        p_ch = *++p;
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*':
        if (*++p == '*') {
          // What comes before the first star: the pattern's start or a slash.
          const bool afterSlash = p - pattern < 2 || p[-2] == '/';
          // Further stars are swallowed, so "***" acts as "**".
          while (*++p == '*') {
          }
          if (afterSlash && (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may match no folder at all.
            if (p[0] == '/' && DoWild(p + 1, text, pathname) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = !pathname;
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == '\0') {
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
          return kMatch;
        } else if (!match_slash && *p == '/') {
          // One "*" then a slash matches the rest of this part.
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (!slash) return kNoMatch;
          text = reinterpret_cast<const unsigned char*>(slash);
          break;  // the slash is consumed by the loop
        }
        // Tries the rest of the pattern at each later text position, with the star taking one more
        // character each round.
        for (;;) {
          if (t_ch == '\0') break;
          // When a plain character follows the star, the text can skip straight to its next
          // occurrence, which saves a recursive call for each position in between.
          if (!GlobSpecial(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              text++;
            }
            // The wanted character is not within reach. A star bound to one path part gives
            // kAbortToStarStar, because a "**" further left could still move past the slash; a
            // star that crosses slashes has searched to the end, so nothing can match.
            if (t_ch != p_ch) return match_slash ? kAbortAll : kAbortToStarStar;
          }
          if ((matched = DoWild(p, text, pathname)) != kNoMatch) {
            // A match or kAbortAll is passed straight up. kAbortToStarStar stops at the first star
            // that crosses slashes, which goes on with its next position.
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            // This star may not take the slash it has reached, so only an outer "**" could still
            // find a match.
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      case '[':
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        negated = p_ch == '!' ? 1 : 0;
        if (negated) p_ch = *++p;
        prev_ch = 0;
        matched = 0;
        // The body runs before the test for "]", so a "]" directly after "[" or "[!" is a member
        // of the set: "[]a]" matches "]" or "a". A set that is never closed runs into the NUL and
        // aborts.
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = 1;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            // prev_ch is the lower bound and p_ch becomes the upper one: for "[a-c]" and the text
            // "b", "b" lies between "a" and "c". A "-" that comes first or last in the set has no
            // such pair and is compared literally.
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = 1;
            p_ch = 0;  // the next character cannot end a range
          } else if (t_ch == p_ch) {
            matched = 1;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        // Equal flags mean either a plain set without a hit or a negated set with one. In pathname
        // mode a slash is refused even by "[!a]", which would otherwise accept it.
        if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
        continue;
    }
  }
  // Leftover text is a plain kNoMatch, not an abort, because a star further left can take more and
  // try again.
  return *text ? kNoMatch : kMatch;
}

bool WildMatchZ(const std::string& pattern, const std::string& text, bool pathname) {
  // The abort codes matter only inside the recursion; here they count as no match. The copies
  // handed in supply the terminating NUL that DoWild relies on.
  return DoWild(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                reinterpret_cast<const unsigned char*>(text.c_str()), pathname) == kMatch;
}

// ---- one pattern against one path ---------------------------------------

bool MatchBasename(std::string_view name, const IgnorePattern& x) {
  const std::string& pat = x.pattern;
  // No glob character at all, so equality decides without the matcher.
  if (x.literal == pat.size()) return pat == name;
  if (x.ends_with) {
    // For "*.o" the tail is ".o", 2 long, and "main.o" is checked by its last 2 characters. The
    // size test comes first so that the subtraction cannot wrap for shorter names.
    const std::size_t tail = pat.size() - 1;
    return tail <= name.size() && name.substr(name.size() - tail) == std::string_view(pat).substr(1);
  }
  return WildMatchZ(pat, std::string(name), false);
}

bool MatchPathname(std::string_view path, const IgnorePattern& x) {
  std::string_view pat = x.pattern;
  std::ptrdiff_t prefix = static_cast<std::ptrdiff_t>(x.literal);
  if (!pat.empty() && pat[0] == '/') {
    pat.remove_prefix(1);
    --prefix;
  }
  // The base is the folder of the ignore file, with its slash.
  const std::string_view base = x.base;
  const std::size_t baselen = base.empty() ? 0 : base.size() - 1;
  // The length test must stay first: it makes path[baselen] readable. The slash test keeps base
  // "src/" from accepting "srcs/a".
  if (path.size() < baselen + 1 || (baselen && path[baselen] != '/') ||
      path.substr(0, baselen) != base.substr(0, baselen)) {
    return false;
  }
  std::string_view name = baselen ? path.substr(baselen + 1) : path;
  if (prefix > 0) {
    const auto n = static_cast<std::size_t>(prefix);
    if (n > name.size()) return false;
    if (pat.substr(0, n) != name.substr(0, n)) return false;
    pat.remove_prefix(n);
    name.remove_prefix(n);
    // A wholly literal pattern ends here when it equals the name. If text is left over, the empty
    // pattern fails below, so "a/b" does not match "a/b/c"; paths under an ignored folder are
    // caught by Folder::excluded instead.
    if (pat.empty() && name.empty()) return true;
  }
  return WildMatchZ(std::string(pat), std::string(name), true);
}

// ---- reading files -------------------------------------------------------

enum class Read { kOk, kAbsent, kRefused };

Read ReadSmallFile(platform::File& file, std::string* out, std::string* why, const std::string& what) {
  // Type and size are asked of the opened file, not of its path, so they describe the same file
  // that is then read.
  const base::Result<platform::FileInfo> st = file.Info();
  if (!st.ok() || st->kind != platform::EntryKind::kFile) {
    *why = what + ": not a regular file";
    return Read::kRefused;
  }
  if (static_cast<std::size_t>(st->size) > kIgnoreFileMax) {
    *why = what + ": too large";
    return Read::kRefused;
  }
  out->clear();
  char buf[16384];
  for (;;) {
    base::Result<std::size_t> n = file.Read(buf, sizeof buf);
    if (!n.ok()) {
      *why = what + ": " + n.error().message();
      return Read::kRefused;
    }
    if (*n == 0) break;
    out->append(buf, *n);
    // The limit is checked again while reading, since the file can grow after its size was taken.
    if (out->size() > kIgnoreFileMax) {
      *why = what + ": too large";
      return Read::kRefused;
    }
  }
  return Read::kOk;
}

// The error says nothing is at the path (it, or a folder on the way, is missing).
bool Missing(const base::Error& err) { return err.Is("not_found") || err.Is("not_dir"); }

// Whether anything is at `path` (a link itself counts); an error other than
// its absence counts too.
bool Present(const std::string& path) {
  const base::Result<platform::FileInfo> st = platform::StatPath(path, platform::Follow::kNoLinks);
  // A failure other than "not_found" counts as present, which makes Load refuse when it cannot
  // tell.
  return st.ok() || !st.error().Is("not_found");
}

// A file outside the work tree, read the way git reads it (links followed).
Read ReadOutside(const std::string& path, std::string* out, std::string* why) {
  base::Result<platform::File> file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file.ok()) {
    // A missing file is an ordinary case that Load skips; other open errors end the loading.
    if (Missing(file.error())) return Read::kAbsent;
    *why = file.error().message();
    return Read::kRefused;
  }
  return ReadSmallFile(*file, out, why, path);
}

// Gives an empty string both for an unset variable and for one set to nothing; HasEnv tells the
// two apart.
std::string EnvOf(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    // The size test makes e[name.size()] readable, and requiring "=" there keeps "HOME" from
    // matching "HOMEX=1".
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);  // the last one counts
    }
  }
  return value;
}

bool HasEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
  }
  return false;
}

// ---- the few configuration keys that change ignoring ---------------------

struct ConfigSeen {
  std::optional<std::string> excludes_file;  // raw value
  // Needed because an empty excludes_file can mean either that the key was never seen or that it
  // stood without "=".
  bool excludes_file_no_value = false;
};

bool IsFalse(const std::optional<std::string>& v) {
  if (!v) return false;  // a key without "=" is true
  const std::string l = base::AsciiLower(*v);
  // "ignorecase =" is therefore off while a bare "ignorecase" is on. Spellings not listed here
  // count as on, which leads to a refusal rather than a guess.
  return l.empty() || l == "false" || l == "no" || l == "off" || l == "0";
}

// Reads one configuration file in git's syntax, noting core.excludesFile;
// false for includes, core.ignoreCase or core.sparseCheckout not off, a
// worktree configuration, and anything not parsed exactly.
bool ParseConfig(std::string_view raw, ConfigSeen* seen, std::string* why, const std::string& what) {
  // Git reads "\r\n" as "\n".
  std::string buf;
  buf.reserve(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    // Only the "\r" of a "\r\n" pair is dropped; a lone one stays in the text.
    if (raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n') continue;
    buf.push_back(raw[k]);
  }
  std::string_view text = buf;
  std::size_t i = 0;
  const std::size_t n = text.size();
  std::string section;  // "name" or "name\0sub"
  auto fail = [&](const std::string& reason) {
    *why = what + ": " + reason;
    return false;
  };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto keyChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < n) {
    char c = text[i];
    if (space(c)) {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      std::string name;
      while (i < n && (keyChar(text[i]) || text[i] == '.')) name.push_back(text[i++]);
      if (i >= n) return fail("unterminated section");
      if (text[i] == ']') {
        ++i;
        section = base::AsciiLower(name);
        if (section.find('.') != std::string::npos) {
          // The old "[section.sub]" form: never the keys read here.
          section = section.substr(0, section.find('.')) + std::string(1, '\0') + "legacy";
        }
      } else if (space(text[i]) && text[i] != '\n') {
        while (i < n && space(text[i]) && text[i] != '\n') ++i;
        if (i >= n || text[i] != '"') return fail("bad section header");
        ++i;
        std::string sub;
        while (i < n && text[i] != '"') {
          if (text[i] == '\n') return fail("bad section header");
          // A backslash makes the next character literal, so an escaped quote does not end the
          // name.
          if (text[i] == '\\') ++i;
          if (i >= n || text[i] == '\n') return fail("bad section header");
          sub.push_back(text[i++]);
        }
        if (i + 1 >= n || text[i + 1] != ']') return fail("bad section header");
        i += 2;
        // The section name is lowercased but the subsection keeps its case. The NUL between them
        // keeps [core "x"] from being equal to plain "core" when the keys are checked below.
        section = base::AsciiLower(name) + std::string(1, '\0') + sub;
      } else {
        return fail("bad section header");
      }
      // Cutting at the NUL catches both [include] and an [includeIf] with a condition. Such a
      // section could bring in settings from files that are not read here, so its mere presence
      // refuses.
      const std::string plain = section.substr(0, section.find('\0'));
      if (plain == "include" || plain == "includeif") return fail("includes");
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c))) return fail("bad key");
    std::string key;
    while (i < n && keyChar(text[i])) key.push_back(text[i++]);
    key = base::AsciiLower(key);
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::optional<std::string> value;
    if (i < n && text[i] == '=') {
      ++i;
      // As git reads a value: blanks outside quotes before the first
      // character dropped, runs of them inside kept as as many spaces,
      // trailing ones dropped; comments end it outside quotes.
      std::string v;
      bool quoted = false, comment = false;
      // Blanks are counted and written only when another character follows, which is how trailing
      // ones vanish. In "= a  b ;c" the first blank is skipped because v is empty, the two inside
      // are written before "b", and the one before ";" is never written, leaving "a  b".
      std::size_t blanks = 0;
      for (;;) {
        if (i >= n) {
          if (quoted) return fail("unterminated quote");
          break;
        }
        char d = text[i++];
        if (d == '\n') {
          if (quoted) return fail("unterminated quote");
          break;
        }
        if (comment) continue;
        if (space(d) && !quoted) {
          if (!v.empty()) ++blanks;
          continue;
        }
        if (!quoted && (d == ';' || d == '#')) {
          comment = true;
          continue;
        }
        v.append(blanks, ' ');
        blanks = 0;
        if (d == '\\') {
          if (i >= n) return fail("bad escape");
          char e = text[i++];
          if (e == '\n') continue;  // continued on the next line
          if (e == 'n') {
            v.push_back('\n');
          } else if (e == 't') {
            v.push_back('\t');
          } else if (e == 'b') {
            v.push_back('\b');
          } else if (e == '\\' || e == '"') {
            v.push_back(e);
          } else {
            return fail("bad escape");
          }
          continue;
        }
        if (d == '"') {
          // The quotes are not stored; they only switch whether blanks, ";" and "#" are taken
          // literally.
          quoted = !quoted;
          continue;
        }
        v.push_back(d);
      }
      value = std::move(v);
    } else if (i < n && text[i] != '\n') {
      return fail("bad key");
    }
    if (section.empty()) return fail("key outside a section");
    if (section == "core") {
      if (key == "excludesfile") {
        seen->excludes_file = value;
        // Set anew at each occurrence, so a later entry with a value clears an earlier one
        // without. seen is carried across the files, which makes the last file read win.
        seen->excludes_file_no_value = !value.has_value();
      } else if ((key == "ignorecase" || key == "sparsecheckout") && !IsFalse(value)) {
        // This refuses at once, so a later file that turns the setting off again does not help.
        return fail("core." + key + " is set");
      }
    } else if (section == "extensions" && key == "worktreeconfig") {
      return fail("worktree configuration");
    }
  }
  return true;
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text, bool pathname) {
  return WildMatchZ(std::string(pattern), std::string(text), pathname);
}

bool ParseIgnorePatterns(std::string_view text, const std::string& base, std::vector<IgnorePattern>* out,
                         std::string* why) {
  std::string sink;
  if (!why) why = &sink;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) {
      *why = "a NUL byte in an ignore pattern";
      // Patterns from earlier lines are already in out at this point. Load and FolderAt give up
      // the object that holds the list, so a partial list is never matched against.
      return false;
    }
    if (line.size() > kIgnoreLineMax) {
      *why = "an ignore pattern over the length limit";
      return false;
    }
    // Trailing blanks go unless escaped with a backslash.
    std::size_t end = line.size();
    {
      // Start of the current run of unescaped spaces, cleared by any other character. For "foo\"
      // followed by two spaces, the backslash skips the first space and the run starts at index 5,
      // so the pattern keeps its escaped space and loses the second one. Tabs are not trimmed.
      std::size_t lastSpace = std::string_view::npos;
      for (std::size_t k = 0; k < line.size(); ++k) {
        if (line[k] == ' ') {
          if (lastSpace == std::string_view::npos) lastSpace = k;
        } else if (line[k] == '\\') {
          ++k;
          if (k >= line.size()) {
            lastSpace = std::string_view::npos;
            break;
          }
          lastSpace = std::string_view::npos;
        } else {
          lastSpace = std::string_view::npos;
        }
      }
      if (lastSpace != std::string_view::npos) end = lastSpace;
    }
    std::string_view p = line.substr(0, end);
    IgnorePattern x;
    x.base = base;
    // The "!" must go before the other marks are examined. An escaped one, "\!", begins with the
    // backslash and so stays part of the pattern.
    if (!p.empty() && p[0] == '!') {
      x.negative = true;
      p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
      x.dir_only = true;
      p.remove_suffix(1);
    }
    // Refused wherever "[:" occurs, even outside a set, because DoWild would read the class name
    // as single characters.
    if (p.find("[:") != std::string_view::npos) {
      *why = "a character class name in an ignore pattern";
      return false;
    }
    // Tested after the trailing slash is gone, so "build/" applies to folders of that name at any
    // depth, while "/build" is tied to the folder of its file.
    x.no_slash = p.find('/') == std::string_view::npos;
    std::size_t lit = 0;
    while (lit < p.size() && !GlobSpecial(static_cast<unsigned char>(p[lit]))) ++lit;
    // Still counts a leading slash, which MatchPathname subtracts.
    x.literal = lit;
    if (!p.empty() && p[0] == '*') {
      // Nothing special after the star (the trailing slash of a folder
      // pattern counts as plain).
      std::string_view rest = line.substr(x.negative ? 2 : 1, end - (x.negative ? 2 : 1));
      bool plain = true;
      for (char ch : rest) plain = plain && !GlobSpecial(static_cast<unsigned char>(ch));
      // For "!*.o" the rest starts at index 2 and is ".o", so the flag is set; "*.[ch]" clears it
      // and needs the matcher. Only MatchBasename reads the flag, so it has no effect on patterns
      // with an inner slash.
      x.ends_with = plain;
    }
    x.pattern.assign(p);
    out->push_back(std::move(x));
  }
  return true;
}

// Walks backwards so that the first hit is the last matching line, letting "!keep.o" after "*.o"
// win. The result points into list and is valid only while list is unchanged.
const IgnorePattern* LastMatching(const std::vector<IgnorePattern>& list, std::string_view path, bool is_dir) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const IgnorePattern& x = *it;
    // A file never matches "build/" itself; files below such a folder are ignored through the
    // folder's excluded flag.
    if (x.dir_only && !is_dir) continue;
    if (x.no_slash) {
      if (MatchBasename(name, x)) return &x;
      continue;
    }
    if (MatchPathname(path, x)) return &x;
  }
  return nullptr;
}

std::unique_ptr<IgnoreRules> IgnoreRules::Load(const IgnoreSetup& setup, std::string* why) {
  std::string sink;
  if (!why) why = &sink;
  if (setup.top.empty() || setup.git_dir.empty() || setup.top[0] != '/' || setup.git_dir[0] != '/') {
    *why = "no absolute top and git folder";
    return nullptr;
  }
  {
    // A linked work tree reads its configuration and exclude file through
    // the common folder.
    if (Present(setup.git_dir + "/commondir")) {
      *why = "a linked work tree";
      return nullptr;
    }
  }
  // The configuration git reads (never the system one: git runs without
  // it), in git's order; the last value counts.
  std::vector<std::string> configs;
  const std::string home = EnvOf(setup.env, "HOME");
  // An empty HOME looks the same as an unset one in home, so it has to be caught here before the
  // paths are built.
  if (HasEnv(setup.env, "HOME") && home.empty()) {
    *why = "HOME is empty";
    return nullptr;
  }
  const std::string xdg = EnvOf(setup.env, "XDG_CONFIG_HOME");
  // When set, this variable replaces both per-user files, and "/dev/null" means there are none.
  if (HasEnv(setup.env, "GIT_CONFIG_GLOBAL")) {
    const std::string global = EnvOf(setup.env, "GIT_CONFIG_GLOBAL");
    if (global.empty() || global[0] != '/') {
      *why = "GIT_CONFIG_GLOBAL is not an absolute path";
      return nullptr;
    }
    if (global != "/dev/null") configs.push_back(global);
  } else {
    if (!xdg.empty()) {
      configs.push_back(xdg + "/git/config");
    } else if (!home.empty()) {
      configs.push_back(home + "/.config/git/config");
    }
    // Comes after the file under .config or XDG_CONFIG_HOME, so its value wins; the repository's
    // own file is added last and overrides them all.
    if (!home.empty()) configs.push_back(home + "/.gitconfig");
  }
  configs.push_back(setup.git_dir + "/config");
  ConfigSeen seen;
  std::string text;
  for (const auto& path : configs) {
    Read r = ReadOutside(path, &text, why);
    if (r == Read::kRefused) return nullptr;
    if (r == Read::kAbsent) continue;
    if (!ParseConfig(text, &seen, why, path)) return nullptr;
  }
  {
    if (Present(setup.git_dir + "/config.worktree")) {
      *why = "a worktree configuration file";
      return nullptr;
    }
  }
  std::string excludesPath;
  if (seen.excludes_file_no_value) {
    *why = "core.excludesFile without a value";
    return nullptr;
  }
  if (seen.excludes_file) {
    const std::string& v = *seen.excludes_file;
    if (v.rfind("~/", 0) == 0 && !home.empty()) {
      // Cutting only the "~" keeps the slash: "~/ign" with HOME "/home/u" gives "/home/u/ign".
      excludesPath = home + v.substr(1);
    } else if (!v.empty() && v[0] == '/') {
      excludesPath = v;
    } else {
      *why = "core.excludesFile in a form not expanded here";
      return nullptr;
    }
  } else if (!xdg.empty()) {
    excludesPath = xdg + "/git/ignore";
  } else if (!home.empty()) {
    excludesPath = home + "/.config/git/ignore";
  }
  auto rules = std::unique_ptr<IgnoreRules>(new IgnoreRules());
  rules->top_ = setup.top;
  if (!excludesPath.empty()) {
    Read r = ReadOutside(excludesPath, &text, why);
    if (r == Read::kRefused) return nullptr;
    // The empty base ties patterns with a slash to the top of the work tree.
    if (r == Read::kOk && !ParseIgnorePatterns(text, "", &rules->excludes_file_, why)) return nullptr;
  }
  {
    Read r = ReadOutside(setup.git_dir + "/info/exclude", &text, why);
    if (r == Read::kRefused) return nullptr;
    if (r == Read::kOk && !ParseIgnorePatterns(text, "", &rules->info_exclude_, why)) return nullptr;
  }
  return rules;
}

int IgnoreRules::Match(const Folder* in, std::string_view path, bool is_dir) const {
  // The deepest folder's file first, then the ones above it, then the
  // repository's exclude file, then the user's.
  for (const Folder* f = in; f; f = f->up) {
    // The first list with a match ends the search, so "!x" in a deep folder beats "x" in one above
    // it. The path stays relative to the top throughout; MatchPathname takes off each pattern's
    // base.
    if (const IgnorePattern* x = LastMatching(f->own, path, is_dir)) return x->negative ? -1 : 1;
  }
  for (const auto* list : {&info_exclude_, &excludes_file_}) {
    if (const IgnorePattern* x = LastMatching(*list, path, is_dir)) return x->negative ? -1 : 1;
  }
  return 0;
}

// Builds the chain of folders from the top down by recursion: "a/b" first needs "a", which needs
// "". Null means that a .gitignore on the way could not be read. Such a failure is not cached, so
// the next query tries again.
const IgnoreRules::Folder* IgnoreRules::FolderAt(std::string_view dir) {
  if (auto it = folders_.find(dir); it != folders_.end()) return it->second.get();
  const Folder* up = nullptr;
  auto f = std::make_unique<Folder>();
  if (!dir.empty()) {
    const std::size_t slash = dir.rfind('/');
    up = FolderAt(slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash));
    if (!up) return nullptr;
    f->up = up;
    // A folder is judged by the rules above it, before its own file is read, and it inherits
    // exclusion from its parent.
    if (up->excluded || Match(up, dir, true) > 0) f->excluded = true;
  }
  if (!f->excluded) {
    // An ignored folder is never entered, so its file is never read.
    const std::string rel = dir.empty() ? std::string(".gitignore") : std::string(dir) + "/.gitignore";
    auto fd = OpenBeneath(top_, rel);
    if (!fd.ok()) {
      // Having no .gitignore is normal and leaves the folder with an empty list; other errors make
      // the answer unknown.
      if (!Missing(fd.error())) {
        why_ = rel + ": " + fd.error().message();
        return nullptr;
      }
    } else {
      std::string text;
      if (ReadSmallFile(*fd, &text, &why_, rel) != Read::kOk) return nullptr;
      const std::string base = dir.empty() ? std::string() : std::string(dir) + "/";
      if (!ParseIgnorePatterns(text, base, &f->own, &why_)) return nullptr;
    }
  }
  // Taken before the move empties f. The Folder lives on the heap and entries are not erased, so
  // this pointer and the up links stay valid while the map grows.
  const Folder* out = f.get();
  folders_.emplace(std::string(dir), std::move(f));
  return out;
}

std::optional<bool> IgnoreRules::Excluded(std::string_view path, bool is_dir) {
  const std::size_t slash = path.rfind('/');
  const Folder* in = FolderAt(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  if (!in) return std::nullopt;
  // Must come before Match: a "!keep" rule cannot bring back a path whose folder is ignored.
  if (in->excluded) return true;
  // A re-included path (-1) and one that no rule matches (0) both give false.
  return Match(in, path, is_dir) > 0;
}

}  // namespace changes
