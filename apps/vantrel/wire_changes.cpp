// The change tracking's part of the program: the executor's turn takes a
// baseline of the workspace before each run and reads the run's change set
// from it afterwards; the run's activity (stream lines, tool journal, exec
// gate, file watcher) is posted while the Runtime runs.
#include "services.h"

#ifdef __linux__
#endif

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "changes/collector.h"
#include "changes/git_facts.h"
#include "changes/journal_activity.h"
#include "changes/odd_entries.h"
#include "changes/reconcile.h"
#include "changes/repo_config_guard.h"
#include "platform/step_trace.h"
#include "changes/scan.h"
#include "changes/walk_memory.h"
#include "changes/task_baseline.h"
#include "changes/walk_compare.h"
#include "platform/thread_rank.h"
#include "turn_parts.h"
#include "vocab/intent_needs.h"

namespace {

class KeptConfig : public executor::KeptRepoConfig {
 public:
  explicit KeptConfig(changes::RepoConfigGuard g) : guard_(std::move(g)) {}
  std::vector<std::string> PutBack() override { return guard_.PutBack(); }

 private:
  changes::RepoConfigGuard guard_;
};

class Round : public executor::TurnChanges {
 public:
  Round(changes::TaskBaseline base, std::string dir, executor::ScansWait scans)
      : base_(std::move(base)),
        dir_(std::move(dir)),
        scans_(std::move(scans)),
        since_(changes::CoarseClockNanos()),
        bookkeeping_(changes::BookkeepingMarks(dir_)) {}
  ~Round() override { base_.Close(); }
  vocab::ChangeSet Changes(const platform::CancelToken& ctx) override {
    return base_.Changes(changes::Ctx{ctx, std::nullopt});
  }
  vocab::ChangeSet FinalChanges(const platform::CancelToken& ctx, const FinalLook& look) override {
    // Every folder is read again, whatever the folder watches say.
    if (changes::FsBaseline* fs = base_.Fs()) fs->ExamineAllNext();
    changes::RunWalks walks{look.before, look.after, look.after_left_out, look.compared};
    vocab::ChangeSet cs = base_.Changes(changes::Ctx{ctx, std::nullopt}, &walks);
    cs.counts_changed_at_start = base_.IsGit();
    // What the walks leave out (links, pipes, sockets, dependency and build
    // folders), and the project memory they skip.
    std::optional<executor::WorkspaceScans> before;
    if (scans_) before = scans_(std::chrono::milliseconds(0));
    std::shared_ptr<const std::vector<std::string>> after = look.after_left_out ? look.after_left_out() : nullptr;
    changes::AddOddEntries(dir_, before && before->left_out ? before->left_out.get() : nullptr, after.get(), since_,
                           bookkeeping_, cs, look.before.get());
    // Files git ignores that came or changed.
    if (base_.IsGit() && look.compared) {
      if (auto compared = look.compared()) {
        changes::AddWalkedChanges(*compared, cs, [this](const std::vector<std::string>& paths) {
          return base_.SameAsBaselineOf(paths);
        });
      }
    }
    return cs;
  }
  int64_t UnsureSince() const override { return base_.UnsureSince(); }
  // A git baseline learns nothing from the file watcher.
  bool FinalNeedsLastLook() const override { return !base_.IsGit(); }
  void Close() override { base_.Close(); }
  const changes::TaskBaseline* Baseline() const override { return &base_; }
  std::optional<PlainFolder> PlainFolderBaseline() const override {
    if (base_.IsGit()) return std::nullopt;
    const changes::FsBaseline* fs = base_.Fs();
    if (!fs) return PlainFolder{false, std::string(changes::kNoTaskBaseline)};
    if (!fs->ok()) return PlainFolder{false, fs->why()};
    return PlainFolder{true, base_.FsStats()};
  }

