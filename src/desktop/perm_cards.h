// Permission cards: one card per permission tier with its state on this
// machine and a hint on how to change it, read from `vantrel perms --json`
// (/api/perm-cards), and granting one tier (/api/perm-grant). A tier whose
// state cannot be read is shown as unknown, never as off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/bridge.h"
#include "desktop/routes.h"

namespace desktop {

struct PermCard {
  std::string key;
  std::string state;  // effective, pending, off, unknown
  bool local_only = false;
  std::string hint_code;
  std::string raw;  // "<tier>=<reported state>"
};

struct PermsView {
  std::string source;
  std::vector<PermCard> cards;
  bool cards_null = false;  // the refusal of an unknown tier carries no cards
  std::string runtime, adapter;
  bool accepted = false;
  bool readonly_enforceable = false;
  std::string enforce_warning_code;
  std::vector<std::string> missing;  // tiers whose state is unreadable
  std::string raw;
  std::string err, err_code;
  std::vector<std::string> err_args;
  std::string granted_key, grant_output;
  base::Json ToJson() const;
};

// The cards of a `perms --json` output (seven, whatever it holds).
PermsView ParsePerms(std::string_view output);
// "read / write / exec / web / push / sysops / danger".
std::string PermKeyList();

// /api/perm-cards and /api/perm-grant.
void AddPermRoutes(RouteTable& routes, const Bridge& bridge);

}  // namespace desktop
