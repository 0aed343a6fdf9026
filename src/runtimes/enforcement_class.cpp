/*
 * Works out how a permission tier reaches a Runtime's command line and how far the Runtime can be
 * relied on to keep it. PermissionEnforcementFor checks the tier word, makes an adapter for the
 * kind and hands over to PermissionEnforcementOf. That one takes the arguments from PermWireFor,
 * weighs them against the adapter's permission capability and builds the Why text piece by piece.
 * The tests compare parts of that text literally, so a change of wording must be made there too.
 */
#include "runtimes/enforcement_class.h"

#include <array>

#include "base/unicode.h"
#include "runtimes/permission_notes.h"
#include "runtimes/registry.h"
#include "vocab/scoped_perms.h"
#include "runtimes/trim.h"

namespace runtimes {
namespace {

bool KnownTier(std::string_view t) {
  static constexpr std::array<std::string_view, 7> tiers = {"read", "write", "exec", "web", "push", "danger", "sysops"};
  for (auto w : tiers) {
    if (w == t) return true;
  }
  return false;
}

PermWire Wire(std::vector<std::string> args, bool enforceable) {
  PermWire w;
  // Read before the move below, which leaves args with no dependable content.
  w.present = !args.empty();
  w.args = std::move(args);
  w.enforceable = enforceable;
  return w;
}

}  // namespace

CombinedPermWire CombinedPermWireOf(const RuntimeAdapter& adapter, bool write, bool exec) {
  CombinedPermWire w;
  const auto* c = As<CombinedPermCapable>(adapter);
  if (!c) return w;
  CombinedPermResult r = c->CombinedPermArgs(write, exec);
  // A combined form without arguments leaves used false, so PermWireFor goes on to the single-tier
  // form.
  if (r.args.empty()) return w;
  w.args = std::move(r.args);
  w.readWriteEnforceable = r.readOnlyEnforced;
  w.execEnforceable = r.execEnforceable;
  w.used = true;
  return w;
}

PermWire PermWireFor(const RuntimeAdapter& adapter, std::string_view tier) {
  if (tier == "read" || tier == "write") {
    const bool write = tier == "write";
    // Read and write ask for the combined form without exec and share one flag; the exec tier asks
    // with write and exec both on and reads its own flag.
    if (auto c = CombinedPermWireOf(adapter, write, false); c.used) return Wire(c.args, c.readWriteEnforceable);
    PermArgs a = adapter.WriteModeArgs(write);
    return Wire(a.args, a.enforceable);
  }
  if (tier == "exec") {
    if (auto c = CombinedPermWireOf(adapter, true, true); c.used) return Wire(c.args, c.execEnforceable);
    PermArgs a = ExecArgsFor(adapter, true);
    return Wire(a.args, a.enforceable);
  }
  if (tier == "danger") {
    const auto* d = As<DenyCapable>(adapter);
    if (!d) return {};
    vocab::ScopedPerms grants;
    // The deny list is asked for with danger already granted. Arguments that still come back count
    // as enforceable, with no separate flag from the adapter.
    grants.Device["danger"] = true;
    ToolArgsResult r = d->DisallowedToolArgs(grants);
    if (!r.found || r.args.empty()) return {};
    return Wire(r.args, true);
  }
  // web, push and sysops end here without a question to the adapter, so they come out unsupported.
  return {};
}

PermissionEnforcement PermissionEnforcementOf(std::string_view kind, const RuntimeAdapter& adapter,
                                              std::string_view tier) {
  PermissionEnforcement e;
  e.Kind = std::string(kind);
  e.Tier = std::string(tier);
  PermWire w = PermWireFor(adapter, tier);
  std::string level;
  const CapabilitySet caps = adapter.Capabilities();
  if (auto it = caps.find("permission"); it != caps.end()) level = std::string(CapLevelText(it->second.level));

  // runtime_enforced needs both the wire's flag and the level "yes". An adapter with no permission
  // entry leaves level empty and gets no further than runtime_self_governed.
  if (!w.present) {
    e.Class = std::string(kEnforcementUnsupported);
  } else if (w.enforceable && level == "yes") {
    e.Class = std::string(kRuntimeEnforced);
  } else {
    e.Class = std::string(kRuntimeSelfGoverned);
  }

  std::string why;
  if (w.present) {
    std::string joined;
    for (std::size_t i = 0; i < w.args.size(); ++i) {
      if (i) joined += " ";
      joined += w.args[i];
    }
    why = "命令行落点：`" + joined + "`";
  } else {
    why = "命令行上**没有这一档的落点**：适配器如实不传参数（不传一个看起来在管的参数）";
  }
  why += "；档位理由：";
  if (e.Class == kRuntimeEnforced) {
    why += "参数管得住（适配器声明 enforceable）且 CapPermission=yes（有可验证的强制开关，见能力矩阵 permission 一格的 why）→ "
           "runtime_enforced";
  } else if (e.Class == kRuntimeSelfGoverned) {
    why += "落点在，但 CapPermission=" + level +
           "（约束不住或没验过）→ 只能表达意图，真拦不拦得住取决于它自己 → runtime_self_governed";
  } else {
    why += "这一档在它的命令行上表达不出来 → unsupported（**不许**四舍五入成「批了就当能跑」——那正是 2026-08-15 三个 PPT "
           "一份都没做出来的形状）";
  }
  if (tier == "danger") {
    why +=
        "。danger **永远不进放行清单**（syncv1.AllowedToolPatterns "
        "尾部：删除/改系统/碰凭据要当次确认，不是长期开关）——它的落点是**拒绝清单**（--disallowedTools），"
        "而拒绝清单与批了哪几档无关，恒非空。所以这一档问的不是「批没批」，而是**这一家拦不拦得住**：交得出拒绝清单的算 "
        "runtime_enforced，交不出的如实 unsupported。交不出的那几家不是没有约束，是约束落在 MarrowBay "
        "这一侧（命令分类 + 审批桥 + 边界确认卡），而不是 Runtime 侧";
  }
  if (std::string note = PermissionLandingNote(kind, tier); !note.empty()) {
    why += "。" + note;
  }
  // Moved only now, because the joined command line above reads the same arguments.
  e.Args = std::move(w.args);
  e.Why = std::move(why);
  return e;
}

PermissionEnforcement PermissionEnforcementFor(std::string_view kind, std::string_view tier) {
  const std::string k = base::ToLower(TrimWs(kind));
  // Checked before the kind, so a request with both words unknown gets the message about tiers.
  if (!KnownTier(tier)) {
    PermissionEnforcement e;
    e.Kind = k;
    e.Tier = std::string(tier);
    e.Class = std::string(kEnforcementUnsupported);
    e.Why =
        "不是自治边界里的六档权限（read/write/exec/web/push/danger）之一：词表是闭集，认不出来的键一律 unsupported，不猜";
    return e;
  }
  auto adapter = NewAdapterForKind(k);
  if (!adapter.ok()) {
    PermissionEnforcement e;
    e.Kind = k;
    e.Tier = std::string(tier);
    e.Class = std::string(kEnforcementUnsupported);
    e.Why = "注册表里没有这家 Runtime（kind=" + k + "）：查不到就不猜，回 unsupported 而不是一个乐观的默认值";
    return e;
  }
  return PermissionEnforcementOf(k, **adapter, tier);
}

}  // namespace runtimes
