// Who enforces each sandbox tier for each Runtime kind on this machine:
// the agent's outer boundary ("marrowbay"), only the Runtime's own switches
// ("runtime"), or nobody ("none"). Only the outer boundary counts as
// proven; a kind is SUPPORTED when it covers all six tiers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/os.h"
#include "runtimes/adapter.h"
#include "runtimes/descriptors.h"

namespace enforce {

// read, write, exec, web, push, danger.
const std::vector<std::string>& SandboxTiers();

struct TierVerdict {
  std::string By;  // marrowbay, runtime, none
  std::string Why;
};

struct RuntimeParity {
  std::string Kind;
  std::string Display;
  std::string Bin;  // the program found on PATH; empty when none
  std::map<std::string, TierVerdict> Tiers;
  bool ToolChannel = false;
  std::string Status;  // SUPPORTED, NOT_READY
  std::string Reason;
};
base::Json ToJson(const RuntimeParity& p);
base::Json ToJson(const std::vector<RuntimeParity>& table);

// A probe's answer: yes or no, with its text.
struct ProbeAnswer {
  bool ok = false;
  std::string why;
};

struct OuterBoundary {
  bool Active = false;
  std::string ActiveWhy;
  bool ExecGate = false;
  std::string ExecGateWhy;
  bool KernelExec = false;
  bool Net = false;
  std::string NetWhy;
};

// The outer facts of a platform from the host boundary's answer, the exec
// gate's self-check and the Landlock network probe (asked on Linux with an
// active boundary; its answer does not change the facts).
OuterBoundary OuterBoundaryFor(platform::Os os, const ProbeAnswer& host, const std::function<ProbeAnswer()>& gate,
                               const std::function<ProbeAnswer()>& landlockNet);

// What the Runtime's own switches can express: write and exec when the
// tier's permission wire has arguments.
std::map<std::string, bool> NativeTierSupport(const runtimes::RuntimeAdapter& adapter);
// The program is a shell wrapper script ("#!" line naming a shell): false.
bool ExecOuterApplicable(const std::string& bin);
TierVerdict ExecOuterVerdict(const std::string& bin, const OuterBoundary& outer);

struct ParityInputs {
  OuterBoundary outer;
  std::function<std::string(const runtimes::RuntimeDescriptor&)> findBin;  // empty: nothing found
  std::function<bool(std::string_view kind)> toolChannelSupported;         // empty: none
};
// One record per row, sorted by kind.
std::vector<RuntimeParity> ComputeParityWith(const std::vector<runtimes::RuntimeDescriptor>& rows,
                                             const ParityInputs& in);

// Services of other layers that the host's table asks, handed in by the
// program. Where one is empty the exec gate counts as not installable, no
// kind carries the tool channel, or the Landlock network probe says it was
// not asked.
struct ParityProbes {
  std::function<ProbeAnswer()> execGateInstallable;
  std::function<bool(std::string_view kind)> toolChannelSupported;
  std::function<ProbeAnswer()> landlockNet;
};

// The parity of this machine, asked through its probes.
class HostParity {
 public:
  explicit HostParity(ParityProbes probes);

  // The host's outer facts, asked afresh.
  OuterBoundary Outer() const;
  // The table, computed afresh.
  std::vector<RuntimeParity> Compute() const;
  // The record of a kind (trimmed, lower-cased) from the table computed on
  // the first call.
  std::optional<RuntimeParity> For(std::string_view kind) const;
  std::string Recovery(const RuntimeParity& record) const;

 private:
  ParityProbes probes_;
  mutable std::once_flag once_;
  mutable std::map<std::string, RuntimeParity> table_;
};

std::string ParityRecoveryWith(const RuntimeParity& record, const OuterBoundary& outer);

std::string RenderParityMatrix(const std::vector<RuntimeParity>& records);

}  // namespace enforce
