/*
 * Trades the workspace tokens stored on this machine for one short-lived pair token and shows it
 * as a link. EmitPairSession drives the rest: it collects the local workspaces, keeps those issued
 * by the target gateway, has StartPairSession post them and read the answer, then prints JSON or
 * text with a QR code. Workspace tokens travel in the request body, and PairSessionResult has no
 * field for them, so the output is built without them.
 */
#include "workspaces/pair_session.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/json.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/usage.h"
#include "gateway/client.h"
#include "gateway/transport.h"
#include "vocab/path_id.h"
#include "workspaces/archive.h"
#include "workspaces/qr.h"
#include "workspaces/text_util.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An address compared as the same gateway: trimmed, lower-cased, no "/".
std::string SameGateway(std::string_view s) {
  std::string out = NoTrailingSlash(Trimmed(s));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FragmentEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would give a negative index into hex below. A space
  // (0x20) becomes "%20", and "%" itself (0x25) becomes "%25", so escapes in the input stay
  // distinguishable.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("@-._~$&+,/:;=?!()*").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Json ResultJson(const PairSessionResult& r) {
  // Made an array explicitly, so that no workspaces prints as [] and not as null; the same holds
  // for notes.
  Json refs = Json::array();
  for (const auto& w : r.workspaces) {
    refs.push_back(Json{{"workspace_uuid", w.ws}, {"name", w.name}, {"claimed", w.claimed}});
  }
  Json notes = Json::array();
  for (const auto& n : r.notes) notes.push_back(n);
  return Json{{"link", r.link},
              {"api", r.api},
              {"device", r.device},
              {"expires_at", r.expires_at},
              {"ttl_seconds", r.ttl_seconds},
              {"kind", "pair_session"},
              {"count", r.workspaces.size()},
              {"workspaces", refs},
              {"notes", notes},
              {"warning", r.warning}};
}

}  // namespace

base::Result<std::vector<PairWSItem>> LocalPairWorkspaces() {
  std::string dir = WorkspacesDir();
  if (dir.empty()) return base::Error::New("拿不到 HOME 目录，读不了本机工作区档案");
  std::vector<std::string> files = ArchiveFiles(dir);
  // Appended last on purpose: a later file overwrites an earlier one with the same id in the map
  // below, which is how the token in config.json wins.
  files.push_back(front::ConfigPath());
  // Keyed by id, which both removes duplicates and gives the sorted result.
  std::map<std::string, PairWSItem> byId;
  for (const auto& f : files) {
    auto obj = front::ReadIdentityFile(f);
    // One unreadable file is passed over and does not hide the other workspaces.
    if (!obj.ok()) continue;
    std::string ws = Trimmed(Text(*obj, "workspace")), tok = Trimmed(Text(*obj, "token"));
    if (ws.empty() || tok.empty() || !vocab::IsSafePathID(ws)) continue;
    byId[ws] = PairWSItem{ws, tok, Text(*obj, "api")};
  }
  std::vector<PairWSItem> out;
  for (auto& [id, item] : byId) out.push_back(std::move(item));
  return out;
}

// The pair token sits in the fragment, after "#p=", the part of a URL that clients do not send to
// a server. A token "a b" ends the link with "#p=a%20b".
std::string PairSessionLink(std::string_view api, std::string_view device, std::string_view pair_token) {
  return "marrowbay://pair-device?api=" + gateway::QueryEscape(NoTrailingSlash(api)) +
         "&device=" + gateway::QueryEscape(device) + "&v=1#p=" + FragmentEscape(pair_token);
}

