// What a known program does with its words: a table of programs (and git
// subcommands) with the options known to be safe, which option values and
// operands are paths and how they are used (read, written, deleted, linked
// to), and which options make the program recurse into folders or follow
// symbolic links. Options the table does not know make the command unknown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vocab/shell_words.h"

namespace vocab {

enum class ArgRole : unsigned char {
  kRead,        // content read
  kStat,        // only whether it exists, its type or its times
  kWrite,       // created or written
  kLinkTarget,  // a symbolic link is made to it
  kDelete,      // removed (the last element is not followed)
  kMoveSource,  // moved away (the last element is not followed)
  kCd,          // the folder the program runs in
  kAny,         // a word of a program the table does not know: maybe a path
};

struct PathArg {
  ShellWord word;          // the path as the program receives it (option text removed)
  ArgRole role = ArgRole::kAny;
  bool recursive = false;  // everything below it is read
  bool repo_top = false;   // relative to the repository's top folder ("HEAD:path")
  bool link_dir = false;   // a link target: relative to the folder of the link
  std::string link_at;     // for link targets: the link being made (raw), when known
};

struct CommandArgs {
  std::string program;      // the base name; "git log" for subcommands
  bool known = false;       // a table entry read the words
  bool valid = false;       // every option was one the entry knows
  std::string bad_option;   // the first one it does not know
  std::string_view cls;     // the class the entry gives when valid; empty: the rules decide
  bool role_only = false;   // the entry only tells paths apart; the rules give the class
  bool unsafe_prefix = false;  // git options that change what runs (--exec-path, --git-dir, ...)
  bool follows_links = false;
  bool runs_program = false;  // -exec and the like
  std::vector<PathArg> paths;
};

// The index of the program word among a simple command's words, past
// prefix words (env, nohup, time, exec, command, nice, timeout, stdbuf,
// sudo and their options) and reserved words; words.size() when there is
// none. `env_assignments` gets NAME=value words given to env.
std::size_t ProgramIndex(const std::vector<ShellWord>& words, std::vector<std::string>* env_assignments);

// Reads the words from the program word on. Without an entry, or with an
// option the entry does not know, `paths` holds every word that may be a
// path, with the role kAny.
CommandArgs ReadCommandArgs(const std::vector<ShellWord>& words, std::size_t program);

// The class a known program gives a single simple command, or "" when no
// entry applies. `precise` is set when an entry read every word.
std::string_view ProgramClass(std::string_view segment, bool* precise);

}  // namespace vocab
