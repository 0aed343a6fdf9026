// The resident executor's status document and the checks behind it: what
// the resident executor runs compared with this machine's binding, which
// workspaces live executors serve, the guard against repointing an existing
// resident executor, and the identity lines of the human status text.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "front/agents.h"

namespace resident {

// State words.
inline constexpr std::string_view kNotInstalled = "not_installed";
inline constexpr std::string_view kInstalledNotRunning = "installed_not_running";
inline constexpr std::string_view kInstalledStateUnknown = "installed_state_unknown";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kInstalledNotLoaded = "installed_not_loaded";

// Identity mismatch words.
inline constexpr std::string_view kUnitTargetUnreadable = "unit_target_unreadable";
inline constexpr std::string_view kUnitProgramMissing = "unit_program_missing";
inline constexpr std::string_view kUnitWorkdirMissing = "unit_workdir_missing";
inline constexpr std::string_view kUnitWorkdirNeConfigDir = "unit_workdir_ne_config_dir";
inline constexpr std::string_view kServingNothing = "daemon_serving_nothing";

// The document of `daemon status --json`; the desktop program reads
// schema, state, running and pid.
struct Report {
  int schema = 1;
  std::string platform;
  std::string state{kNotInstalled};
  std::optional<bool> running = false;
  std::string pid;
  std::string last_exit_code;
  std::string label;
  std::string unit;
  std::string mechanism;
  std::string log;
  std::string program;
  std::string working_dir;
  std::string config_workspace;
  std::string config_project_dir;
  std::vector<std::string> identity_mismatch;
  std::vector<std::string> serving;
  std::vector<std::string> legacy_labels;
  std::vector<std::string> detail;
};

// Keys in the document's order; empty optional texts left out.
base::Json ToJson(const Report& r);

// The keys of config.json a resident executor is bound by. Other keys are
// left alone whatever their values (config.json also holds numbers).
struct ConfigBinding {
  std::string workspace, path;
};
// Errors: kind "read" when the file cannot be read, "json" when it is not
// one JSON object or workspace or path is not text.
base::Result<ConfigBinding> ReadConfigBinding(const std::string& config_path);

// workspace and path of the configuration file at `config_path`; both
// empty when ReadConfigBinding fails.
std::pair<std::string, std::string> CurrentBinding(const std::string& config_path);

// Trimmed, symbolic links resolved where possible, cleaned lexically.
std::string CanonPath(std::string_view path);
// Same folder: false when either is blank; case ignored on "windows".
bool SamePathishOn(std::string_view platform, std::string_view a, std::string_view b);

// The definition's mismatch words for a program, working folder and the
// configuration's project folder.
std::vector<std::string> UnitIdentityMismatch(std::string_view platform, const std::string& program,
                                              const std::string& working_dir, const std::string& config_dir);

// Fills `serving` from the live executors of a run-lock scan (one entry a
// workspace, case ignored, sorted) and adds "daemon_serving_nothing" to a
// running report that serves nothing. A failed scan changes nothing.
void AnnotateServing(Report& r, const base::Result<front::RunLockScan>& scan);

// What a resident executor of this machine would run: this program in the
// project folder of config.json. The errors say what to do (pair first,
// the folder is gone, ...).
struct Target {
  std::string program, working_dir;
};
base::Result<Target> WantedTarget(const std::string& config_path, const std::string& program, std::string_view prog);

// The guard before an install changes anything: passes when nothing exists
// yet or it already points at the wanted program and folder; otherwise an
// error without `force`, a warning on `out` with it.
base::Error GuardTarget(std::string_view platform, const Target& current, bool exists, bool force,
                        const Target& wanted, std::string_view prog, std::ostream& out);

// The first lines of the human status when nothing is resident.
void PrintNoResident(std::string_view prog, std::ostream& out);

// The command that starts a resident executor of `mechanism` again.
std::string DaemonStartHint(std::string_view mechanism, std::string_view prog);

// The identity lines of the human status, when the report has mismatches;
// what they explain is said as it holds on the report's platform.
void PrintIdentityHuman(const Report& r, std::string_view prog, std::ostream& out);

// installed and running as the doctor reads them from a report.
struct InstalledRunning {
  std::optional<bool> installed, running;
};
InstalledRunning ReportInstalledRunning(const Report& r);

}  // namespace resident
