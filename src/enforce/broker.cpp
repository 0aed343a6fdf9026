#include "enforce/broker.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unicode.h"
#include "enforce/asks.h"
#include "enforce/shim.h"
#include "enforce/tiers.h"
#include "gateway/client.h"
#include "platform/liveness.h"
#include "platform/process.h"
#include "runtimes/child_env.h"
#include "selection/human_wait.h"
#include "vocab/command_decision.h"
#include "vocab/scope.h"
#include "vocab/shell_segments.h"

namespace enforce {
namespace {

using Clock = std::chrono::steady_clock;
namespace vs = verdict_state;

constexpr std::size_t kOutputKeep = 2048;
// Largest part of an outside command's output that is kept while it runs.
constexpr std::size_t kOutputTail = 1u << 20;
// Longest command text put on a card.
constexpr std::size_t kCardEvidenceMax = 2048;
// The reason an ask's wait is cancelled with when its asker has ended.
constexpr std::string_view kAskerGone = "asker_gone";

std::string Label(std::string_view tier) { return vocab::PermKey(tier).Label(); }

class GatewayBroker : public PermissionBroker {
 public:
  GatewayBroker(gateway::Client& c, vocab::Ceiling ceiling) : c_(c), ceiling_(std::move(ceiling)) {}
  gateway::PermsResult PermissionsFor(const platform::CancelToken& ctx, const std::string& task) override {
    gateway::PermsResult r = gateway::PermissionsFor(c_, ctx, task);
    if (!r.error) r.perms = gateway::NarrowedToCeiling(std::move(r.perms), ceiling_);
    return r;
  }
  base::Result<bool> RequestTaskPermissions(const platform::CancelToken& ctx, const std::string& task,
                                            const std::vector<vocab::CapabilityNeed>& needs) override {
    return gateway::RequestTaskPermissions(c_, ctx, task, needs);
  }
  base::Error WithdrawTaskPermissions(const platform::CancelToken& ctx, const std::string& task,
                                      const std::vector<vocab::CapabilityNeed>& needs) override {
    return gateway::WithdrawTaskPermissions(c_, ctx, task, needs);
  }

 private:
  gateway::Client& c_;
  vocab::Ceiling ceiling_;
};

// The last 2048 bytes of an output, "…" in front when cut.
std::string CutOutput(const std::string& s) {
  if (s.size() <= kOutputKeep) return s;
  std::size_t from = s.size() - kOutputKeep;
  // Start on a character boundary.
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return "…" + s.substr(from);
}

OutsideResult RunOutside(const platform::CancelToken& ctx, const std::string& cwd, std::string program,
                         std::vector<std::string> args, bool sudo) {
  OutsideResult r;
  std::vector<std::string> env = runtimes::RuntimeProcEnv();
  if (sudo) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("SUDO_ASKPASS=", 0) == 0; }),
              env.end());
  }
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = env;
  spec.dir = cwd;
  spec.in = platform::Stdio::Null();
  spec.out = platform::Stdio::Pipe();
  spec.err = platform::Stdio::SameAsStdout();
  auto started = platform::StartProcess(spec);
  if (!started.ok()) {
    r.error = started.error();
    return r;
  }
  auto& proc = *started;
  auto out = proc->TakeStdout();
  std::mutex out_mu;
  std::string collected;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      auto n = out->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      std::lock_guard lock(out_mu);
      collected.append(buf, *n);
      if (collected.size() > 2 * kOutputTail) collected.erase(0, collected.size() - kOutputTail);
    }
  });
  std::optional<platform::ExitStatus> status;
  while (!status) {
    auto w = proc->WaitFor(std::chrono::milliseconds(100));
    if (!w.ok()) break;
    if (*w) {
      status = **w;
      break;
    }
    if (ctx.Cancelled()) {
      proc->KillTree(std::chrono::milliseconds(500));
      auto end = proc->WaitFor(std::chrono::milliseconds(2000));
      if (end.ok() && *end) status = **end;
      break;
    }
  }
  reader.join();
  r.output = std::move(collected);
  if (r.output.size() > kOutputTail) r.output.erase(0, r.output.size() - kOutputTail);
  if (ctx.Cancelled() && (!status || status->signaled())) {
    r.exit_code = -1;
    r.error = base::Error::New("被中止了（" + ctx.Reason() + "）");
  } else if (!status) {
    r.exit_code = -1;
    r.error = base::Error::New("等不到它的退出状态");
  } else if (status->signaled()) {
    r.exit_code = -1;
    r.error = base::Error::New(status->ToString());
  } else {
    r.exit_code = status->code;
    if (status->code != 0) r.error = base::Error::New(status->ToString());
  }
  return r;
}

}  // namespace

