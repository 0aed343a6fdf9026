// The shells the agent knows and how one reads its arguments: which
// options take a value, whether a command text is given with -c (options
// may stand before and after it, alone or combined as in -ec, -lc), a
// script operand, or standard input (-s, or no operand). Every reader of a
// shell's command line (the exec guard, the reading of nested runs, the
// reading of a line's paths, the segment heads) reads it here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// The shells whose command lines are read: sh and its kin, fish, the C
// shells. Names are base names, lower-case, without ".exe".
std::span<const std::string_view> ShellPrograms();
// The shells a gate puts a shim in front of (a subset of ShellPrograms):
// the ones Runtimes start commands with.
std::span<const std::string_view> GuardedShells();

// `name` as written (a path, any case, ".exe" allowed) is one of them.
bool IsShellProgram(std::string_view name);
bool IsGuardedShell(std::string_view name);

// The lower-case base name of a program word without ".exe".
std::string ShellProgramName(std::string_view name);

struct ShellInvocation {
  enum Kind {
    kCommandText,    // -c: the word at `at` is a command line (none when `at` is past the end)
    kScript,         // the word at `at` names a script file
    kStandardInput,  // the shell reads its commands from standard input
    kUnreadable,     // an option this reader does not know, or one missing its value
  };
  Kind kind = kStandardInput;
  std::size_t at = 0;  // an index into the arguments

  bool HasText(std::size_t count) const { return kind == kCommandText && at < count; }
};

// How `shell` (any spelling IsShellProgram takes) reads `args`, the words
// after the shell's own name.
ShellInvocation ReadShellInvocation(std::string_view shell, std::span<const std::string_view> args);
ShellInvocation ReadShellInvocation(std::string_view shell, const std::vector<std::string>& args);

}  // namespace vocab
