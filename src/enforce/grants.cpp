#include "enforce/grants.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/text.h"
#include "enforce/tiers.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "front/usage.h"
#include "gateway/tasks.h"
#include "platform/paths.h"
#include "runtimes/adapter.h"
#include "vocab/perm.h"
#include "vocab/shell_segments.h"

namespace enforce {
namespace {

// Largest settings file sent along.
constexpr std::size_t kMaxSettingsBytes = 4u << 20;

std::string TierList() {
  std::string out;
  for (const auto& k : vocab::AllPermKeys()) {
    if (!out.empty()) out += " / ";
    out += k.str();
  }
  return out;
}

// Text padded with blanks to `width` characters (not display columns).
std::string PadRunes(const std::string& s, std::size_t width) {
  std::size_t n = base::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// The first word of the Runtime command.
std::string RuntimeProgram(const std::string& runtime) {
  std::string_view t = base::Trim(runtime);
  return std::string(t.substr(0, t.find_first_of(" \t")));
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string StateOf(const gateway::DevicePerms& p, const std::string& tier) {
  if (HasTier(p.effective, tier)) return "effective";
  if (Contains(p.pending, tier)) return "pending";
  return "off";
}

void PrintGrantRoutes(std::ostream& out) {
  const std::string prog = front::ProgName();
  out << "授权两条路都行：\n"
      << "  · 手机上批准（read / write / exec / web / push / sysops）——不必回到这台机器\n"
      << "  · 这台机器上：" << prog << " grant write\n"
      << "  danger 不可逆，只能在这台机器上：" << prog << " grant danger\n";
}

// The settings, the resume and a tier's confirmation set a state: a second
// copy sent by the transport changes nothing.
base::Error Post(gateway::Client& c, const platform::CancelToken& ctx, const std::string& path, const base::Json& body) {
  auto url = c.Url(path);
  if (!url.ok()) return url.error();
  std::string out;
  return c.Do(gateway::Ctx{ctx, std::nullopt, gateway::Resend::kAllowed}, "POST", *url, &body, &out);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& PermDescriptions() {
  static const std::vector<std::pair<std::string, std::string>> d = {
      {"read", "读文件"},
      {"write", "写入文件"},
      {"exec", "执行脚本 / 命令（构建、测试、生成产物）"},
      {"web", "访问互联网（联网检索）"},
      {"push", "推送到远端"},
      {"sysops", "管理本机服务与部署（起停服务、docker/kubectl/helm/terraform 的写侧）"},
      {"danger", "删除 / 迁移数据"},
  };
  return d;
}

std::string PermDesc(const std::string& tier) {
  for (const auto& [k, v] : PermDescriptions()) {
    if (k == tier) return v;
  }
  return {};
}

base::Error CheckPermDescriptions() {
  for (const auto& k : vocab::AllPermKeys()) {
    if (base::Trim(PermDesc(k.str())).empty()) {
      return base::Error::New("grant: allPerms 里有 " + k.str() + " 而 permDesc 里没有 —— 这会让 `" +
                              front::ProgName() + " grant " + k.str() + "` 报「不认识」，而错误信息里又列着它");
    }
  }
  if (PermDescriptions().size() != vocab::AllPermKeys().size()) {
    return base::Error::New("grant: permDesc 与 allPerms 档数对不上");
  }
  return {};
}

base::Json ToJson(const PermsReport& r) {
  base::Json perms = base::Json::array();
  for (const auto& e : r.perms) perms.push_back(base::Json{{"key", e.key}, {"state", e.state}});
  base::Json j = base::Json::object();
  j["schema"] = r.schema;
  j["device"] = r.device;
  j["workspace"] = r.workspace;
  j["perms"] = perms;
  j["runtime"] = r.runtime;
  j["adapter_name"] = r.adapter_name;
  j["adapter_label"] = r.adapter_label;
  j["readonly_enforceable"] = r.readonly_enforceable;
  j["write_effective"] = r.write_effective;
  j["enforce_warning_code"] = r.enforce_warning_code;
  return j;
}

base::Json SettingsForGateway(const base::Json& settings) {
  // The permission rules the gateway shows beside the grants, and nothing
  // else: the file also holds the Runtime's environment, key helpers, hook
  // commands with their headers and the like, which never leave the machine.
  static constexpr std::string_view kRuleLists[] = {"allow", "deny", "ask", "additionalDirectories"};
  static constexpr std::string_view kRuleWords[] = {"defaultMode", "disableBypassPermissionsMode"};
  base::Json rules = base::Json::object();
  const base::Json* p = settings.is_object() && settings.contains("permissions") ? &settings["permissions"] : nullptr;
  if (p && p->is_object()) {
    for (std::string_view key : kRuleLists) {
      auto it = p->find(std::string(key));
      if (it == p->end() || !it->is_array()) continue;
      base::Json list = base::Json::array();
      for (const auto& v : *it) {
        if (v.is_string()) list.push_back(v);
      }
      rules[std::string(key)] = std::move(list);
    }
    for (std::string_view key : kRuleWords) {
      auto it = p->find(std::string(key));
      if (it != p->end() && (it->is_string() || it->is_boolean())) rules[std::string(key)] = *it;
    }
  }
  base::Json out = base::Json::object();
  out["permissions"] = std::move(rules);
  return out;
}

base::Json LocalSettingsFiles(const std::string& home) {
  base::Json files = base::Json::array();
  if (base::Trim(home).empty()) return files;
  const std::string path = home + "/.claude/settings.json";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxSettingsBytes) {
    return files;
  }
  auto data = platform::ReadFile(path);
  if (!data.ok() || data->size() > kMaxSettingsBytes) return files;
  auto doc = base::ParseJson(*data);
  if (!doc.ok()) return files;
  base::Json rec = base::Json::object();
  rec["scope"] = "user";
  rec["path"] = "~/.claude/settings.json";
  rec["permissions"] = SettingsForGateway(*doc);
  rec["captured_at"] = base::FormatRFC3339Nano(base::Time::NowUTC());
  files.push_back(std::move(rec));
  return files;
}

base::Error GrantPerms(const platform::CancelToken& ctx, front::Config& cfg, const std::vector<std::string>& tiers,
                       front::Io& io, gateway::ClientOptions opts, const std::optional<std::string>& home_dir) {
  if (tiers.empty()) return base::Error::New("要授予哪几档？可选：" + TierList());
  std::set<std::string> requested;
  for (const auto& t : tiers) {
    std::string k = base::ToLower(base::Trim(t));
    if (PermDesc(k).empty()) return base::Error::New("不认识的权限档 " + base::Quote(k) + "，可选：" + TierList());
    requested.insert(k);
  }
  if (requested.count("danger")) {
    io.out << "⚠️  你正在授予 danger（删除 / 迁移数据）。这一档的后果不可逆，\n"
           << "   之后手机上一句话就能触发它。确认这是你要的。\n";
  }
  if (opts.out == nullptr) opts.out = &io.out;
  gateway::Client client(cfg, opts);
  auto current = gateway::PermissionsFor(client, ctx, "");
  if (current.error) {
    return base::Error::New("读不到本设备当前的权限，没敢往下写（写下去可能把已有的档位收走）: " +
                            current.error.message());
  }
  base::Json autonomy = base::Json::object();
  for (const auto& k : vocab::AllPermKeys()) {
    const std::string& t = k.str();
    autonomy[t] = requested.count(t) > 0 || HasTier(current.perms.effective, t) ||
                  Contains(current.perms.pending, t);
  }
  std::string home = home_dir.value_or("");
  if (!home_dir) {
    if (auto h = platform::HomeDir(); h.ok()) home = *h;
  }
  base::Json settings{{"autonomy", autonomy}, {"files", LocalSettingsFiles(home)}};
  if (auto err = Post(client, ctx, "/settings", settings)) {
    return base::Error::New("上报本设备设置快照失败: " + err.message());
  }
  if (auto err = Post(client, ctx, "/resume", base::Json::object())) {
    return base::Error::New("刷新权限记录失败: " + err.message());
  }
  for (const auto& k : vocab::AllPermKeys()) {
    if (!requested.count(k.str())) continue;
    base::Json body{{"approve", true}, {"by", cfg.device}};
    if (auto err = Post(client, ctx, "/permissions/" + k.str() + "/confirm", body)) {
      return base::Error::New("确认 " + k.str() + " 失败: " + err.message());
    }
  }
  return ShowPerms(ctx, cfg, io, opts);
}

std::pair<std::string, bool> RuntimePinLineForPerms(const std::string& runtime, const std::string& kind) {
  std::string r(base::Trim(runtime)), k(base::Trim(kind));
  if (!r.empty() || !k.empty()) {
    auto adapter = runtimes::AdapterFor(RuntimeProgram(runtime), kind);
    return {"Runtime " + (r.empty() ? k : r) + " · 适配器 " + runtimes::AdapterLabel(*adapter), true};
  }
  return {"Runtime  这台机器没有指定某一家 —— 每条任务派下来时由 MarrowBay 当场挑（" + front::ProgName() +
              " runtimes 看本机认出了哪几家、各自登没登录）",
          false};
}

base::Error ShowPerms(const platform::CancelToken& ctx, front::Config& cfg, front::Io& io,
                      gateway::ClientOptions opts) {
  if (opts.out == nullptr) opts.out = &io.out;
  gateway::Client client(cfg, opts);
  auto p = gateway::PermissionsFor(client, ctx, "");
  if (p.error) return p.error;
  std::ostream& out = io.out;
  out << "设备 " << base::NeutralizeControls(cfg.device) << " 在工作区 " << base::NeutralizeControls(cfg.ws)
      << " 的自治边界：\n";
  for (const auto& [tier, desc] : PermDescriptions()) {
    std::string state = StateOf(p.perms, tier);
    std::string shown = state == "effective" ? "✓ 已生效" : state == "pending" ? "… 待你确认" : "✗ 未生效";
    out << "  " << PadRunes(tier, 8) << " " << PadRunes(desc, 16) << " " << shown << "\n";
  }
  out << "\n";
  auto [line, pinned] = RuntimePinLineForPerms(cfg.runtime, cfg.runtime_kind);
  out << base::NeutralizeControls(line) << "\n";
  const bool write = HasTier(p.perms.effective, vocab::tier::kWrite);
  if (write) return {};
  const std::string prog = front::ProgName();
  if (pinned) {
    auto adapter = runtimes::AdapterFor(RuntimeProgram(cfg.runtime), cfg.runtime_kind);
    if (adapter->WriteModeArgs(false).enforceable) {
      out << "没有 write 权限时：Runtime 降级为只读执行——它能看能想，但不会改文件。\n";
    } else {
      out << "⚠️ 没有 write 权限时：这个 Runtime **无法保证只读**，因此每条命令都会被直接拒绝\n"
          << "   （回报 unsupported）。这不是故障——装作只读跑一遍，比不做权限检查更危险。\n"
          << "   三条出路：在本机授权 write；换一个只读可强制的 Runtime；\n"
          << "   或 run 时加 --allow-unenforced-readonly 显式承担风险\n"
          << "   （照跑，但执行后用目录指纹核验，真动了文件就报「只读承诺被打破」）。\n";
    }
  } else {
    out << "没有 write 权限时：能不能「只以只读跑」取决于当场挑中的是哪一家 ——\n"
        << "   只读可强制的那几家降级为只读执行；强制不了的那几家会直接拒绝执行（回报 unsupported）。\n"
        << "   " << prog << " runtimes 里那张能力矩阵的 perm 一列说的就是这件事。\n";
  }
  PrintGrantRoutes(out);
  return {};
}

base::Result<PermsReport> PermsProbe(const platform::CancelToken& ctx, front::Config& cfg,
                                     gateway::ClientOptions opts) {
  gateway::Client client(cfg, opts);
  auto p = gateway::PermissionsFor(client, ctx, "");
  if (p.error) return p.error;
  auto adapter = runtimes::AdapterFor(RuntimeProgram(cfg.runtime), cfg.runtime_kind);
  PermsReport r;
  r.device = cfg.device;
  r.workspace = cfg.ws;
  for (const auto& k : vocab::AllPermKeys()) r.perms.push_back({k.str(), StateOf(p.perms, k.str())});
  r.runtime = cfg.runtime;
  r.adapter_name = adapter->Name();
  r.adapter_label = runtimes::AdapterLabel(*adapter);
  r.readonly_enforceable = adapter->WriteModeArgs(false).enforceable;
  r.write_effective = HasTier(p.perms.effective, vocab::tier::kWrite);
  if (!r.write_effective && !r.readonly_enforceable) r.enforce_warning_code = "unenforceable";
  return r;
}

base::Error ShowPermsCmd(const platform::CancelToken& ctx, front::Config& cfg, const std::vector<std::string>& args,
                         front::Io& io, gateway::ClientOptions opts) {
  if (std::find(args.begin(), args.end(), "--json") == args.end()) return ShowPerms(ctx, cfg, io, opts);
  // Retry notes must not mix into the machine-readable document.
  if (opts.out == nullptr) opts.out = &io.err;
  auto r = PermsProbe(ctx, cfg, opts);
  if (!r.ok()) return r.error();
  io.out << base::WriteJsonIndent(ToJson(*r)) << "\n";
  return {};
}

}  // namespace enforce
