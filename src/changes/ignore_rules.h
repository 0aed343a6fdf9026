// git's exclude rules read in-process, so that "which files here are
// untracked and not ignored" can be answered without starting git: the
// per-folder .gitignore files, $GIT_DIR/info/exclude and core.excludesFile
// (by default $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore), with the
// pattern forms of gitignore(5) matched the way git matches them.
//
// Only what can be read with certainty is answered. Loading refuses (and the
// caller asks git instead) a configuration with includes, core.ignoreCase or
// core.sparseCheckout set, an excludes file named in a form not expanded
// here, a linked work tree, an ignore file that cannot be read, is not a
// regular file (a link) or is over the size limit, and a pattern with a
// form not matched here (character class names such as "[:alpha:]", a NUL
// byte, a line over the length limit).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace changes {

// git's wildmatch: `pathname` makes "*", "?" and "[...]" stop at "/" while
// "**" between slashes spans folders.
bool WildMatch(std::string_view pattern, std::string_view text, bool pathname);

struct IgnorePattern {
  std::string pattern;      // without a leading "!" and a trailing "/"
  std::size_t literal = 0;  // length of the part before the first glob character
  bool negative = false;    // "!": re-includes
  bool dir_only = false;    // trailing "/"
  bool no_slash = false;    // no "/" (besides a trailing one): matched against the last part only
  bool ends_with = false;   // "*" followed by a literal
  std::string base;         // folder of the file that holds it, from the top: "" or ending in "/"
};

inline constexpr std::size_t kIgnoreFileMax = 1u << 20;
inline constexpr std::size_t kIgnoreLineMax = 4096;

// The patterns of one ignore file's text, in file order. False (and the
// reason in `why`) when a line holds a form not handled exactly.
bool ParseIgnorePatterns(std::string_view text, const std::string& base, std::vector<IgnorePattern>* out,
                         std::string* why = nullptr);

// The last pattern of `list` that matches, or null.
const IgnorePattern* LastMatching(const std::vector<IgnorePattern>& list, std::string_view path, bool is_dir);

struct IgnoreSetup {
  std::string top;               // the work tree's top, absolute
  std::string git_dir;           // absolute
  std::vector<std::string> env;  // the environment git would run with (HOME, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL)
};

// The rules of one work tree. The per-folder files are read on first need
// and kept; one instance is used by one thread.
class IgnoreRules {
 public:
  static std::unique_ptr<IgnoreRules> Load(const IgnoreSetup& setup, std::string* why = nullptr);

  // Whether git holds `path` (from the top, "/" separated) as ignored, with
  // every folder on its way: a path below an ignored folder is ignored
  // whatever the deeper rules say. Nullopt when a .gitignore on the way
  // cannot be read exactly (`why()` tells).
  std::optional<bool> Excluded(std::string_view path, bool is_dir);
  const std::string& why() const { return why_; }

 private:
  struct Folder {
    bool excluded = false;
    std::vector<IgnorePattern> own;  // its .gitignore
    const Folder* up = nullptr;
  };
  const Folder* FolderAt(std::string_view dir);
  // 1 ignored, -1 re-included, 0 no rule matched.
  int Match(const Folder* in, std::string_view path, bool is_dir) const;

  std::string top_;
  std::vector<IgnorePattern> info_exclude_, excludes_file_;
  std::map<std::string, std::unique_ptr<Folder>, std::less<>> folders_;
  std::string why_;
};

}  // namespace changes
