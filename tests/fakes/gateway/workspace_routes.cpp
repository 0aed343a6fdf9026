// The workspace lifecycle and account endpoints: archive, restore and soft
// delete of a workspace, the test-fixture mark, and the account's listing and
// recovery, proven with any workspace token of the same account.
#include <chrono>

#include "tests/fakes/gateway/gateway_state.h"

namespace fakes::internal {
namespace {

// Serves lifecycle changes, the account listing and recovery by reading and editing the JSON
// workspaces held in the gateway state. Lifecycle works on the workspace already attached to the
// call, while the two account handlers first go through Proof and then match workspaces by
// principal. Deletion is a mark and not a removal, so Recover can still find the workspace by its
// id. A workspace with no stored state counts as active.
std::string StateOf(const Json& ws) {
  std::string s = Str(ws, "state");
  return s.empty() ? "active" : s;
}

// Counts 0 when tasks is missing or not an object; the contains test must come first, because
// indexing a const Json needs an existing key.
int64_t Objects(const Json& ws) {
  return ws.contains("tasks") && ws["tasks"].is_object() ? static_cast<int64_t>(ws["tasks"].size()) : 0;
}

Json Summary(const Json& ws) {
  return Json{{"state", StateOf(ws)}, {"name", ws["name"]}, {"objects", Objects(ws)}};
}

Reply Lifecycle(Call& c) {
  Json& ws = *c.ws;
  std::string verb = c.Param("verb");
  // A null body passes, since a state change can go without a reason; other non-objects stop here
  // before fields are read.
  if (!c.json.is_null() && !c.json.is_object()) return Fail(400, "请求体应是对象");
  if (verb == "fixture") {
    std::string origin = Str(c.json, "origin");
    if (origin.empty()) return Fail(400, "请求体缺少 origin");
    int64_t ttl = 24 * 3600;
    if (c.json.contains("ttl_seconds")) {
      // The type is tested before the value is read, so "60", 1.5, 0 and -5 all give 400. The
      // checks precede the first write, so a refused mark changes nothing.
      if (!c.json["ttl_seconds"].is_number_integer() || c.json["ttl_seconds"].get<int64_t>() <= 0) {
        return Fail(400, "ttl_seconds 应是正整数");
      }
      ttl = c.json["ttl_seconds"].get<int64_t>();
    }
    ws["fixture_origin"] = origin;
    ws["fixture_run_id"] = Str(c.json, "run_id");
    ws["fixture_expires_at"] = NowRFC3339(std::chrono::seconds(ttl));
    return Ok(Json{{"fixture_expires_at", ws["fixture_expires_at"]}});
  }
  std::string undo;
  if (verb == "archive") {
    ws["state"] = "archived";
    undo = "restore";
  } else if (verb == "restore") {
    ws["state"] = "active";
    undo = "archive";
  } else if (verb == "delete") {
    // Soft delete: the content stays, the token is void at once.
    ws["state"] = "deleted";
    // The reply does not carry the new token, so recovery needs the proof of another workspace of
    // the account.
    ws["token"] = RandomHex(24);
    undo = "recover";
  } else {
    return Fail(404, "没有这个生命周期动作：" + verb);
  }
  ws["state_reason"] = Str(c.json, "reason");
  return Ok(Json{{"action", verb}, {"workspace", Summary(ws)}, {"how_to_undo", undo}});
}

// The proof of account ownership: X-Workspace-Id and that workspace's token.
const Json* Proof(Call& c, Reply* reply) {
  std::string id = c.Header("X-Workspace-Id");
  const Json* ws = id.empty() ? nullptr : c.state->Workspace(id);
  // An empty bearer is refused by itself, as it would otherwise equal a token that reads as empty.
  if (!ws || c.Bearer().empty() || Str(*ws, "token") != c.Bearer()) {
    *reply = Fail(401, "账户凭据不对：X-Workspace-Id 和令牌对不上");
    return nullptr;
  }
  return ws;
}

Reply AccountWorkspaces(Call& c) {
  Reply r;
  const Json* proof = Proof(c, &r);
  if (!proof) return r;
  std::string principal = Str(*proof, "principal");
  bool deleted = c.Query("include_deleted") == "1";
  Json list = Json::array();
  for (const auto& [id, ws] : c.state->workspaces.items()) {
    if (Str(ws, "principal") != principal) continue;
    if (StateOf(ws) == "deleted" && !deleted) continue;
    list.push_back(Json{{"workspace_uuid", id},
                        {"name", ws["name"]},
                        {"state", StateOf(ws)},
                        {"fixture_origin", Str(ws, "fixture_origin")},
                        {"fixture_expires_at", Str(ws, "fixture_expires_at")},
                        {"created_at", ws["created_at"]},
                        {"objects", Objects(ws)},
                        {"devices", ws.contains("devices") ? ws["devices"].size() : 0}});
  }
  return Ok(Json{{"principal_id", principal}, {"proof_workspace", (*proof)["id"]}, {"workspaces", list}});
}

Reply Recover(Call& c) {
  Reply r;
  const Json* proof = Proof(c, &r);
  if (!proof) return r;
  std::string principal = Str(*proof, "principal");
  Json* ws = c.state->Workspace(c.Param("id"));
  // An unknown id and another account's workspace get the same 404, so the reply does not tell
  // them apart.
  if (!ws || Str(*ws, "principal") != principal) return Fail(404, "你的账户下没有这个工作区：" + c.Param("id"));
  (*ws)["token"] = RandomHex(24);
  (*ws)["state"] = "active";
  return Ok(Json{{"access_token", (*ws)["token"]},
                 {"notice", "旧令牌已作废"},
                 {"workspace", Json{{"workspace_uuid", (*ws)["id"]}, {"name", (*ws)["name"]}, {"state", "active"}}}});
}

}  // namespace

std::vector<Route> WorkspaceRoutes() {
  using A = Access;
  using B = Body;
  // The account routes are public to the router because their handlers check the credentials
  // through Proof.
  return {
      {"POST", "/api/workspaces/{ws}/lifecycle/{verb}", A::kWorkspace, B::kJson, Lifecycle},
      {"GET", "/api/account/workspaces", A::kPublic, B::kNone, AccountWorkspaces},
      {"POST", "/api/account/workspaces/{id}/recover", A::kPublic, B::kJson, Recover},
  };
}

}  // namespace fakes::internal
