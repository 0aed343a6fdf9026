#include "selection/auto_install.h"

#include <filesystem>
#include <iostream>

#include "base/quote.h"
#include "platform/agent_path.h"
#include "runtimes/lookup.h"
#include "selection/kinds.h"
#include "vocab/perm.h"
#include "vocab/text_util.h"

namespace selection {

namespace {

using vocab::text::Join;

template <class F>
void Fill(F& mine, const F& theirs) {
  if (!mine) mine = theirs;
}

// What a member left empty stands for.
AutoInstallServices Builtin() {
  AutoInstallServices s;
  Fill(s.recipe, std::function<std::optional<RuntimeInstallRecipe>(std::string_view)>(
                     [](std::string_view) { return std::optional<RuntimeInstallRecipe>(); }));
  Fill(s.missingTiers, std::function<std::vector<std::string>(const vocab::GrantedTiers&)>(
                           [](const vocab::GrantedTiers& eff) {
                             std::vector<std::string> out;
                             for (const char* t : {"exec", "web"}) {
                               if (!vocab::IsGranted(eff, t)) out.push_back(t);
                             }
                             return out;
                           }));
  Fill(s.installNeeds,
       std::function<std::vector<vocab::CapabilityNeed>(const std::string&, const vocab::GrantedTiers&)>(
           [](const std::string&, const vocab::GrantedTiers&) { return std::vector<vocab::CapabilityNeed>(); }));
  Fill(s.install, std::function<InstallResult(const std::string&, const vocab::GrantedTiers&)>(
                      [](const std::string&, const vocab::GrantedTiers&) {
                        return InstallResult{false, base::Error::New("这个构建里没有接上安装器"), ""};
                      }));
  Fill(s.onPath, std::function<bool(const std::string&)>(
                     [](const std::string& name) { return runtimes::DetectRuntime(name).ok(); }));
  Fill(s.npmGlobalBin, std::function<std::string()>([] { return std::string(); }));
  Fill(s.permissions, std::function<gateway::PermsResult(const platform::CancelToken&, gateway::Client&,
                                                         const std::string&)>(
                          [](const platform::CancelToken& ctx, gateway::Client& c, const std::string& task) {
                            return gateway::PermissionsFor(c, ctx, task);
                          }));
  Fill(s.requestPermissions,
       std::function<base::Result<bool>(const platform::CancelToken&, gateway::Client&, const std::string&,
                                        const std::vector<vocab::CapabilityNeed>&)>(
           [](const platform::CancelToken& ctx, gateway::Client& c, const std::string& task,
              const std::vector<vocab::CapabilityNeed>& needs) {
             return gateway::RequestTaskPermissions(c, ctx, task, needs);
           }));
  Fill(s.print, std::function<void(const std::string&)>([](const std::string& line) { std::cout << line << std::flush; }));
  return s;
}

AutoInstallServices Resolve(AutoInstallServices s) {
  const AutoInstallServices d = Builtin();
  Fill(s.recipe, d.recipe);
  Fill(s.missingTiers, d.missingTiers);
  Fill(s.installNeeds, d.installNeeds);
  Fill(s.install, d.install);
  Fill(s.onPath, d.onPath);
  Fill(s.npmGlobalBin, d.npmGlobalBin);
  Fill(s.permissions, d.permissions);
  Fill(s.requestPermissions, d.requestPermissions);
  Fill(s.print, d.print);
  return s;
}

vocab::GrantedTiers Effective(const gateway::DevicePerms& p) {
  return vocab::GrantedTiers(p.effective.begin(), p.effective.end());
}

}  // namespace

std::string FirstSentence(std::string_view text) {
  const std::string t(vocab::text::TrimSpace(text));
  for (std::string_view mark : {"。", "；"}) {
    const size_t i = t.find(mark);
    if (i != std::string::npos && i > 0) return t.substr(0, i) + "。";
  }
  if (t.size() <= 160) return t;
  return t.substr(0, 160) + "…";
}

std::vector<std::string> RuntimeAutoInstallCandidates(const std::vector<std::string>& kinds,
                                                      const AutoInstallServices& in) {
  const AutoInstallServices svc = Resolve(in);
  std::vector<std::string> seen, out;
  for (const auto& k : kinds) {
    const std::string c = CanonicalRuntimeKind(k);
    if (c.empty() || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    auto r = svc.recipe(c);
    if (r && r->AutoInstall && !r->NPMPackage.empty()) out.push_back(c);
  }
  return out;
}

bool RuntimeAlreadyPresent(std::string_view kind, const AutoInstallServices& in) {
  const AutoInstallServices svc = Resolve(in);
  auto r = svc.recipe(kind);
  if (!r) return false;
  for (const auto& bin : r->Bins) {
    if (svc.onPath(bin)) return true;
  }
  return false;
}

std::string EnsureNpmGlobalBinOnPath(const AutoInstallServices& in) {
  const AutoInstallServices svc = Resolve(in);
  const std::string dir(vocab::text::TrimSpace(svc.npmGlobalBin()));
  if (dir.empty()) return "";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return "";
  const char* raw = std::getenv("PATH");
  const std::string path = platform::WithAgentPathPrefixes(raw ? raw : "");
  const char sep = platform::PathListSeparator(platform::HostOs());
  size_t start = 0;
  for (;;) {
    const size_t i = path.find(sep, start);
    if (path.substr(start, i == std::string::npos ? std::string::npos : i - start) == dir) return "";
    if (i == std::string::npos) break;
    start = i + 1;
  }
  platform::AddAgentPathPrefix(dir);
  return dir;
}

std::string RuntimeInstallStanceLine(const std::vector<std::string>& kinds, const AutoInstallServices& in) {
  const AutoInstallServices svc = Resolve(in);
  std::vector<std::string> seen, parts;
  for (const auto& k : kinds) {
    const std::string c = CanonicalRuntimeKind(k);
    if (c.empty() || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    auto r = svc.recipe(c);
    if (!r) {
      parts.push_back(c + "：这一家在安装目录里没有表态");
    } else if (r->NPMPackage.empty()) {
      parts.push_back(c + "：说不出装法 —— " + FirstSentence(r->Why));
    } else if (!r->AutoInstall) {
      parts.push_back(c + "：装得上但不替你自动装 —— " + FirstSentence(r->Why));
    }
  }
  if (parts.empty()) return "（一条表态都取不到）";
  return Join(parts, "；");
}

std::pair<RuntimeInstallOutcome, bool> AutoInstallRuntime(const platform::CancelToken& ctx, gateway::Client* client,
                                                          const std::string& taskID,
                                                          const std::vector<std::string>& kinds,
                                                          const AutoInstallServices& in) {
  const AutoInstallServices svc = Resolve(in);
  RuntimeInstallOutcome o;
  const std::vector<std::string> cands = RuntimeAutoInstallCandidates(kinds, svc);
  if (cands.empty()) {
    o.Note = "（这条任务的候选里没有一家是我们说得出装法的：" + RuntimeInstallStanceLine(kinds, svc) + "）";
    return {o, false};
  }
  std::string kind;
  for (const auto& c : cands) {
    if (!RuntimeAlreadyPresent(c, svc)) {
      kind = c;
      break;
    }
  }
  if (kind.empty()) {
    o.Note = "（候选里说得出装法的那几家（" + Join(cands, " / ") + "）在这台机器上都**已经装着**了 —— " +
             "用不了的原因不是「没装」，自动安装帮不上忙）";
    return {o, false};
  }
  o.Kind = kind;
  const std::string command = "npm install -g " + svc.recipe(kind)->NPMPackage;
  gateway::PermsResult perms;
  if (!client) {
    perms.error = base::Error::New("这一步没有客户端可问");
  } else {
    perms = svc.permissions(ctx, *client, taskID);
  }
  if (perms.error) {
    o.Note = "（本来想替你装 " + kind + "（" + command + "），但这一趟取不到权限，没敢装：" + perms.error.message() + "）";
    return {o, false};
  }
  const vocab::GrantedTiers eff = Effective(perms.perms);
  const std::vector<std::string> missing = svc.missingTiers(eff);
  if (!missing.empty()) {
    std::vector<std::string> described;
    for (const auto& t : missing) described.push_back(t + "（" + vocab::PermKey(t).Label() + "）");
    o.Note = "（可以替你装 " + kind + " —— 会执行 " + base::Quote(command) + "。这台设备还没批 " + Join(described, " + ") + "）";
    if (!taskID.empty() && client) {
      const std::vector<vocab::CapabilityNeed> needs = svc.installNeeds(kind, eff);
      if (!needs.empty()) {
        auto carded = svc.requestPermissions(ctx, *client, taskID, needs);
        if (!carded.ok()) {
          o.Note += "；授权卡挂失败：" + carded.error().message();
        } else if (*carded) {
          o.Note += "。**已经在你的手机 / Desktop 上挂了一张卡** —— "
                    "批了之后这条任务会重新跑起来，我们会先把它装上再干活。这条任务没有被判死。";
          o.CardRaised = true;
        }
      }
    }
    return {o, false};
  }
  if (std::string added = EnsureNpmGlobalBinOnPath(svc); !added.empty()) {
    svc.print("  🔧 把 npm 全局 bin 目录补进执行体 PATH：" + added + "\n");
  }
  svc.print("  🔧 本机一家 Runtime 都跑不了 —— 替你装 " + kind + "：" + command + "\n");
  const InstallResult r = svc.install(kind, eff);
  EnsureNpmGlobalBinOnPath(svc);
  if (r.Success) {
    o.Installed = true;
    o.Note = "（本机一家都跑不了，已经替你装上 " + kind + "：" + r.Why + "）";
    return {o, true};
  }
  if (r.Err) {
    o.Note = "（试着替你装 " + kind + "，没成：" + r.Err.message() + "）";
  } else {
    const std::string why(vocab::text::TrimSpace(r.Why));
    o.Note = "（试着替你装 " + kind + "，没成：" + (why.empty() ? "没有可用的安装方式" : r.Why) + "）";
  }
  return {o, false};
}

}  // namespace selection
