/*
 * Carries out the commands that make this machine forget a workspace or change the workspace's
 * state on the gateway. The typed text is resolved to an archived entry, whose snapshot supplies
 * the token and gateway address for a request sent through LifecycleCall; detach works on local
 * files alone. For a delete, local files are touched only after the gateway has accepted it, and
 * in both commands the archive goes before the current configuration. Nothing is kept in memory
 * between calls, and a returned base::Error that tests false means success.
 */
#include "workspaces/lifecycle.h"
#include "workspaces/text_util.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/usage.h"
#include "gateway/client.h"
#include "gateway/transport.h"
#include "vocab/path_id.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Applied to gateway and archive text on its way into messages, so that control characters in it
// do not act on the terminal.
std::string Shown(std::string_view s) { return base::NeutralizeControls(s); }

// 1,048,576 bytes; a longer answer comes back from the transport as "body_too_large".
constexpr std::size_t kMaxAnswer = 1u << 20;

}  // namespace

// Separates a failed lookup, whose error is passed on, from a lookup that found nothing, which
// gets the hint. In the final return the first star opens the result and the second the optional.
base::Result<WsEntry> ResolveLocalWorkspace(std::string_view text) {
  auto m = MatchLocalWorkspace(text);
  if (!m.ok()) return m.error();
  if (!m->has_value()) {
    std::string prog = front::ProgName();
    return base::Error::New("这台机器上没有前缀是 " + base::Quote(base::ToLower(Trimmed(text))) + " 的工作区。\n  " +
                            prog + " workspace list    看本机有哪些\n  " + prog +
                            " workspace remote  看**服务端**上你名下有哪些（本地丢了也看得到）");
  }
  return std::move(**m);
}

base::Result<Json> LoadSnapshot(std::string_view ws) {
  auto path = ArchiveFilePath(ws);
  if (!path.ok()) return path.error();
  // This read only tells an unreadable file from a malformed one: its error is returned as it is,
  // while a failure of the parsing read below is reported as bad JSON.
  auto data = platform::ReadFile(*path);
  if (!data.ok()) return data.error();
  auto obj = front::ReadIdentityFile(*path);
  if (!obj.ok()) return base::Error::New("档案 " + Short(ws) + " 不是合法 JSON：" + obj.error().message());
  return std::move(obj).value();
}

// A null `body` sends none, and a null `answer` leaves the reply unparsed. `answer` is assigned
// only on success.
base::Error LifecycleCall(const platform::CancelToken& ctx, std::string_view method, const std::string& url,
                          const std::map<std::string, std::string>& headers, const Json* body, Json* answer) {
  gateway::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"X-Device-Id", front::CanonicalDeviceID()}};
  // Appended, not merged: a caller that passes Content-Type or X-Device-Id would send that header
  // twice.
  for (const auto& [k, v] : headers) req.headers.emplace_back(k, v);
  if (body != nullptr) {
    req.has_body = true;
    // Sorted keys make the bytes independent of the order in which the caller filled the object.
    req.body = base::WriteJson(base::SortKeys(*body));
  }
  req.timeout = std::chrono::seconds(30);
  req.cancel = &ctx;
  req.max_body = kMaxAnswer;
  // A lifecycle verb or an account call acts once (a recover issues a new
  // token): never sent twice by the transport.
  req.fresh_connection = req.method != "GET";
  gateway::Transport transport;
  auto resp = transport.Send(req, false);
  if (!resp.ok()) {
    if (resp.error().kind() == "body_too_large") return base::Error::New("网关的响应太大，没有读：" + resp.error().message());
    return base::Error::New("连不上网关：" + resp.error().message());
  }
  // Anything outside 200 to 299 is a refusal, an unfollowed redirect included.
  if (resp->status < 200 || resp->status > 299) {
    return base::Error::New("网关拒绝（HTTP " + std::to_string(resp->status) + "）：" +
                            Shown(Trimmed(resp->body)));
  }
  if (answer != nullptr) {
    // A 2xx reply that is not JSON is an error here, although the gateway may already have carried
    // out the action.
    auto parsed = base::ParseJson(resp->body);
    if (!parsed.ok()) return parsed.error();
    *answer = std::move(parsed).value();
  }
  return {};
}

