// One run of the chosen Runtime for a turn: the process started under the
// turn's arguments, supervised to its end, and turned into the turn's
// material (status, answer, session, error, the refusals it printed, the
// failure evidence for the switch policy), with the cooldown ledger kept
// current. Also the small text helpers used around runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/outcome.h"
#include "executor/printer.h"
#include "executor/service_types.h"
#include "front/config.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "runtimes/launch.h"
#include "runtimes/start_gate.h"

namespace executor {

struct TurnServices;

struct RunRequest {
  std::vector<std::string> extra;                  // the turn's arguments
  std::map<std::string, std::string> extra_env;    // environment added for the run
  BoundaryPlan sandbox;                            // the OS boundary plan, may be absent
  std::string no_boundary_why;                     // why there is no plan, for the boundary line
  std::shared_ptr<const enforce::ExecGate> exec_gate;  // the run's exec gate, may be absent
  std::map<std::string, bool> effective;           // tiers in force
  std::string text;                                // the prompt
  std::string resume;                              // session to resume; empty: new
  runtimes::ProgressFn progress;                   // may be empty
  std::function<void(std::string_view)> on_line;  // may be empty
  // The process starts once this is open; the start is made ready
  // meanwhile (open: no hold).
  runtimes::StartGate hold;
};

struct TurnRunResult {
  std::string status;  // "done" or "failed"
  std::string text;
  std::string session_id;
  std::string error;
  std::vector<RuntimeDenial> denials;
  std::string evidence;  // empty when the executor stopped the run
  std::string stderr_text;
  // The Runtime wrote to its standard output: it started.
  bool answered = false;
  bool stopped = false;  // the executor stopped it (guard, cancel, deadline)
  runtimes::RuntimeUsage usage;
  bool usage_observable = false;
  std::chrono::nanoseconds duration{0};
};

class RuntimeVerdicts;

// What one run asks of the services around it: the verdicts on its output
// (evidence, cooldowns), the refusals it printed, and how a Runtime starts.
struct RunDeps {
  RuntimeVerdicts& verdicts;
  std::function<std::vector<RuntimeDenial>(std::string_view kind, std::string_view out, std::string_view err)> denials;
  const runtimes::LaunchServices& launch;
};
RunDeps RunDepsOf(const TurnServices& services);

TurnRunResult RunRuntime(const RunDeps& deps, const platform::CancelToken& ctx, const front::Config& cfg,
                         runtimes::RuntimeAdapter& adapter, const std::string& kind, const std::string& executable,
                         const RunRequest& req, Printer& out);

// The program and the user's own Runtime words of the configuration,
// without the words the adapter owns: (program, kept, removed).
struct RuntimeArgs {
  std::string program;
  std::vector<std::string> kept;
  std::vector<std::string> removed;
};
RuntimeArgs RuntimeArgsOf(const front::Config& cfg, const runtimes::RuntimeAdapter& adapter);
std::pair<std::string, std::vector<std::string>> SplitRuntime(std::string_view text);

// At most the last 4000 characters, behind a note of what was left out.
std::string ClipAnswer(std::string_view text);
// Four blanks in front of every line, Markdown marks dropped.
std::string IndentAnswer(std::string_view text);
// "；stderr: " and the last three lines joined with " / "; empty for none.
std::string StderrTail(std::string_view text);
// The version the Runtime reports (its version run started through
// `wrap`); "unknown" when it says none.
std::string RuntimeVersionFor(const platform::CancelToken& ctx, const runtimes::RuntimeAdapter& adapter,
                              std::string_view executable, const runtimes::ProbeWrap& wrap);

}  // namespace executor
