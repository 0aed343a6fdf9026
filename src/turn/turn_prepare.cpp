// The preparation of a turn's run: the scope of the grants, the Runtime's
// permission arguments, the exec gate, the OS boundary, the tool channel,
// the session it resumes and the prompt.
#include "platform/step_trace.h"
#include "enforce/perm_args.h"
#include "runtimes/grammar_probe.h"
#include "runtimes/own_auth.h"
#include "selection/capability_contract.h"
#include "toolchannel/native_tools.h"
#include "turn/runtime_switch.h"
#include "turn/context_delivery.h"
#include "executor/memory.h"
#include "executor/next_step.h"
#include "turn/prompt.h"
#include "turn/round_brief.h"
#include "turn/turn_signal.h"
#include "turn/turn_state.h"
#include "turn/upstream.h"
#include "vocab/text_util.h"

namespace executor {

// The scope of the run's grants and the Runtime's permission arguments for
// it; the boundary plan for the scope starts here. False when the
// arguments cannot be built (reported).
bool BuildPermArgs(TurnState& t) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  const gateway::DevicePerms& rec = t.perms.perms;
  t.scope.TaskID = t.task.id;
  t.scope.Workspace = env.cfg.path;
  t.scope.EmployeeRole = t.employee_role;
  t.scope.ParentCeiling = t.task.PermCeiling();
  t.scope.Device = t.granted;
  for (const auto& tier : rec.task_only) {
    t.scope.Device.erase(tier);
    if (vocab::IsGranted(t.granted, tier)) t.scope.Task[tier] = true;
  }
  // The OS boundary of the run: given a plan, the Runtime starts inside it
  // or not at all; without one the tiers rest on the Runtime's own
  // arguments (and the gate). The plan is asked first: whether the run is
  // confined decides how the tool server may write the workspace. It needs
  // only the scope: the one made while the permissions were read when it
  // was made for this scope, else it is worked out beside the arguments and
  // the gate.
  t.boundary_ahead = t.plan_ahead->For(t.scope);
  base::Result<vocab::PermArgs> pa = t.services.enforcement.PermArgs(*t.adapter, t.scope);
  if (!pa.ok()) {
    out.Line("  ✗ 权限参数组装失败，拒绝执行: " + Safe(pa.error().message()));
    ReportFailed(env, "权限作用域自相矛盾，出于安全未执行：" + pa.error().message(), t.kind);
    return false;
  }
  t.perm_args = std::move(*pa);
  for (const auto& note : t.perm_args.notes) out.Line("  " + Safe(note));
  t.run_args = t.perm_args.args;
  t.write_granted = t.granted.count("write") && t.granted.at("write");
  if (!t.write_granted) {
    if (!t.perm_args.readOnlyEnforced) {
      out.Line("  ⚠️ " + t.name + " 在命令行上表达不了只读；照常开跑，" +
               "写盘由 Tool Server 按未授权拒绝，执行后用目录指纹核验它到底动没动文件。");
      out.Line("     注意这条核验**只覆盖工作目录** " + Safe(env.cfg.path) + " —— " +
               "Runtime 若写到目录之外（AGY 的 allowNonWorkspaceAccess 就允许这么做），指纹看不见。");
    } else {
      std::string line = "  ⚠️ 本设备未被授权写入文件，本次以只读模式执行";
      if (!rec.pending.empty()) line += "（有 " + vocab::text::Join(rec.pending, "/") + " 在等你确认）";
      out.Line(line);
    }
  }
  return true;
}