base::Result<PairSessionResult> StartPairSession(const platform::CancelToken& ctx, std::string_view api,
                                                 std::string_view device, const std::vector<PairWSItem>& items) {
  std::string prog = front::ProgName();
  // Also the end of the road when the caller's filter has dropped every workspace; no request is
  // made then.
  if (items.empty()) {
    return base::Error::New("这台机器上一个带令牌的工作区都没有 —— 先在项目目录里跑 " + prog + " pair");
  }
  std::string a = NoTrailingSlash(api);
  Json list = Json::array();
  for (const auto& i : items) list.push_back(Json{{"access_token", i.token}, {"workspace_uuid", i.ws}});
  Json body{{"device_id", std::string(device)}, {"workspaces", list}};
  gateway::HttpRequest req;
  req.method = "POST";
  req.url = a + "/api/pair/start";
  req.headers = {{"Content-Type", "application/json"}, {"X-Device-Id", std::string(device)}};
  req.has_body = true;
  req.body = base::WriteJson(body);
  req.timeout = std::chrono::seconds(15);
  req.cancel = &ctx;
  // Caps the answer at 1 MiB.
  req.max_body = 1u << 20;
  // Each start opens a pair session: never sent twice by the transport.
  req.fresh_connection = true;
  gateway::Transport transport;
  auto resp = transport.Send(req, false);
  if (!resp.ok()) {
    return base::Error::New("连不上网关 " + a + "：" + resp.error().message() + "\n先确认它起着（curl " + a +
                            "/healthz），或者用 --api 指一个别的地址");
  }
  // Has to come before the general status check, which would catch 404 too but could not tell the
  // user to upgrade the gateway.
  if (resp->status == 404) {
    return base::Error::New("网关 " + a +
                            " 上没有 /api/pair/start（HTTP 404）——这一端的服务端版本太老，还不支持「扫完再挑工作区」。先升级网关，或者用 " +
                            prog + " qr 出单工作区的码");
  }
  if (resp->status < 200 || resp->status > 299) {
    // The body is foreign text bound for a terminal: it is cut to 512 bytes first, then trimmed,
    // then its control characters are neutralized.
    return base::Error::New("网关拒绝了配对请求（HTTP " + std::to_string(resp->status) + "）：" +
                            base::NeutralizeControls(Trimmed(resp->body.substr(0, 512))));
  }
  auto parsed = base::ParseJson(resp->body);
  // Valid JSON is not enough: an array would parse but carries none of the fields read below.
  if (!parsed.ok() || !parsed->is_object()) {
    return base::Error::New("网关的响应看不懂：" +
                            (parsed.ok() ? std::string("不是一个 JSON 对象") : parsed.error().message()));
  }
  const Json& ans = *parsed;
  std::string pair_token = Trimmed(Text(ans, "pair_token"));
  if (pair_token.empty()) return base::Error::New("网关没给出配对码 —— 这条链路对不上，请检查网关版本");
  PairSessionResult r;
  base::Time expires;  // zero when missing or unreadable
  if (auto t = base::ParseRFC3339(Text(ans, "expires_at")); t.ok()) expires = *t;
  if (!expires.IsZero()) {
    auto left = expires.Sub(base::Time::NowUTC());
    // Rounds down to whole seconds: 599.9 s left gives 599. An expiry that is missing, unreadable
    // or already past leaves the value at 0.
    if (left.count() > 0) r.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  // The gateway's device id replaces the one sent unless it is blank; link and result use the same
  // choice.
  std::string dev = Trimmed(Text(ans, "device_id")).empty() ? std::string(device) : Text(ans, "device_id");
  r.device = dev;
  r.link = PairSessionLink(a, dev, pair_token);
  r.api = a;
  base::Time utc = expires.IsZero() ? expires : expires.UTC();
  r.expires_at = base::FormatRFC3339(utc);
  // The contains test comes first because operator[] on a const JSON object must not be given a
  // missing key.
  if (ans.contains("workspaces") && ans["workspaces"].is_array()) {
    for (const auto& w : ans["workspaces"]) {
      PairSessionRef ref{Text(w, "workspace_uuid"), Text(w, "name"), false};
      // Anything but a real boolean leaves the workspace unclaimed, since get<bool> would throw on
      // another type.
      if (w.is_object() && w.contains("claimed") && w["claimed"].is_boolean()) ref.claimed = w["claimed"].get<bool>();
      r.workspaces.push_back(std::move(ref));
    }
  }
  return r;
}

base::Error EmitPairSession(const platform::CancelToken& ctx, std::string_view api, std::string_view device,
                            const std::optional<std::vector<std::string>>& notes, std::string_view warning, bool json,
                            front::Io& io) {
  auto local = LocalPairWorkspaces();
  if (!local.ok()) return local.error();
  // A workspace token goes only to the gateway recorded as its issuer (not
  // even to ask another gateway whether it knows it); a workspace recorded
  // without an address matches none.
  std::vector<PairWSItem> offer;
  std::string target = SameGateway(api);
  for (const auto& item : *local) {
    // An empty target is excluded explicitly, as it would otherwise equal the empty address of a
    // workspace recorded without one.
    if (!target.empty() && SameGateway(item.api) == target) offer.push_back(item);
  }
  auto r = StartPairSession(ctx, api, device, offer);
  if (!r.ok()) return r.error();
  if (notes) r->notes = *notes;
  r->warning = std::string(warning);
  if (json) {
    // Returns right after the document, so that standard output holds nothing but JSON for a
    // program to parse.
    io.out << base::WriteJsonIndent(ResultJson(*r)) << "\n";
    return {};
  }
  auto& out = io.out;
  out << "\n  这台机器上的 " << r->workspaces.size() << " 个工作区都在这个码里，手机扫完自己挑：\n\n";
  for (const auto& w : r->workspaces) {
    // Ids and names come from the gateway's answer, so control characters are neutralized before
    // they reach the terminal.
    out << "  " << (w.claimed ? "· " : "  ") << base::NeutralizeControls(Short(w.ws)) << "  "
        << base::NeutralizeControls(w.name.empty() ? "（没有名字）" : w.name) << " "
        << (w.claimed ? "（这个码里已经被领走过，同一个码换不了第二次）" : "") << "\n";
  }
  if (!r->warning.empty()) out << "\n  ⚠️ " << r->warning << "\n";
  out << "\n";
  PrintQR(out, r->link);
  out << "\n  扫不了就手工粘这条：\n  " << r->link << "\n\n";
  out << "  这个码 " << r->ttl_seconds << " 秒后过期（" << r->expires_at << "），每个工作区只能兑一次。\n";
  out << "  码里**没有任何工作区令牌** —— 被人拍走也只是一把十分钟的配对码。\n";
  out << "  过期了就再跑一次这条命令，工作区一个都不会丢。\n";
  return {};
}

}  // namespace workspaces
