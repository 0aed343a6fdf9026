// Lexical tools shared by every command check: splitting a command line into
// segments at unquoted separators, blanking the quoted data of programs whose
// quoted arguments are only data, fragment search at word starts and path
// tails, unwrapping sudo, listing the programs a line starts, and finding
// command substitutions and output redirections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace vocab {

struct ShellSplit {
  std::vector<std::string> segments;  // trimmed, empty ones dropped
  bool has_pipe = false;              // an unquoted single '|'
};

// Segments at unquoted line feeds, ';', '|', '||' and '&&' (case kept).
ShellSplit SplitShellSegments(std::string_view text);
// SplitShellSegments of the ASCII-lower-cased text, without the pipe flag.
std::vector<std::string> ShellSegments(std::string_view text);

// The text with quoted data blanked (same length), when every segment runs a
// program whose quoted arguments are data (git, echo, printf, grep, ...).
// A double-quoted span that holds '$' or a backquote is left as it is: the
// shell expands it, so it is not data.
std::string MaskQuotedData(std::string_view text);

// The fragment occurs at position 0 or after a word boundary byte.
bool ContainsAtWordStart(std::string_view text, std::string_view fragment);
// Like ContainsAtWordStart, and the occurrence also ends a word: the fragment
// ends in a blank, or the byte after it is absent or not [A-Za-z0-9_-].
bool ContainsWholeWord(std::string_view text, std::string_view fragment);
// Like ContainsAtWordStart, and the byte after the occurrence is absent or
// not an ASCII letter, digit or underscore.
bool ContainsPathTail(std::string_view text, std::string_view needle);

struct SudoUnwrap {
  bool wrapped = false;  // the first word is exactly "sudo"
  bool bare = false;     // sudo without a command
  std::string inner;     // the command under sudo, words joined by one blank
};
SudoUnwrap SudoWrapped(std::string_view text);

// The program names the command line starts, segment by segment (lower case).
std::vector<std::string> SegmentHeads(std::string_view command);
std::vector<std::string> SegmentHeadsOf(std::string_view segment, int depth);

// The program word of one segment as written: the first word after sudo and
// its options, the prefix words (env, nohup, time, exec, command) and
// variable assignments; empty when there is none.
std::string SegmentProgramWord(std::string_view segment);

// The bodies of the command substitutions of a line outside single quotes:
// "$(...)", "`...`", "<(...)" and ">(...)", nested ones included (outermost
// first). An unclosed substitution runs to the end of the text.
std::vector<std::string> CommandSubstitutions(std::string_view text);

// One unquoted output redirection of a segment.
struct Redirection {
  std::string op;      // ">", ">>", ">|", "&>", "&>>", "2>", "1>>", ...
  std::string target;  // the word it writes to; empty when it names none
};
// The unquoted output redirections of a text; duplications onto another
// descriptor (">&2", "2>&1") are not listed.
std::vector<Redirection> OutputRedirections(std::string_view text);
// The null device and the standard streams of the system ("nul" on Windows).
bool IsNullDevice(std::string_view target, platform::Os os);
// The redirections of a text whose target is not the null device.
std::vector<Redirection> FileRedirections(std::string_view text,
                                          platform::Os os = platform::HostOs());

// The words of a Windows command line as cmd and PowerShell split them:
// blanks outside double or single quotes split, the quotes are removed.
std::vector<std::string> WindowsWords(std::string_view text);

// Blank-separated words of a text (runs of white space split).
std::vector<std::string_view> ShellWords(std::string_view text);
std::string AsciiLower(std::string_view text);
std::string_view TrimBlank(std::string_view text);
// The part after the last '/'.
std::string_view BaseAfterSlash(std::string_view word);
// The head equals the name or ends in "/" + name.
bool HeadIs(std::string_view head, std::string_view name);

}  // namespace vocab