std::unique_ptr<PermissionBroker> GatewayPermissionBroker(gateway::Client& client, vocab::Ceiling ceiling) {
  return std::make_unique<GatewayBroker>(client, std::move(ceiling));
}

OutsideResult RunSudoOutsideSandbox(const platform::CancelToken& ctx, const std::string& cwd,
                                    const std::string& command) {
  // One simple command as its words: a shell would run whatever follows a
  // ";" or "&&" in it as the executor's own user, outside the boundary.
  std::optional<std::vector<std::string>> words = SimpleCommandWords(command);
  if (!words || words->empty()) {
    OutsideResult r;
    r.error = base::Error::New("以 root 代跑只收一条简单命令：" + command);
    return r;
  }
  std::vector<std::string> args = {"-n", "--"};
  args.insert(args.end(), words->begin(), words->end());
  return RunOutside(ctx, cwd, "sudo", std::move(args), true);
}

OutsideResult RunSysopsOutsideSandbox(const platform::CancelToken& ctx, const std::string& cwd,
                                      const std::string& command) {
  return RunOutside(ctx, cwd, "/bin/sh", {"-c", command}, false);
}

// --- the broker ------------------------------------------------------------

struct ExecGateBroker::Impl {
  ExecGateBroker* self = nullptr;
  platform::CancelToken ctx;   // the run's
  platform::CancelToken stop;  // cancelled by Stop()
  PermissionBroker* c = nullptr;
  std::shared_ptr<ExecGate> gate;
  GateContext gctx;  // the run's context as it began (never read back from gate.json)
  std::string task_id;
  BrokerOptions opts;
  selection::HumanWaitLedger* ledger = nullptr;

  std::thread loop;
  std::mutex threads_mu;
  std::vector<std::thread> handlers;
  LineTail tail;
  std::set<std::string> seen;
  int served = 0;
  std::once_flag stop_once;

  std::mutex dispatch_mu;
  int dispatched = 0;

  // sudo confirmations given during the run, one use each, by exact text.
  std::mutex confirm_mu;
  std::multiset<std::string> confirmed;

  mutable std::mutex tally_mu;
  BrokerTally tally;

  // The asks whose asker named itself, while they are served: the asker's
  // start identity, and the ask's token, cancelled once the asker ended.
  struct Asker {
    platform::Pid pid = 0;
    std::string identity;
    platform::CancelToken ctx;
  };
  std::mutex askers_mu;
  std::map<std::string, Asker> askers;  // by ask id

  // Filed cards still waited for, by tier: one is withdrawn with the last.
  std::mutex cards_mu;
  std::map<std::string, int> open_cards;

  // Ask deadlines: each ask's token is cancelled at its deadline.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::multimap<Clock::time_point, platform::CancelToken> deadlines;
  bool timer_stop = false;
  std::thread timer;

  void Count(int BrokerTally::*field) {
    std::lock_guard lock(tally_mu);
    ++(tally.*field);
  }

  void Publish(const std::string& id, std::string_view state, std::string why, bool card = false,
               std::optional<int64_t> exit_code = std::nullopt, std::string output = {}) {
    GateVerdict v;
    v.id = id;
    v.state = std::string(state);
    v.why = std::move(why);
    v.card = card;
    v.exit_code = exit_code;
    v.output = std::move(output);
    self->Publish(v);
    if (state == vs::kGranted || state == vs::kBoundaryRestart) Count(&BrokerTally::granted);
    if (state == vs::kDenied) Count(&BrokerTally::denied);
    if (state == vs::kDone) Count(&BrokerTally::done);
  }

  void Notice(const std::string& line) {
    if (opts.on_notice) opts.on_notice(line);
  }