 private:
  changes::TaskBaseline base_;
  std::string dir_;
  executor::ScansWait scans_;
  int64_t since_;
  changes::EntryMarks bookkeeping_;
};

// The activity of one run. ObserveLine comes from the Runtime's reader
// thread; Tick and NoteDiff from the turn's live poster, Finish after it
// has stopped.
class RunActivity : public executor::TurnActivity {
 public:
  RunActivity(const platform::CancelToken& ctx, gateway::Client& client, const executor::TurnActivityInput& in)
      : ctx_(ctx), dir_(in.dir), streams_(in.streams) {
    if (const changes::TaskBaseline* base = in.changes ? in.changes->Baseline() : nullptr) base_ = *base;
    gate_ = in.gate ? in.gate->Gate() : nullptr;
    journal_ = in.channel ? in.channel->Journal() : nullptr;
    // The turn's own scan before the run when it made one; else a walk here.
    if (in.artifacts_before) {
      before_ = in.artifacts_before;
    } else if (auto before = changes::ArtifactScanDir(dir_); before.ok()) {
      before_ = std::make_shared<const changes::StampTable>(std::move(*before));
    }
    changes::CollectorOptions opts;
    // The watcher's last look after the run is the turn's scan of that
    // moment, when there is one. The watcher reads both tables where the
    // turn keeps them.
    opts.given_scan = [after = after_] { return after->TakeForPoll(); };
    opts.given_compared = [after = after_] { return after->Walks(); };
    opts.overlapped = in.overlapped;
    col_ = std::make_unique<changes::ActivityCollector>(
        changes::GatewayActivityPoster(client, ctx, in.task_id, in.attempts), in.task_id, in.attempts, dir_, before_,
        in.kind, base_, std::move(opts));
    changes::SeedPriorAttemptWrites(
        ctx, &client, col_.get(),
        [note = in.note](std::string_view k, std::string_view text, std::string_view detail) {
          if (note) note(k, text, detail);
        },
        in.task_id, in.attempts);
  }
  ~RunActivity() override { Close(); }

