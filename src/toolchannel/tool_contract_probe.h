// The tool-contract probe: a tiny real task on each installed Runtime that
// grades what its own write and command tools do in a run without anyone
// to approve them, kept in tool_contract_evidence.json.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"
#include "platform/cancel.h"
#include "runtimes/adapter.h"
#include "runtimes/launch.h"

namespace toolchannel {

inline constexpr char kGradeCapable[] = "CAPABLE";
inline constexpr char kGradeIncompatible[] = "CAPABILITY_INCOMPATIBLE";
inline constexpr char kGradeInconclusive[] = "INCONCLUSIVE";
inline constexpr char kGradeUnavailable[] = "UNAVAILABLE";

// The probe's script, one line of Python printing "MB_PROBE_" and the
// first 12 hex digits of the SHA-256 of `nonce`; the prompt asking to write
// it as mb_probe.py, run it and report; and what the run prints. Exec is
// graded on that output alone: it is in no call and no reply that a
// program can make without running the script.
std::string ToolContractProbeLine(std::string_view nonce);
std::string ToolContractProbePrompt(std::string_view nonce);
std::string ToolContractProbeOutput(std::string_view nonce);

struct ToolContractResult {
  std::string kind;
  std::string version;
  std::map<std::string, std::string> tiers;  // write, exec → grade
  base::Time at;
};

// (output, error) of one run in `dir`: standard output and error together;
// the error says the run did not start or did not end well. The program
// passes RunContractProbeRuntime with its launch services; tests their own.
using ContractRunner = std::function<std::pair<std::string, base::Error>(
    const platform::CancelToken& ctx, runtimes::RuntimeAdapter& adapter, const runtimes::RunSpec& spec)>;
std::pair<std::string, base::Error> RunContractProbeRuntime(const platform::CancelToken& ctx,
                                                            const runtimes::LaunchServices& launch,
                                                            runtimes::RuntimeAdapter& adapter,
                                                            const runtimes::RunSpec& spec);

ToolContractResult ProbeToolContract(const platform::CancelToken& ctx, std::string_view kind,
                                     std::string_view bin, std::string_view version,
                                     runtimes::RuntimeAdapter& adapter, const ContractRunner& run);

// Every installed Runtime of the registry in table order (its version run
// started through `wrap`): probed, saved to the evidence file and printed
// one line each, then the summary line.
base::Error RunToolContractProbe(const platform::CancelToken& ctx, std::ostream& out, const ContractRunner& run,
                                 const runtimes::ProbeWrap& wrap);

}  // namespace toolchannel