  void TimerLoop() {
    std::unique_lock lock(timer_mu);
    while (!timer_stop) {
      if (deadlines.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto first = deadlines.begin();
      if (Clock::now() >= first->first) {
        platform::CancelToken t = first->second;
        deadlines.erase(first);
        lock.unlock();
        t.Cancel("deadline");
        lock.lock();
        continue;
      }
      timer_cv.wait_until(lock, first->first);
    }
  }

  void AddDeadline(Clock::time_point when, const platform::CancelToken& t) {
    std::lock_guard lock(timer_mu);
    deadlines.emplace(when, t);
    timer_cv.notify_all();
  }

  // --- scanning -------------------------------------------------------------

  void Run() {
    while (!stop.Cancelled() && !ctx.Cancelled()) {
      if (stop.WaitFor(opts.scan_every)) break;
      if (ctx.Cancelled()) break;
      Scan();
      LookAtAskers();
    }
  }

  // An asker that has ended (its caller gave up: a signal, a time limit,
  // its own parent gone) waits for nothing any more.
  void LookAtAskers() {
    std::vector<platform::CancelToken> gone;
    {
      std::lock_guard lock(askers_mu);
      for (const auto& [id, a] : askers) {
        if (!platform::SameProcess(a.pid, a.identity)) gone.push_back(a.ctx);
      }
    }
    for (const auto& t : gone) t.Cancel(std::string(kAskerGone));
  }

  void Scan() {
    for (const auto& line : tail.Next(gate->req_path())) {
      std::string_view t = base::Trim(line);
      if (t.empty()) continue;
      std::optional<GateAsk> ask = DecodeGateAsk(t);
      std::string id;
      if (ask) {
        id = ask->id;
      } else if (auto j = base::ParseJson(t); j.ok() && j->is_object() && j->contains("id") && (*j)["id"].is_string()) {
        id = (*j)["id"].get<std::string>();  // a malformed ask with a usable id is answered
      }
      if (!SafeAskId(id) || seen.count(id)) continue;
      seen.insert(id);
      if (!ask) {
        Count(&BrokerTally::malformed);
        Publish(id, vs::kDenied, "请求的格式不对（不是执行体认得的请求），不挂卡");
        continue;
      }
      if (served >= opts.max_served) {
        Count(&BrokerTally::over_limit);
        Publish(id, vs::kDenied,
                "这一趟的审批请求太多了（已经受理 " + std::to_string(opts.max_served) + " 条），后面的不再挂卡");
        continue;
      }
      // An asker that names itself must still be there.
      std::string identity;
      if (ask->pid > 0) {
        identity = platform::ProcessStartIdentity(static_cast<platform::Pid>(ask->pid));
        if (identity.empty()) {
          Publish(id, vs::kDenied, "提问的进程已经结束了，没有人等这个答复，不挂卡");
          continue;
        }
      }
      ++served;
      Count(&BrokerTally::served);
      std::lock_guard lock(threads_mu);
      handlers.emplace_back([this, a = std::move(*ask), identity] { Serve(a, identity); });
    }
  }

  // --- answering -------------------------------------------------------------

  void Serve(const GateAsk& ask, const std::string& identity) {
    Publish(ask.id, vs::kPending, "执行体已受理，正在挂卡");
    int64_t wait = ask.wait_sec;
    // The asker cannot wait longer than the run allows.
    if (gctx.wait_timeout_sec > 0) wait = std::min(wait, gctx.wait_timeout_sec);
    if (wait <= 0 || gctx.wait_timeout_sec <= 0) {
      Publish(ask.id, vs::kDenied, "这一趟不等审批");
      return;
    }
    platform::CancelToken ask_ctx = ctx.Child();
    int cb = stop.OnCancel([ask_ctx] { ask_ctx.Cancel("stop"); });
    AddDeadline(Clock::now() + std::chrono::seconds(wait), ask_ctx);
    if (!identity.empty()) {
      std::lock_guard lock(askers_mu);
      askers[ask.id] = Asker{static_cast<platform::Pid>(ask.pid), identity, ask_ctx};
    }
    const std::string& kind = ask.kind;
    if (kind == ask_kind::kSudoExec) {
      ServeSudo(ask_ctx, ask);
    } else if (kind == ask_kind::kSudoConfirm) {
      ServeSudoConfirm(ask_ctx, ask);
    } else if (kind == ask_kind::kSysopsExec) {
      ServeSysops(ask_ctx, ask);
    } else if (kind.empty()) {
      ServeGrant(ask_ctx, ask);
    } else {
      AskKindHandler h;
      if (auto own = opts.kinds.find(kind); own != opts.kinds.end()) h = own->second;
      if (h) {
        h(*self, ask_ctx, ask);
      } else if (kind == ask_kind::kAgentDispatch || kind == ask_kind::kWorkflowPlan) {
        Publish(ask.id, vs::kDenied, "这个构建里还没有接上派发子任务的通道（" + kind + "），这条请求不会落地");
      } else {
        Count(&BrokerTally::malformed);
        Publish(ask.id, vs::kDenied, "不认识的请求类型「" + base::NeutralizeControls(kind) + "」，不挂卡");
      }
    }
    {
      std::lock_guard lock(askers_mu);
      askers.erase(ask.id);
    }
    stop.RemoveCallback(cb);
    ask_ctx.Cancel("done");
  }

  // The run's confinement is read from the executor's own copy of the
  // context: the Runtime starts inside the boundary after the broker.
  vocab::Decision Judge(const std::string& command, const vocab::GrantedTiers& granted, const std::string& cwd) {
    vocab::Scope scope =
        vocab::NewScopeWith(gctx.scope_root, task_id, gctx.system_targets, gctx.system_paths, opts.os);
    scope.temp_dir = gctx.temp_dir;
    GateContext judged = gctx;
    judged.confined = gate->Context().confined;
    return DecideGuarded(judged, command, granted, GuardCommandEnv(gctx, gctx.orig_path, opts.os), scope, cwd);
  }

  static bool Waiting(const gateway::DevicePerms& p, const std::string& tier) {
    return std::count(p.awaiting_approval.begin(), p.awaiting_approval.end(), tier) > 0 ||
           std::count(p.pending.begin(), p.pending.end(), tier) > 0;
  }

  enum class CardEnd { kGranted, kRefused, kTimeout, kStopped, kAskerGone };
  // Polls the task's grants until the card for `tier` is settled. A refusal
  // is read as the card leaving the gateway's waiting lists, so only once
  // the card is known to have been in them: `seen_waiting` is true for a
  // card the gateway has just filed, which it lists from that moment on.
  // The user sees the card as soon as it is filed and may refuse it before
  // the broker reads the grants even once; a look taken after the filing
  // would then miss it and leave the ask waiting out its whole time.
  // A per-command confirmation (`per_command`) is settled only by the card
  // itself: the tier being granted says nothing about this one command.
  CardEnd WaitCard(const platform::CancelToken& ask_ctx, const std::string& tier, bool per_command,
                   bool seen_waiting) {
    for (;;) {
      if (ask_ctx.WaitFor(opts.poll_every)) {
        if (stop.Cancelled()) return CardEnd::kStopped;
        return ask_ctx.Reason() == kAskerGone ? CardEnd::kAskerGone : CardEnd::kTimeout;
      }
      auto p = c->PermissionsFor(ask_ctx, task_id);
      if (p.error) continue;
      const bool effective = HasTier(p.perms.effective, tier);
      const bool waiting = Waiting(p.perms, tier);
      seen_waiting = seen_waiting || waiting;
      if (seen_waiting && !waiting) return effective ? CardEnd::kGranted : CardEnd::kRefused;
      if (per_command) continue;
      if (effective) return CardEnd::kGranted;
    }
  }

  struct HumanWait {
    selection::HumanWaitLedger* l;
    std::string task;
    HumanWait(selection::HumanWaitLedger* ledger, std::string t) : l(ledger), task(std::move(t)) { l->Enter(task); }
    ~HumanWait() { l->Leave(task); }
  };

  void CardOpened(const std::string& tier) {
    std::lock_guard lock(cards_mu);
    ++open_cards[tier];
  }

  // The card of `need` filed for one ask is no longer waited for by it.
  // With `withdraw` (nobody will act on the answer) it is taken back on the
  // gateway, unless another ask of the run still waits for its tier.
  void CardClosed(const vocab::CapabilityNeed& need, bool withdraw, const std::string& command) {
    const std::string tier = need.perm.str();
    bool last = false;
    {
      std::lock_guard lock(cards_mu);
      last = --open_cards[tier] <= 0;
      if (last) open_cards.erase(tier);
    }
    if (!withdraw || !last || ctx.Cancelled()) return;
    if (base::Error err = c->WithdrawTaskPermissions(ctx, task_id, {need})) {
      Notice("⚠️ 「" + Label(tier) + "」那张卡没人等了，想撤回却没撤成（" + err.message() + "）—— 它还挂在手机 / Desktop 上");
      return;
    }
    Count(&BrokerTally::withdrawn);
    Notice("⏹ 等卡的命令已经不等了，「" + Label(tier) + "」的卡撤回了：" + base::NeutralizeControls(command));
  }

  void ServeGrant(const platform::CancelToken& ask_ctx, const GateAsk& ask) {
    const std::string& tier = ask.tier;
    if (!vocab::PermKey(tier).Valid()) {
      Count(&BrokerTally::malformed);
      Publish(ask.id, vs::kDenied, "请求里的权限档「" + base::NeutralizeControls(tier) + "」不认识，不挂卡");
      return;
    }
    const std::string label = Label(tier);
    if (tier == vocab::tier::kDanger) {
      Publish(ask.id, vs::kDenied,
              "「" + label + "」这一档不接受远程批准（不可逆，只能在这台机器上当次确认）—— "
              "这条命令不会跑。任务级的出口是开工前那张边界确认卡，不是这里");
      return;
    }
    const std::string command(base::Trim(ask.command));
    if (command.empty()) {
      Count(&BrokerTally::malformed);
      Publish(ask.id, vs::kDenied, "请求里没有命令，不挂卡");
      return;
    }
    // The card says what the broker itself finds, not what the asker wrote.
    vocab::Decision d = Judge(command, ToGranted(gctx.granted), ask.cwd);
    if (d.verdict == vocab::verdict::kNeverGranted) {
      Publish(ask.id, vs::kDenied, "这条命令不论谁批都不会放行：" + d.why);
      return;
    }
    if (d.verdict == vocab::verdict::kNeedGrant && d.tier.str() != tier) {
      Count(&BrokerTally::malformed);
      Publish(ask.id, vs::kDenied,
              "请求要的是「" + label + "」，而这条命令要的是「" + d.tier.Label() + "」—— 对不上，不挂卡");
      return;
    }
    vocab::CapabilityNeed need;
    need.perm = vocab::PermKey(tier);
    need.klass = d.command_class.empty() ? vocab::CommandClass(ask.cls) : d.command_class;
    need.evidence = base::ClipBytes(command, kCardEvidenceMax);
    need.why = "Runtime 想跑这条命令，而这一趟没有批到「" + label + "」";
    need.in_flight = true;
    auto carded = c->RequestTaskPermissions(ask_ctx, task_id, {need});
    if (!carded.ok()) {
      Publish(ask.id, vs::kDenied, "想挂一张审批卡，但没问出去：" + carded.error().message());
      return;
    }
    std::optional<HumanWait> human;
    if (*carded) {
      Count(&BrokerTally::cards);
      CardOpened(tier);
      Publish(ask.id, vs::kPending, "卡已经挂在手机 / Desktop 上", true);
      Notice("⏸ 一条命令需要「" + label + "」，已挂卡等你批准：" + base::NeutralizeControls(command));
      human.emplace(ledger, task_id);
    }
    const CardEnd end = WaitCard(ask_ctx, tier, false, *carded);
    if (*carded) CardClosed(need, end == CardEnd::kTimeout || end == CardEnd::kAskerGone, command);
    switch (end) {
      case CardEnd::kTimeout:
        Publish(ask.id, vs::kDenied, "等授权等超时了");
        return;
      case CardEnd::kAskerGone:
        Publish(ask.id, vs::kDenied, "提问的命令已经结束，不再等审批");
        return;
      case CardEnd::kStopped:
        Publish(ask.id, vs::kDenied, "这一趟已经结束，不再等审批");
        return;
      case CardEnd::kRefused:
        Publish(ask.id, vs::kDenied, "用户在手机 / Desktop 上拒绝了「" + label + "」");
        return;
      case CardEnd::kGranted:
        break;
    }
    human.reset();
    if (opts.on_granted && opts.on_granted(tier, command)) {
      Publish(ask.id, vs::kBoundaryRestart,
              "用户远程批准了「" + label + "」，这一档会改变沙箱边界 —— 执行体正在同一趟里用新边界重起 Runtime，这条命令重起后重跑");
      return;
    }
    Publish(ask.id, vs::kGranted, "用户远程批准了「" + label + "」");
  }

  // Asks the user to confirm one sudo command; the confirmation is kept for
  // exactly that text. Empty on success, else the refusal.
  std::string ConfirmSudo(const platform::CancelToken& ask_ctx, const std::string& id, const std::string& command,
                          bool record) {
    const std::string L = Label(vocab::tier::kSysops);
    auto p = c->PermissionsFor(ask_ctx, task_id);
    if (p.error) return "沙箱外核对「" + L + "」时问不到服务端：" + p.error.message();
    vocab::CapabilityNeed need;
    need.perm = vocab::PermKey(vocab::tier::kSysops);
    need.klass = vocab::CommandClass(vocab::cls::kSysops);
    need.evidence = base::ClipBytes(command, kCardEvidenceMax);
    need.why = "sudo 逐条确认：" + base::ClipBytes(command, kCardEvidenceMax);
    auto carded = c->RequestTaskPermissions(ask_ctx, task_id, {need});
    if (!carded.ok()) return "想挂「" + L + "」的逐条确认卡，但没问出去：" + carded.error().message();
    if (*carded) {
      Count(&BrokerTally::cards);
      CardOpened(need.perm.str());
      Publish(id, vs::kPending, "sudo 逐条确认卡已经挂在手机 / Desktop 上", true);
      Notice("⏸ 一条 sudo 命令等你逐条确认（「" + L + "」）：" + base::NeutralizeControls(command));
      HumanWait human(ledger, task_id);
      const CardEnd end = WaitCard(ask_ctx, std::string(vocab::tier::kSysops), true, true);
      CardClosed(need, end == CardEnd::kTimeout || end == CardEnd::kAskerGone, "sudo " + command);
      switch (end) {
        case CardEnd::kTimeout:
          return "等「" + L + "」（sysops）的逐条确认等超时了";
        case CardEnd::kAskerGone:
          return "提问的命令已经结束，不再等确认";
        case CardEnd::kStopped:
          return "这一趟已经结束，不再等确认";
        case CardEnd::kRefused:
          return "用户没有确认这一条 sudo（「" + L + "」）";
        case CardEnd::kGranted:
          break;
      }
    } else {
      // The gateway filed no card (it answers 409 for tiers it holds as
      // granted): nobody confirmed this command, and a granted tier is no
      // confirmation of it.
      return "服务端没有为这一条 sudo 挂出逐条确认卡 —— 批过「" + L +
             "」不等于确认了这一条命令；没有用户对这一条文字的确认，不以 root 跑";
    }
    if (record) {
      std::lock_guard lock(confirm_mu);
      confirmed.insert(command);
    }
    return {};
  }

  void ServeSudoConfirm(const platform::CancelToken& ask_ctx, const GateAsk& ask) {
    const std::string L = Label(vocab::tier::kSysops);
    std::string command(base::Trim(ask.command));
    auto [rest, is_sudo] = SudoCommandRest(command);
    if (!is_sudo) {
      Count(&BrokerTally::malformed);
      Publish(ask.id, vs::kDenied, "要逐条确认的不是一条 sudo 命令（sudo 后面跟命令，不带 -u / -i 这类选项）");
      return;
    }
    std::string why = ConfirmSudo(ask_ctx, ask.id, rest, true);
    if (!why.empty()) {
      Publish(ask.id, vs::kDenied, why);
      return;
    }
    Publish(ask.id, vs::kGranted, "用户确认了这一条 sudo（「" + L + "」）");
  }

  bool TakeConfirmation(const std::string& command) {
    std::lock_guard lock(confirm_mu);
    auto it = confirmed.find(command);
    if (it == confirmed.end()) return false;
    confirmed.erase(it);
    return true;
  }

  // The task's grants when they hold sysops; otherwise the ask is answered
  // "denied" (with `missing` when sysops is not granted) and none.
  std::optional<gateway::DevicePerms> GrantsWithSysops(const platform::CancelToken& ask_ctx, const std::string& id,
                                                       const std::string& missing) {
    auto p = c->PermissionsFor(ask_ctx, task_id);
    if (p.error) {
      Publish(id, vs::kDenied, "沙箱外核对授权时问不到服务端：" + p.error.message());
      return std::nullopt;
    }
    if (!HasTier(p.perms.effective, vocab::tier::kSysops)) {
      Publish(id, vs::kDenied, missing);
      return std::nullopt;
    }
    return p.perms;
  }

  void ServeSudo(const platform::CancelToken& ask_ctx, const GateAsk& ask) {
    const std::string command(base::Trim(ask.command));
    if (command.empty() || command[0] == '-') {
      Publish(ask.id, vs::kDenied, "sudo 后面没有命令（或带了 -u / -i 这类不走代跑通道的选项）");
      return;
    }
    if (!SimpleCommandWords(command)) {
      Publish(ask.id, vs::kDenied,
              "以 root 代跑只收一条简单命令（不带 ; && | 重定向、变量、通配或命令替换）：" +
                  base::NeutralizeControls(command));
      return;
    }
    auto p = GrantsWithSysops(ask_ctx, ask.id,
                              "sudo 代跑要批到 sysops，这一趟缺 「" + Label(vocab::tier::kSysops) + "」");
    if (!p) return;
    const std::string cwd = base::Trim(ask.cwd).empty() ? gctx.scope_root : std::string(base::Trim(ask.cwd));
    // Run as root only what the command decisions allow with the task's
    // grants; danger-class commands need the device's own danger grant.
    vocab::Decision d = Judge(command, ToGranted(p->effective), cwd);
    if (d.verdict == vocab::verdict::kNeverGranted) {
      Publish(ask.id, vs::kDenied, "这条命令不论谁批都不会以 root 代跑：" + d.why);
      return;
    }
    if (d.verdict == vocab::verdict::kNeedGrant || d.tier.str() == vocab::tier::kDanger) {
      if (d.tier.str() == vocab::tier::kDanger) {
        auto device = c->PermissionsFor(ask_ctx, "");
        if (device.error || !HasTier(device.perms.effective, vocab::tier::kDanger)) {
          Publish(ask.id, vs::kDenied,
                  "这条命令属于「" + Label(vocab::tier::kDanger) +
                      "」，以 root 代跑要这台机器上设备级的授权（vantrel grant danger）：" + d.why);
          return;
        }
      } else {
        Publish(ask.id, vs::kDenied, "以 root 代跑之前，这条命令本身也要批到「" + d.tier.Label() + "」：" + d.why);
        return;
      }
    }
    // The confirmation is bound to this exact text: one given for it during
    // the run is used up, otherwise the user confirms it now.
    if (!TakeConfirmation(command)) {
      std::string why = ConfirmSudo(ask_ctx, ask.id, command, false);
      if (!why.empty()) {
        Publish(ask.id, vs::kDenied, why);
        return;
      }
    }
    Notice("🔐 沙箱外以 root 代跑：sudo -n " + base::NeutralizeControls(command));
    OutsideRunner run = opts.sudo_runner ? opts.sudo_runner : RunSudoOutsideSandbox;
    OutsideResult r = run(ask_ctx, cwd, command);
    std::string why = SudoNoPasswordHint(r.output, r.exit_code, opts.user);
    if (why.empty() && r.exit_code < 0 && r.error) why = "起不来：" + r.error.message();
    Publish(ask.id, vs::kDone, why, false, r.exit_code, CutOutput(r.output));
  }

  void ServeSysops(const platform::CancelToken& ask_ctx, const GateAsk& ask) {
    const std::string command(base::Trim(ask.command));
    if (command.empty() || !SysopsOutsideSandboxFor(opts.os, command)) {
      Publish(ask.id, vs::kDenied, "沙箱外代跑只收 launchctl / brew services 这两族，这条不是");
      return;
    }
    if (!GrantsWithSysops(ask_ctx, ask.id, "沙箱外代跑要批到「" + Label(vocab::tier::kSysops) + "」，这一趟没有")) return;
    Notice("🔧 沙箱外代跑（launchd 拒绝沙箱内的服务登记）：" + base::NeutralizeControls(command));
    const std::string cwd = base::Trim(ask.cwd).empty() ? gctx.scope_root : std::string(base::Trim(ask.cwd));
    OutsideRunner run = opts.sysops_runner ? opts.sysops_runner : RunSysopsOutsideSandbox;
    OutsideResult r = run(ask_ctx, cwd, command);
    std::string why = r.exit_code < 0 && r.error ? "起不来：" + r.error.message() : std::string();
    Publish(ask.id, vs::kDone, why, false, r.exit_code, CutOutput(r.output));
  }
};

ExecGateBroker::~ExecGateBroker() { Stop(); }

void ExecGateBroker::Stop() {
  if (!impl_) return;
  Impl& m = *impl_;
  std::call_once(m.stop_once, [&m] {
    m.stop.Cancel("stop");
    if (m.loop.joinable()) m.loop.join();
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard lock(m.threads_mu);
        ts.swap(m.handlers);
      }
      if (ts.empty()) break;
      for (auto& t : ts) t.join();
    }
    {
      std::lock_guard lock(m.timer_mu);
      m.timer_stop = true;
      m.timer_cv.notify_all();
    }
    if (m.timer.joinable()) m.timer.join();
  });
}

