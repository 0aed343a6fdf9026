// `pair`: from a project folder to a working workspace in one command —
// the gateway address a phone can reach, the new workspace, config.json from
// its share link, the first permission tiers, and the QR code for the phone.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "front/config.h"
#include "front/dispatch.h"
#include "front/io.h"
#include "gateway/address_search.h"
#include "platform/cancel.h"

namespace workspaces {

// One entry of the tier menu: the tiers up to and including one, in order.
struct PairGrantTier {
  std::vector<std::string> keys;
  std::string title;
  std::string hint;
  std::string human;
};
std::vector<PairGrantTier> PairGrantTiers();
// The keys of the chosen menu entry joined by ","; entry 3 for anything
// that is not a menu number.
std::string GrantChoiceFor(std::string_view input);
std::string PairGrantChangeHint(const std::vector<std::string>& keys);

// Standard input is an interactive terminal.
bool StdinIsTTY();

// Adds tiers to the device's grants (the permission layer's grant).
using GrantPermsFn = std::function<base::Error(const platform::CancelToken&, const front::Config&,
                                               const std::vector<std::string>&, front::Io&)>;

// Everything runPair reaches outside itself, replaceable in tests.
struct PairEnv {
  std::function<base::Result<std::string>(const platform::CancelToken&, std::ostream&)> find_gateway;
  std::function<bool()> stdin_is_tty;
  std::istream* in = nullptr;
  std::function<void(std::ostream&)> management_line;
  // The grant of the tiers chosen at pairing; empty: none can be set here,
  // and the user is told the grant command to run.
  GrantPermsFn grant_perms;
  // How the configuration just written is loaded for that grant.
  front::ConfigRules config_rules;
};
PairEnv DefaultPairEnv();

// Creates a workspace for `path` on the gateway: its id and access token.
struct Created {
  std::string ws;
  std::string token;
};
base::Result<Created> CreateWorkspace(const platform::CancelToken& ctx, std::string_view api, std::string_view name,
                                      std::string_view path);

base::Error RunPair(const platform::CancelToken& ctx, const front::PairArgs& args, front::Io& io,
                    const PairEnv& env);

}  // namespace workspaces
