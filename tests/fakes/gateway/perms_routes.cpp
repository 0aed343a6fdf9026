// The device's settings snapshot and tier confirmations that `grant` sends,
// and the user refusing a permission card on the phone (admin).
#include <algorithm>
#include <set>

#include "tests/fakes/gateway/gateway_state.h"

namespace fakes::internal {
namespace {

const std::set<std::string>& Tiers() {
  static const std::set<std::string> t = {"read", "write", "exec", "web", "push", "sysops", "danger"};
  return t;
}

// Removes every text of `drop` from a JSON list.
void RemoveAll(Json& list, const std::set<std::string>& drop) {
  if (!list.is_array()) return;
  Json kept = Json::array();
  for (const auto& v : list) {
    if (!(v.is_string() && drop.count(v.get<std::string>()))) kept.push_back(v);
  }
  list = std::move(kept);
}

// POST /settings {autonomy: {tier: bool}, files: [...]}: kept per device;
// tiers turned on that are not granted yet wait for confirmation.
Reply Settings(Call& c) {
  if (!c.json.is_object() || !c.json.contains("autonomy") || !c.json["autonomy"].is_object()) {
    return Fail(400, "请求体缺少 autonomy（对象）");
  }
  if (c.json.contains("files") && !c.json["files"].is_array()) return Fail(400, "files 不是列表");
  for (const auto& [tier, on] : c.json["autonomy"].items()) {
    if (!Tiers().count(tier)) return Fail(400, "不认识的权限档：" + tier);
    if (!on.is_boolean()) return Fail(400, "autonomy." + tier + " 不是布尔值");
  }
  Json entry = c.json;
  entry["at"] = NowRFC3339();
  (*c.ws)["settings"][c.device] = entry;
  Json& p = State::Perms(*c.ws, c.device);
  for (const auto& [tier, on] : c.json["autonomy"].items()) {
    if (!on.get<bool>()) continue;
    bool granted = std::find(p["granted"].begin(), p["granted"].end(), Json(tier)) != p["granted"].end();
    bool pending = std::find(p["pending"].begin(), p["pending"].end(), Json(tier)) != p["pending"].end();
    if (!granted && !pending) p["pending"].push_back(tier);
  }
  return Ok(Json{{"ok", true}});
}

// POST /permissions/{tier}/confirm {approve, by}: the device confirms a tier.
Reply Confirm(Call& c) {
  const std::string tier = c.Param("tier");
  if (!Tiers().count(tier)) return Fail(400, "不认识的权限档：" + tier);
  if (!c.json.is_object() || !c.json.contains("approve") || !c.json["approve"].is_boolean()) {
    return Fail(400, "请求体缺少 approve（布尔值）");
  }
  Json& p = State::Perms(*c.ws, c.device);
  RemoveAll(p["pending"], {tier});
  if (c.json["approve"].get<bool>() &&
      std::find(p["granted"].begin(), p["granted"].end(), Json(tier)) == p["granted"].end()) {
    p["granted"].push_back(tier);
  }
  (*c.ws)["confirmations"].push_back(
      Json{{"device", c.device}, {"tier", tier}, {"body", c.json}, {"at", NowRFC3339()}});
  return Ok(Json{{"ok", true}});
}

// Admin: the user refuses a card: the tiers leave the pending and waiting
// lists without being granted.
Reply DenyCard(Call& c) {
  std::string device = Str(c.json, "device");
  if (device.empty()) return Fail(400, "请求体缺少 device");
  std::set<std::string> tiers;
  if (c.json.contains("tiers") && c.json["tiers"].is_array()) {
    for (const auto& t : c.json["tiers"]) {
      if (t.is_string()) tiers.insert(t.get<std::string>());
    }
  }
  if (tiers.empty()) return Fail(400, "请求体缺少 tiers");
  Json& p = State::Perms(*c.ws, device);
  RemoveAll(p["pending"], tiers);
  std::string task = Str(c.json, "task");
  if (!task.empty()) {
    RemoveAll(State::TaskPerms(*c.ws, device, task)["awaiting_approval"], tiers);
    if (State::Task(*c.ws, task)) {
      State::TaskLog(*c.ws, task)["card_refusals"].push_back(
          Json{{"device", device}, {"tiers", Json(std::vector<std::string>(tiers.begin(), tiers.end()))},
               {"at", NowRFC3339()}});
    }
  }
  return Ok(Json{{"ok", true}});
}

}  // namespace

std::vector<Route> PermsRoutes() {
  const std::string ws = "/api/workspaces/{ws}";
  return {
      {"POST", ws + "/settings", Access::kWorkspace, Body::kJson, Settings},
      {"POST", ws + "/permissions/{tier}/confirm", Access::kWorkspace, Body::kJson, Confirm},
      {"POST", "/__fake/workspaces/{ws}/cards/deny", Access::kAdmin, Body::kJson, DenyCard},
  };
}

}  // namespace fakes::internal
