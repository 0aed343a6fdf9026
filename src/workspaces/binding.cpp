/*
 * Completes and checks the workspace, token and gateway that a command is about to use, against
 * the entries of the local archive. AdoptWorkspaceGroup turns a typed id or prefix into a full id
 * and fills in the parts that were not given explicitly. CheckWorkspaceBinding compares whole ids,
 * so it relies on that expansion; it changes nothing and refuses only what an entry contradicts.
 * SyncArchivedAPI works the other way and writes a new gateway address into an archive file.
 */
#include "workspaces/binding.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/text.h"
#include "base/unicode.h"
#include "front/config_lock.h"
#include "vocab/path_id.h"
#include "workspaces/archive.h"

namespace workspaces {
namespace {

std::string NoTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool SameIdFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// Placeholders are filled from left to right, one per argument. Arguments left over are dropped,
// so each message and its argument list must keep the same order and count.
std::string Fill(std::string text, std::initializer_list<std::string> args) {
  for (const auto& a : args) {
    auto pos = text.find("%s");
    if (pos == std::string::npos) break;
    text.replace(pos, 2, a);
  }
  return text;
}

constexpr const char* kTokenMessage =
    "这三件不是同一个工作区的，先别发请求：\n\n    工作区   %s\n    令牌     是 %s 的令牌（本机注册表里逐字对上了）\n\n"
    "  令牌是**某一台后端**给**某一个工作区**发的，拿 %s 的令牌去调 %s 只会一路 401，\n"
    "  而那句「令牌不对」会把人引到「令牌坏了」上 —— 令牌没坏，是三件拼错了。\n\n"
    "  下一步：vantrel use %s      （整组切：api + ws + token + 目录一起换）\n"
    "          vantrel run --ws %s （只这一趟用它，不动全局配置）\n"
    "  别去跑 pair —— 那会新建一个空工作区，原来的任务 / Agent / 文件一个都不在里面。";

constexpr const char* kGatewayMessage =
    "这三件不是同一个工作区的，先别发请求：\n\n    工作区   %s   本机注册表里记的网关是 %s\n"
    "    网关     %s   ← 这一趟要用的\n\n"
    "  工作区 / 令牌是**那台**服务端发的，在这台上不成立（换过去只会一路 401）。\n\n"
    "  下一步：vantrel use %s   （整组切到它记着的那台）\n"
    "          真要换网关就把三件一起换（--api/--ws/--token 全给），或者先 vantrel qr 让地址自愈。\n"
    "  别去跑 pair —— 那会新建一个空工作区。";

}  // namespace

base::Error AdoptWorkspaceGroup(front::Config& cfg, const front::ExplicitParts& ex, front::Io& io) {
  // Adoption needs an explicitly given workspace; one that came from the configuration alone keeps
  // its own api, token and path.
  if (!ex.ws || base::Trim(cfg.ws).empty()) return {};
  auto entries = ScanArchivedRegistry();
  if (!entries.ok()) return {};
  auto hit = MatchWorkspaceIn(*entries, cfg.ws);
  // An ambiguous prefix stops the command, while an id with no match goes on unchanged.
  if (!hit.ok()) return hit.error();
  if (!*hit) return {};
  const WsEntry& e = **hit;
  if (!SameIdFold(cfg.ws, e.ws)) {
    io.out << "  工作区 " << cfg.ws << " → " << Short(e.ws) << "（注册表里唯一命中）\n";
  }
  cfg.ws = e.ws;
  if (!e.api.empty()) {
    // An explicit gateway beats the recorded one; a difference beyond trailing slashes only prints
    // a warning here.
    if (ex.api) {
      if (!cfg.api.empty() && NoTrailingSlash(cfg.api) != NoTrailingSlash(e.api)) {
        io.out << "  ⚠️ 注册表里 " << Short(e.ws) << " 记的网关是 " << e.api << "，你指定的是 " << cfg.api
               << " —— 按你说的用\n";
      }
    } else {
      cfg.api = e.api;
    }
  }
  if (!e.token.empty()) {
    if (ex.token) {
      if (!cfg.token.empty() && cfg.token != e.token) {
        io.out << "  ⚠️ 注册表里 " << Short(e.ws) << " 记的令牌与你显式给的不是同一把 —— 按你说的用\n";
      }
    } else {
      cfg.token = e.token;
    }
  }
  if (!e.path.empty() && !ex.path) cfg.path = e.path;
  return {};
}

base::Error CheckWorkspaceBinding(const front::Config& cfg, const front::ExplicitParts& ex) {
  if (base::Trim(cfg.ws).empty() || base::Trim(cfg.token).empty()) return {};
  auto entries = ScanArchivedRegistry();
  if (!entries.ok() || entries->empty()) return {};
  const WsEntry* own = nullptr;
  for (const auto& e : *entries) {
    if (SameIdFold(e.ws, cfg.ws)) {
      own = &e;
      break;
    }
  }
  // When the workspace's own entry holds this very token, other owners are not searched. Otherwise
  // only a token recorded under another workspace is refused; one that no entry knows passes.
  if (!own || own->token != cfg.token) {
    for (const auto& e : *entries) {
      if (!e.token.empty() && e.token == cfg.token && !SameIdFold(e.ws, cfg.ws)) {
        std::string mine = Short(cfg.ws), owner = Short(e.ws);
        return base::Error::New(Fill(kTokenMessage, {mine, owner, owner, mine, mine, mine}), "binding");
      }
    }
  }
  // At least one part must be explicit, so a mismatch that lies wholly in the saved configuration
  // does not block the command.
  if (own && !own->api.empty() && !cfg.api.empty() && (ex.api || ex.ws || ex.token)) {
    if (NoTrailingSlash(base::ToLower(own->api)) != NoTrailingSlash(base::ToLower(cfg.api))) {
      return base::Error::New(Fill(kGatewayMessage, {Short(own->ws), own->api, cfg.api, Short(own->ws)}), "binding");
    }
  }
  return {};
}

void SyncArchivedAPI(std::string_view ws_in, std::string_view api_in) {
  std::string ws(base::Trim(ws_in));
  std::string api = NoTrailingSlash(std::string(base::Trim(api_in)));
  if (ws.empty() || api.empty()) return;
  auto path = ArchiveFilePath(ws);
  if (!path.ok()) return;
  (void)front::UpdateIdentityFile(*path, /*create=*/false, [&](nlohmann::ordered_json& obj) {
    // Returns false with obj untouched when the stored address differs at most by trailing
    // slashes.
    if (NoTrailingSlash(Text(obj, "api")) == api) return false;
    obj["api"] = api;
    return true;
  });
}

}  // namespace workspaces
