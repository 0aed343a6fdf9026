/*
 * Turns a scope's effective tiers into the flags a Runtime's command line takes, and answers small
 * questions asked while a run is prepared. BuildPermArgs collects flags from the adapter, as one
 * combined answer or as separate write and exec answers, then adds deny flags and finally the
 * notes, which describe the finished list. HardBoundaryCoverageFor expands each deletion target
 * and records the needs that the plan and the boundary fact leave uncovered.
 */
#include "enforce/perm_args.h"

#include "platform/paths.h"
#include "vocab/runtime_state_dirs.h"
#include "vocab/text_util.h"
#include "vocab/tool_patterns.h"

namespace enforce {
namespace {

// Marks and explains the case where exec is granted but the adapter reports no way to express it;
// without the grant, or with enforceable exec, `out` stays untouched.
void NoteUnenforceableExec(const runtimes::RuntimeAdapter& a, const vocab::GrantedTiers& set, bool enforceable,
                           PermArgs& out) {
  if (!vocab::IsGranted(set, vocab::tier::kExec) || enforceable) return;
  out.execUnenforceable = true;
  out.notes.push_back("ⓘ 本设备有执行授权，" + a.Name() +
                      " 在命令行上没有对应的开关 —— 执行照常，由 MarrowBay exec_guard 按已批档位判决");
}

// Sets noDenyArgs in three cases: the adapter lacks DenyCapable, its answer is not found, or the
// answer holds no arguments.
void AppendDenyArgs(const runtimes::RuntimeAdapter& a, PermArgs& out, const vocab::ScopedPerms& scoped) {
  if (const auto* d = runtimes::As<runtimes::DenyCapable>(a)) {
    auto r = d->DisallowedToolArgs(scoped);
    if (r.found && !r.args.empty()) {
      out.args.insert(out.args.end(), r.args.begin(), r.args.end());
      return;
    }
  }
  out.noDenyArgs = true;
}

// Runs last because the first note depends on whether any argument was collected, deny arguments
// included, and quotes them all. The task-only note follows it.
void FinishPermArgs(const runtimes::RuntimeAdapter& a, const std::vector<vocab::PermKey>& taskOnly, PermArgs& out) {
  if (!out.args.empty()) {
    out.notes.push_back("\u2699\ufe0e Runtime 原生权限参数只剩一个自动批准总开关（" + vocab::text::Join(out.args, " ") +
                        "）；读 / 写 / 改 / 执行的边界由 MarrowBay Tool Server + exec_guard + 文件系统基线守，不由 Runtime "
                        "自己的审批闸表达");
  } else {
    out.notes.push_back("\u2699\ufe0e " + a.Name() +
                        " 不需要任何权限参数（默认全放行）；读 / 写 / 改 / 执行的边界由 MarrowBay Tool Server + exec_guard + "
                        "文件系统基线守");
  }
  if (!taskOnly.empty()) {
    std::vector<std::string> labels;
    for (const auto& t : taskOnly) labels.push_back(t.Label());
    out.notes.push_back("🔓 「" + vocab::text::Join(labels, "、") + "」是你**只为这一条任务**批的，任务结束自动失效（不是长期开关）");
  }
}

// An unknown home becomes the empty string, which ExpandHomePath takes as the sign to leave "~" in
// place.
std::string HostHome() {
  auto h = platform::HomeDir();
  return h.ok() ? *h : "";
}

}  // namespace

base::Result<PermArgs> BuildPermArgs(const runtimes::RuntimeAdapter& adapter, const vocab::ScopedPerms& scoped) {
  const vocab::GrantedTiers set = scoped.Effective();
  auto taskOnly = vocab::AllowedToolPatternsFor(scoped);
  // A scope that AllowedToolPatternsFor rejects ends here, before the adapter is asked for a
  // single flag.
  if (!taskOnly.ok()) return taskOnly.error();
  const bool write = vocab::IsGranted(set, vocab::tier::kWrite);
  const bool exec = vocab::IsGranted(set, vocab::tier::kExec);
  PermArgs out;
  bool combined = false;
  if (const auto* c = runtimes::As<runtimes::CombinedPermCapable>(adapter)) {
    auto r = c->CombinedPermArgs(write, exec);
    // A combined answer without arguments counts as no answer: its readOnlyEnforced and
    // execEnforceable are dropped, and the separate write and exec questions below decide.
    if (!r.args.empty()) {
      combined = true;
      out.args = r.args;
      out.readOnlyEnforced = r.readOnlyEnforced;
      NoteUnenforceableExec(adapter, set, r.execEnforceable, out);
    }
  }
  if (!combined) {
    auto w = adapter.WriteModeArgs(write);
    out.args = w.args;
    out.readOnlyEnforced = w.enforceable;
    auto e = runtimes::ExecArgsFor(adapter, exec);
    NoteUnenforceableExec(adapter, set, e.enforceable, out);
    out.args.insert(out.args.end(), e.args.begin(), e.args.end());
  }
  AppendDenyArgs(adapter, out, scoped);
  FinishPermArgs(adapter, *taskOnly, out);
  return out;
}

std::vector<std::string> PermLabelsOf(const std::vector<vocab::CapabilityNeed>& needs) {
  std::vector<std::string> out;
  for (const auto& n : needs) out.push_back(n.perm.Label());
  return out;
}

std::string ResumeGapReason(const runtimes::RuntimeAdapter& adapter, std::string_view otherTaskSession) {
  if (!adapter.SupportsResume()) return adapter.Name() + " 不支持接续会话";
  if (!otherTaskSession.empty()) return "本机那个会话是别的任务留下的";
  return "本机没有这个员工的会话记录";
}

std::vector<vocab::CapabilityNeed> DangerNeedsIn(const std::vector<vocab::CapabilityNeed>& needs) {
  std::vector<vocab::CapabilityNeed> out;
  for (const auto& n : needs) {
    if (n.perm.str() == vocab::tier::kDanger) out.push_back(n);
  }
  return out;
}

DeletionCoverage HardBoundaryCoverageFor(const SandboxPlan* plan, bool denyArgsCover,
                                         const std::vector<vocab::CapabilityNeed>& needs,
                                         const std::function<std::pair<bool, std::string>()>& os_boundary) {
  DeletionCoverage out;
  if (needs.empty()) return out;
  out.empty = false;
  const auto [active, why] = os_boundary();
  // A boundary active on the host counts for nothing without a plan to apply it, so both are
  // needed.
  out.fact.present = plan != nullptr && active;
  out.fact.summary = why;
  out.fact.tool_channel_confined = false;
  // Returns after the fact is filled in, so the caller still learns the boundary's state although
  // no target is examined.
  if (denyArgsCover) return out;
  const std::string home = HostHome();
  for (const auto& n : needs) {
    const std::string target = ExpandHomePath(n.target, home);
    vocab::DeletionCoverage c;
    if (plan) {
      std::vector<std::string> roots = plan->StateDirs;
      roots.insert(roots.end(), plan->StateFilePrefixes.begin(), plan->StateFilePrefixes.end());
      c = vocab::DeletionCoverageOf(target, plan->Workspace, plan->Granted, out.fact, roots);
    } else {
      c = vocab::DeletionCoverageOf(target, "", {}, out.fact, std::nullopt);
    }
    if (!c.covered) {
      out.uncovered.push_back(n);
      out.reasons.push_back(c.why);
    }
  }
  return out;
}

std::string ExpandHomePath(std::string_view path, std::string_view home) {
  const std::string p(vocab::text::TrimSpace(path));
  if (home.empty()) return p;
  // With home "/home/a", "~" gives "/home/a" and "~/x" gives "/home/a/x"; "~bob/x" matches neither
  // form and comes back as it is.
  if (p == "~") return std::string(home);
  if (p.starts_with("~/")) return std::string(home) + "/" + p.substr(2);
  return p;
}

std::string ExpandHomePath(std::string_view path) { return ExpandHomePath(path, HostHome()); }

}  // namespace enforce
