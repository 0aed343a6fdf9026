#include "executor/hooks.h"

#include "executor/delivery.h"
#include "executor/memory.h"
#include "front/usage.h"
#include "vocab/text_util.h"

namespace executor {
std::shared_ptr<const Hooks> WithDefaults(Hooks wired) {
  auto h = std::make_shared<Hooks>(std::move(wired));
  if (!h->turn) h->turn = NotBuiltTurn();
  if (!h->scheduler) h->scheduler = NewConfiguredOnlyScheduler;
  if (!h->slots) h->slots = ExecutorSlots::New();
  if (!h->launch) h->launch = std::make_shared<const runtimes::LaunchServices>();
  // The default returns a note that was never asked, as HandoffProbeOf does without a scheduler,
  // but with no reason in it.
  if (!h->handoff_probe) {
    h->handoff_probe = [](const platform::CancelToken&, gateway::Client&, const front::Config&,
                          const vocab::CommandPayload&) { return gateway::HandoffProbe{}; };
  }
  if (!h->ensure_workspace_path) h->ensure_workspace_path = DefaultEnsureWorkspacePath;
  if (!h->start_heartbeat) {
    // Returns a stop function that does nothing, not an empty one, so the caller can call it at
    // the end as usual.
    h->start_heartbeat = [](const platform::CancelToken&, const front::Config&) { return std::function<void()>([] {}); };
  }
  if (!h->detect_denials) {
    h->detect_denials = [](std::string_view, std::string_view, std::string_view) { return std::vector<RuntimeDenial>{}; };
  }
  if (!h->run_evidence) {
    // A stopped run gives no evidence. Otherwise both texts are trimmed and joined by a line
    // break: "exit 1" and " boom " give "exit 1\nboom", and an empty part leaves no blank line.
    // Standard output is ignored.
    h->run_evidence = [](std::string_view prior, std::string_view err, std::string_view, bool stopped) {
      if (stopped) return std::string();
      std::string v(vocab::text::TrimSpace(prior));
      std::string e(vocab::text::TrimSpace(err));
      if (!e.empty()) v += (v.empty() ? "" : "\n") + e;
      return v;
    };
  }
  if (!h->note_run_limit) h->note_run_limit = [](const std::string&, const std::string&) { return std::string(); };
  if (!h->clear_cooldown) h->clear_cooldown = [](const std::string&) {};
  if (!h->delivery_contract) h->delivery_contract = DefaultDeliveryContract;
  // An interval left at its initial zero counts as unset, and so does a negative one.
  if (h->command_watch_every.count() <= 0) h->command_watch_every = std::chrono::seconds(10);
  if (h->live_changes_every.count() <= 0) h->live_changes_every = std::chrono::seconds(5);
  return h;
}

// Still reports the claimed task as failed, so that it gets a conclusion with a reason although no
// Runtime was started. The error begins with turn_not_built, the same word UnwiredNotes shows the
// user.
TurnFn NotBuiltTurn() {
  return [](TurnEnv& env) {
    const std::string why =
        "turn_not_built: 这个构建还不会执行任务（执行回合的模块还没接上）—— 换一个完整构建的 " + front::ProgName() +
        " 再发这条任务";
    env.out.Line("\n▶ " + ClipID(env.task.id) + "  " + Safe(env.task.text));
    env.out.Line("  ✗ " + why);
    Conclusion k;
    k.status = "failed";
    k.error = why;
    k.ran_runtime = env.choice.kind;
    ReportWith(*env.hooks, env.client, env.out, env.task.id, k);
    return TurnResult{};
  };
}

// Only the exact text SUCCESS counts as delivered. Any other verdict is UNPROVEN and named in the
// reason, with a placeholder when it is empty; the rest of the facts are not read.
DeliveryAnswer DefaultDeliveryContract(const DeliveryFacts& f) {
  if (f.outcome_kind == "SUCCESS") return {"DELIVERED", {}, "结果裁决为 SUCCESS"};
  return {"UNPROVEN", {}, "结果裁决为 " + (f.outcome_kind.empty() ? std::string("（空）") : f.outcome_kind)};
}

// Rejects a path that is empty or only white space. It does not look at the disk and leaves cfg as
// it is.
base::Error DefaultEnsureWorkspacePath(front::Config& cfg, bool, Printer&) {
  if (vocab::text::TrimSpace(cfg.path).empty()) {
    return base::Error::New("这个工作区在本机没有登记项目文件夹 —— 到项目文件夹里重新配对一次，或者用 --path 指定它");
  }
  return {};
}

// The lines come out in the order of the checks. The handoff probe, the workspace path check, the
// run evidence, the cooldown clearing and the two intervals get defaults without a line here.
std::vector<std::string> UnwiredNotes(const Hooks& h) {
  std::vector<std::string> out;
  if (!h.turn) out.push_back("执行回合：未接上 —— 认领到的任务会按失败上报（turn_not_built）");
  if (!h.scheduler) out.push_back("Runtime 调度：未接上 —— 只用这个执行体配置的那一家 Runtime，没有员工");
  if (!h.slots) out.push_back("并行槽位：本进程自己计数，没有等人审批时让出槽位这一步");
  // One missing judge is enough for the line, as the inventory then lacks part of its verdict.
  if (!h.contract.readiness || !h.contract.toolChannelSupported) {
    out.push_back("Runtime 清单的裁决：未接上 —— 上报的 Runtime 清单不带就绪结论或受控通道支持");
  }
  if (!h.launch) out.push_back("Runtime 启动服务：未接上 —— 没有计划的那一趟不说边界状况，不搬登录，不把托管工具链放进 PATH");
  if (!h.template_by_id) out.push_back("员工模板：未接上 —— 任务里的员工不带岗位说明");
  if (!h.memory_put) out.push_back("工作区记忆：未接上 —— 不读不写记忆记录（断点文件照写）");
  if (!h.env_probe) out.push_back("开发环境探测：未接上 —— 认领后不上报环境、不自动补齐");
  if (!h.ensure_persistent_registrations) out.push_back("内建工具持久注册：未接上");
  if (!h.kept_services) out.push_back("保留的后台服务：未接上 —— 启动时不列出之前留下、还在跑的后台服务");
  if (!h.start_heartbeat) out.push_back("局域网广播：未接上 —— 这台机器不在局域网里广播");
  if (!h.handle_denials) out.push_back("执行期被拒的处理：未接上 —— Runtime 拒过命令的那一趟直接按失败上报（不挂卡、不换家）");
  if (!h.login_paths) out.push_back("Runtime 登录路径：未接上 —— 认不出 Runtime 自己写进工作区的脚手架目录");
  if (!h.perm_args) out.push_back("权限参数：未接上 —— 组不出 Runtime 的权限参数，认领到的任务会拒绝执行");
  if (!h.detect_denials) out.push_back("Runtime 自报的拒绝：未接上 —— 认不出 Runtime 输出里的权限拒绝");
  if (!h.switch_class) out.push_back("Runtime 换家：未接上 —— 额度、登录这类失败按失败上报，不交还队列换家");
  if (!h.note_run_limit) out.push_back("额度 / 限流冷却：未接上 —— 撞上额度或限流不记冷却");
  if (!h.exec_gate) out.push_back("CLI 权限闸：未接上 —— Runtime 起的命令只由它自己的权限模式把关");
  if (!h.boundary_plan) out.push_back("操作系统边界：未接上 —— Runtime 不套操作系统层的边界起跑");
  // These three share one line, which appears as soon as one of them is empty.
  if (!h.note_tool_channel_used || !h.note_tool_channel_dropped || !h.task_needs_tool_channel) {
    out.push_back("受控通道实测记账：未接上 —— 真任务里走通或被丢下的受控通道不进通道结论缓存，也不因此换家");
  }
  if (!h.tool_channel) out.push_back("内建工具通道：未接上 —— Runtime 只用它自己的工具写盘、跑命令，没有工具日志");
  if (!h.activity) out.push_back("实时动作：未接上 —— 跑的时候只上报改动集，不上报一步步的动作");
  if (!h.task_changes) out.push_back("改动集：未接上 —— 看不出这一趟改了哪些文件，结果里不带改动集");
  if (!h.scan_workspace) out.push_back("落盘核对：未接上 —— 不核对这一趟的改动是否越过了批准的权限档");
  if (!h.delivery_contract) out.push_back("技能交付契约：未接上 —— 交付闸只看结果裁决（SUCCESS 算交付，其余算证据不足）");
  return out;
}

}  // namespace executor
