/*
 * Creates a workspace through the gateway's HTTP API, writes this machine's configuration from the
 * resulting link, offers the user a permission tier and prints the link as a QR code. RunPair
 * drives this, and the order matters: PromptInitialGrant loads the configuration that the link has
 * just written. The tier menu, the meaning of the number typed and the text for a granted tier all
 * come from PairGrantTiers. PairEnv carries the terminal test, the input stream, the gateway
 * lookup and the grant call, so that a caller can replace them.
 */
#include "workspaces/pair.h"


#include <cstdlib>
#include <string>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "front/console.h"
#include "front/usage.h"
#include "gateway/transport.h"
#include "platform/os.h"
#include "platform/terminal.h"
#include "vocab/path_id.h"
#include "vocab/perm.h"
#include "workspaces/archive.h"
#include "workspaces/lifecycle.h"
#include "workspaces/qr.h"
#include "workspaces/relocate.h"
#include "workspaces/share_link.h"
#include "workspaces/verbs.h"
#include "workspaces/text_util.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Menu text for a key of kTiers, found by key and not by position; a tier without an entry shows
// its bare key and no hint. The hints rely on the menu order: "3 + " means everything in tier 3.
struct TierLabel {
  const char* key;
  const char* title;
  const char* hint;
};
constexpr TierLabel kTierLabels[] = {
    {"read", "只读", "能看能想，不改文件"},
    {"write", "读 + 写", "多数人要的"},
    {"exec", "读 + 写 + 执行", "开发 ← 能 build/test/装依赖/生成产物"},
    {"web", "开发 + 联网", "3 + 能上网查当前信息（只取不发）"},
    {"push", "完整开发", "4 + 还能推到远端（git push）"},
    {"sysops", "完整开发 + 运维", "5 + 能管这台机器的服务与部署（起停服务、docker/kubectl/helm/terraform 的写侧）"},
};
// The order carries meaning: tier n is the first n keys, so moving a key changes what a menu
// number grants, what the default of 3 means and whether the hints above hold.
constexpr const char* kTiers[] = {"read", "write", "exec", "web", "push", "sysops", "danger"};

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

std::string Label(const std::string& key) { return vocab::PermKey(key).Label(); }


// The grant text of what was granted, or "" (warnings printed).
std::string PromptInitialGrant(const platform::CancelToken& ctx, const front::PairArgs& args, front::Io& io,
                               const PairEnv& env) {
  std::string prog = front::ProgName();
  // Grants named in args skip both the menu and the terminal test; after lowercasing, "READ Write"
  // works like "read write".
  std::string choice = base::AsciiLower(Trimmed(Join(args.grants, " ")));
  if (choice.empty()) {
    if (!env.stdin_is_tty()) {
      io.out << "\n  这台机器当前是只读的（非交互环境，没有询问）。\n";
      io.out << "  要让 Agent 能改文件：" << prog << " grant read write\n";
      return {};
    }
    auto menu = PairGrantTiers();
    io.out << "\n  这台机器上，Agent 可以自己做到哪一步？（现在 " << menu.size() << " 档全是关的）\n\n";
    std::vector<std::string> nums;
    for (std::size_t i = 0; i < menu.size(); ++i) {
      io.out << "    " << i + 1 << "  " << PadDisplay(menu[i].title, 20) << menu[i].hint << "\n";
      nums.push_back(std::to_string(i + 1));
    }
    io.out << "\n  选一个 [" << Join(nums, "/") << "]，回车＝3：" << std::flush;
    std::string line;
    if (env.in != nullptr && std::getline(*env.in, line)) {
      std::string t = Trimmed(line);
      // Just the first word counts, so "4 please" picks tier 4.
      line = t.substr(0, t.find_first_of(" \t"));
    } else {
      line.clear();
    }
    choice = GrantChoiceFor(line);
  }
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < choice.size()) {
    // Commas and blanks both separate, and j > i drops the empty piece between them: "read, write"
    // gives two keys.
    std::size_t j = choice.find_first_of(", ", i);
    if (j == std::string::npos) j = choice.size();
    if (j > i) keys.push_back(choice.substr(i, j - i));
    i = j + 1;
  }
  if (keys.empty()) return {};
  std::string by_hand = Join(keys, " ");
  std::ostringstream notes;
  front::Io quiet{notes, notes};
  auto cfg = front::LoadConfig("grant", {}, quiet, env.config_rules);
  if (!cfg.ok()) {
    io.out << "\n  ⚠️ 读不到刚写好的配置，权限没能设置：" << cfg.error().message() << "\n     手工补一条：" << prog
           << " grant " << by_hand << "\n";
    return {};
  }
  // DefaultPairEnv leaves grant_perms unset, so a caller that wants grants has to set it;
  // otherwise the user is shown the command to run by hand.
  base::Error err = env.grant_perms ? env.grant_perms(ctx, *cfg, keys, io)
                                    : base::Error::New("这个版本还没有 grant（权限层未接入）");
  if (err) {
    io.out << "\n  ⚠️ 权限没能设置：" << err.message() << "\n     手工补一条：" << prog << " grant " << by_hand << "\n";
    return {};
  }
  std::string joined = Join(keys, ",");
  // A tier matches by its keys in order: "read,write" is tier 2, while "write,read" matches none
  // and is described key by key below.
  for (const auto& t : PairGrantTiers()) {
    if (Join(t.keys, ",") == joined) return t.human;
  }
  std::vector<std::string> labels;
  for (const auto& k : keys) labels.push_back(Label(k));
  return Join(labels, " + ");
}

}  // namespace

