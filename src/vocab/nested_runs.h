// What a command line runs beyond the words of its own steps, and the steps
// whose program the text does not show. A line hands other lines to be run
// in many ways: command and process substitutions, a shell's -c payload,
// eval, a here-document or here-string fed to a shell, text piped into a
// shell, the command of xargs, find -exec, env -S, watch, su -c, an alias,
// options whose value a program runs (git -c core.pager, ssh ProxyCommand,
// tar --to-command, ...), string literals of an interpreter's inline code.
// The command decision judges each such line as a command of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// A command line that running a line runs in turn.
struct NestedRun {
  std::string text;
  std::string how;  // shown in a reason: "$(…)", "bash -c", "eval", ...
};

enum class StepHazard {
  kElevation,      // runs a program as another user (sudo, doas, pkexec, su, ...)
  kOpaqueProgram,  // the program word is only known when the line runs
  kUnseenCode,     // a shell or interpreter runs code the line does not show
  kRemoteCode,     // a shell or interpreter runs what a network program fetched
  kCredential,     // inline code that names a credential file
  kPlantedConfig,  // git configuration that runs a program later, or the user's own git configuration
  kToolSettings,   // a tool's command that changes the user's own settings of that tool
};
struct StepFinding {
  StepHazard hazard;
  std::string step;  // the step as written
  std::string what;  // the program word, the elevation program, the path, ...
};

struct LineRuns {
  std::vector<NestedRun> nested;  // one level deep: callers judge these lines again
  std::vector<StepFinding> findings;
};
// `home` expands "~" and $HOME in program words; `pwd` is the folder the
// line runs in (program paths relative to it are followed to their file),
// "" when unknown.
LineRuns ReadLineRuns(std::string_view line, std::string_view home, std::string_view pwd = {});

// A program that runs another as root or as another user.
bool IsElevationProgram(std::string_view base);

}  // namespace vocab