namespace {

// The program the turn starts: the one the choice found, else the one the
// configuration names.
std::string RuntimeProgram(const TurnState& t) {
  return vocab::text::TrimSpace(t.choice.program).empty() ? RuntimeArgsOf(t.env.cfg, *t.adapter).program
                                                          : t.choice.program;
}

void PreRunNote(TurnState& t, const std::string& text) {
  t.out.Line("  ⓘ " + Safe(text));
  t.pre_run_notes.push_back({"runtime_grammar_probe", "权限参数探针", text});
}

// The Runtime's program does not start on this machine: the task goes back
// to the queue for another Runtime (the same task id), or fails when it
// cannot be handed back.
void SwitchAfterSpawnFailure(TurnState& t, const std::string& why) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  SettleEnv(env);
  const std::string detail = "runtime_spawn_failed: " + t.kind + "（" + t.version + "）" + why +
                             " —— 这不是权限矩阵判定，是这台机器上这个 Runtime 的可执行文件起不来：" +
                             "排查 PATH / 二进制是否存在 / 执行权限，而不是六档配置。";
  out.Line("  ✗ " + t.kind + " 起不了进程（执行环境问题，不是权限不兼容）：" + Safe(why));
  out.Line("  ⏻ " + t.kind + " runtime_spawn_failed，已交还队列换 Runtime（同一 Task ID 继续）");
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(TurnState::Clock::now() - t.started);
  base::Error rel = HandBack(env, t.art_before.stamps.get(),
                             {"runtime_switch", SwitchReleaseReason("runtime_spawn_failed", detail),
                              SwitchModelReason(t.kind, "runtime_spawn_failed", why), t.kind,
                              gateway::UsageWireOf({}, spent, std::nullopt), ""});
  if (rel) {
    out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(rel.message()));
    ReportFailed(env, detail, t.kind);
    return;
  }
  out.Line("     已放回队列 —— 这家进入本轮 exclusion，Resolver 继续挑下一家");
  SaveRuntimeSwitchDecision(env.services.memory, env.cfg, out, t.task.id, t.kind, "runtime_spawn_failed: " + why);
}

}  // namespace

// The Runtime against what the turn hands it: a Runtime that reads through
// its shell without exec granted, its version, and whether this version
// takes the permission arguments. A disagreement is a note and the run goes
// ahead; a program that cannot start sends the task to another Runtime.
// False then (the task is handed on or reported).
bool ProbeRuntime(TurnState& t) {
  TurnEnv& env = t.env;
  if (vocab::IsGranted(t.granted, vocab::tier::kRead) && !vocab::IsGranted(t.granted, vocab::tier::kExec) &&
      selection::ReadRequiresExecFor(t.kind)) {
    PreRunNote(t, t.kind + " 批了「读」没批「执行」，而它的读取走的是 shell —— " +
                      "照常开跑，读类命令由 exec_guard 按已批的「读」放行；只记这一笔账，不换家");
  }
  const runtimes::ProbeWrap& wrap = t.services.launch.probeWrap;
  t.version = RuntimeVersionFor(env.ctx, *t.adapter, t.choice.program, wrap);
  runtimes::GrammarProbeOptions grammar;
  grammar.wrap = wrap;
  const runtimes::GrammarProbe probe = runtimes::ProbeRuntimeGrammar(env.ctx, t.kind, RuntimeProgram(t), t.version,
                                                                     t.run_args, grammar,
                                                                     toolchannel::DeniedNativeToolsUnion());
  if (std::string gap = runtimes::PermVocabularyGapNote(t.kind, probe.UnknownPermTools); !gap.empty()) {
    t.out.Line("  ⓘ " + Safe(gap));
  }
  platform::trace::Step("grammar probed");
  if (probe.OK) return true;
  if (probe.SpawnFailed) {
    SwitchAfterSpawnFailure(t, probe.Why);
    return false;
  }
  PreRunNote(t, runtimes::RuntimeGrammarProbeNote(t.kind, t.version, probe.Why));
  return true;
}

