// What the Runtime scheduler asks of the rest of the agent. The defaults
// serve a build without the permission parity, the OS boundary and the tool
// channel; the program hands the scheduler its own, tests theirs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "front/config.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "platform/cancel.h"
#include "selection/availability.h"
#include "selection/cooldown.h"
#include "selection/os_boundary_probe.h"
#include "vocab/perm.h"

namespace selection {

// An AI employee as the gateway lists it.
struct Employee {
  std::string id;
  std::string name;
  std::string template_id;
  std::string preferred_runtime;
  std::vector<std::string> eligible_runtimes;
};

// One tier of a kind's enforcement parity row.
struct ParityTier {
  std::string By;  // marrowbay, runtime, none
  std::string Why;
};
struct ParityRow {
  std::map<std::string, ParityTier> Tiers;
  std::string Status;  // SUPPORTED or another word
  std::string Reason;
};

// A cached verdict of the tool-channel preflight.
struct ToolChannelVerdict {
  std::string State;  // CAPABLE, TOOL_CHANNEL_INCOMPATIBLE, MARROWBAY_TOOL_CHANNEL_DEFECT, UNPROVEN, ...
  std::string Why;
};

struct SchedulerServices {
  // The clock of every decision (UTC). Default: the system clock.
  std::function<base::Time()> now;
  // The availability probe; `program` is the configured command for the
  // configured kind, else empty. Default: ProbeAvailability through
  // `probeWrap`.
  std::function<Availability(const platform::CancelToken&, std::string_view kind, std::string_view program)> probe;
  // The kind's cooldown row while it cools down. Default: the host ledger.
  std::function<std::optional<CooldownRow>(std::string_view kind, const base::Time& now)> cooling;
  // The workspace's employees. Default: GET …/employees through the client.
  std::function<base::Result<std::vector<Employee>>(const platform::CancelToken&, gateway::Client&)> employees;
  // A task's permissions. Default: gateway::PermissionsFor.
  std::function<gateway::PermsResult(const platform::CancelToken&, gateway::Client&, const std::string& task)>
      permissions;
  // Whether the kind's saved session for `owner` belongs to the task.
  // Default: the session store of the Runtime layer.
  std::function<bool(const front::Config&, std::string_view kind, std::string_view owner,
                     std::string_view task)>
      holdsSession;
  // The kind's enforcement parity row; none when unknown. Default: none.
  std::function<std::optional<ParityRow>(std::string_view kind)> parityFor;
  // Whether the OS boundary confines a run here. Default: it does not.
  OsBoundaryFn osBoundary;
  // Tool channel facts. Defaults: no kind carries the channel, nothing is
  // withheld, every verdict UNPROVEN, nothing proven.
  std::function<bool(std::string_view kind)> toolChannelSupported;
  std::function<std::string(std::string_view kind)> toolChannelWithheldReason;
  std::function<ToolChannelVerdict(std::string_view kind, const vocab::GrantedTiers& tiers)> toolChannelCached;
  std::function<bool(std::string_view kind, const base::Time& since)> toolChannelProvenSince;
  // How the default probe starts a Runtime's program (probe_wrap.h).
  runtimes::ProbeWrap probeWrap;
};

// Every empty member of `s` filled with its default.
SchedulerServices WithDefaults(SchedulerServices s);

// Reads the employees answer ({"employees": [...]}).
base::Result<std::vector<Employee>> EmployeesFromJson(const nlohmann::ordered_json& j);
base::Result<std::vector<Employee>> FetchEmployees(const platform::CancelToken& ctx, gateway::Client& client);

// Whether a task with these effective tiers needs the controlled tool
// channel: write granted, or read granted while the credential deny
// boundary cannot be held without an adapter (`boundary` is asked then).
bool TaskNeedsToolChannel(const vocab::GrantedTiers& tiers, const OsBoundaryFn& boundary);

}  // namespace selection
