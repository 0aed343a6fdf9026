#include "wire_toolchannel_registration.h"

#include <sstream>

#include "base/build_info.h"
#include "enforce/exec_gate.h"
#include "executor/hooks.h"
#include "executor/printer.h"
#include "selection/runtimes_command.h"
#include "toolchannel/tool_contract_probe.h"
#include "front/local_state.h"
#include "runtimes/agent_contract.h"
#include "toolchannel/preflight.h"
#include "toolchannel/registration.h"
#include "toolchannel/verdicts.h"

void WireToolChannelRegistration() {
  toolchannel::InstallRegistrationHooks();
  toolchannel::SetPreflightProgramVersion(base::Stamps().version);
  runtimes::ContractHooks hooks = runtimes::GetContractHooks();
  hooks.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  runtimes::SetContractHooks(std::move(hooks));
  front::SetToolChannelVerdictEvict(
      [](const std::string& key) { toolchannel::ProcessToolChannelCache().Evict(key); });
  // `runtimes --probe-tool-contract` grades each installed Runtime's own
  // write and command tools.
  selection::UpdateRuntimesCommandServices([](selection::RuntimesCommandServices& svc) {
    svc.probeToolContract = [](const platform::CancelToken& ctx, std::ostream& out) {
      return toolchannel::RunToolContractProbe(ctx, out);
    };
  });
  WireTurnToolChannel();
  // The executor registers the tool server with the kinds that only read a
  // lasting configuration, once at its start.
  executor::UpdateHooks([](executor::Hooks& h) {
    h.ensure_persistent_registrations = [](executor::Printer& out) {
      std::ostringstream s;
      toolchannel::EnsurePersistentMCPRegistrations(s, [] {
        enforce::SelfBin self = enforce::ExecGuardSelfBin();
        return std::pair<std::string, std::string>{self.path, self.refusal};
      });
      std::istringstream in(s.str());
      for (std::string l; std::getline(in, l);) out.Line(l);
    };
  });
}
