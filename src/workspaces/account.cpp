/*
 * Implements the two account-level commands against the gateway. Both start with AccountAPI, which
 * settles the gateway address and finds a workspace id and token to prove the account with, and
 * both send that pair as headers through LifecycleCall. The remote listing is then marked with the
 * workspaces archived on this machine, while recover writes the newly issued token into the local
 * archive under the requested id. Neither command switches the current workspace.
 */
#include "workspaces/account.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/quote.h"
#include "base/timefmt.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/usage.h"
#include "gateway/client.h"
#include "vocab/path_id.h"
#include "workspaces/archive.h"
#include "workspaces/lifecycle.h"
#include "workspaces/text_util.h"

namespace workspaces {
namespace {

using Json = nlohmann::ordered_json;

// Names, states and notices come from the gateway, so they go through here before they are printed
// to a terminal.
std::string Shown(std::string_view s) { return base::NeutralizeControls(s); }

// Gives 0 for a missing key and for a value that is not an integer, such as "3" or 3.5, so one odd
// field does not stop the listing.
int64_t IntOf(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number_integer()) return 0;
  return obj[key].get<int64_t>();
}

std::map<std::string, std::string> ProofHeaders(const AccountProof& p) {
  return {{"Authorization", "Bearer " + p.token}, {"X-Workspace-Id", p.ws}};
}

}  // namespace

// The first source that is not blank wins: the argument, the environment, the config file, then
// the archives. An unreadable config or archive directory just moves on to the next source.
base::Result<AccountProof> AccountAPI(std::string_view given) {
  std::string api = Trimmed(given);
  if (api.empty()) {
    const char* env = std::getenv("MARROWBAY_API");
    api = Trimmed(env ? env : "");
  }
  if (api.empty()) {
    auto cfg = front::ReadIdentityFile(front::ConfigPath());
    if (cfg.ok()) api = Trimmed(Text(*cfg, "api"));
  }
  if (api.empty()) {
    // The entries arrive sorted by archive time, newest first, so the first one with an address is
    // the most recent. ListArchived also saves the current config into the archive as it runs.
    if (auto listing = ListArchived(); listing.ok()) {
      for (const auto& e : listing->entries) {
        if (!e.api.empty()) {
          api = Trimmed(e.api);
          break;
        }
      }
    }
  }
  if (api.empty()) return base::Error::New("不知道要问哪个网关。用 --api 指一个，或者设 MARROWBAY_API");
  while (!api.empty() && api.back() == '/') api.pop_back();
  // Trailing slashes must be gone by now. PrincipalProof compares addresses for equality, so
  // "host/" would miss a stored "host", and callers append paths that begin with a slash.
  auto [ws, token] = PrincipalProof(api);
  if (ws.empty() || token.empty()) {
    return base::Error::New("这台机器上没有 " + api +
                            " 的任何工作区令牌，所以服务端认不出你是谁。\n  账户接口的凭据就是**任意一把**你名下工作区的令牌 —— 一把都没有时，\n  唯一的入口是重新配对：在任意一个项目目录里跑 " +
                            front::ProgName() + " pair，\n  或者用手机扫码把这台机器接进你的账户。");
  }
  return AccountProof{api, ws, token};
}

base::Error RunWorkspaceRemote(const front::Words& args, front::Io& io) {
  bool all = false;
  std::string api;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--all" || args[i] == "--include-deleted") all = true;
    // Stepping i past the value keeps it from being read as an option. A final --api with nothing
    // after it is ignored here.
    if (args[i] == "--api" && i + 1 < args.size()) api = args[++i];
  }
  auto proof = AccountAPI(api);
  if (!proof.ok()) return proof.error();
  Json answer;
  std::string url = proof->api + "/api/account/workspaces" + (all ? "?include_deleted=1" : "");
  platform::CancelToken never;
  if (auto err = LifecycleCall(never, "GET", url, ProofHeaders(*proof), nullptr, &answer)) return err;
  // A missing or wrongly typed list becomes an empty array, so the code below can iterate without
  // checking again.
  Json list = answer.is_object() && answer.contains("workspaces") && answer["workspaces"].is_array()
                  ? answer["workspaces"]
                  : Json::array();
  io.out << "账户 " << Shown(Short(Text(answer, "principal_id"))) << " 名下的工作区（服务端上的，" << list.size()
         << " 个）：\n\n";
  if (list.empty()) {
    io.out << "  （一个都没有）\n";
    return {};
  }
  std::set<std::string> local;
  // If the archive cannot be listed the set stays empty, and the command still prints the remote
  // workspaces without the local mark.
  if (auto listing = ListArchived(); listing.ok()) {
    for (const auto& e : listing->entries) local.insert(e.ws);
  }
  for (const auto& w : list) {
    std::string id = Text(w, "workspace_uuid"), name = Text(w, "name");
    std::string objects = std::to_string(IntOf(w, "objects"));
    // The local mark is looked up with the full id; only the printed id is shortened. Padding
    // comes after Shown so that the column width counts the text as displayed.
    io.out << (local.count(id) ? "本机" : "  ") << " " << Shown(Short(id)) << "  "
           << PadCodePoints(Shown(name.empty() ? "（未命名）" : name), 22) << " "
           << PadCodePoints(Shown(Text(w, "state")), 8) << " 对象 " << PadCodePoints(objects, 4) << " 设备 "
           << IntOf(w, "devices") << "\n";
    if (!Text(w, "fixture_origin").empty()) {
      io.out << "            ⟨服务端判定：测试夹具 · " << Shown(Text(w, "fixture_origin")) << " · 到期 "
             << Shown(Text(w, "fixture_expires_at")) << " 后自动回收⟩\n";
    }
  }
  std::string prog = front::ProgName();
  io.out << "\n「本机」= 这台机器上还留着它的令牌。\n";
  io.out << "其余的可以 " << prog << " workspace recover <uuid> 接回来（不需要原来那把令牌）。\n";
  if (!all) io.out << "加 --all 连已删除的一起列（软删的还能 recover 回来）。\n";
  return {};
}

