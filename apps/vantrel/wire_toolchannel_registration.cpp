#include "wire_toolchannel_registration.h"

#include "enforce/exec_gate.h"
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
