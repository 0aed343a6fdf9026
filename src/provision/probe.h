// Whether a registry tool is on this machine, which version it has, and if
// not, what kind of fix it would take. Probing never installs anything and
// never fails: every outcome, an unknown name included, is a status.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_memo.h"
#include "provision/records.h"

namespace provision {

// A tool's clean version run (and a module's import) is remembered per
// program, its arguments and the machine's environment while the program
// file keeps its size and modification time, for at most five minutes:
// ToolProbeMemo below. Bootstrap forgets them all.
EnvStatus ProbeEnv(std::string_view name);
// Every registry tool, at most ProbeConcurrency() at once, sorted by name.
std::vector<EnvStatus> ProbeAll();
// 2 × the logical processors, at most 8, at least 1.
int ProbeConcurrency(int logicalProcessors);

struct RequirementCheck {
  std::vector<EnvStatus> satisfied, fixable, systemChange, other;
};
RequirementCheck CheckRequirements(const std::vector<EnvironmentRequirement>& reqs);

// -1, 0 or 1, comparing dot-separated numbers (a missing or non-numeric
// part counts as 0).
int VersionCompare(std::string_view a, std::string_view b);
// The state of a missing or broken tool of that install level.
std::string MissingStateFor(std::string_view name, std::string_view level);

struct VersionRun {
  std::string version;
  bool ok = false;
  std::string said;  // the trimmed output, or the run error's text
  bool answered = false;  // it ran to its end (neither stopped nor unstartable)
};
VersionRun RunVersionCommandChecked(const std::string& program, const EnvEntry& entry);
// Version runs of programs, and imports of Python modules, remembered.
base::FileMemo<VersionRun>& ToolProbeMemo();
base::FileMemo<VersionRun>& ModuleProbeMemo();
void ForgetToolProbes();
// The key of a probe of `program` with `args` in ToolProbeMemo or
// ModuleProbeMemo (`what` tells kinds of probe apart).
std::string ProbeMemoKey(std::string_view what, const std::string& program, const std::vector<std::string>& args);
// The first line of a failed command's output, at most 200 characters.
std::string ClipVersionSay(std::string_view text);

// The executable of `name` inside `folder` in the system's forms: on
// Windows name.exe and the other PATHEXT suffixes, then the bare name; on
// other systems the bare name with an execute bit. "" when there is none.
std::string ExecutableInFolder(const std::string& folder, const std::string& name);

// After a managed toolchain landed: its first probe program must be in the
// bin folder and run with the version arguments.
base::Error VerifyManagedBinaryRuns(const std::string& tool, const std::string& binFolder);

}  // namespace provision
