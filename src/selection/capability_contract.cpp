/*
 * Derives what a Runtime can enforce from the arguments its adapter would hand out, and orders
 * fallback candidates by that. A kind is folded, looked up in the registry and built into a fresh
 * adapter, whose answers become one contract. PlanFallback gets contracts through a callback and
 * does not touch the registry. The read-channel answer is a fixed table by kind that asks no
 * adapter.
 */
#include "selection/capability_contract.h"

#include <set>

#include "runtimes/registry.h"
#include "selection/kinds.h"

namespace selection {

bool RuntimeCapabilities::AtLeast(const RuntimeCapabilities& o) const {
  // Each clause is an implication: a flag the other set lacks demands nothing of this one.
  return (!o.readOnly || readOnly) && (!o.execEnforceable || execEnforceable) && (!o.denyEnforceable || denyEnforceable);
}

bool ExecEnforceableFor(const runtimes::RuntimeAdapter& adapter) {
  if (const auto* c = runtimes::As<runtimes::CombinedPermCapable>(adapter)) {
    // An adapter whose combined form gives no arguments falls through to
    // its exec-mode answer.
    auto r = c->CombinedPermArgs(true, true);
    // Once the combined form gives arguments its answer is final, even a false one.
    if (!r.args.empty()) return r.execEnforceable;
  }
  if (const auto* e = runtimes::As<runtimes::ExecModeCapable>(adapter)) return e->ExecModeArgs(true).enforceable;
  return false;
}

RuntimeCapabilities CapabilitiesOf(const runtimes::RuntimeAdapter& adapter, const OsBoundaryFn& boundary) {
  RuntimeCapabilities c;
  c.readOnly = adapter.WriteModeArgs(false).enforceable;
  c.execEnforceable = ExecEnforceableFor(adapter);
  c.denyEnforceable = CredentialDenyVerdictFor(&adapter, boundary, vocab::ScopedPerms{}).verdict == "CAPABLE";
  return c;
}

CapabilityContract CapabilityContractOf(std::string_view kind, const OsBoundaryFn& boundary) {
  const std::string k = FoldKind(kind);
  if (k.empty()) return {};
  auto d = runtimes::LookupDescriptorByKind(k);
  if (!d || !d->New) return {};
  auto a = d->New();
  if (!a.ok() || !*a) return {};
  return {CapabilitiesOf(**a, boundary), true};
}

bool ReadRequiresExecFor(std::string_view kind) { return FoldKind(kind) == "codex"; }

std::vector<std::string> PlanFallback(const std::vector<std::string>& candidates, const std::vector<std::string>& lost,
                                      const ContractOf& contractOf) {
  if (candidates.empty() || lost.empty()) return candidates;
  std::set<std::string> lostSet;
  for (const auto& l : lost) lostSet.insert(FoldKind(l));
  std::vector<std::string> T, U;
  // Lost kinds were folded above but candidates are compared as given, so they must come in folded
  // to match.
  for (const auto& c : candidates) (lostSet.contains(c) ? T : U).push_back(c);
  if (T.empty() || U.empty()) return candidates;
  // The first lost kind in candidate order, not in the order of `lost`, sets the bar.
  const CapabilityContract ref = contractOf(T.front());
  std::vector<std::string> takers, others;
  for (const auto& u : U) {
    const CapabilityContract c = contractOf(u);
    // An unregistered kind cannot be a taker. If the lost kind itself is unregistered there is no
    // bar, and being registered is enough.
    const bool taker = c.registered && (!ref.registered || c.caps.AtLeast(ref.caps));
    (taker ? takers : others).push_back(u);
  }
  if (takers.empty()) return candidates;
  // Order within each group is kept: from a, b, c with a lost and only c as strong as a, the
  // result is c, b, a.
  std::vector<std::string> out = takers;
  out.insert(out.end(), others.begin(), others.end());
  out.insert(out.end(), T.begin(), T.end());
  return out;
}

CredentialDenyVerdict CredentialDenyVerdictFor(const runtimes::RuntimeAdapter* adapter, const OsBoundaryFn& boundary,
                                               const vocab::ScopedPerms& scope) {
  if (adapter) {
    if (const auto* d = runtimes::As<runtimes::DenyCapable>(*adapter)) {
      auto r = d->DisallowedToolArgs(scope);
      // Support for a deny list is not enough: without arguments for this scope the OS boundary
      // has to decide.
      if (r.found && !r.args.empty()) return {"CAPABLE", "runtime_deny_list", "Runtime 收到了凭据拒绝清单"};
    }
  }
  const OsBoundaryState b = boundary ? boundary() : NoOsBoundaryProbe();
  if (b.active) return {"CAPABLE", "os_boundary", b.why};
  return {"CAPABILITY_INCOMPATIBLE", "none",
          "原生读文件工具证不出遵守 Credential deny boundary：Runtime 没收到拒绝清单，这一趟也没套上 OS 外层边界（" + b.why +
              "）；exec_guard 只判 shell 命令，" + "看不见 Runtime 自己的 Read 工具"};
}

BoundaryClosed CredentialBoundaryClosedFor(std::string_view kind) {
  const std::string k = FoldKind(kind);
  if (k == "claude" || k == "qwen" || k == "mimo" || k == "opencode") return {true, ""};
  if (k == "agy") return {false, "agy 未验证：核不到「已登录 + 带内建 Tool Server」时它的工具面"};
  if (k == "codex") return {false, "codex 表达不了读边界：没有禁用读工具的配置键，沙箱档位只管写与网络"};
  if (k == "gemini") return {false, "gemini 已退役：Google 已无独立运行的 gemini CLI，这一家的当前形态是 agy"};
  return {false, "这一家的原生读通道没有实拍验过 —— 证不出就是没关住"};
}

}  // namespace selection
