#include "executor/run_loop.h"

#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/duration.h"
#include "base/json_parser_keep.h"
#include "executor/agent.h"
#include "executor/claims.h"
#include "executor/drain.h"
#include "executor/kept_results.h"
#include "executor/loop_services.h"
#include "executor/orphans.h"
#include "executor/printer.h"
#include "executor/wait_group.h"
#include "executor/workdir_probe.h"
#include "front/console.h"
#include "front/usage.h"
#include "gateway/conn_manager.h"
#include "gateway/http_error.h"
#include "gateway/workspace_ops.h"
#include "platform/idle_memory.h"
#include "runtimes/registry.h"
#include "runtimes/status.h"
#include "vocab/config_roots.h"

namespace executor {
namespace {

// Runs `fn` once, on every way out of the scope.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { Run(); }
  void Run() {
    if (fn_) {
      auto f = std::move(fn_);
      fn_ = nullptr;
      f();
    }
  }

 private:
  std::function<void()> fn_;
};

bool IsCancellation(const platform::CancelToken& ctx, const base::Error& err) {
  return err.Is(gateway::kCanceledKind) || (ctx.Cancelled() && err);
}

}  // namespace

RunContext::RunContext(const platform::CancelToken& parent, std::chrono::nanoseconds limit) : parent_(parent) {
  platform::CancelToken tok = token_;
  cb_ = parent_.OnCancel([tok] { tok.Cancel("parent"); });
  if (limit.count() > 0) {
    platform::CancelToken done = done_;
    timer_ = std::thread([tok, done, limit] {
      if (!done.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(limit))) tok.Cancel("deadline");
    });
  }
}

RunContext::~RunContext() {
  parent_.RemoveCallback(cb_);
  done_.Cancel();
  if (timer_.joinable()) timer_.join();
}