// The exec guard of the run (the commands the Runtime starts meet its
// shims; a refused one may file a card through its broker) and the OS
// boundary plan.
void MakeGateAndBoundary(TurnState& t) {
  TurnEnv& env = t.env;
  RunEnforcement& enforcement = t.services.enforcement;
  t.exec_gate = enforcement.ExecGate(env.ctx, t.client, t.out, t.scope, t.kind, env.cfg.timeout,
                                     t.gate_ahead.valid() ? t.gate_ahead.get() : nullptr);
  t.close_gate.Arm([&gate = t.exec_gate] {
    if (gate) gate->Close();
  });
  t.gate_on = t.exec_gate && t.exec_gate->Launch();
  platform::trace::Step("exec gate ready");
  if (t.boundary_ahead.valid()) {
    t.boundary = t.boundary_ahead.get();
    // The plan was worked out before the gate stood: handed over once more
    // now, so that the services started for the run find it beside the gate.
    if (t.boundary.first) {
      if (auto again = enforcement.BoundaryPlanWithFiles(t.boundary.first, t.task.id, RunFiles{{}, {}, t.task_home, {}})) {
        t.boundary.first = again;
      }
    }
  }
  t.confined = static_cast<bool>(t.boundary.first);
  if (t.exec_gate && t.confined) {
    if (base::Error e = t.exec_gate->NoteConfined(true)) {
      t.out.Line("  ⚠️ 外层边界的事实没写进 gate.json（要落盘的构建命令会先照常放行，再在边界里写失败）： " +
                 Safe(e.message()));
    }
  }
  platform::trace::Step("boundary plan ready");
}

// A task that names something to delete, where no hard boundary of this
// run would stop the deletion: the user is asked once, on a card, before
// the Runtime starts. False when the card was filed (the turn ends there).
bool AskDeletionBoundary(TurnState& t) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  const std::vector<vocab::CapabilityNeed> deletions = enforce::DangerNeedsIn(t.needs);
  if (deletions.empty()) return true;
  const enforce::DeletionCoverage cover =
      t.services.enforcement.DeletionBoundary(t.boundary.first, !t.perm_args.noDenyArgs, deletions);
  if (cover.uncovered.empty()) return true;
  if (t.perms.perms.boundary_ack) {
    out.Line("  ⓘ 你已经放行过这一趟：" + Safe(vocab::text::Join(cover.reasons, "；")) +
             " —— 这条任务在知情的情况下继续");
    return true;
  }
  SettleEnv(env);
  base::Result<bool> filed =
      gateway::RequestBoundaryAck(t.client, env.ctx, t.task.id, t.kind, cover.uncovered, cover.fact);
  if (!filed.ok()) {
    out.Line("  ⚠️ 想替你确认一次这一趟的删除边界，但没问出去（照旧开始）: " + Safe(filed.error().message()));
    return true;
  }
  if (!*filed) return true;  // 409: no card now
  out.Line("  ⏸ 这条任务要删东西，而这一趟的外层边界拦不住它 —— 已经在你的手机/Desktop 上挂了一张卡。");
  for (const auto& why : cover.reasons) out.Line("     · " + Safe(why));
  out.Line("     放行只对这一条任务生效，不会给出任何一档长期权限。");
  out.Line("     **没有先删掉任何东西**：这是开工前发现的。");
  return false;
}

