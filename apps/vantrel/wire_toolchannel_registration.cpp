#include "wire_toolchannel_registration.h"
#include "services.h"

#include <sstream>

#include "base/build_info.h"
#include "enforce/exec_gate.h"
#include "enforce/parity.h"
#include "executor/printer.h"
#include "selection/runtimes_command.h"
#include "selection/scheduler_services.h"
#include "toolchannel/tool_contract_probe.h"
#include "front/local_state.h"
#include "toolchannel/preflight.h"
#include "toolchannel/registration.h"
#include "toolchannel/verdicts.h"

void WireToolChannelRegistration(const RuntimeServices& rt) {
  toolchannel::SetPreflightProgramVersion(base::Stamps().version);
  // Whether a kind can carry the tool server, and what its verdicts say:
  // for the scheduler, the `runtimes` command and the permission parity
  // table (for the inventory sent to the gateway: BuildRuntimeServices).
  selection::UpdateSchedulerServices([](selection::SchedulerServices& svc) {
    svc.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
    svc.toolChannelWithheldReason = [](std::string_view kind) { return toolchannel::ToolChannelWithheldReason(kind); };
    svc.toolChannelCached = [](std::string_view kind, const vocab::GrantedTiers& tiers) {
      const toolchannel::ToolChannelVerdict v = toolchannel::ToolChannelCached(kind, tiers);
      return selection::ToolChannelVerdict{v.state, v.why};
    };
    svc.toolChannelProvenSince = [](std::string_view kind, const base::Time& since) {
      return toolchannel::ToolChannelProvenSince(kind, since).first;
    };
  });
  selection::UpdateRuntimesCommandServices([](selection::RuntimesCommandServices& svc) {
    svc.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  });
  enforce::ParityHooks parity = enforce::GetParityHooks();
  parity.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  enforce::SetParityHooks(std::move(parity));
  front::SetToolChannelVerdictEvict(
      [](const std::string& key) { toolchannel::ProcessToolChannelCache().Evict(key); });
  // `runtimes --probe-tool-contract` grades each installed Runtime's own
  // write and command tools.
  selection::UpdateRuntimesCommandServices([launch = rt.launch](selection::RuntimesCommandServices& svc) {
    svc.probeToolContract = [launch](const platform::CancelToken& ctx, std::ostream& out) {
      return toolchannel::RunToolContractProbe(
          ctx, out, [&launch](const platform::CancelToken& c, runtimes::RuntimeAdapter& a, const runtimes::RunSpec& spec) {
            return toolchannel::RunContractProbeRuntime(c, *launch, a, spec);
          });
    };
  });
  WireTurnToolChannel();
}

void WireRegistrationServices(executor::Hooks& h) {
  // The executor registers the tool server with the kinds that only read a
  // lasting configuration, once at its start.
  h.ensure_persistent_registrations = [](executor::Printer& out) {
    std::ostringstream s;
    toolchannel::EnsurePersistentMCPRegistrations(s, [] {
      enforce::SelfBin self = enforce::ExecGuardSelfBin();
      return std::pair<std::string, std::string>{self.path, self.refusal};
    });
    std::istringstream in(s.str());
    for (std::string l; std::getline(in, l);) out.Line(l);
  };
}
