// The account-level workspace verbs: `remote` lists the workspaces the
// user's account owns on the gateway, `recover` brings one back with a new
// token, proven with the token of another workspace of the same account.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "front/io.h"

namespace workspaces {

struct AccountProof {
  std::string api;
  std::string ws;
  std::string token;
};
// The gateway address (given, MARROWBAY_API, config.json, newest archive)
// and the proof of account ownership there.
base::Result<AccountProof> AccountAPI(std::string_view given);

base::Error RunWorkspaceRemote(const front::Words& args, front::Io& io);
base::Error RunWorkspaceRecover(const front::Words& args, front::Io& io);

}  // namespace workspaces