bool StdinIsTTY() { return platform::StreamIsTerminal(platform::StdStream::kIn); }


std::vector<PairGrantTier> PairGrantTiers() {
  std::vector<PairGrantTier> out;
  std::vector<std::string> running;
  for (const char* key : kTiers) {
    // Stops at the first dangerous key instead of skipping it, so nothing listed after it is
    // offered either.
    if (vocab::PermKey(key).Dangerous()) break;
    running.push_back(key);
    PairGrantTier t;
    // Tiers are cumulative: the first is {read}, the second {read, write}, and so on.
    t.keys = running;
    t.title = key;
    for (const auto& l : kTierLabels) {
      if (std::string_view(l.key) == key) {
        t.title = l.title;
        t.hint = l.hint;
      }
    }
    std::vector<std::string> labels;
    for (const auto& k : running) labels.push_back(Label(k));
    t.human = Join(labels, " + ");
    out.push_back(std::move(t));
  }
  return out;
}

std::string GrantChoiceFor(std::string_view input) {
  auto menu = PairGrantTiers();
  std::string t = Trimmed(input);
  // Enter, words and numbers outside the menu all mean 3: "4" gives "read,write,exec,web", while
  // "", "0" and "99" give "read,write,exec".
  std::size_t pick = 3;
  // The limit of nine digits keeps std::stoul from throwing: 999999999 fits in 32 bits.
  if (!t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos) {
    std::size_t n = std::stoul(t);
    if (n >= 1 && n <= menu.size()) pick = n;
  }
  // Covers a menu shorter than three. An empty menu would make pick - 1 index out of range, so the
  // first key of kTiers has to be one that is not dangerous.
  if (pick > menu.size()) pick = menu.size();
  return Join(menu[pick - 1].keys, ",");
}

std::string PairGrantChangeHint(const std::vector<std::string>& keys) {
  return "    要加档：" + front::ProgName() + " grant <档名>（可选 " + Join(keys, " / ") + "）——\n" +
         "    ⚠️ grant 是**并集**：点名哪几档就加哪几档，已经有的不会被收走，\n" +
         "       所以别把这一整行可选值原样粘进去。\n";
}

PairEnv DefaultPairEnv() {
  PairEnv env;
  env.find_gateway = [](const platform::CancelToken& ctx, std::ostream& out) {
    return gateway::GuessPhoneReachableAPIFor(ctx, gateway::GatewayIdentity{}, "", out, front::ProgName());
  };
  env.stdin_is_tty = StdinIsTTY;
  env.in = &std::cin;
  env.management_line = [](std::ostream& out) { front::PrintManagementLine(out); };
  return env;
}

