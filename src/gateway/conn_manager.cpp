/*
 * Decides when a gateway address counts as lost and moves the client to another one. Polling
 * rounds are reported through OnSuccess or OnFailure; transport failures raise fails_, which
 * drives the advice and, at certain counts, Recover. Recover tries the address in config.json,
 * then the current one, then a search of the network, and passes a new address through
 * TokenAllowsSwitch before Switch hands it to the client. The functions that probe, verify, search
 * and store are members set in the constructor, so tests can put fakes in their place.
 */
#include "gateway/conn_manager.h"

#include <cstdlib>
#include <ostream>

#include <nlohmann/json.hpp>

#include "front/config.h"
#include "front/config_lock.h"
#include "gateway/address_search.h"
#include "vocab/text_clip.h"
#include "vocab/text_util.h"

namespace gateway {

namespace {

std::string TrimSlash(std::string_view s) { return std::string(vocab::text::TrimRightChars(s, "/")); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool ApiWasPinned(const std::vector<std::string>& args) {
  const char* env = std::getenv("MARROWBAY_API");
  if (env != nullptr && !vocab::text::TrimSpace(env).empty()) return true;
  for (const auto& a : args) {
    // Takes the exact words or a form with = only, so --apikey does not count as an address.
    if (a == "--api" || a == "-api" || StartsWith(a, "--api=") || StartsWith(a, "-api=")) return true;
  }
  return false;
}

std::string ReadConfigAPI() {
  std::string path = front::ConfigPath();
  if (path.empty()) return "";
  auto obj = front::ReadIdentityFile(path);
  if (!obj.ok() || !obj->is_object()) return "";
  auto it = obj->find("api");
  if (it == obj->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

base::Error WriteConfigAPI(const std::string& address, const ArchivedApiSync& sync) {
  std::string path = front::ConfigPath();
  if (path.empty()) return base::Error::New("找不到配置文件路径");
  std::string workspace;
  // Written whole through a temporary file under the file's lock: config.json
  // holds the only copy of the workspace token.
  base::Error e = front::UpdateIdentityFile(path, /*create=*/false, [&](nlohmann::ordered_json& obj) {
    obj["api"] = address;
    auto ws = obj.find("workspace");
    // The workspace comes from the file being written, not from the running client; without one
    // the sync is skipped.
    if (ws != obj.end() && ws->is_string()) workspace = ws->get<std::string>();
    return true;
  });
  if (e) return e;
  if (!workspace.empty() && sync) sync(workspace, address);
  return {};
}

ConnManager::ConnManager(Client& client, bool pinned, std::string prog_name, ArchivedApiSync sync_archived)
    : client_(client), pinned_(pinned), prog_(std::move(prog_name)) {
  resolve = [this](const platform::CancelToken& ctx) -> base::Result<std::string> {
    // Identity and address are read when the search runs, so a search after a switch starts from
    // the address then in use.
    return GuessPhoneReachableAPIFor(ctx, Identity(), client_.Api(), client_.out(), prog_);
  };
  probe = [](const platform::CancelToken& ctx, const std::string& a) { return Healthy(ctx, a); };
  verify = [](const platform::CancelToken& ctx, const std::string& a, const GatewayIdentity& id) {
    return VerifyWorkspaceToken(ctx, a, id);
  };
  read_api = ReadConfigAPI;
  write_api = [sync = std::move(sync_archived)](const std::string& address) { return WriteConfigAPI(address, sync); };
  now = [] { return std::chrono::steady_clock::now(); };
}

GatewayIdentity ConnManager::Identity() const {
  return GatewayIdentity{client_.config().ws, client_.config().token};
}

void ConnManager::EnsureReachable(const platform::CancelToken& ctx) {
  std::string api = client_.Api();
  if (pinned_ || client_.config().once || api.empty()) return;
  std::ostream& out = client_.out();
  if (probe(ctx, api)) {
    GatewayIdentity id = Identity();
    // Only a definite rejection warns; kUnsure says nothing here. Neither starts a search, since
    // the address itself answers.
    if (id.Known() && verify(ctx, api, id) == TokenVerdict::kForeign) {
      out << "\n"
          << "  ⚠️ " << api << " 够得着，但它**不认**这个工作区的令牌 —— 那是**另一台服务器**。\n"
          << "     不是令牌坏了：令牌是发它的那台网关认的，这个工作区还在那台上。\n"
          << "     下一步：把那台网关起起来，或者 " << prog_ << " qr --api <那台的地址>。\n"
          << "     别去跑 pair —— 那会新建一个空工作区。\n";
      out.flush();
    }
    return;
  }
  out << "\n  ⚠️ 启动时就连不上 " << api << "（换过网络？）\n";
  out.flush();
  if (!Recover(ctx)) {
    out << "     没找到能用的地址；下面会一边轮询一边继续试。\n";
    out.flush();
  }
}

void ConnManager::OnSuccess() {
  // After one or two lost rounds nothing is said; from the third on, the return is announced.
  if (fails_ > 2) {
    client_.out() << "  ✓ 网关又通了（" << client_.Api() << "），继续接命令\n";
    client_.out().flush();
  }
  fails_ = 0;
  told_at_.reset();
}

void ConnManager::OnFailure(const platform::CancelToken& ctx, const base::Error& err) {
  // Only a failure of the network counts toward a lost address: the gateway
  // that answered with an error, with an answer past the size cap or one
  // that does not read as JSON was reached.
  if (err.Is(kTooLargeKind)) {
    client_.out() << "  ⚠️ 轮询失败：网关答复得太大，没有读完 —— 网络是通的（" << err.message() << "）\n";
    client_.out().flush();
    return;
  }
  if (IsHttpError(err) || !IsTransientTransportErr(err)) {
    client_.out() << "  ⚠️ 轮询失败: " << err.message() << "\n";
    client_.out().flush();
    return;
  }
  ++fails_;
  // Advice comes first, since a successful Recover sets fails_ back to 0 and the count in the text
  // would be lost.
  Advise(err);
  // Recovers at 3, 23, 43 and so on: at 23, (23 - 3) % 20 is 0. The rounds in between skip the
  // probes and the network search.
  if (fails_ >= 3 && (fails_ - 3) % 20 == 0) Recover(ctx);
}

void ConnManager::Advise(const base::Error& err) {
  auto t = now();
  // Speaks on the first failure of a run, then at most once in 300 s, however often polling fails.
  if (!(fails_ == 1 || !told_at_ || t - *told_at_ >= std::chrono::seconds(300))) return;
  told_at_ = t;
  std::ostream& out = client_.out();
  out << "\n"
      << "  ⚠️ 连不上 Agent 网关 " << client_.Api() << "\n"
      << "     原因：网络够不着这个地址（" << vocab::Clip(err.message()) << "）\n";
  if (fails_ != 1) out << "     已经连续失败 " << fails_ << " 次\n";
  out << "     下一步：\n";
  if (pinned_) {
    out << "       地址是用 --api / MARROWBAY_API 指定的，本程序不会自动改它。\n"
        << "       确认那台机器还在、端口还开着，或者换一个地址重启。\n";
  } else {
    out << "       1) 先确认这台电脑和手机在同一个网络里\n"
        << "       2) 在这台电脑上跑：" << prog_ << " qr\n"
        << "          它找同一台网关的新地址、用**同一个工作区**重新出码；网络上别的地址它只列出来，\n"
        << "          确认是那台网关再用 " << prog_ << " qr --api <地址> 指定（令牌不会发给没确认的地址）。\n"
        << "          工作区不会丢——别去跑 pair，那会新建一个空的。\n"
        << "     （我也会每隔一会儿自己试一次，成功了会在这里说一声。）\n";
  }
  out.flush();
}

bool ConnManager::TokenAllowsSwitch(const platform::CancelToken& ctx, const std::string& address) {
  GatewayIdentity id = Identity();
  // Without a known identity there is nothing to verify, and the switch is allowed.
  if (!id.Known()) return true;
  std::ostream& out = client_.out();
  switch (verify(ctx, address, id)) {
    case TokenVerdict::kRecognised:
      return true;
    case TokenVerdict::kForeign:
      out << "  ⚠️ " << address << " 答应了，但它**不认**这个工作区的令牌 —— 那是**另一台服务器**，不换。\n"
          << "     这个工作区还在原来那台网关上，把它起起来；或者 " << prog_ << " qr --api <那台的地址>。\n"
          << "     别去跑 pair —— 那会新建一个空工作区。\n";
      out.flush();
      return false;
    case TokenVerdict::kUnsure:
      out << "  ⚠️ 没能在 " << address << " 上验证这个工作区的令牌，先不换地址（不确定的时候不改配置）。\n";
      out.flush();
      return false;
  }
  return false;
}

void ConnManager::Switch(const std::string& address) {
  client_.SetApi(address);
  // A new address starts with a fresh count: its first failure gives advice at once, and its first
  // success prints no line about the gateway being back.
  fails_ = 0;
}

bool ConnManager::Recover(const platform::CancelToken& ctx) {
  if (pinned_ || client_.config().once) return false;
  std::ostream& out = client_.out();
  std::string current = client_.Api();

  // An address that config.json gained meanwhile (another command re-paired
  // or ran qr): taken only once that gateway answers and accepts the token,
  // like any address found on the network.
  std::string stored = TrimSlash(read_api());
  if (!stored.empty() && stored != current && probe(ctx, stored)) {
    // A stored address that answers but fails the token check ends the attempt; the network is not
    // searched in this round.
    if (!TokenAllowsSwitch(ctx, stored)) return false;
    out << "  ↻ 配置里的网关变了：" << current << " → " << stored << "，改用新的\n";
    out.flush();
    Switch(stored);
    return true;
  }

  // If the old address answers again there is nothing to recover. False here means no switch took
  // place, and fails_ stays as it is until a poll succeeds.
  if (probe(ctx, current)) return false;
  auto found = resolve(ctx);
  if (!found.ok()) return false;
  std::string addr = TrimSlash(*found);
  if (addr.empty() || addr == current) return false;
  if (!TokenAllowsSwitch(ctx, addr)) return false;
  Switch(addr);
  out << "  ↻ 换网了：" << current << " 连不上，改用 " << addr << "（同一个工作区，什么都没丢）\n";
  out.flush();
  // The switch already holds for this run, so a failed write costs only the next start, which
  // would read the old address. The branch for the stored address skips this step, as config.json
  // has it already.
  if (base::Error e = write_api(addr)) {
    out << "     ⚠️ 新地址没能写回配置：" << e.message() << "\n"
        << "        下次启动还会用旧地址，手工补一条：" << prog_ << " qr\n";
    out.flush();
  }
  return true;
}

}  // namespace gateway
