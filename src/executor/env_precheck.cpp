/*
 * Reports the machine's tool probe to the gateway, runs the installs it asks for, and files a
 * permission card for those refused for missing tiers. EnvPreCheck returns nothing: each failure
 * is printed and either ends the pre-check or moves on to the next instruction.
 * RetryAfterRuntimeInstall is the separate path for a turn without a Runtime: it tries an install,
 * plans again and hands back the choice to use.
 */
#include "executor/env_precheck.h"

#include "base/timefmt.h"
#include "gateway/tasks.h"
#include "gateway/workspace_ops.h"
#include "platform/os.h"
#include "vocab/text_util.h"

namespace executor {

void EnvPreCheck(EnvironmentPrep& env, const platform::CancelToken& ctx, gateway::Client& c, Printer& out,
                 const vocab::CommandPayload& task, const EnvProbe& probe, const std::function<bool()>& may_install) {
  const std::string& task_id = task.id;
  const front::Config& cfg = c.config();
  base::Json report = base::Json::object();
  report["device_id"] = cfg.device;
  report["platform"] = std::string(platform::HostOsWord());
  report["reported_at"] = base::FormatRFC3339(base::Time::NowUTC());
  base::Json items = base::Json::array();
  for (const auto& item : probe.items) items.push_back(item);
  report["items"] = std::move(items);
  // The evidence goes out even when every tool is satisfied; if it can't be delivered, no
  // instructions are requested.
  if (auto err = gateway::ReportEnv(c, ctx, report)) {
    out.Line("  ⚠️ 环境证据上报失败: " + Safe(err.message()));
    return;
  }
  if (probe.all_satisfied) return;
  auto ins = gateway::GetEnvInstructions(c, ctx, cfg.device);
  if (!ins.ok()) {
    out.Line("  ⚠️ 环境指令请求失败: " + Safe(ins.error().message()));
    return;
  }
  for (const auto& w : ins->warnings) out.Line("  ⚠️ 环境: " + Safe(w));
  if (ins->instructions.empty()) return;
  out.Line("  🔧 Layer 2 下发 " + std::to_string(ins->instructions.size()) + " 条 bootstrap 指令");
  // Asked only once there is something to install, since the call may block until the task's fate
  // is known.
  if (may_install && !may_install()) return;
  gateway::PermsResult perms = gateway::PermissionsFor(c, ctx, task_id);
  bool have_perms = !perms.error;
  if (have_perms) perms.perms = gateway::NarrowedToCeiling(std::move(perms.perms), task.PermCeiling());
  // The loop still runs without permissions: Bootstrap gets null grants, which refuse every
  // install, so the instructions are at least shown.
  if (!have_perms) out.Line("  ⚠️ 取权限失败，本轮不自动补齐环境（不装 > 装错）: " + Safe(perms.error.message()));
  std::vector<std::string> failed;
  for (const auto& in : ins->instructions) {
    // A missing or non-string field becomes an empty string, so a malformed instruction does not
    // throw here.
    std::string name = in.is_object() && in.contains("name") && in["name"].is_string() ? in["name"].get<std::string>() : "";
    std::string reason =
        in.is_object() && in.contains("reason") && in["reason"].is_string() ? in["reason"].get<std::string>() : "";
    out.Line("    → " + Safe(name) + ": " + Safe(reason));
    const BootstrapOutcome b = env.Bootstrap(ctx, name, have_perms ? &perms.perms : nullptr, out);
    // Only outcomes with an error enter `failed`; a platform without an unattended path is
    // reported but never leads to a card.
    if (b.error) {
      out.Line("      ✗ " + Safe(b.error.message()));
      failed.push_back(name);
    } else if (b.no_unattended_path) {
      out.Line("      ⚠ 这个平台上没有无人值守的安装路径：" + Safe(b.message));
    } else if (b.installed) {
      out.Line("      ✓ 完成 " + Safe(b.message));
    } else if (!b.message.empty()) {
      out.Line("      ⏸ " + Safe(b.message));
    }
  }
  // A card needs a refused install, the grants to compare it with, and a task to attach it to.
  if (failed.empty() || !have_perms || task_id.empty()) return;
  const InstallSplit split = env.SplitDeniedInstalls(failed, task.text);
  if (!split.machine_level.empty()) {
    if (std::string note = env.MachineLevelInstallNote(split.machine_level); !note.empty()) out.Line("  " + Safe(note));
  }
  if (split.refused.empty()) return;
  std::vector<vocab::CapabilityNeed> needs = env.InstallNeeds(split.refused, perms.perms);
  if (needs.empty()) return;
  auto filed = gateway::RequestTaskPermissions(c, ctx, task_id, needs);
  if (!filed.ok()) {
    out.Line("  ⚠️ 环境授权卡挂失败: " + Safe(filed.error().message()));
  } else if (*filed) {
    out.Line("  ⏸ 已挂出环境授权卡（" + Safe(vocab::text::Join(split.refused, " / ")) + "）——批准后同一条任务会重新跑");
  }
}

// `choice` is the caller's failed choice, kept as the fallback. `changed` is true after an
// install, even if planning still finds no Runtime, and also when there is only a note to add.
InstallRetry RetryAfterRuntimeInstall(const platform::CancelToken& ctx, gateway::Client& c, Printer& out,
                                      Scheduler& scheduler, const vocab::CommandPayload& task, RuntimeChoice choice) {
  LocalVerdict v = scheduler.Verdict(ctx, c, task);
  AutoInstallOutcome got = scheduler.AutoInstallRuntime(ctx, c, task.id, v.candidate_kinds);
  if (!got.note.empty()) out.Line("  " + Safe(got.note));
  if (got.installed) {
    // Comes before Plan, so the new choice does not rest on availability noted before the install.
    scheduler.ForgetAvailability(got.kind);
    RuntimeChoice next = scheduler.Plan(ctx, c, task);
    if (next.unavailable) {
      LocalVerdict again = scheduler.Verdict(ctx, c, task);
      // The fresh verdict's reason replaces the plan's detail only when the task is still not
      // claimable and permissions are not the obstacle; the install note then goes in front either
      // way.
      if (!again.Claimable() && !next.permission_incompatible) next.detail = again.blocked_detail;
      next.detail = got.note + " " + next.detail;
    }
    return {next, true};
  }
  if (!got.note.empty()) {
    // Nothing was installed, but the reason is added to the detail, so the caller's failure
    // message carries it.
    choice.detail = choice.detail + " " + got.note;
    return {choice, true};
  }
  return {choice, false};
}

}  // namespace executor