  void ObserveLine(std::string_view line) override { col_->ObserveLine(line); }
  void Tick() override {
    if (journal_) col_->NoteToolJournal(*journal_);
    if (gate_) col_->NoteExecGate(gate_->Drain());
    col_->PollFS();
    SetWrites();
  }
  void NoteWrites() override {
    if (journal_) col_->NoteToolJournal(*journal_);
    if (gate_) col_->NoteExecGate(gate_->Drain());
    SetWrites();
  }
  void LookAtFiles() override { col_->PollFS(); }
  void NoteDiff(const vocab::ChangeSet& cs) override { col_->NoteDiff(&cs); }
  // What Finish compares of the walks before and after the run is made
  // here, as soon as the walk after it is in hand (the turn calls this
  // beside its final set where it can).
  void NoteArtifactsAfter(std::shared_ptr<const executor::Scan> after,
                          std::shared_ptr<const vocab::StampComparison> walks) override {
    std::optional<Compared> compared;
    if (after && before_) {
      compared.emplace();
      // The turn's comparison of the two walks where it holds these very
      // tables; else they are walked here.
      if (walks && walks->BeforeShared() == before_ && walks->AfterShared() == after) {
        compared->moved = changes::MovedPathsOf(*walks);
        compared->scanned = changes::ScanChangesOf(*walks);
      } else {
        compared->moved = changes::MovedPaths(*before_, *after);
        compared->scanned = changes::ScanChanges(&*before_, &*after);
      }
    }
    after_->Set(std::move(after), std::move(compared), std::move(walks));
  }
  executor::FinalCheck Finish(vocab::ChangeSet* cs) override {
    executor::FinalCheck check;
    if (!cs) return check;
    col_->NoteDiff(cs);
    std::shared_ptr<const changes::StampTable> after = after_->Get();
    std::optional<Compared> compared = after_->TakeCompared();
    if (!after) {
      if (auto scan = changes::ArtifactScanDir(dir_); scan.ok()) {
        after = std::make_shared<const changes::StampTable>(std::move(*scan));
      }
    }
    const changes::StampTable* b = before_ ? &*before_ : nullptr;
    const changes::StampTable* a = after ? &*after : nullptr;
    if (base_.present()) {
      const changes::Ctx ctx{ctx_, std::nullopt};
      check.reconciliation = compared && b && a ? changes::ReconcileMoved(ctx, base_, compared->moved, *cs)
                                                : changes::ReconcileTaskDiff(ctx, base_, b, a, *cs);
      col_->VerifyDiff(check.reconciliation);
    }
    if (!b || !a) return check;
    changes::ScannedChanges scanned = compared ? std::move(compared->scanned) : changes::ScanChanges(b, a);
    check.walks_cut = scanned.more;
    // Without line diffs the folder comparison is the list.
    if (!cs->unavailable.empty()) {
      const std::vector<std::string> moved = compared ? std::move(compared->moved) : changes::MovedPaths(*b, *a);
      check.listed_from_walks = changes::ListFolderComparison(cs, scanned.files, moved, *a);
    }
    if (cs->files) {
      check.merged = changes::MergeScannedArtifacts(cs, scanned.files, dir_, base_.present() ? &base_ : nullptr);
      if (check.merged > 0) changes::OrderAndCap(cs);
    }
    return check;
  }
  int64_t Actions() const override { return col_->ToolCalls() + col_->ProcessExecs(); }
  executor::ActivityEvidence Evidence(std::string_view task_text) override {
    executor::ActivityEvidence e;
    // The services the tool server started are checked before the last
    // drain, so that their "kept" lines reach the collector too.
    if (journal_) {
      for (const auto& s : journal_->KeepServices().first) e.kept_services.push_back({s.name, s.pid, s.log});
      col_->NoteToolJournal(*journal_);
      e.channel_tiers = journal_->Tiers();
    }
    if (gate_) col_->NoteExecGate(gate_->Drain());
    e.tool_calls = static_cast<int>(col_->ToolCalls());
    e.tool_calls_failed = static_cast<int>(col_->ToolCallsFailed());
    e.tool_calls_failed_why = col_->ToolCallsFailedWhy();
    e.process_execs = static_cast<int>(col_->ProcessExecs());
    const changes::VerifyOutcomes v = col_->Verify();
    e.verify_failed = static_cast<int>(v.failed);
    e.verify_ok = static_cast<int>(v.ok);
    e.verify_failed_why = v.first_failure;
    e.tool_calls_observable = changes::ToolCallsObservable(streams_, col_.get());
    std::vector<enforce::GateEntry> refused;
    if (gate_) {
      enforce::ExecGateTally t = gate_->Tally();
      e.commands_run = t.allowed;
      e.ledger_lines = static_cast<int>(t.entries.size());
      refused = std::move(t.entries);
    }
    if (journal_) {
      e.ledger_lines += static_cast<int>(journal_->Lines());
      for (auto& d : journal_->DeniedAsGateEntries()) {
        e.channel_denials.push_back(d);
        refused.push_back(std::move(d));
      }
    }
    e.blocked_actions =
        vocab::MarkRequiredIntent(changes::BlockedActionsFromGate(refused), vocab::RequiredIntentNeeds(task_text));
    e.written = col_->ActorWrites().first;
    return e;
  }
  void Close() override {
    if (col_) col_->Close();
  }
  void HoldPosts() override { col_->sink().Hold(); }
  void ReleasePosts() override { col_->sink().Release(); }

