// Starting and stopping the executor that claims tasks for the current
// workspace (route /api/agent/run/): the program executors are started
// from and its release check, one hidden `vantrel run --interval 3s` in a
// process tree of its own that outlives the console, the check that it came
// alive and serves the workspace, the reaper that keeps one executor per
// workspace and kind, the stop of every executor the console started, and
// the hook that stops this process's executors when it is interrupted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/bridge.h"
#include "desktop/child_ledger.h"
#include "desktop/routes.h"
#include "desktop/workspace_summary.h"
#include "platform/desktop_host.h"

namespace desktop {

struct RunControlOptions {
  StoreRoots roots;
  std::string own_exe;         // the desktop's executable, "" when unknown
  std::string home;            // "" when unknown
  std::string desktop_commit;  // the build's commit stamp
  std::chrono::milliseconds check_interval = std::chrono::milliseconds(500);
  int check_rounds = 20;
  std::chrono::milliseconds grace = std::chrono::seconds(5);
};

// The runtime_kind trimmed and lower-cased, or "run" when empty.
std::string ControlKind(const CurrentConfig& config);

// The commit in a version line ("commit <hex>)"), "" when none.
std::string CommitOfVersionLine(std::string_view text);

// The release check's verdict.
struct CliIdentity {
  std::string commit;
  bool unverified = false;
  Failure failure;
};
// The program's commit against the desktop's: equal (letter case counts),
// or a development desktop build (which compares with nothing).
CliIdentity JudgeCliVersion(const CliRun& version_run, const std::string& desktop_commit);

class RunControl {
 public:
  RunControl(RunControlOptions options, const Bridge& bridge);
  ~RunControl();

  base::Json Start();
  base::Json Stop();

  // The program executors are started from: beside the desktop, in
  // ~/.local/bin, or the bridge's; links resolved. "cli_not_found" else.
  std::pair<std::string, Failure> ResolveControlCli() const;
  // Stops every live executor of the configuration's workspace and kind but
  // one; the count and the pids stopped.
  std::pair<int, std::vector<std::int64_t>> ReapDuplicates(const CurrentConfig& config);
  // Removes run locks that name `pid` when their owner is gone.
  void RemoveStaleLockOf(std::int64_t pid) const;

  const ChildLedger& ledger() const;
  const ChildTable& children() const;

  // /api/agent/run/ (start, stop).
  void AddRoutes(RouteTable& routes);

 private:
  struct Shared;
  CurrentConfig ReadConfig() const;
  void InstallShutdownHook();
  void StartWaiter(std::int64_t pid, std::shared_ptr<platform::Process> process, std::shared_ptr<platform::AppendFile> log);
  base::Json AttachFreshAgents(base::Json answer) const;
  // The liveness check of a started child: "verified", "exited" or
  // "stopped" (a stop ended it while it was checked).
  std::string CheckStarted(std::int64_t pid, const std::string& ident);

  RunControlOptions options_;
  const Bridge& bridge_;
  std::shared_ptr<Shared> shared_;
  // Starts and stops take turns under run_control_mu_, but a start lets go
  // of it while it checks that its child came alive: a stop is answered at
  // once, and a second start waits for that check (so that it sees the
  // first one's child) through verifying_.
  std::mutex run_control_mu_;
  std::condition_variable verify_done_;
  std::int64_t verifying_ = 0;          // the child a start is checking; 0 for none
  bool verifying_stopped_ = false;      // a stop ended it meanwhile
  std::once_flag hook_once_;
};

}  // namespace desktop
