#include "toolchannel/kept_services.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/atomic_file.h"
#include "base/timefmt.h"
#include "enforce/asks.h"
#include "enforce/boundary_services.h"
#include "enforce/broker.h"
#include "enforce/guard_decision.h"
#include "platform/cancel.h"
#include "platform/child_output.h"
#include "platform/dir_list.h"
#include "platform/liveness.h"
#include "platform/process.h"
#include "runtimes/launch.h"
#include "toolchannel/server.h"
#include "toolchannel/service_records.h"
#include "vocab/command_decision.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

// How long the tool server waits for the executor's answer to a start.
constexpr int64_t kStartWaitSec = 60;

struct Kept {
  std::mutex mu;
  std::vector<int64_t> running;
};
Kept& KeptState() {
  static Kept* k = new Kept;  // outlives the waiter threads at exit
  return *k;
}

void Forget(int64_t pid) {
  Kept& k = KeptState();
  std::lock_guard lock(k.mu);
  k.running.erase(std::remove(k.running.begin(), k.running.end(), pid), k.running.end());
}

void Deny(enforce::ExecGateBroker& broker, const enforce::GateAsk& ask, std::string why) {
  enforce::GateVerdict v;
  v.id = ask.id;
  v.state = std::string(enforce::verdict_state::kDenied);
  v.why = std::move(why);
  broker.Publish(v);
}

// Starts the service of one ask for the broker's run.
void ServeStart(const ServiceRunLookup& lookup, enforce::ExecGateBroker& broker, const enforce::GateAsk& ask) {
  const std::string& task = broker.task_id();
  std::optional<ServiceRun> run = lookup ? lookup(task) : std::nullopt;
  if (!run) return Deny(broker, ask, "执行体这会儿没有这条任务在跑，不替它起后台服务");
  const enforce::GateContext* gate = &run->gate;
  if (gate->task_id != task || vocab::text::TrimSpace(gate->scope_root).empty()) {
    return Deny(broker, ask, "读不到这一趟的授权上下文，不起后台服务");
  }
  const std::string command(vocab::text::TrimSpace(ask.command));
  const std::string root = gate->scope_root;
  if (command.empty()) return Deny(broker, ask, "缺少 command");
  // The ask comes from inside the Runtime's reach: the folder is the run's
  // own workspace, and the command is judged again with the run's grants.
  const std::string cwd = vocab::CanonicalPathIn(ask.cwd, {}, platform::HostOs());
  if (cwd != root && !(vocab::PathUnder(root, cwd) && vocab::PathUnder(cwd, root))) {
    return Deny(broker, ask, "后台服务只在本任务的工作区里起");
  }
  if (enforce::SudoCommandRest(command).second) {
    return Deny(broker, ask, "sudo 打头的命令不支持 background=true（代跑那一端是同步的）；请去掉 sudo 或改成前台");
  }
  vocab::GrantedTiers granted(gate->granted.begin(), gate->granted.end());
  for (const auto& [tier, on] : run->granted) {
    if (on) granted[tier] = true;
  }
  vocab::Scope scope = vocab::NewScopeWith(root, task, gate->system_targets, gate->system_paths);
  scope.temp_dir = gate->temp_dir;
  // Judged as the shims and the exec tool judge it, with the programs the
  // service's own PATH finds.
  std::string path = gate->orig_path;
  for (const auto& e : run->env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  // A service of a run inside the OS boundary starts inside it too: one
  // that exec lets through but that writes its outputs needs write there.
  enforce::GateContext judged = *gate;
  judged.confined = judged.confined || run->plan != nullptr;
  vocab::Decision d =
      enforce::DecideGuarded(judged, command, granted, enforce::GuardCommandEnv(*gate, path), scope, root);
  if (!d.Allowed()) {
    return Deny(broker, ask, "这条命令这一趟不放行：" + d.why);
  }
  const std::string service = ServiceNameFor(ask.why, command);
  // The executor is not confined and the workspace is the Runtime's to
  // write: the log is opened here, never through a link, and the start
  // takes this very file through its descriptor.
  base::Result<ServiceLog> log = OpenServiceLog(root, task, service);
  if (!log.ok()) return Deny(broker, ask, log.error().message());

  platform::ProcessSpec spec;
  if (platform::HostOs() == platform::Os::kWindows) {
    const std::vector<std::string> shell =
        ToolServerShell(platform::Os::kWindows, platform::EnvValue(run->env, "COMSPEC").value_or(""));
    spec.program = shell[0];
    spec.args.assign(shell.begin() + 1, shell.end());
    spec.args.push_back(command);
    auto line = WindowsShellCmdLine(spec.program, command);
    if (!line.ok()) return Deny(broker, ask, line.error().message());
    spec.windows_command_line = std::move(*line);
  } else {
    spec.program = "/bin/sh";
    spec.args = {"-c", command};
  }
  spec.env = run->env;
  spec.dir = root;
  spec.in = platform::Stdio::Null();
  spec.out = platform::OpenFileStdio(log->file.native(), true);
  spec.err = platform::Stdio::SameAsStdout();
  // The user was told the service stays after the task: it must not go
  // with the executor either (a restart, a crash).
  spec.detached = true;
  // The run's OS boundary holds for the service as for the Runtime.
  platform::CancelToken never;
  std::shared_ptr<runtimes::SandboxStarter> starter;
  if (run->plan) {
    runtimes::PreparedCommand cmd;
    cmd.program = spec.program;
    cmd.args = spec.args;
    cmd.env = spec.env;
    cmd.dir = spec.dir;
    runtimes::SandboxWrap w = enforce::LaunchPlanFor(run->plan)->Wrap(never, cmd);
    spec.program = w.cmd.program;
    spec.args = w.cmd.args;
    if (w.cmd.env) spec.env = *w.cmd.env;
    spec.dir = w.cmd.dir.empty() ? root : w.cmd.dir;
    starter = w.starter;
  }
  auto started = starter ? starter->Start(never, spec) : platform::StartProcess(spec);
  if (!started.ok()) return Deny(broker, ask, "起不来：" + started.error().message());
  std::shared_ptr<platform::Process> proc = std::move(*started);
  const int64_t pid = proc->pid();
  {
    Kept& k = KeptState();
    std::lock_guard lock(k.mu);
    k.running.push_back(pid);
  }
  KeptService rec;
  rec.task_id = task;
  rec.workspace = root;
  rec.name = service;
  rec.command = command;
  rec.pid = pid;
  rec.identity = platform::ProcessStartIdentity(pid);
  rec.log = log->path;
  rec.kill_hint = KillHintFor(pid, platform::HostOs());
  rec.started_at = base::FormatRFC3339(base::Time::Now());
  // A record that cannot be written costs only the listing after a restart.
  if (!run->records_dir.empty()) (void)RecordKeptService(run->records_dir, rec);
  // The executor collects the service's exit while it runs itself; an
  // executor started later finds the service by its record.
  std::thread([proc, pid, dir = run->records_dir, identity = rec.identity] {
    (void)proc->Wait();
    Forget(pid);
    DropKeptService(dir, pid, identity);
  }).detach();
  enforce::GateVerdict v;
  v.id = ask.id;
  v.state = std::string(enforce::verdict_state::kDone);
  v.why = "执行体在 Runtime 的进程树之外起了这个服务，跑完这一趟也留着";
  v.exit_code = 0;
  v.output = std::to_string(pid);
  broker.Publish(v);
}

}  // namespace