 private:
  void SetWrites() {
    if (base_.present()) {
      auto [writes, complete] = col_->ActorWrites();
      base_.SetActorWrites(writes, complete);
    }
  }
  // The two walks compared: the paths that moved and the changed files
  // as the directory comparison lists them.
  struct Compared {
    std::vector<std::string> moved;
    changes::ScannedChanges scanned;
  };
  // The turn's scan after the run: once for the watcher's poll, and for
  // Finish with its comparison to the scan before.
  class After {
   public:
    void Set(std::shared_ptr<const changes::StampTable> t, std::optional<Compared> compared,
             std::shared_ptr<const vocab::StampComparison> walks) {
      std::lock_guard<std::mutex> lock(mu_);
      table_ = std::move(t);
      for_poll_ = table_ != nullptr;
      compared_ = std::move(compared);
      walks_ = std::move(walks);
    }
    // The turn's comparison of the walks around the run, when it gave one.
    std::shared_ptr<const vocab::StampComparison> Walks() {
      std::lock_guard<std::mutex> lock(mu_);
      return walks_;
    }
    std::optional<Compared> TakeCompared() {
      std::lock_guard<std::mutex> lock(mu_);
      std::optional<Compared> c = std::move(compared_);
      compared_.reset();
      return c;
    }
    // Given to the watcher's next look once.
    std::shared_ptr<const changes::StampTable> TakeForPoll() {
      std::lock_guard<std::mutex> lock(mu_);
      if (!for_poll_) return nullptr;
      for_poll_ = false;
      return table_;
    }
    std::shared_ptr<const changes::StampTable> Get() {
      std::lock_guard<std::mutex> lock(mu_);
      return table_;
    }

   private:
    std::mutex mu_;
    std::shared_ptr<const changes::StampTable> table_;
    bool for_poll_ = false;
    std::optional<Compared> compared_;
    std::shared_ptr<const vocab::StampComparison> walks_;
  };

  platform::CancelToken ctx_;
  std::string dir_;
  bool streams_ = false;
  changes::TaskBaseline base_;
  std::shared_ptr<enforce::ExecGate> gate_;
  toolchannel::ToolJournal* journal_ = nullptr;
  std::shared_ptr<const changes::StampTable> before_;
  std::shared_ptr<After> after_ = std::make_shared<After>();
  std::unique_ptr<changes::ActivityCollector> col_;
};

// The tables of the turn's walks are freed on a thread of their own: ten
// thousand entries take a millisecond or more to free, which is no part of
// a turn's work, nor of the next turn's start.
class TableFreer {
 public:
  // A table of the walk through `memory` goes back to it: its entries serve
  // a later walk's tables.
  static void Free(const executor::Scan* table, std::weak_ptr<changes::WalkMemory> memory = {}) {
    static TableFreer* freer = new TableFreer;  // its thread lives as long as the process
    freer->Push({table, std::move(memory)});
  }

 private:
  TableFreer() {
    std::thread([this] {
      // Behind the turns' own work when both want a core.
      platform::LowerThisThreadPriority();
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
        Freed freed = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (auto memory = freed.memory.lock()) {
          // The table is no one's any more: its entries can be moved out.
          memory->Recycle(std::move(*const_cast<executor::Scan*>(freed.table)));
        }
        delete freed.table;
        freed = {};
        lock.lock();
      }
    }).detach();
  }
  struct Freed {
    const executor::Scan* table = nullptr;
    std::weak_ptr<changes::WalkMemory> memory;
  };
  void Push(Freed freed) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(freed));
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Freed> queue_;
};

std::shared_ptr<const executor::Scan> Keep(changes::StampTable&& table,
                                           std::weak_ptr<changes::WalkMemory> memory = {}) {
  return std::shared_ptr<const executor::Scan>(
      new executor::Scan(std::move(table)),
      [memory = std::move(memory)](const executor::Scan* t) { TableFreer::Free(t, memory); });
}

