#include "wire_toolchannel_registration.h"
#include "services.h"

#include <sstream>

#include "enforce/exec_gate.h"
#include "executor/printer.h"
#include "runtimes/agent_contract.h"
#include "toolchannel/registration.h"

void WireToolChannelRegistration() {
  toolchannel::InstallRegistrationHooks();
  // Whether a kind can carry the tool server, for the inventory sent to the
  // gateway (the scheduler, the `runtimes` command and the parity table are
  // handed theirs by main).
  runtimes::ContractHooks hooks = runtimes::GetContractHooks();
  hooks.toolChannelSupported = [](std::string_view kind) { return toolchannel::ToolChannelSupported(kind); };
  runtimes::SetContractHooks(std::move(hooks));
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
