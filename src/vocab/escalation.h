// Developer tools that hide sensitive acts behind ordinary subcommands:
// logging in, printing tokens, publishing, installing into system folders,
// and ownership changes. Texts are lower-cased.
#pragma once

#include <string_view>

#include "vocab/perm.h"

namespace vocab {

struct Escalation {
  CommandClass command_class;
  bool escalated = false;
};
Escalation DevActionEscalated(std::string_view text);

// Tools asked to print a secret: gh auth status --show-token, kubectl config
// view --raw, terraform state pull, vault read, ...
bool PrintsSecret(std::string_view text);
bool MatchCredentialOrDevLogin(std::string_view text);
bool MatchDevLoginDanger(std::string_view text);
bool MatchDevLoginRead(std::string_view text);
bool MatchDevSysOpsInstall(std::string_view text);
bool MatchOutboundOrDevPublish(std::string_view text);
bool MatchOwnershipChange(std::string_view text);

}  // namespace vocab
