// The executor-side answerer of the exec guard. While a Runtime runs, it
// reads the asks that shims and the tool server append to the gate's
// request file (every 200 ms), answers each on a thread of its own (at most
// 64 a run) and writes the verdict files: it files a permission card on the
// gateway and polls the task's grants, confirms and runs a sudo command
// outside the boundary, runs a service command outside the boundary (macOS),
// or hands child-task asks to the handler registered for their kind. A
// card whose asker has ended (its caller gave up on it) or whose wait ran
// out is withdrawn, unless another ask still waits for its tier.
//
// An ask comes from inside the Runtime's reach and may be forged: the broker
// judges every command it is asked about itself, builds the card's text
// itself, binds a sudo confirmation to the exact command it runs, and
// refuses asks it does not know.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "enforce/exec_gate.h"
#include "enforce/gate_files.h"
#include "gateway/tasks.h"
#include "platform/cancel.h"
#include "platform/os.h"
#include "selection/human_wait.h"
#include "vocab/ceiling.h"
#include "vocab/task_parts.h"

namespace gateway {
class Client;
}

namespace enforce {

// What the broker asks of the gateway.
class PermissionBroker {
 public:
  virtual ~PermissionBroker() = default;
  // The task's grants (the device's with an empty task id).
  virtual gateway::PermsResult PermissionsFor(const platform::CancelToken& ctx, const std::string& task) = 0;
  // Files a card; false without error when the gateway answered 409.
  virtual base::Result<bool> RequestTaskPermissions(const platform::CancelToken& ctx, const std::string& task,
                                                    const std::vector<vocab::CapabilityNeed>& needs) = 0;
  // Takes back a card nobody waits for any more.
  virtual base::Error WithdrawTaskPermissions(const platform::CancelToken& ctx, const std::string& task,
                                              const std::vector<vocab::CapabilityNeed>& needs) = 0;
};
// The gateway client as a PermissionBroker (the client must outlive it).
// With a child task's ceiling every grant it reads is narrowed to it: the
// gateway answers a child's tiers without its parent's ceiling.
std::unique_ptr<PermissionBroker> GatewayPermissionBroker(gateway::Client& client,
                                                          vocab::Ceiling ceiling = std::nullopt);

// A command run outside the boundary: combined output, exit code (-1 when
// it could not start or was stopped without one) and the failure.
struct OutsideResult {
  std::string output;
  int64_t exit_code = -1;
  base::Error error;
};
using OutsideRunner =
    std::function<OutsideResult(const platform::CancelToken& ctx, const std::string& cwd, const std::string& command)>;
// `sh -c "sudo -n COMMAND"` in `cwd`, with the agent's scrubbed environment
// (SUDO_ASKPASS dropped), no standard input; the whole tree is stopped when
// `ctx` ends.
OutsideResult RunSudoOutsideSandbox(const platform::CancelToken& ctx, const std::string& cwd,
                                    const std::string& command);
// `sh -c COMMAND` the same way.
OutsideResult RunSysopsOutsideSandbox(const platform::CancelToken& ctx, const std::string& cwd,
                                      const std::string& command);

class ExecGateBroker;
// The handler of an ask kind served elsewhere (agent_dispatch,
// workflow_plan and service_start belong to the tool channel). It answers
// through broker.Publish; `ctx` ends with the ask's wait.
using AskKindHandler =
    std::function<void(ExecGateBroker& broker, const platform::CancelToken& ctx, const GateAsk& ask)>;

struct BrokerOptions {
  // A line for the user (the executor prints it and reports it).
  std::function<void(const std::string&)> on_notice;
  // A tier was granted remotely for `command`; true when it changes the
  // sandbox boundary and the executor restarts the Runtime with the new
  // boundary (the command is then run again there).
  std::function<bool(const std::string& tier, const std::string& command)> on_granted;
  selection::HumanWaitLedger* ledger = nullptr;  // ProcessHumanWaits() when null
  platform::Os os = platform::HostOs();
  std::chrono::milliseconds scan_every{200};
  std::chrono::milliseconds poll_every{3000};
  int max_served = 64;
  OutsideRunner sudo_runner;    // RunSudoOutsideSandbox when empty
  OutsideRunner sysops_runner;  // RunSysopsOutsideSandbox when empty
  std::string user;             // for the sudoers hint; USER when empty
  // Handlers of this run's ask kinds served elsewhere (child tasks, plans,
  // background services); a kind without one is refused.
  std::map<std::string, AskKindHandler> kinds;
};

// What a broker has done so far.
struct BrokerTally {
  int served = 0;      // asks handed to a handler
  int over_limit = 0;  // asks refused because the limit was reached
  int malformed = 0;   // asks refused as malformed or unknown
  int cards = 0;       // cards the gateway filed
  int withdrawn = 0;   // cards taken back: their asker ended or stopped waiting
  int granted = 0;     // final verdicts granted / boundary_restart
  int denied = 0;      // final verdicts denied
  int done = 0;        // commands run outside the boundary
};

class ExecGateBroker {
 public:
  ~ExecGateBroker();  // Stop()
  ExecGateBroker(const ExecGateBroker&) = delete;
  ExecGateBroker& operator=(const ExecGateBroker&) = delete;

  // Acts once: ends the scanning loop, answers every waiting ask "denied"
  // and returns when every handler has returned.
  void Stop();
  // Writes one verdict file (whole, replaced atomically); failures are
  // dropped (the asker then times out on its own terms).
  void Publish(const GateVerdict& v);
  BrokerTally Tally() const;
  // Child tasks made during the run by the tool channel's handlers (at most
  // 8): takes one more when below the limit.
  bool TakeDispatch(int limit = 8);
  // Reserves `n` more at once: nullopt when reserved, else how many were
  // already taken (nothing reserved). ReturnDispatches gives back a
  // reservation whose creation failed.
  std::optional<int> ReserveDispatches(int n, int limit = 8);
  void ReturnDispatches(int n);
  // A line for the user, through the executor's notice callback.
  void Notice(const std::string& line);
  const std::string& task_id() const { return task_id_; }

 private:
  friend std::unique_ptr<ExecGateBroker> StartExecGateBroker(const platform::CancelToken&, PermissionBroker*,
                                                             std::shared_ptr<ExecGate>, const std::string&,
                                                             BrokerOptions);
  struct Impl;
  ExecGateBroker() = default;
  std::string task_id_;
  std::unique_ptr<Impl> impl_;
};

// Starts the broker on a built gate; null (nothing started) without a
// client, without a built gate or without a task id.
std::unique_ptr<ExecGateBroker> StartExecGateBroker(const platform::CancelToken& ctx, PermissionBroker* c,
                                                    std::shared_ptr<ExecGate> gate, const std::string& task_id,
                                                    BrokerOptions opts = {});

}  // namespace enforce
