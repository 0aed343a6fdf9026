#include "wire_toolchannel_registration.h"

#include "base/build_info.h"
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
}
