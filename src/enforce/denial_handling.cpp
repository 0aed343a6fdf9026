/*
 * Turns the commands a Runtime refused during one run into an outcome for the task.
 * HandlePermissionDenials drives it: it sets aside refusals that reach out of the workspace,
 * reduces the others to one need per tier, and splits off what the run already holds. The first
 * branch that fits then wins, in a fixed order: accept a finished run, final denial, permission
 * card, out-of-workspace failure, hand-over, plain failure. Card and HandOver can decline by
 * returning false, and control then passes to the next branch.
 */
#include "enforce/denial_handling.h"

#include <map>
#include <optional>

#include "executor/delivery.h"
#include "executor/memory.h"
#include "executor/progress_sink.h"
#include "front/usage.h"
#include "gateway/tasks.h"
#include "vocab/command_class.h"
#include "vocab/command_decision.h"
#include "vocab/scope.h"
#include "vocab/intent_needs.h"
#include "vocab/needs.h"
#include "vocab/text_util.h"

namespace enforce {
namespace {

using executor::Safe;
using vocab::CapabilityNeed;

std::string TrimmedStr(std::string_view s) { return std::string(vocab::text::TrimSpace(s)); }

std::string LabelOf(const vocab::PermKey& k) { return k.Label(); }

std::string TierLabels(const std::vector<CapabilityNeed>& needs) {
  std::vector<std::string> labels;
  for (const auto& n : needs) labels.push_back(LabelOf(n.perm));
  return vocab::text::Join(labels, "、");
}

// Builds a fresh copy on each call, so OutOfScopeWhy can add a tier to it for a trial without
// granting anything to the run itself.
vocab::GrantedTiers Granted(const std::map<std::string, bool>& m) { return vocab::GrantedTiers(m.begin(), m.end()); }

// A null sink drops the note. The printed lines and the filed conclusion do not depend on it.
void Push(executor::ProgressSink* sink, const std::string& kind, const std::string& title, const std::string& text) {
  if (sink) sink->PushNote(kind, title, text);
}

// The refusals count as noise when the run changed the workspace, or when
// the task wants no file and nothing run and no refusal names a command.
bool DenialsAreNoise(const executor::DenialRun& run, const std::vector<DeniedCommand>& denied) {
  // Settles it before the task's wording is looked at: once files changed, even a refused `rm -rf
  // build` is noise.
  if (run.changed) return true;
  // Nothing changed although a file or a run was asked for, so the refusals may be the very reason
  // and must count.
  if (vocab::FileDeliveryIntentFrom(run.task.text) || vocab::ExecIntentFrom(run.task.text)) return false;
  for (const auto& d : denied) {
    if (!vocab::text::TrimSpace(d.Command).empty()) return false;
  }
  // An empty list ends here too, like one whose commands are all blank.
  return true;
}

// Files the failed conclusion under the kind that ran. `run.memory` is dereferenced here, so it
// must be set for every run that can end in failure.
void ReportFailed(gateway::Client& client, executor::Printer& out, const executor::DenialRun& run,
                  std::string summary, std::string error) {
  executor::Conclusion k;
  k.status = "failed";
  k.summary = std::move(summary);
  k.error = std::move(error);
  k.ran_runtime = run.kind;
  executor::ReportWith(*run.memory, client, out, run.task.id, k);
}

// Ends the task for tiers that cannot be approved remotely, so it neither files a card nor looks
// for another Runtime. The next step it gives is the approval command on the machine itself, and
// that step goes into the printed lines, the note and the error alike.
executor::DenialOutcome Denied(gateway::Client& client, executor::Printer& out, const executor::DenialRun& run,
                               const std::vector<CapabilityNeed>& never, const std::string& S) {
  const std::string& K = run.kind;
  std::vector<std::string> items;
  for (const auto& n : never) items.push_back("`" + n.evidence + "`（" + LabelOf(n.perm) + "）");
  const std::string D = K + " 已经按边界拒绝了 " + vocab::text::Join(items, "、") +
                        " —— 这一档**不接受远程批准**，换任何一家 Runtime 结果都一样" +
                        "（管得住的会拒同一条命令，管不住的等于放弃这条边界），" +
                        "所以这条任务到此为止：不再换家、不再挂卡。";
  const std::string N = "这类动作只有本机当次确认一条路：在那台机器的终端里跑一次 `" + front::ProgName() +
                        " approval` 当次确认，或者换一种不需要这几条命令的做法重发任务。" +
                        "**不要去手机上找卡 —— 那里不会有。**";
  out.Line("  ⛔︎ " + Safe(D));
  out.Line("     下一步：" + N);
  Push(run.sink, "permission", "这一档不接受远程批准（DENIED）", D + " " + N);
  ReportFailed(client, out, run,
               "没有真的执行——" + S + " 被 " + K + " 按「不接受远程批准」的边界拒绝了，" +
                   "这条边界在哪台机器上都一样，所以没有换家重试。",
               "DENIED: " + D + "\n下一步：" + N);
  return executor::DenialOutcome::kHandled;
}

// A refused command that the card for its tier could not let run: judged in
// the task's scope with that tier granted beside the run's own, it still
// reaches out of the workspace. The decision's why when it does. Tiers that
// are never granted remotely are left to their own refusal.
std::optional<std::string> OutOfScopeWhy(const std::string& command, const std::string& kind,
                                         const front::Config& cfg, const executor::DenialRun& run) {
  // Without a workspace path there is no boundary to judge by, and without a command nothing to
  // judge. Such refusals go on as ordinary ones.
  if (command.empty() || vocab::text::TrimSpace(cfg.path).empty()) return std::nullopt;
  const vocab::CommandClass klass = vocab::ClassifyCommand(command);
  const vocab::PermKey tier = klass.NeededPermission();
  // Returning before the trial keeps these on the way to Denied even when their target lies
  // outside: `rm -rf /srv/data` must end as a tier that is never granted remotely, not as a matter
  // of scope.
  if (tier.Dangerous() || klass.str() == vocab::cls::kCredentialAccess) return std::nullopt;
  vocab::GrantedTiers granted = Granted(run.perms.effective);
  // Adding the command's own tier takes a missing permission out of the picture. `echo x >
  // ../outside.txt` on a run that holds only read is judged as if its tier had been approved, so
  // what still blocks it cannot be cured by a card.
  granted[tier.str()] = true;
  vocab::CommandEnv env;
  env.runtime_kind = kind;
  const vocab::Scope scope = vocab::NewScope(cfg.path, run.task.id);
  const vocab::Decision d = vocab::DecideRuntimeCommand(command, granted, env, scope, scope.root);
  // Both conditions are needed: a command blocked for a reason other than scope is not called
  // outside and stays an ordinary refusal.
  if (d.Allowed() || !d.scope_violation) return std::nullopt;
  return d.why;
}

// Every refusal reaches out of the workspace: no card can help and no other
// Runtime may do it either.
executor::DenialOutcome OutOfScope(gateway::Client& client, executor::Printer& out, const executor::DenialRun& run,
                                   const std::vector<std::string>& commands, const std::string& S) {
  const std::string& K = run.kind;
  std::vector<std::string> items;
  for (const auto& c : commands) items.push_back("`" + c + "`");
  const std::string D = K + " 拒绝的 " + vocab::text::Join(items, "、") +
                        " 指向本任务工作区之外 —— 这不是缺一档权限：工作区之间不互通，批哪一档都不会让它跑，" +
                        "所以没有挂卡，也不换家。";
  const std::string N = "要在别的项目里干活，把任务下到那个工作区；要在这个工作区里做，改成只动工作区内路径的做法重发任务。";
  out.Line("  ⛔︎ " + Safe(D));
  out.Line("     下一步：" + N);
  Push(run.sink, "permission", "指向工作区之外，批哪一档都放不行（DENIED）", D + " " + N);
  ReportFailed(client, out, run, "没有真的执行——" + S + " 指向本任务工作区之外，没有哪一档权限能放行。",
               "DENIED: " + D + "\n下一步：" + N);
  return executor::DenialOutcome::kHandled;
}

// Files the card; true when it was filed (the outcome is then handled).
bool Card(const platform::CancelToken& ctx, gateway::Client& client, executor::Printer& out,
          const executor::DenialRun& run, std::vector<CapabilityNeed> needs, const std::string& S) {
  // Puts the write that exec brings with it on the same card, so the user is not asked again after
  // the next run. `npm test` with only read held asks for exec and then write.
  for (auto& w : vocab::WriteEntailedByExec(needs, Granted(run.perms.effective))) needs.push_back(std::move(w));
  if (!run.perms.task_only.empty()) {
    std::vector<std::string> labels;
    for (const auto& t : run.perms.task_only) labels.push_back(vocab::PermKey(t).Label());
    const std::string tail = "。你此前为这条任务批过的「" + vocab::text::Join(labels, "、") +
                             "」继续有效 —— 这张是接着跑才发现还缺的档，不是重复问";
    // Runs after the entailed needs were added, so they carry the note on earlier grants as well.
    for (auto& n : needs) n.why += tail;
  }
  auto filed = gateway::RequestTaskPermissions(client, ctx, run.task.id, needs);
  // Failing to ask is not the end of the task: false sends the caller on to the hand-over, and
  // only then to failure.
  if (!filed.ok()) {
    out.Line("  ⚠️ 想为被拒的命令补一次授权，但没问出去（往下走兜底失败分支）: " + Safe(filed.error().message()));
    return false;
  }
  if (!*filed) return false;  // 409: no card was filed
  out.Line("  ⏸ 执行期发现这活需要「" + TierLabels(needs) +
           "」，已经在你的手机/Desktop 上挂了一张卡 —— 批准之后它会自己接着跑。");
  out.Line("     " + Safe(vocab::NeedSummary(needs)));
  out.Line("     被拒的原话：" + Safe(S));
  return true;
}

// Hands the task over to another Runtime; true when it was released.
bool HandOver(const platform::CancelToken& ctx, gateway::Client& client, executor::Scheduler* scheduler,
              const front::Config& cfg, executor::Printer& out, const executor::DenialRun& run,
              const std::string& S) {
  if (!scheduler) return false;
  const std::string& K = run.kind;
  // The answer only shows that a hand-over has somewhere to go. Its kind is printed but not put
  // into the release, because the next round does the choosing.
  auto alt = scheduler->ExecCapableAlternative(ctx, client, K, Granted(run.perms.effective), run.task);
  if (!alt) return false;
  std::string line = "  ↔︎ " + K + " 已经授权执行，但拒了 " + Safe(S) + "——交还队列换一家接管（同一条任务继续；本机至少还有 " +
                     alt->kind + " 接得住，具体哪一家由下一轮资格漏斗定）";
  if (alt->no_tool_server) line += "（⚠️ 候选里没有一家接得上内建 Tool Server，这一趟的写/改只能走它自己的工具）";
  out.Line(line);

  const std::optional<std::string>& changes = run.interrupted_changes;
  // One string serves the checkpoint, the release and the saved decision, so the three records can
  // be matched. A refused `npm test` under claude gives "exec_denied_switch: claude 拒绝了 `npm
  // test`".
  const std::string reason = "exec_denied_switch: " + K + " 拒绝了 " + S;
  // Saved before the release, so the checkpoint exists by the time another Runtime can take the
  // task. Absent changes become empty text here, while the release below gets the optional itself
  // and keeps the two cases apart.
  executor::SaveWorkspaceCheckpoint(*run.memory, cfg, out, run.task.id, reason, changes.value_or(""));

  gateway::ReleaseRequest r;
  r.release_kind = "runtime_switch";
  r.reason = reason;
  // Meant for the next model, unlike the short `reason`: it has to know that the earlier run may
  // have stopped midway, so it checks what is on disk before it continues.
  r.model_reason = "上一趟这条任务交给了 " + K + "，它拒绝执行 " + S + " —— 而这一档权限用户**已经批准**了，" +
                   "拒绝来自那一家自己的命令行参数表达能力，不是 MarrowBay 的权限判决。" +
                   "\n    所以：不要再去申请这一档权限，也不要绕开它；" +
                   "照常通过 marrowbay_* 受控工具做这条任务该做的事。" +
                   "\n    上一家可能已经改过一部分现场：先核对盘上已经有什么，再决定从哪一步接着做。";
  r.ran_runtime = K;
  r.changes_raw = changes;
  // A returned error tests true. False then lets the caller report the failure, as the task did
  // not go back to the queue.
  if (base::Error err = gateway::ReleaseWithModelReason(client, ctx, run.task.id, r)) {
    out.Line("  ⚠️ 交还队列没成功，只好按失败收场");
    return false;
  }
  out.Line("     已放回队列 —— 下一轮会有一家接手同一条任务，" + K + " 进本轮 exclusion");
  // Written only after the release went through, so memory records no switch that did not happen.
  executor::SaveRuntimeSwitchDecision(*run.memory, cfg, out, run.task.id, K, reason);
  return true;
}

}  // namespace

std::vector<CapabilityNeed> NeedsFromDenied(const std::vector<DeniedCommand>& denied) {
  // Keyed by the tier's rank, which does two jobs: refusals of one tier meet in one entry, and
  // walking the map gives tier order without a sort.
  std::map<int, CapabilityNeed> byRank;
  for (const auto& d : denied) {
    const std::string command = TrimmedStr(d.Command);
    const std::string R = d.Reason.empty() ? std::string("Runtime 要求人工批准") : d.Reason;
    CapabilityNeed n;
    if (!command.empty()) {
      const vocab::CommandClass k = vocab::ClassifyCommand(command);
      n.perm = k.NeededPermission();
      n.klass = k;
      n.evidence = command;
      n.why = "执行期 " + R + "：`" + command + "`，属于「" + k.Label() + "」";
    } else {
      const std::string tier = PermForTool(d.Tool);
      // No tier is guessed for an unknown tool. The refusal makes no need here, and the caller
      // lists it through UnclassifiedDenials.
      if (tier.empty()) continue;
      n.perm = vocab::PermKey(tier);
      // With no command text to classify, the tier comes from the tool's name alone, and that name
      // also serves as the evidence: `WebFetch` gives the web tier with class unknown.
      n.klass = vocab::CommandClass(std::string(vocab::cls::kUnknown));
      n.evidence = d.Tool;
      n.why = "执行期 " + R + "：Runtime 想用 `" + d.Tool + "` 工具，" + "而这台设备没有「" + n.perm.Label() +
              "」这一档";
    }
    const int rank = vocab::PermRank(n.perm.str());
    auto it = byRank.find(rank);
    if (it == byRank.end()) {
      byRank.emplace(rank, std::move(n));
    } else if (n.evidence.size() > it->second.evidence.size()) {
      // Replaces the whole need, not just its evidence, so why and klass still belong to the
      // command shown. `npm test -- --runInBand` (23 bytes) ousts `npm test` (8), and a later `npm
      // test` changes nothing.
      it->second = std::move(n);
    }
  }
  std::vector<CapabilityNeed> out;
  for (auto& [rank, n] : byRank) out.push_back(std::move(n));
  return out;
}

std::vector<DeniedCommand> DeniedCommandsOf(const std::vector<executor::RuntimeDenial>& denials) {
  std::vector<DeniedCommand> out;
  for (const auto& d : denials) out.push_back(DeniedCommand{d.tool, d.command, d.reason});
  return out;
}

// kAccepted files no card, release or result, so the run's own conclusion can stand. kHandled
// means the task was dealt with here through one of those three.
executor::DenialOutcome HandlePermissionDenials(const platform::CancelToken& ctx, gateway::Client& client,
                                                executor::Scheduler* scheduler, const front::Config& cfg,
                                                executor::Printer& out, const executor::DenialRun& run) {
  const std::vector<DeniedCommand> denied = DeniedCommandsOf(run.denials);
  const std::string& K = run.kind;
  const std::string S = SummarizeDenied(denied);
  // Only this state can end in acceptance; with any other, the refusals go through the handling
  // branches.
  const bool done = run.state == "done";
  if (done) {
    out.Line("  ⚠️ " + K + " 这一趟里拒绝过：" + Safe(S) + "（**这一趟已经跑完了** —— 下面判它是不是还缺档）");
  } else {
    out.Line("  ⚠️ " + K + " 在执行期拒绝了：" + Safe(S) + "（不会报「已完成」）");
  }
  for (const auto& d : denied) {
    Push(run.sink, "permission_denied", K + " 拒绝了一条命令", d.Command.empty() ? d.Reason : d.Command);
  }

  // Refusals that reach out of the workspace ask for no tier: no tier
  // would let them run.
  std::vector<DeniedCommand> in_scope;
  std::vector<std::string> outside;
  for (const auto& d : denied) {
    const std::string command = TrimmedStr(d.Command);
    if (std::optional<std::string> why = OutOfScopeWhy(command, K, cfg, run)) {
      out.Line("  ⛔︎ 被拒的命令指向本工作区之外（`" + Safe(command) + "`）：" + Safe(*why) +
               " —— 这不是缺一档权限，批哪一档都不会放行");
      outside.push_back(command);
    } else {
      in_scope.push_back(d);
    }
  }
  // Built from the refusals in scope only, so an outside command cannot put a tier on the card.
  const std::vector<CapabilityNeed> needs = NeedsFromDenied(in_scope);
  if (auto unknown = UnclassifiedDenials(denied); !unknown.empty()) {
    out.Line("  ⚠️ 这几条拒绝分不出是哪一档（没有命令原文，工具名也不在词汇表里）：" +
             Safe(vocab::text::Join(unknown, "、")) + " —— 不猜档位（猜错的方向恰好是危险那边）；" +
             "如果这一家的工具名是新的，请把原始输出存进 testdata/ 再补进 toolPermVocabulary");
  }
  // A tier the run already holds lands in neither list. That is how a refusal by the Runtime's own
  // rules gets past the card and reaches the hand-over.
  const vocab::MissingNeeds missing = vocab::MissingCapabilities(needs, Granted(run.perms.effective));
  // Judged over the full list, so a named command outside the workspace also speaks against noise.
  const bool noise = DenialsAreNoise(run, denied);
  for (const auto& n : missing.never) {
    out.Line("  ⚠️ 被拒的命令属于「" + LabelOf(n.perm) + "」（" + Safe(n.why) + "），" +
             "而这一档只能在这台机器上显式授予，手机上批不了");
  }

  // Stands ahead of the check on `missing.never`: a finished run that changed files is kept even
  // if a command of such a tier was refused. A missing grantable tier blocks acceptance, because a
  // card could still let that work run.
  if (done && missing.grantable.empty() && noise) {
    if (run.changed) {
      out.Line("  ✓ 这一趟已经跑完，且没有缺任何权限档 —— 被拒的那几条记在时间线上，不换 Runtime、不作废这一趟的结论");
    } else {
      out.Line("  ✓ 这一趟已经跑完、没缺任何权限档，而这条任务本来就不要产出文件 / 跑东西 —— "
               "被拒的那几条说不出原文（历史噪音），记在时间线上，不换 Runtime");
    }
    Push(run.sink, "permission_denied_after_done", "这一趟完成了，但中途有命令被拒",
         S + "（如果结果不完整，多半是它们没跑成；可以在这条任务上「要求修改」让它接着做）");
    return executor::DenialOutcome::kAccepted;
  }
  // Comes before the card: when both kinds are missing, approving the grantable tier would still
  // leave the other command refused.
  if (!missing.never.empty()) return Denied(client, out, run, missing.never, S);
  if (!missing.grantable.empty() && Card(ctx, client, out, run, missing.grantable, S)) {
    return executor::DenialOutcome::kHandled;
  }
  // Skipped while a grantable tier is missing: if its card was not filed, the hand-over is still
  // tried. It does apply when the refusals in scope only concern tiers already held.
  if (!outside.empty() && missing.grantable.empty()) return OutOfScope(client, out, run, outside, S);
  if (HandOver(ctx, client, scheduler, cfg, out, run, S)) return executor::DenialOutcome::kHandled;
  // Reached when there is no scheduler, no alternative, or the release failed.
  ReportFailed(client, out, run, "没有真的执行——" + S + " 被 " + K + " 自己拒绝了（非交互会话没人能当场点头）。",
               K + " 在执行期拒绝了以下命令，非交互模式无法授权：" + S);
  return executor::DenialOutcome::kHandled;
}

}  // namespace enforce