void ExecGateBroker::Publish(const GateVerdict& v) {
  if (!impl_ || !SafeAskId(v.id)) return;
  std::string dir = impl_->gate->verdict_dir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  (void)platform::WriteFileAtomic(dir + v.id + ".json", base::WriteJson(ToJson(v)), 0600);
}

BrokerTally ExecGateBroker::Tally() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->tally_mu);
  return impl_->tally;
}

std::optional<int> ExecGateBroker::ReserveDispatches(int n, int limit) {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->dispatch_mu);
  if (impl_->dispatched + n > limit) return impl_->dispatched;
  impl_->dispatched += n;
  return std::nullopt;
}

void ExecGateBroker::ReturnDispatches(int n) {
  if (!impl_) return;
  std::lock_guard lock(impl_->dispatch_mu);
  impl_->dispatched = std::max(0, impl_->dispatched - n);
}

void ExecGateBroker::Notice(const std::string& line) {
  if (impl_) impl_->Notice(line);
}

bool ExecGateBroker::TakeDispatch(int limit) {
  if (!impl_) return false;
  std::lock_guard lock(impl_->dispatch_mu);
  if (impl_->dispatched >= limit) return false;
  ++impl_->dispatched;
  return true;
}

std::unique_ptr<ExecGateBroker> StartExecGateBroker(const platform::CancelToken& ctx, PermissionBroker* c,
                                                    std::shared_ptr<ExecGate> gate, const std::string& task_id,
                                                    BrokerOptions opts) {
  if (!c || !gate || !gate->Built() || gate->req_path().empty() || gate->verdict_dir().empty() || task_id.empty()) {
    return nullptr;
  }
  // The run's context as the executor holds it: gate.json lies within the
  // Runtime's reach and is never read back to judge an ask.
  GateContext gctx = gate->Context();
  std::unique_ptr<ExecGateBroker> b(new ExecGateBroker);
  b->task_id_ = task_id;
  b->impl_ = std::make_unique<ExecGateBroker::Impl>();
  ExecGateBroker::Impl& m = *b->impl_;
  m.self = b.get();
  m.ctx = ctx;
  m.c = c;
  m.gate = std::move(gate);
  m.gctx = std::move(gctx);
  m.task_id = task_id;
  m.opts = std::move(opts);
  if (m.opts.user.empty()) {
    const char* u = std::getenv("USER");
    m.opts.user = u ? u : "";
  }
  m.ledger = m.opts.ledger ? m.opts.ledger : &selection::ProcessHumanWaits();
  m.timer = std::thread([&m] { m.TimerLoop(); });
  m.loop = std::thread([&m] { m.Run(); });
  return b;
}

}  // namespace enforce