base::Result<Created> CreateWorkspace(const platform::CancelToken& ctx, std::string_view api, std::string_view name,
                                      std::string_view path) {
  std::string device = front::CanonicalDeviceID();
  // local_paths maps a device id to the path on that device; this request carries the entry of
  // this machine alone.
  Json paths = Json::object();
  paths[device] = std::string(path);
  Json body = Json::object();
  body["local_paths"] = paths;
  body["name"] = std::string(name);
  gateway::HttpRequest req;
  req.method = "POST";
  req.url = std::string(api) + "/api/workspaces";
  req.headers = {{"Content-Type", "application/json"}, {"X-Device-Id", device}};
  auto [pws, ptok] = PrincipalProof(api);
  // The two headers go together: with either half missing, the request is sent without both.
  if (!pws.empty() && !ptok.empty()) {
    req.headers.emplace_back("X-Principal-Workspace", pws);
    req.headers.emplace_back("Authorization", "Bearer " + ptok);
  }
  req.has_body = true;
  req.body = base::WriteJson(base::SortKeys(body));
  req.timeout = std::chrono::seconds(15);
  req.cancel = &ctx;
  req.max_body = 1u << 20;
  // Each post creates a workspace: never sent twice by the transport.
  req.fresh_connection = true;
  gateway::Transport transport;
  auto resp = transport.Send(req, false);
  std::string a(api);
  if (!resp.ok()) {
    return base::Error::New("连不上网关 " + a + "：" + resp.error().message() + "\n先确认它起着（curl " + a +
                            "/healthz），或者用 --api 指一个别的地址");
  }
  if (resp->status >= 200 && resp->status <= 299) {
    auto parsed = base::ParseJson(resp->body);
    if (!parsed.ok() || !parsed->is_object()) {
      return base::Error::New("网关的响应看不懂：" +
                              (parsed.ok() ? std::string("不是一个 JSON 对象") : parsed.error().message()));
    }
    Created c{Text(*parsed, "id"), Text(*parsed, "access_token")};
    if (c.ws.empty() || c.token.empty()) {
      return base::Error::New("网关没给出工作区 id 或令牌——这条链路对不上，请检查网关版本");
    }
    // Checked before RunPair puts the id into the pairing link and hands it to later calls.
    if (auto bad = vocab::CheckPathID("网关给的工作区 ID", c.ws)) return bad;
    return c;
  }
  // The body is the gateway's own text, so it is cut to 512 bytes and its control characters are
  // neutralised before it can reach the terminal.
  std::string text = Trimmed(resp->body.substr(0, 512));
  return base::Error::New("网关拒绝建工作区（HTTP " + std::to_string(resp->status) + "）：" +
                          base::NeutralizeControls(text));
}

base::Error RunPair(const platform::CancelToken& ctx, const front::PairArgs& args, front::Io& io,
                    const PairEnv& env) {
  std::string prog = front::ProgName();
  std::string api = args.api;
  if (api.empty()) {
    auto found = env.find_gateway(ctx, io.out);
    if (!found.ok()) return found.error();
    api = *found;
  }
  while (!api.empty() && api.back() == '/') api.pop_back();
  // api has lost its trailing slashes by now, because CreateWorkspace appends "/api/workspaces" to
  // it.
  auto created = CreateWorkspace(ctx, api, args.name, args.path);
  if (!created.ok()) return created.error();
  std::string link = PairingLink(api, created->ws, created->token, front::CanonicalDeviceID());
  // From here on the workspace exists on the gateway and nothing here removes it, so the error
  // names its id and asks for a new pairing.
  if (auto err = InitFromShareLinkQuiet(link, args.path, true, io)) {
    return base::Error::New("工作区已经建好了（" + created->ws + "），但本机配置没写成：" + err.message() +
                            "\n令牌明文只出现这一次，请重新 pair 建一个新工作区");
  }
  StampFixtureOrigin(io);
  RememberRepoIdentity(args.path);
  if (auto err = StampFixtureOnServer(ctx, api, created->ws, created->token, io)) {
    io.err << "⚠️  " << err.message() << "\n";
  }
  // Returns "" when nothing was granted, even after a failure; pairing then goes on and the lines
  // about the grant are left out.
  std::string granted = PromptInitialGrant(ctx, args, io, env);
  io.out << "\n  用 Marrowbay App 扫这个码：\n\n";
  PrintQR(io.out, link);
  io.out << "\n  扫不了就手工粘这条：\n  " << link << "\n";
  std::string wrap = PasteWrapNotice(platform::HostOsWord(), 2, link, prog);
  if (!wrap.empty()) io.out << "\n  ⚠️ " << wrap << "\n";
  io.out << "\n";
  if (!granted.empty()) {
    io.out << "  ✓ 这台机器：" << granted << "\n" << PairGrantChangeHint(PairGrantTiers().back().keys) << "\n";
  }
  io.out << "  下一步只有一件事——让手机说的话有人接：\n\n      " << prog << " run\n\n";
  io.out << "  （想让它常驻、登录自起：" << prog << " daemon install）\n\n";
  env.management_line(io.out);
  return {};
}

}  // namespace workspaces
