/*
 * Makes the share link of the workspace in config.json and emits it as a QR code with text, as a
 * JSON document or as a pair session. RunQR reads the stored pairing, lets ResolveQRGateway settle
 * the gateway address, writes a changed address back and only then builds its output. Progress
 * messages go through a Say callback, which prints them in text mode and collects them as notes in
 * JSON mode, so that the JSON stays a single document. StoredQrDocument builds the same document
 * straight from the file, without the address check.
 */
#include "workspaces/qr_cmd.h"


#include <algorithm>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/usage.h"
#include "gateway/address_search.h"
#include "platform/net.h"
#include "platform/os.h"
#include "workspaces/archive.h"
#include "workspaces/binding.h"
#include "workspaces/pair_session.h"
#include "workspaces/qr.h"
#include "workspaces/share_link.h"
#include "workspaces/text_util.h"

namespace workspaces {
namespace {

using Json = nlohmann::ordered_json;

// Runs the search and passes on what it wrote as a single message. That happens before the result
// is looked at, so the notices are also shown when the search fails.
base::Result<std::string> SwitchGateway(const platform::CancelToken& ctx, const gateway::GatewayIdentity& id,
                                        const std::string& issuer, const Say& say, const QrEnv& env) {
  std::ostringstream notice;
  auto found = env.search(ctx, id, issuer, notice);
  if (!notice.str().empty()) say(notice.str());
  if (!found.ok()) {
    return base::Error::New(found.error().message() + "\n\n  工作区没有丢——地址定下来之后用 " + front::ProgName() +
                            " qr --api <地址> 重新出码");
  }
  // The claim that the token was checked is made only for an identity that is Known().
  if (id.Known()) {
    say("  ✓ 改用 " + *found + "（令牌已在那台后端上验过：同一个工作区，什么都没丢）\n");
  } else {
    say("  ✓ 改用 " + *found + "\n");
  }
  return *found;
}

}  // namespace

QrEnv DefaultQrEnv() {
  QrEnv env;
  env.healthy = gateway::Healthy;
  env.verify = gateway::VerifyWorkspaceToken;
  env.search = [](const platform::CancelToken& ctx, const gateway::GatewayIdentity& id, const std::string& issuer,
                  std::ostream& out) { return gateway::GuessPhoneReachableAPIFor(ctx, id, issuer, out, front::ProgName()); };
  return env;
}

bool IsLoopback(std::string_view address) {
  std::string_view a = Trimmed(address).empty() ? std::string_view() : address;
  auto scheme = a.find("://");
  if (a.empty() || scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view rest = a.substr(scheme + 3);
  // The path goes first, so that an '@' inside it is not taken for the end of user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  // An IPv6 host contains colons itself, so it is read up to the closing bracket and not up to the
  // first colon.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = base::AsciiLower(host);
  if (host == "localhost" || host == "::1") return true;
  // A host that is neither a known name nor an IP address, such as "localhost.evil", ends here as
  // not loopback.
  auto ip = platform::ParseIpAddress(host);
  if (!ip) return false;
  const unsigned char* buf = ip->bytes.data();
  if (!ip->v6) return buf[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(buf, buf + 16, kLoop6)) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
}

// Picks the address by precedence: the given one, then the stored one if it is not loopback,
// answers and does not disown the token, then a search. An error can come only from the search.
base::Result<std::string> ResolveQRGateway(const platform::CancelToken& ctx, std::string_view stored,
                                           std::string_view given, const Say& say, const gateway::GatewayIdentity& id,
                                           const QrEnv& env) {
  if (!given.empty()) {
    std::string g = NoTrailingSlash(given);
    say("  网关按 --api 指定为 " + g + "\n");
    // The verdict only decides which warning is said. An address given by the user is returned
    // even when the gateway does not know the token.
    auto v = env.verify(ctx, g, id);
    if (v == gateway::TokenVerdict::kForeign) {
      say("\n  ⚠️ 但 " + g +
          " **不认**这个工作区的令牌 —— 它是**另一台服务器**。\n     这条码扫了会 401。工作区还在原来那台网关上，它没有丢；\n     把那台起起来，或者把 --api 换成那台的地址。别去跑 pair（会新建一个空工作区）。\n");
    } else if (v == gateway::TokenVerdict::kUnsure) {
      say("\n  ⚠️ 没能在 " + g + " 上验证这个工作区的令牌（它没答复 / 5xx / 超时）。\n     照你说的用了，但这条码不一定扫得通。\n");
    }
    return g;
  }
  std::string s(stored);
  if (IsLoopback(s)) {
    say("  ⚠️ 存着的网关是 " + s + " —— 手机上它指手机自己，重新找一个\n");
    return SwitchGateway(ctx, id, s, say, env);
  }
  if (!s.empty() && env.healthy(ctx, s)) {
    // Only a clear kForeign leads to a search; with kUnsure the healthy stored address is kept.
    if (env.verify(ctx, s, id) != gateway::TokenVerdict::kForeign) return s;
    say("  ⚠️ 存着的网关 " + s + " 答应了，但它**不认**这个工作区的令牌 —— 那是另一台服务器\n");
    return SwitchGateway(ctx, id, s, say, env);
  }
  say("  ⚠️ 存着的网关 " + s + " 现在连不上了（换网络了？）\n");
  return SwitchGateway(ctx, id, s, say, env);
}

base::Result<StoredPairing> ReadStoredPairing(const std::string& config_path, std::string_view prog) {
  const std::string p(prog);
  // This read separates a file that cannot be read, where the advice is to pair first, from one
  // that is read but cannot be parsed.
  auto data = platform::ReadFile(config_path);
  if (!data.ok()) {
    return base::Error::New("读不到 " + config_path + "：" + data.error().message() + "\n还没配过的话先在项目目录下跑 " +
                            p + " pair");
  }
  // Other values than texts (the executor's numeric settings) are kept.
  auto cfg = front::ReadIdentityFile(config_path);
  if (!cfg.ok()) return base::Error::New(config_path + " 不是合法 JSON：" + cfg.error().message());
  StoredPairing s;
  s.api = NoTrailingSlash(Text(*cfg, "api"));
  s.workspace = Text(*cfg, "workspace");
  s.token = Text(*cfg, "token");
  if (s.workspace.empty() || s.token.empty()) {
    return base::Error::New("配置里缺 workspace / token，重新跑一次 " + p + " pair");
  }
  s.device = Trimmed(Text(*cfg, "device"));
  s.path = Text(*cfg, "path");
  return s;
}

std::string AddressWarning(std::string_view api, std::string_view prog) {
  const std::string a(api), p(prog);
  if (a.find("localhost") != std::string::npos || a.find("127.0.0.1") != std::string::npos) {
    return "网关地址是 " + a + " —— 手机上 localhost 指的是手机自己，扫了连不上。改用局域网 IP：" + p +
           " qr --api http://<局域网IP>:18091";
  }
  if (base::AsciiLower(a).find(".local") != std::string::npos) {
    return "网关地址是 " + a +
           " —— **Windows 解析不了 .local 这种 mDNS 名字**，这台机器连不上网关（手机多半也扫不通）。改用局域网 IP：" +
           p + " qr --api http://<局域网IP>:18091";
  }
  return {};
}

// The keys are set in alphabetical order, and ordered_json keeps the order of insertion, so a new
// key belongs at its place in the alphabet.
std::string QrDocument(const StoredPairing& s, const std::string& api,
                       const std::optional<std::vector<std::string>>& notes, std::string_view prog) {
  Json doc = Json::object();
  doc["api"] = api;
  doc["device"] = s.device;
  doc["link"] = PairingLink(api, s.workspace, s.token, s.device);
  if (notes) {
    doc["notes"] = *notes;
  } else {
    doc["notes"] = nullptr;
  }
  doc["path"] = s.path;
  doc["warning"] = AddressWarning(api, prog);
  doc["workspace"] = s.workspace;
  return base::WriteJsonIndent(doc) + "\n";
}

base::Result<std::string> StoredQrDocument(const std::string& config_path, std::string_view prog) {
  auto stored = ReadStoredPairing(config_path, prog);
  if (!stored.ok()) return stored.error();
  // RunQR also persists this fallback id; here it goes into the returned document only.
  if (stored->device.empty()) stored->device = front::CanonicalDeviceID();
  return QrDocument(*stored, stored->api, std::nullopt, prog);
}

// Arguments are checked before the configuration is read, so a wrong word fails without touching
// the file or the network. An empty error means success.
base::Error RunQR(const front::Words& words, front::Io& io, const QrEnv& env) {
  std::string prog = front::ProgName();
  bool json = false, all = false;
  std::string given;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      json = true;
    } else if (w == "--all") {
      all = true;
    } else if (w == "--api") {
      if (i + 1 >= words.size()) return base::Error::New("--api 后面缺少地址");
      // The following word is taken as the address whatever it looks like, and the last of several
      // --api wins.
      given = words[++i];
    } else {
      return base::Error::New("qr 不认识参数 " + base::Quote(w));
    }
  }
  const std::string path = front::ConfigPath();
  auto read = ReadStoredPairing(path, prog);
  if (!read.ok()) return read.error();
  StoredPairing stored = std::move(*read);
  const std::string& ws = stored.workspace;
  // The id is filled in before the link is built, so the link and the pair session both carry it.
  if (stored.device.empty()) {
    stored.device = front::CanonicalDeviceID();
    front::PersistDeviceIdentityIfMissing(stored.device);
  }
  // Stays unset until the first message, which makes "notes" null in the JSON and not an empty
  // list.
  std::optional<std::vector<std::string>> notes;
  Say say = [&](const std::string& text) {
    if (!json) {
      io.out << text;
      return;
    }
    std::string t = Trimmed(text);
    if (t.empty()) return;
    if (!notes) notes.emplace();
    notes->push_back(t);
  };
  platform::CancelToken never;
  gateway::GatewayIdentity id{ws, stored.token};
  auto api = ResolveQRGateway(never, stored.api, given, say, id, env);
  if (!api.ok()) return api.error();
  if (*api != stored.api) {
    // Only the address changes; every other key of the file stays.
    std::string chosen = *api;
    base::Error err = front::UpdateIdentityFile(path, false, [&](Json& obj) {
      // Checked again inside the update: if the file has meanwhile been paired with another
      // workspace, that workspace's address is left alone.
      if (Text(obj, "workspace") != ws) return false;
      obj["api"] = chosen;
      return true;
    });
    // A failed update costs only this message; the code is still made with the chosen address.
    if (!err) say("  （本机配置已更新，" + prog + " run 重启后即用新地址）\n");
  }
  // Done even when config.json already held the address.
  SyncArchivedAPI(ws, *api);
  const std::string warning = AddressWarning(*api, prog);
  if (all) return EmitPairSession(never, *api, stored.device, notes, warning, json, io);
  if (json) {
    io.out << QrDocument(stored, *api, notes, prog);
    return {};
  }
  const std::string link = PairingLink(*api, ws, stored.token, stored.device);
  auto& out = io.out;
  out << "\n  工作区 " << ws << "\n";
  // The path is text from the configuration file, so its control characters are neutralised before
  // they reach the terminal.
  if (!stored.path.empty()) out << "  目录   " << base::NeutralizeControls(stored.path) << "\n";
  if (!warning.empty()) out << "\n  ⚠️ " << warning << "\n";
  out << "\n  用 Marrowbay App 扫这个码：\n\n";
  PrintQR(out, link);
  out << "\n  扫不了就手工粘这条：\n  " << link << "\n";
  std::string wrap = PasteWrapNotice(platform::HostOsWord(), 2, link, prog);
  if (!wrap.empty()) out << "\n  ⚠️ " << wrap << "\n";
  out << "\n  这条命令**不会**新建工作区——扫它接进来的还是上面那一个。\n";
  return {};
}

}  // namespace workspaces
