// Background services that a Runtime starts through the exec tool, started
// by the executor rather than inside the Runtime's process tree. The end of
// a run stops the Runtime's whole tree (everything it left behind goes with
// it); a service asked for with background=true is meant to outlive the
// run, so the tool server hands the start to the executor over the run's
// gate folder. The executor judges the command again with the run's own
// grants as it holds them in memory (an ask, like the run's gate folder,
// may be forged from inside the Runtime's reach), starts it
// under the run's OS boundary plan with the run's environment, detached
// from itself (the service outlives a restart or a crash of the executor),
// and records it under the configuration root (service_records.h);
// `kill -- -PID` stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "enforce/broker.h"
#include "enforce/gate_files.h"
#include "enforce/sandbox_plan.h"
#include "platform/file.h"
#include "platform/os.h"

namespace toolchannel {

// The ask kind of a service start (GateAsk: command, cwd = the workspace
// root, why = the service's name). The "done" verdict carries the pid in
// `output`.
inline constexpr std::string_view kServiceStartAsk = "service_start";

// The log of a service, open for appending:
// <root>/.marrowbay/services/<task>/<service>.log. The workspace is the
// Runtime's to write, and whoever opens the log may stand outside its
// reach: the folders below the root are made (0755) and walked one by one
// without following a link (a link planted at any of them is refused, not
// followed), and the log is opened without following a link and must be a
// regular file with a single name (no FIFO, no second name of a file
// elsewhere). The start takes this very file.
// Error kinds: the log could not be opened, or what stands at its place is
// not a plain file of the workspace; a folder that cannot be made or walked
// has no kind.
inline constexpr std::string_view kServiceLogUnopened = "service_log_unopened";
inline constexpr std::string_view kServiceLogNotPlain = "service_log_not_plain";
struct ServiceLog {
  std::string path;
  platform::File file;
};
base::Result<ServiceLog> OpenServiceLog(const std::string& root, const std::string& task_id,
                                        const std::string& service);

// Tool-server side. `asked` false: nobody took the ask (no gate channel in
// this run), and the caller starts the service itself.
struct ServiceStartReply {
  bool asked = false;
  int64_t pid = 0;
  std::string reason;  // why it did not start (when asked)
};
ServiceStartReply RequestServiceStart(const enforce::GateContext& gate, std::string_view command,
                                      std::string_view root, std::string_view name);

// What the executor knows of the running turn of a task.
struct ServiceRun {
  // The run's gate context as the executor holds it. Never read back from
  // gate.json: that file lies within the Runtime's reach (an unconfined
  // Runtime can rewrite it), and a forged copy must not widen a start.
  enforce::GateContext gate;
  std::shared_ptr<const enforce::SandboxPlan> plan;  // the run's OS boundary plan; null: none
  std::vector<std::string> env;       // the run's environment (gate's PATH included)
  // Tiers the task holds now (approvals during the run included), beside
  // those the run started with.
  std::map<std::string, bool> granted;
  // Where the records of kept services go (KeptServicesDir); empty: none.
  std::string records_dir = {};
};
using ServiceRunLookup = std::function<std::optional<ServiceRun>(const std::string& task_id)>;

// Executor side: the handler of the service asks of a run's broker (for
// BrokerOptions::kinds under kServiceStartAsk).
enforce::AskKindHandler ServiceStartAskHandler(ServiceRunLookup lookup);

// The services this process started and that still run (pids); the
// services started by an earlier executor are in the records.
std::vector<int64_t> KeptServicePids();

}  // namespace toolchannel