// The built-in tool server of the run: its preflight, its journal and the
// MCP registration the Runtime is started with. A confined run's plan also
// lets through the channel's journal and MCP configuration.
void MakeToolChannel(TurnState& t) {
  TurnEnv& env = t.env;
  TurnChannelInput ci;
  ci.adapter = t.adapter;
  ci.kind = t.kind;
  ci.bin = vocab::text::TrimSpace(t.choice.program).empty() ? RuntimeArgsOf(env.cfg, *t.adapter).program
                                                            : t.choice.program;
  ci.version = t.version;
  ci.employee_id = t.task.employee_id;
  ci.scope = t.scope;
  ci.confined = t.confined;
  if (t.exec_gate) ci.gate_context = t.exec_gate->ContextPath();
  t.channel = t.services.tool_channel.Open(t.turn_ctx, t.out, ci);
  t.close_channel.Arm([&channel = t.channel] {
    if (channel) channel->Close();
  });
  if (t.confined && t.channel) {
    RunFiles files = t.channel->Files();
    files.run_home = t.task_home;
    if (!files.tool_journal.empty() || !files.mcp_config.empty() || !files.mcp_dirs.empty()) {
      if (auto with_files = t.services.enforcement.BoundaryPlanWithFiles(t.boundary.first, t.task.id, files)) {
        t.boundary.first = with_files;
      }
    }
  }
  platform::trace::Step("tool channel ready");
  if (!t.boundary.first) {
    t.out.Line(std::string("  ⓘ 这台机器上没有操作系统层的边界兜底：这一趟的权限档由 Runtime 自己的权限参数") +
               (t.gate_on ? "和 CLI 权限闸执行" : "执行"));
  }
  if (t.channel) {
    const std::vector<std::string> args = t.channel->Args();
    t.channel_args_at = t.run_args.size();
    t.channel_args_count = args.size();
    t.run_args.insert(t.run_args.end(), args.begin(), args.end());
  }
}

namespace {

// A task interrupted before: its own session on this machine, else the
// workspace checkpoint, else a fresh start.
void ContinueInterruptedTask(TurnState& t, std::string& checkpoint_preamble, bool& from_checkpoint) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  const vocab::CommandPayload& task = t.task;
  runtimes::RuntimeAdapter& adapter = *t.adapter;
  const std::string& name = t.name;
  t.session = t.store->ContinuationResume(&adapter, env.cfg.no_resume, task.employee_id, task.id, t.session);
  if (!t.session.empty()) {
    out.Line("  ↻ 这条任务中断过 " + std::to_string(task.attempts) + " 次；上一趟的会话就在本机（" + Safe(t.session) +
             "），交给 " + name + " 自己接续");
    t.continuity = "接着上一段对话继续（" + name + " 会话 " + t.session + "）——你追加的那句话它看得到前文。";
    return;
  }
  const std::string gap = adapter.SupportsResume() ? "没有留在本机的会话" : name + " 不支持接续会话";
  t.continuity = name + " 接不上上一段对话（" + gap + "），这一趟已重新开始。";
  base::Result<vocab::Checkpoint> cp = gateway::GetCheckpoint(t.client, env.ctx, task.id);
  if (!cp.ok()) {
    out.Line("  ⚠️ 取不到上一趟的进度记录，这一趟从头开始（可能会重做一些已做过的事）: " + Safe(cp.error().message()));
  } else if (!cp->Empty()) {
    checkpoint_preamble = cp->Preamble();
    from_checkpoint = true;
    const std::string steps = std::to_string(cp->steps.size()), files = std::to_string(cp->files.size());
    out.Line("  ↻ 这条任务中断过 " + std::to_string(task.attempts) + " 次；上一趟的会话接不上（" + gap +
             "），改用 MarrowBay 自己的进度记录续跑：" + steps + " 步 / " + files + " 个已改动文件");
    t.continuity += "已改用 MarrowBay 自己的进度记录续跑：" + steps + " 步 / " + files + " 个已改动文件。";
  } else {
    out.Line("  ↻ 这条任务中断过 " + std::to_string(task.attempts) + " 次，但上一趟没留下任何真进展 —— 按全新任务跑");
  }
}