base::Error StampFixtureOnServer(const platform::CancelToken& ctx, std::string_view api, std::string_view ws,
                                 std::string_view token, front::Io& io) {
  std::string origin = FixtureOrigin();
  // No origin is the ordinary case: success, with no request and no output.
  if (origin.empty()) return {};
  const char* run = std::getenv("MARROWBAY_TEST_RUN_ID");
  const char* ttl = std::getenv("MARROWBAY_FIXTURE_TTL_SECONDS");
  Json body = Json::object();
  body["origin"] = origin;
  body["run_id"] = Trimmed(run ? run : "");
  std::string t = Trimmed(ttl ? ttl : "");
  // std::stoll throws on text without digits and on overflow, so both are excluded first; 12
  // digits reach at most 999,999,999,999, which fits. "3600x" and "-5" fail here, "0" fails the
  // test below, and in each case ttl_seconds is left out.
  bool digits = !t.empty() && t.size() <= 12 && t.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoll(t) > 0) body["ttl_seconds"] = std::stoll(t);
  Json answer;
  base::Error err;
  // The id becomes part of the URL path, so it is checked before a request is built. A bad id
  // takes the same way out as a refused request and gets the same explanation.
  if (auto bad = vocab::CheckPathID("工作区 ID", ws)) {
    err = bad;
  } else {
    err = LifecycleCall(ctx, "POST", NoTrailingSlash(api) + "/api/workspaces/" + gateway::PathEscape(ws) +
                                          "/lifecycle/fixture",
                        {{"Authorization", "Bearer " + std::string(token)}}, &body, &answer);
  }
  if (err) {
    return base::Error::New("这个工作区在本机标成了夹具（" + origin + "），但**服务端没记下来**：" + err.message() +
                            "\n  后果是它不会被自动回收，会一直躺在服务端上。\n  （网关版本太老、还没跑 migration 0023 时会这样）");
  }
  io.out << "  （服务端已登记为测试夹具：" << origin << "，" << Shown(Text(answer, "fixture_expires_at"))
         << " 后自动回收）\n";
  return {};
}

base::Error ForgetCurrentConfig(std::string_view ws) {
  std::string path = front::ConfigPath();
  if (path.empty()) return {};
  auto cfg = front::ReadIdentityFile(path);
  // A configuration that cannot be read, or that names another workspace, leaves nothing to forget
  // and is no failure.
  if (!cfg.ok() || Text(*cfg, "workspace") != ws) return {};
  return front::UpdateIdentityFile(path, false, [&](Json& obj) {
    // Compared again on the object being updated, since another process may have switched
    // workspaces after the read above. Returning false reports that nothing was changed.
    if (Text(obj, "workspace") != ws) return false;
    for (const char* key : {"workspace", "token", "path", "name", "fixture_origin"}) obj.erase(key);
    return true;
  });
}