base::Error RunLoop(const platform::CancelToken& ctx, front::Config& cfg, std::ostream& stream,
                    const LoopServices& services, const RunOptions& opts) {
  Printer out(stream);
  if (auto err = EnsureWorkdirReachable(cfg.path)) return err;
  if (auto err = services.workspace.EnsureWorkspacePath(cfg, false, out)) return err;

  // A resident executor runs the developer-tool probe once beside its
  // start-up and reports nothing of it: the answers are remembered a while
  // (and a probe under way is waited for, not repeated), so the first
  // task's environment pre-check finds them ready instead of waiting for
  // slow tools, a Java VM's start among them.
  std::thread warm_probe;
  if (!cfg.once) {
    warm_probe = std::thread([&env = services.environment, &ctx] {
      try {
        (void)env.Probe(ctx);
      } catch (...) {
        // The task's own probe asks again.
      }
    });
  }
  OnExit join_probe([&warm_probe] {
    if (warm_probe.joinable()) warm_probe.join();
  });

  gateway::ClientOptions copts = opts.client;
  if (!copts.out) copts.out = &stream;
  gateway::Client client(cfg, copts);

  auto [program, rest] = runtimes::SplitRuntime(cfg.runtime);
  std::shared_ptr<runtimes::RuntimeAdapter> configured = runtimes::AdapterFor(program, cfg.runtime_kind);
  std::unique_ptr<Scheduler> scheduler = services.scheduler.Make(cfg, configured, program);
  RuntimeChoice initial = scheduler->InitialChoice(ctx);

  out.Line("vantrel · 设备 " + Safe(cfg.device) + " · 工作区 " + Safe(cfg.ws));
  if (initial.unavailable || !initial.adapter) {
    out.Line("Selected Runtime: 无（" + Safe(initial.detail) + "）");
  } else {
    out.Line("Selected Runtime: " + Safe(initial.kind) + " · 适配器 " + Safe(runtimes::AdapterLabel(*initial.adapter)));
    out.Line("  选择原因: " + Safe(initial.why));
  }
  std::shared_ptr<runtimes::RuntimeAdapter> agent_adapter = initial.adapter ? initial.adapter : configured;
  runtimes::ScrubResult scrub = runtimes::ScrubOwned(rest, agent_adapter->Owned());
  if (!scrub.removed.empty()) {
    std::string words;
    for (const auto& w : scrub.removed) words += (words.empty() ? "" : " ") + w;
    out.Line("  ⚠️ 以下 --runtime 参数由适配器接管，已忽略：" + Safe(words));
  }
  out.Line("工作目录 " + Safe(cfg.path) + " · 轮询 " + base::FormatDuration(cfg.interval));
  // Services kept after their task (by this executor before a restart, or
  // by another run of the workspace) go on running: the user is told which
  // and how to stop them.
  for (const auto& s : services.tool_server.KeptServices(cfg.path)) {
    out.Line("  🟢 后台服务保留：" + Safe(s.name) + "（pid " + std::to_string(s.pid) + "，日志 " + Safe(s.log) +
             "）—— 任务 " + Safe(ClipID(s.task_id)) + "；要停它：" + Safe(s.kill_hint));
  }
  {
    std::ostringstream mgmt;
    front::PrintManagementLine(mgmt);
    out.Write(mgmt.str());
  }
  OnExit stop_heartbeat(services.workspace.StartAnnouncing(ctx, cfg));
  std::size_t kinds = runtimes::RuntimeRegistry()->size();
  out.Line("正在上报本机 Runtime 能力（探 " + std::to_string(kinds) + " 家）… 上报完成前先别派活");
  gateway::ConnManager conn(client, opts.api_pinned, front::ProgName(), opts.sync_archived_api);
  conn.EnsureReachable(ctx);
  if (auto err = gateway::Resume(client, ctx)) {
    out.Line("  ⚠️ 权限记录刷新未成功（不影响执行，手机端授权可能需要重试）: " + Safe(err.message()));
  }
  services.tool_server.EnsurePersistentRegistrations(out);

  ClaimRegistry claims(vocab::MarrowBayConfigRoot());
  ClaimRegistry::Presence presence = claims.Announce(cfg.ws, cfg.device);
  // Conclusions an earlier run kept because the gateway did not take them
  // go out first: their tasks are concluded, not handed back to run again.
  KeptResultSender kept_results(client, out);
  ReportOrphans(ctx, client, out, claims, kept_results.SendDue(ctx));
  if (RegisterAgent(ctx, client, out, services.contract, agent_adapter.get(), "idle", "")) {
    out.Line("  ⚠️ 本机 Runtime 能力尚未上报成功 —— 服务端此刻会把这台机器记成 WAITING_RUNTIME，现在派活会被拒；下一次认领时会再报一次");
  } else {
    out.Line("  ✓ 本机 Runtime 能力已上报（" + std::to_string(kinds) + " 家）—— 现在可以派活了");
  }
  out.Line("等待命令中（Ctrl-C 退出）…");

  // A zero or negative interval would poll without pause.
  auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.interval);
  if (interval.count() <= 0) interval = std::chrono::seconds(3);
  WaitGroup tasks;
  std::set<std::string> warned;
  DrainDeps deps{client, out, agent_adapter, program, claims, tasks, services, &warned};
  // Work since the heap was last handed back: the start-up's probes and
  // registration count, and every task.
  bool worked = true;
  while (true) {
    // Kept conclusions go before new work is claimed.
    (void)kept_results.SendDue(ctx);
    DrainResult r = Drain(ctx, deps);
    if (!r.error) services.environment.AutoPrepTick(ctx, client, cfg);
    bool cancelled = r.error && IsCancellation(ctx, r.error);
    if (r.error && !cancelled) {
      conn.OnFailure(ctx, r.error);
    } else if (!r.error) {
      conn.OnSuccess();
    }
    if (cfg.once) {
      tasks.Wait();
      out.Line("本轮处理 " + std::to_string(r.RanInTheEnd()) + " 条，--once 退出");
      stop_heartbeat.Run();
      return cancelled ? base::Error() : r.error;
    }
    // A long pause between polls frees the JSON parsers this thread keeps
    // for the next task list rather than holding them idle through it.
    base::ReleaseJsonParsersBeforeWait(interval);
    // Once the last task of a spell of work has ended, what only that work
    // kept resident goes back to the system (the memory freed in the arenas
    // of task threads that are gone, the pages of code that only the work
    // ran): a resting executor does not keep the peak of its work.
    const bool running = tasks.Count() > 0;
    worked = worked || running || r.ran > 0;
    if (worked && !running) {
      platform::ReleaseIdleMemory();
      worked = false;
    }
    if (ctx.WaitFor(interval)) break;
  }
  tasks.Wait();
  out.Line("\n已停止。");
  stop_heartbeat.Run();
  return {};
}

}  // namespace executor
