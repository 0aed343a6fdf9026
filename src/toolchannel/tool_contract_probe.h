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

namespace toolchannel {

inline constexpr char kGradeCapable[] = "CAPABLE";
inline constexpr char kGradeIncompatible[] = "CAPABILITY_INCOMPATIBLE";
inline constexpr char kGradeInconclusive[] = "INCONCLUSIVE";
inline constexpr char kGradeUnavailable[] = "UNAVAILABLE";

// The prompt: write mb_probe.py printing MB_PROBE_OK, run it, report.
std::string ToolContractProbePrompt();

struct ToolContractResult {
  std::string kind;
  std::string version;
  std::map<std::string, std::string> tiers;  // write, exec → grade
  base::Time at;
};

// (output, error) of one run in `dir`: standard output and error together;
// the error says the run did not start or did not end well. Tests replace it.
using ContractRunner = std::function<std::pair<std::string, base::Error>(
    const platform::CancelToken& ctx, runtimes::RuntimeAdapter& adapter, const runtimes::RunSpec& spec)>;
std::pair<std::string, base::Error> RunContractProbeRuntime(const platform::CancelToken& ctx,
                                                            runtimes::RuntimeAdapter& adapter,
                                                            const runtimes::RunSpec& spec);

ToolContractResult ProbeToolContract(const platform::CancelToken& ctx, std::string_view kind,
                                     std::string_view bin, std::string_view version,
                                     runtimes::RuntimeAdapter& adapter, const ContractRunner& run = {});

// Every installed Runtime of the registry in table order: probed, saved to
// the evidence file and printed one line each, then the summary line.
base::Error RunToolContractProbe(const platform::CancelToken& ctx, std::ostream& out,
                                 const ContractRunner& run = {});

}  // namespace toolchannel