// The workspace under both rule sets for the turn's evidence, from one walk
// within its time budget.
executor::WorkspaceScans ScanForTurn(const std::string& dir, std::chrono::milliseconds budget) {
  const int64_t startedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // What the last walk of this workspace saw, kept between walks and turns:
  // folders whose names did not change are not listed again.
  static changes::WalkMemories* memories = new changes::WalkMemories();  // lives as long as the agent
  std::shared_ptr<changes::WalkMemory> memory = memories->For(dir);
  changes::BudgetedScans b = changes::ScanBothWithBudget(dir, budget, memory);
  if (platform::trace::Enabled()) {
    const changes::WalkMemory::Figures f = memory->Last();
    platform::trace::Step("walk memory: " + std::to_string(f.listed) + " of " + std::to_string(f.folders) +
                      " folders listed, " + std::to_string(f.examined) + " of " + std::to_string(f.files) +
                      " files examined, " + std::to_string(f.reused) + " results reused" + (f.busy ? ", busy" : ""));
  }
  executor::WorkspaceScans out;
  out.note = std::move(b.note);
  if (!b.tables) return out;
  out.started_at = startedAt;
  out.left_out = std::make_shared<const std::vector<std::string>>(std::move(b.tables->left_out));
  // The walk opens every folder below the one above it without following
  // a link, and stamps regular files only.
  auto keep = [&memory](changes::StampTable& table, executor::WorkspaceScan* to) {
    to->stamps = Keep(std::move(table), memory);
    to->link_free = true;
  };
  keep(b.tables->artifacts, &out.artifacts);
  // Most workspaces hold nothing the fingerprint rules leave out beyond the
  // artifact rules: one table serves both.
  if (b.tables->tree_is_artifacts) out.full = out.artifacts;
  else keep(b.tables->tree, &out.full);
  return out;
}

// The walks and the round's baseline the executor takes before a run.
// What git said of a workspace's repository at one turn's start is kept for
// the next turn of the same workspace while it still holds.
class ChangeLook : public executor::WorkspaceLook {
 public:
  executor::WorkspaceScans Scan(const std::string& dir, std::chrono::milliseconds budget) override {
    return ScanForTurn(dir, budget);
  }
  std::unique_ptr<executor::TurnChanges> Baseline(const platform::CancelToken& ctx, const std::string& dir,
                                                  const executor::ScansWait& scans) override {
    changes::BaselineOptions opts;
    opts.git_facts = facts_;
    if (scans) {
      opts.start_walk = [scans](std::chrono::milliseconds max_wait) -> std::shared_ptr<const changes::StartWalk> {
        std::optional<executor::WorkspaceScans> got = scans(max_wait);
        if (!got || !got->artifacts.stamps || !got->left_out) return nullptr;
        auto walk = std::make_shared<changes::StartWalk>();
        walk->files = got->artifacts.stamps;
        walk->left_out = *got->left_out;
        walk->started_at = got->started_at;
        return walk;
      };
    }
    return std::make_unique<Round>(
        changes::TaskBaseline::New(changes::Ctx{ctx, std::nullopt}, dir, std::nullopt, std::move(opts)), dir, scans);
  }
  std::optional<std::string> InterruptedChanges(const std::string& dir, const vocab::StampTable* before) override {
    return changes::InterruptedChanges(dir, before);
  }

 private:
  std::shared_ptr<changes::GitFactsMemory> facts_ = std::make_shared<changes::GitFactsMemory>();
};

// The repository's executable configuration kept around a run, and the
// run's live activity.
class RunChanges : public executor::RunChangeTracking {
 public:
  std::unique_ptr<executor::KeptRepoConfig> KeepRepoConfig(const std::string& dir) override {
    return std::make_unique<KeptConfig>(changes::RepoConfigGuard::Take(dir));
  }
  std::unique_ptr<executor::TurnActivity> Activity(const platform::CancelToken& ctx, gateway::Client& client,
                                                   const executor::TurnActivityInput& in) override {
    return std::make_unique<RunActivity>(ctx, client, in);
  }
};

}  // namespace

std::unique_ptr<executor::WorkspaceLook> NewWorkspaceLook() { return std::make_unique<ChangeLook>(); }

std::unique_ptr<executor::RunChangeTracking> NewRunChangeTracking() { return std::make_unique<RunChanges>(); }