base::Error RunWorkspaceDetach(const front::Words& args, front::Io& io) {
  std::string prog = front::ProgName();
  bool force = false;
  front::Words rest;
  // Unknown options are collected as words, so "x --foo" yields two and ends in the usage message.
  for (const auto& a : args) {
    if (a == "--force" || a == "-f") {
      force = true;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 1) return base::Error::New("用法: " + prog + " workspace detach <工作区 uuid 或前缀> [--force]");
  auto chosen = ResolveLocalWorkspace(rest[0]);
  if (!chosen.ok()) return chosen.error();
  // Counts the other workspaces on the same gateway whose snapshot holds a token, as one of those
  // is needed for a later recover. A failed listing or an unreadable snapshot adds nothing, so in
  // doubt --force is demanded.
  int others = 0;
  if (auto listing = ListArchived(); listing.ok()) {
    for (const auto& e : listing->entries) {
      if (e.ws == chosen->ws || e.api != chosen->api) continue;
      auto snap = LoadSnapshot(e.ws);
      if (snap.ok() && !Text(*snap, "token").empty()) ++others;
    }
  }
  std::string sid = Short(chosen->ws), api = Shown(chosen->api);
  if (others == 0 && !force) {
    return base::Error::New("这是本机在 " + api + " 上最后一把令牌了。\n  detach 掉它之后，" + sid +
                            " 就**没有任何办法**再 attach 回来 ——\n  recover 要拿同一个账户下另一个工作区的令牌当凭据，而你一把都不剩了。\n  那时只能在这个项目目录里重新 " +
                            prog + " pair（会建一个新工作区，旧的还在服务端）。\n\n  确定要扔：" + prog +
                            " workspace detach " + sid + " --force");
  }
  auto file = ArchiveFilePath(chosen->ws);
  if (!file.ok()) return file.error();
  std::error_code ec;
  fs::remove(*file, ec);
  // A file that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Error::New("删本机档案失败：" + ec.message());
  // By now the archive is deleted, so an error here reports a detach that is half done.
  if (auto err = ForgetCurrentConfig(chosen->ws)) return base::Error::New("清当前配置失败：" + err.message());
  io.out << "✓ 这台机器已经忘掉工作区 " << sid << "\n";
  io.out << "  服务端**一个字节都没动** —— 它还在那儿，任务、文件、权限全在。\n";
  if (others == 0) {
    io.out << "  ⚠️ 本机在 " << api << " 上已经没有任何令牌了，接不回来。\n";
    io.out << "     只能在项目目录里重新 " << prog << " pair（那会建一个**新**工作区）。\n";
  } else {
    io.out << "  要接回来：" << prog << " workspace recover " << chosen->ws << "\n";
  }
  return {};
}

// `verb` goes into the URL unchecked, and the last branch handles everything except "archive" and
// "restore" as a delete, so callers must pass one of the three names.
base::Error LifecycleVerb(std::string_view verb, const front::Words& args, front::Io& io) {
  std::string prog = front::ProgName();
  bool yes = false;
  std::string reason;
  front::Words rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-y" || a == "--yes") {
      yes = true;
    } else if (a == "--reason") {
      // The next word is taken whatever it looks like, so "--reason -y" sets the reason to "-y"
      // and does not confirm. As the last word, --reason leaves the text empty.
      if (i + 1 < args.size()) reason = args[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 1) {
    return base::Error::New("用法: " + prog + " workspace " + std::string(verb) +
                            " <工作区 uuid 或前缀> [--reason \"...\"]");
  }
  auto chosen = ResolveLocalWorkspace(rest[0]);
  if (!chosen.ok()) return chosen.error();
  auto snap = LoadSnapshot(chosen->ws);
  if (!snap.ok()) return base::Error::New("读本机档案失败：" + snap.error().message());
  std::string sid = Short(chosen->ws);
  std::string token = Text(*snap, "token");
  if (token.empty()) {
    return base::Error::New("本机档案里没有 " + sid + " 的令牌 —— 先 " + prog + " workspace recover " + chosen->ws +
                            " 拿一把回来");
  }
  // Asked before anything is sent; the suggested command repeats the id as the user typed it.
  if (verb == "delete" && !yes) {
    return base::Error::New("要删的是 " + sid + "（" + Shown(chosen->name) + "）\n  这是**软删**：内容全留，之后可以 " + prog +
                            " workspace recover " + chosen->ws +
                            " 找回来。\n  但这个工作区上现在这把令牌会当场失效，别的设备也一起失效。\n\n  确定：" + prog +
                            " workspace delete " + rest[0] + " --yes");
  }
  Json body = Json::object();
  body["reason"] = reason;
  Json answer;
  std::string url = NoTrailingSlash(Text(*snap, "api")) + "/api/workspaces/" + gateway::PathEscape(chosen->ws) +
                    "/lifecycle/" + std::string(verb);
  // Nothing cancels this token, so the wait is bounded by the request's 30 s timeout.
  platform::CancelToken never;
  if (auto err = LifecycleCall(never, "POST", url, {{"Authorization", "Bearer " + token}}, &body, &answer)) return err;
  std::string state;
  // An answer without a "workspace" member leaves the state blank; the command still succeeds.
  if (answer.is_object() && answer.contains("workspace")) state = Shown(Text(answer["workspace"], "state"));
  if (verb == "archive") {
    io.out << "✓ 工作区 " << sid << " 已归档（服务端状态：" << state << "）\n";
    io.out << "  内容一个字节都没删，令牌照常可用。取消归档：" << prog << " workspace restore " << sid << "\n";
  } else if (verb == "restore") {
    io.out << "✓ 工作区 " << sid << " 已取消归档（服务端状态：" << state << "）\n";
  } else {
    io.out << "✓ 工作区 " << sid << " 已删除（服务端状态：" << state << " —— 软删，内容还在）\n";
    io.out << "  这把令牌已经失效了。要找回来：" << prog << " workspace recover " << chosen->ws << "\n";
    // The stored token no longer works after a delete, so the archive goes too. Failures here are
    // ignored, because the gateway has already done its part and the result stands.
    if (auto file = ArchiveFilePath(chosen->ws); file.ok()) {
      std::error_code ec;
      fs::remove(*file, ec);
    }
    (void)ForgetCurrentConfig(chosen->ws);
  }
  return {};
}

}  // namespace workspaces
