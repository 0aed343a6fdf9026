/*
 * Runs three helpers on threads of their own beside a turn: a poll of the task's record, a beat
 * that posts changes, and a run held at a gate. They talk to the turn through a locked slot, a
 * cancel token and a future. Each destructor signals its thread first and then waits for it, so
 * what was passed in by reference or pointer must outlive the helper.
 */
#include "turn/turn_workers.h"

#include "platform/step_trace.h"
#include "executor/printer.h"
#include "gateway/tasks.h"
#include "vocab/change_set.h"

namespace turn {
namespace {

// A task that waits for a card of this very execution is still ours.
bool InFlightApprovalOfOurs(const vocab::CommandPayload& rec, const front::Config& cfg, gateway::Client& client,
                            const std::string& task_id) {
  // A record with a control word does not count as waiting, so a stop given during an approval
  // still gets through.
  if (rec.status != "waiting_approval" || !rec.control.empty()) return false;
  // The empty check keeps an unset device name from matching an unclaimed record.
  if (rec.claimed_by.empty() || rec.claimed_by != cfg.device) return false;
  std::string exec = client.ExecutionOf(task_id);
  return !exec.empty() && exec == rec.execution_id;
}

}  // namespace

void ControlSlot::Put(std::string word) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first word wins; a later one is dropped.
  if (!word_) word_ = std::move(word);
}

std::optional<std::string> ControlSlot::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return word_;
}

CommandStateWatcher::CommandStateWatcher(gateway::Client& client, const front::Config& cfg,
                                         const vocab::CommandPayload& task, std::chrono::milliseconds every,
                                         ControlSlot& slot, platform::CancelToken turn)
    : thread_([this, &client, &cfg, &task, every, &slot, turn] {
        while (client.clock().Wait(stop_, every, std::nullopt) == gateway::Clock::Woke::kElapsed) {
          (void)gateway::PendingCommands(client, stop_);
          base::Result<vocab::CommandPayload> rec = gateway::CommandState(client, stop_, task.id);
          // A failed read says nothing about the claim, so the next beat asks again.
          if (!rec.ok()) continue;
          if (InFlightApprovalOfOurs(*rec, cfg, client, task.id)) continue;
          if (rec->control.empty() && rec->status == "claimed") continue;
          // The word is stored before the cancel, so whoever the cancel wakes finds it. It may be
          // empty, when the status alone changed.
          slot.Put(rec->control);
          turn.Cancel("control");
          return;
        }
      }) {}

CommandStateWatcher::~CommandStateWatcher() {
  stop_.Cancel("turn_end");
  if (thread_.joinable()) thread_.join();
}

LiveChanges::LiveChanges(executor::TurnChanges* changes, TurnActivity* activity, gateway::Client& client,
                         executor::Printer& out, std::string task_id, std::chrono::milliseconds every)
    : changes_(changes), activity_(activity), client_(client), out_(out), task_id_(std::move(task_id)), every_(every) {
  if (std::optional<executor::TurnChanges::PlainFolder> plain =
          changes_ ? changes_->PlainFolderBaseline() : std::nullopt) {
    out_.Line(plain->ok ? "  · 实时 diff 基线：" + executor::Safe(plain->text)
                        : "  ⚠️ 实时 diff 基线建不起来：" + executor::Safe(plain->text));
  }
  // Started last, once the baseline line is printed and the other members exist.
  thread_ = std::thread([this] { Loop(); });
}

LiveChanges::~LiveChanges() { Stop(); }

void LiveChanges::Stop() {
  {
    // The flag is set under the lock the loop waits with, so the wake-up cannot fall between its
    // check and its sleep. A second call returns at once.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.Cancel();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  platform::trace::Step("live ticks ended");
}

void LiveChanges::Loop() {
  std::string last;
  bool failing = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_for(lock, every_, [this] { return stopped_; })) return;
    }
    if (activity_) activity_->Tick();
    if (!changes_) continue;
    vocab::ChangeSet cs = changes_->Changes(stop_);
    // A set read while stopping may be incomplete, so it is not posted.
    if (stop_.Cancelled()) return;
    const bool has_files = cs.files && !cs.files->empty();
    if (activity_ && cs.unavailable.empty() && cs.files) activity_->NoteDiff(cs);
    if (!has_files && cs.unavailable.empty() && cs.external_count == 0) continue;
    std::string now = vocab::ToJson(cs).dump();
    if (now == last) continue;
    base::Error e = gateway::PostChanges(client_, stop_, task_id_, &cs);
    if (!e) {
      // Only a delivered set is remembered; a failed one differs from `last` and is tried again on
      // the next beat.
      last = std::move(now);
      failing = false;
    } else if (!failing && !stop_.Cancelled()) {
      failing = true;
      out_.Line("  ⚠️ 实时 diff 没送到手机上（不影响执行）: " + executor::Safe(e.message()));
    }
  }
}

RunAhead::RunAhead(std::function<TurnRunResult()> run, runtimes::StartGate gate)
    : gate_(std::move(gate)), result_(std::async(std::launch::async, std::move(run))) {}

RunAhead::~RunAhead() {
  // Refusing comes before waiting: a run still held at the gate would otherwise never end. After
  // Release the future is no longer valid, so the wait is skipped.
  gate_.Refuse(base::Error::New("这一趟在 Runtime 起来之前就结束了", "canceled"));
  if (result_.valid()) result_.wait();
}

TurnRunResult RunAhead::Release() {
  gate_.Open();
  return result_.get();
}

}  // namespace turn