// A round whose context reached the threshold drops the old conversation
// and goes on from the workspace checkpoint.
void CompactRound(TurnState& t, std::string& checkpoint_preamble, bool& from_checkpoint) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  t.session.clear();
  base::Result<vocab::Checkpoint> cp = gateway::GetCheckpoint(t.client, env.ctx, t.task.id);
  if (!cp.ok()) {
    out.Line("  ✂️ 上下文到阈值，这一轮 compact：取不到进度记录，改按 Goal 重新起（可能会重做一些已做过的事）:" +
             Safe(cp.error().message()));
  } else if (!cp->Empty()) {
    checkpoint_preamble = cp->Preamble();
    std::string brief = vocab::Brief(env.loop.state.plan);
    if (!brief.empty()) checkpoint_preamble += "\n" + brief;
    from_checkpoint = true;
    const std::string steps = std::to_string(cp->steps.size()), files = std::to_string(cp->files.size());
    out.Line("  ✂️ 上下文到阈值，这一轮 compact：丢掉旧对话，改用 MarrowBay 自己的进度记录续跑（" + steps + " 步 / " +
             files + " 个已改动文件） —— Goal 没变，任务接着跑");
    t.continuity += "上下文到阈值已压缩：改用进度记录续跑（" + steps + " 步 / " + files +
                    " 个已改动文件），旧对话不再随每一轮重灌。";
  } else {
    out.Line("  ✂️ 上下文到阈值，这一轮 compact：还没有可用的进度记录，按 Goal 重新起");
  }
}

}  // namespace

// The session the run resumes and the prompt it is given.
void ComposeSessionAndPrompt(TurnState& t) {
  TurnEnv& env = t.env;
  Printer& out = t.out;
  const vocab::CommandPayload& task = t.task;
  runtimes::RuntimeAdapter& adapter = *t.adapter;
  const std::string& name = t.name;
  t.store.emplace(ProcessSessionStore(env.cfg));
  // A kind with a home per task loads no workspace session: it could not
  // find another task's conversation.
  if (adapter.SupportsResume() && !env.cfg.no_resume && !t.home_per_task) {
    t.session = t.store->LoadSession(name, task.employee_id);
  }
  std::string checkpoint_preamble;
  bool from_checkpoint = false;
  if (task.attempts > 0) ContinueInterruptedTask(t, checkpoint_preamble, from_checkpoint);
  if (env.loop.compact_next_turn) CompactRound(t, checkpoint_preamble, from_checkpoint);
  ComposedPrompt prompt =
      ComposePrompt(checkpoint_preamble, t.employee_preamble, UpstreamFrame(env.ctx, t.client, task), task);
  std::string system = WithTurnSignalProtocol(prompt.system_text);
  if (t.planning_frame.get()) system = WithPlanningFrame(system);
  if (!env.loop.children_brief.empty()) system += "\n" + env.loop.children_brief;
  std::string verdict_line;
  std::string round_brief = LoopRoundBrief(&env.loop.state, env.loop.last);
  if (!round_brief.empty()) {
    system += "\n" + round_brief;
    verdict_line = LoopRoundVerdict(env.loop.last);
    out.Line("  " + LoopBriefTerminalLine(env.loop.last.turns + 1, Safe(env.loop.last.reason), verdict_line));
  }
  if (from_checkpoint) system = InjectWorkspaceMemory(env.services.memory, env.cfg.path, system);
  ContextDelivery delivery = DeliverOrchestratorContext(&adapter, t.version, t.choice.program, system, out);
  t.run_args.insert(t.run_args.end(), delivery.args.begin(), delivery.args.end());
  t.run_prompt = delivery.prefix + prompt.user_turn;
  if (std::string l = ContextTerminalLine(delivery.route, name, delivery.args); !l.empty()) out.Line("  " + l);
  if (std::string l = AttemptCarryTerminalLine(task.attempts, LastFailureSentToModel(task), verdict_line); !l.empty()) {
    out.Line("  " + Safe(l, true));
  }
  if (!env.loop.compact_next_turn && !env.loop.last.session_id.empty() && adapter.SupportsResume()) {
    t.session = env.loop.last.session_id;
    out.Line("  ↻ 主循环第 " + std::to_string(env.loop.last.turns + 1) + " 轮：接着上一轮的会话继续（" + name +
             " 会话 " + Safe(t.session) + "）");
  }
  platform::trace::Step("prompt ready");
}

}  // namespace executor
