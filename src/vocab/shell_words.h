// Reading one simple command of a shell line the way the shell will run
// it: words with their quotes removed, brace lists expanded, the variables
// the decision knows put in, and what stays unknown (other variables,
// command substitutions, ~user) marked; assignments before the program and
// redirections set apart. Also the split of a line into segments that keeps
// the operator before each one, so that a caller can tell an unconditional
// step from a conditional one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// Values of variables known for one line: the home folder, the working
// folder and literal assignments made earlier in the line. A name may stand
// for several values (a for loop over a list).
struct ShellVars {
  std::map<std::string, std::vector<std::string>, std::less<>> known;
  // An empty list of values makes the name unknown again.
  void Set(const std::string& name, std::vector<std::string> values);
  void Forget(const std::string& name);
};

// One form a word can take once expanded.
struct WordForm {
  std::string text;     // what the program receives, glob characters kept
  std::string pattern;  // for glob(3): text with quoted glob characters escaped
  bool glob = false;    // an unquoted *, ? or [ is present
};

// The form from text position `cut` on (an option's attached value), its
// glob pattern cut at the same place.
WordForm FormTail(const WordForm& form, std::size_t cut);

struct ShellWord {
  std::string raw;               // as written
  std::vector<WordForm> forms;   // brace alternatives and variable values; empty when unreadable
  bool unreadable = false;       // holds an expansion whose value is unknown here
  std::string unknown_part;      // the first such construct, as written
  // The first form's text, or the raw word when unreadable.
  const std::string& Text() const { return forms.empty() ? raw : forms.front().text; }
};

enum class RedirectKind { kRead, kWrite, kReadWrite, kHereDoc, kHereString, kDuplicate };

struct ShellRedirect {
  std::string op;  // as written, with its descriptor number
  RedirectKind kind = RedirectKind::kWrite;
  ShellWord target;
};

struct SimpleCommand {
  std::vector<std::pair<std::string, ShellWord>> assignments;  // NAME=value before the program
  std::vector<ShellWord> words;                                // the program and its arguments
  std::vector<ShellRedirect> redirects;
  int opens = 0;           // "(" before the command (a subshell starts)
  int closes = 0;          // ")" after it (a subshell ends)
  bool odd_syntax = false; // parentheses inside words, an unclosed quote, ...
};

// Reads one segment (no unquoted ; | & or line feed in it). The working
// folder is the value of $PWD; "" leaves $PWD unknown.
SimpleCommand ReadSimpleCommand(std::string_view segment, const ShellVars& vars, std::string_view home,
                                std::string_view pwd);

// The word's alternatives of brace expansion ("a{b,c}" -> "ab", "ac");
// `ok` false when there would be more than `limit`.
std::vector<std::string> ExpandBraces(std::string_view raw, std::size_t limit, bool* ok);

struct LineSegment {
  std::string text;    // trimmed
  std::string before;  // the operator before it: "", ";", "&&", "||", "|", "|&", "&" or "\n"
  // The bodies of the here-documents this segment opened, in order (they
  // are left out of `text`).
  std::vector<std::string> here_docs;
};
// The one split of a command line into its steps: at unquoted ; | |& || &&
// & and line feeds, outside quotes and command, arithmetic and process
// substitutions; the bodies of here-documents go with the step that opened
// them.
std::vector<LineSegment> SplitLine(std::string_view line);

// The line without the bodies of its here-documents (they are data, not
// commands); the line itself when it has none.
std::string WithoutHereDocBodies(std::string_view line);

bool IsShellName(std::string_view s);

}  // namespace vocab