base::Error RunWorkspaceRecover(const front::Words& args, front::Io& io) {
  std::string prog = front::ProgName();
  std::string api;
  front::Words rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--api" && i + 1 < args.size()) {
      api = args[++i];
    } else {
      // Everything that is not an --api pair lands here, including a trailing --api without a
      // value. "recover <uuid> --api" therefore leaves two words and ends in the usage message.
      rest.push_back(args[i]);
    }
  }
  if (rest.size() != 1) {
    return base::Error::New("用法: " + prog + " workspace recover <工作区 uuid>（用 " + prog +
                            " workspace remote 查 uuid）");
  }
  std::string id = Trimmed(rest[0]);
  // The id becomes part of a URL and later a file name, so it is checked before either use.
  if (auto err = vocab::CheckPathID("工作区 ID", id)) return err;
  auto proof = AccountAPI(api);
  if (!proof.ok()) return proof.error();
  if (id == proof->ws) return base::Error::New(Short(id) + " 就是这台机器正在用的那个，令牌没丢，不需要 recover");
  Json body = Json{{"reason", "CLI: workspace recover"}};
  Json answer;
  platform::CancelToken never;
  std::string url = proof->api + "/api/account/workspaces/" + gateway::PathEscape(id) + "/recover";
  if (auto err = LifecycleCall(never, "POST", url, ProofHeaders(*proof), &body, &answer)) return err;
  std::string token = Text(answer, "access_token");
  if (token.empty()) return base::Error::New("服务端没给出新令牌 —— 这条链路对不上，请检查网关版本");
  // Without a workspace object the id read below is empty, so the comparison refuses the answer
  // and no token is stored.
  Json w = answer.is_object() && answer.contains("workspace") ? answer["workspace"] : Json::object();
  std::string got = Text(w, "workspace_uuid");
  // The new token is stored under the id that was asked for, and only then.
  if (got != id) {
    return base::Error::New("服务端接回的工作区 " + base::Quote(got) + " 不是要的 " + id +
                            " —— 这条链路对不上，新令牌没有保存");
  }
  Json rec = Json::object();
  rec["workspace"] = id;
  rec["token"] = token;
  rec["api"] = proof->api;
  rec["name"] = Text(w, "name");
  rec["archived_at"] = base::FormatRFC3339(base::Time::Now());
  // The record is built from nothing, so the project path known from an earlier snapshot has to be
  // carried over by hand.
  if (auto prev = LoadSnapshot(id); prev.ok() && !Text(*prev, "path").empty()) rec["path"] = Text(*prev, "path");
  auto file = ArchiveFilePath(id);
  // A bad file path and a failed write end in the same message. The gateway has already issued the
  // token at this point, so the failure must reach the user.
  base::Error saved = file.ok() ? front::WriteIdentityFile(*file, rec) : file.error();
  if (saved) return base::Error::New("新令牌拿到了但存不进本机档案：" + saved.message());
  io.out << "✓ 工作区 " << Short(id) << "（" << Shown(Text(w, "name")) << "）已接回这台机器，服务端状态："
         << Shown(Text(w, "state")) << "\n";
  io.out << "  依据是账户归属，**不是**原来那把令牌 —— 那把已经作废了。\n";
  if (!Text(answer, "notice").empty()) io.out << "  " << Shown(Text(answer, "notice")) << "\n";
  io.out << "  切过去：" << prog << " use " << Short(id) << "\n";
  return {};
}

}  // namespace workspaces