base::Result<ServiceLog> OpenServiceLog(const std::string& root, const std::string& task_id,
                                        const std::string& service) {
  const std::string task = ServiceNameFor(task_id.empty() ? std::string("task") : task_id, "");
  auto failed = [](const std::string& path, const base::Error& e) {
    return base::Error::New("建不了服务日志目录：" + path + ": " + e.message());
  };
  std::string path = root;
  auto dir = platform::OpenDir::Open(root, platform::Follow::kLinks);
  if (!dir.ok()) return failed(path, dir.error());
  for (const std::string& name : {std::string(".marrowbay"), std::string("services"), task}) {
    path += "/" + name;
    if (auto e = dir->MakeChild(name, 0755); e && !e.Is("exists")) return failed(path, e);
    auto next = dir->Child(name);
    if (!next.ok()) {
      if (next.error().Is("link") || next.error().Is("not_dir")) {
        return base::Error::New("建不了服务日志目录：" + path + " 不是工作区里的一个文件夹（是链接或别的东西），不跟着它走");
      }
      return failed(path, next.error());
    }
    dir = std::move(next);
  }
  const std::string file = service + ".log";
  path += "/" + file;
  auto log = dir->OpenFile(file, platform::OpenMode::kAppend, 0644);
  if (!log.ok() && !log.error().Is("link")) {
    return base::Error::New("开不了服务日志：" + path + ": " + log.error().message(), std::string(kServiceLogUnopened));
  }
  auto info = log.ok() ? log->Info() : base::Result<platform::FileInfo>(log.error());
  if (!info.ok() || info->kind != platform::EntryKind::kFile || info->links != 1) {
    return base::Error::New("服务日志不是工作区里一个普通的文件，不起后台服务：" + path,
                            std::string(kServiceLogNotPlain));
  }
  return ServiceLog{path, std::move(*log)};
}

ServiceStartReply RequestServiceStart(const enforce::GateContext& gate, std::string_view command,
                                      std::string_view root, std::string_view name) {
  ServiceStartReply r;
  if (vocab::text::TrimSpace(gate.broker_req).empty() || vocab::text::TrimSpace(gate.broker_out).empty() ||
      gate.wait_timeout_sec <= 0) {
    return r;
  }
  enforce::GateAsk ask;
  ask.kind = std::string(kServiceStartAsk);
  ask.command = std::string(command);
  ask.cwd = std::string(root);
  ask.why = std::string(name);
  ask.tier = std::string(vocab::tier::kExec);
  ask.wait_sec = std::min(kStartWaitSec, gate.wait_timeout_sec);
  enforce::RoundTrip rt = enforce::ExecGuardRoundTrip(gate, nullptr, std::move(ask));
  // No verdict at all: no executor answers this run's asks.
  if (!rt.verdict) return r;
  r.asked = true;
  if (!rt.reason.empty()) {
    r.reason = rt.reason;
    return r;
  }
  const std::string& out = rt.verdict->output;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), pid);
  if (rt.verdict->state != enforce::verdict_state::kDone || ec != std::errc() || end != out.data() + out.size() ||
      pid <= 0) {
    r.reason = "执行体回的不是服务的进程号（" + rt.verdict->state + "）";
    return r;
  }
  r.pid = pid;
  return r;
}

enforce::AskKindHandler ServiceStartAskHandler(ServiceRunLookup lookup) {
  return [lookup = std::move(lookup)](enforce::ExecGateBroker& broker, const platform::CancelToken&,
                                      const enforce::GateAsk& ask) { ServeStart(lookup, broker, ask); };
}

std::vector<int64_t> KeptServicePids() {
  Kept& k = KeptState();
  std::lock_guard lock(k.mu);
  return k.running;
}

}  // namespace toolchannel
