/*
 * Starts and stops the local executor, the console's command-line program running with "run", and
 * answers in JSON. Start picks and checks the program, ends duplicates, looks for an executor
 * already serving, then spawns one and watches until it is seen serving. Stop ends the live
 * executors found in the ledger. Both work under run_control_mu_, which Start releases during its
 * watch so that Stop can interrupt it. The child table and ledger live in a shared block that
 * detached threads also hold.
 */
#include "desktop/run_control.h"

#include <httplib.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/atomic_file.h"
#include "desktop/agent_binding.h"
#include "desktop/identity.h"
#include "front/runlock.h"
#include "platform/cancel.h"
#include "platform/child_output.h"
#include "platform/liveness.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

// Follows links to the real file; a path that cannot be resolved comes back unchanged.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

// exists follows links, so a link whose target is gone counts as absent.
bool IsPlainFileOrLink(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool SameFold(std::string_view a, std::string_view b) {
  return vocab::text::AsciiLower(TrimSpace(a)) == vocab::text::AsciiLower(TrimSpace(b));
}

// owner and alive carry meaning only when found is true; a missing path or an unreadable lock
// leaves it false.
struct LockPeek {
  front::runlock::Owner owner;
  bool alive = false;
  bool found = false;
};

LockPeek Peek(const std::string& root, const CurrentConfig& c) {
  LockPeek p;
  const std::string path = front::runlock::LockPath(root, c.workspace, c.path, c.runtime_kind);
  if (path.empty()) return p;
  auto owner = front::runlock::Read(path);
  if (!owner.ok()) return p;
  p.owner = *owner;
  p.alive = front::runlock::Liveness(*owner).alive;
  p.found = true;
  return p;
}

std::string Join(const std::vector<std::int64_t>& pids) {
  std::string s;
  for (auto p : pids) s += (s.empty() ? "" : " ") + std::to_string(p);
  return s;
}

}  // namespace

// Normalizes the kind for ledger rows and their comparison: " ABC " becomes "abc", and a blank
// kind becomes "run".
std::string ControlKind(const CurrentConfig& config) {
  std::string kind = vocab::text::AsciiLower(TrimSpace(config.runtime_kind));
  return kind.empty() ? "run" : kind;
}

std::string CommitOfVersionLine(std::string_view text) {
  // The closing parenthesis is part of the pattern, so "(commit ab12)" yields "ab12" while
  // "(commit unknown)" yields nothing. Being static, the pattern is compiled once.
  static const RE2 kCommit(R"(commit ([0-9a-fA-F]+)\))");
  std::string commit;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kCommit, &commit)) return {};
  return commit;
}

// A failed run and output without a commit are treated alike. A development build of the console
// accepts either but marks it unverified; otherwise the two commits must be equal character for
// character, and a missing one is reported as "unknown".
CliIdentity JudgeCliVersion(const CliRun& run, const std::string& desktop_commit) {
  const bool dev = IsDevelopmentStamp(desktop_commit);
  const std::string commit = run.failure ? std::string() : CommitOfVersionLine(run.out);
  if (commit.empty()) {
    if (dev) return {{}, true, {}};
    return {{}, false, Coded("cli_version_mismatch", {"unknown", desktop_commit})};
  }
  if (dev) return {commit, true, {}};
  if (commit == desktop_commit) return {commit, false, {}};
  return {commit, false, Coded("cli_version_mismatch", {commit, desktop_commit})};
}

// Held by shared_ptr because the waiter and shutdown threads are detached and may outlive the
// RunControl. The table is declared first since the ledger is constructed with it.
struct RunControl::Shared {
  explicit Shared(const std::string& root) : ledger(root, table) {}
  ChildTable table;
  ChildLedger ledger;
};

RunControl::RunControl(RunControlOptions options, const Bridge& bridge)
    : options_(std::move(options)), bridge_(bridge), shared_(std::make_shared<Shared>(options_.roots.config_root)) {}

RunControl::~RunControl() = default;

const ChildLedger& RunControl::ledger() const { return shared_->ledger; }
const ChildTable& RunControl::children() const { return shared_->table; }

CurrentConfig RunControl::ReadConfig() const { return ReadCurrentConfig(options_.roots); }

// Tries the console's own folder, then .local/bin under the home folder, then whatever the bridge
// finds; the first existing candidate wins. Later places count only when the earlier ones hold no
// such file.
std::pair<std::string, Failure> RunControl::ResolveControlCli() const {
  const platform::Os os = bridge_.options().os;
  const std::string name = ProgramFileName(os);
  std::vector<std::string> candidates;
  if (!options_.own_exe.empty()) {
    // Resolving first means that a console started through a link looks beside the real program,
    // not beside the link.
    candidates.push_back((fs::path(Resolved(options_.own_exe)).parent_path() / name).string());
  }
  if (!options_.home.empty()) candidates.push_back(vocab::JoinForOS(os, {options_.home, ".local", "bin", name}));
  if (std::string found = bridge_.Find(); !found.empty()) candidates.push_back(found);
  for (const auto& c : candidates) {
    if (IsPlainFileOrLink(c)) return {Resolved(c), {}};
  }
  return {{}, Coded("cli_not_found")};
}

base::Json RunControl::AttachFreshAgents(base::Json answer) const {
  answer["agent"] = AgentsDocument(FetchLocalAgents(bridge_));
  return answer;
}

// Leaves one live executor for the configured workspace and kind. With pids 40, 41 and 42 alive
// and the run lock held by 41, it ends 40 and 42 and returns {2, [40, 42]}. A blank workspace or
// an unreadable ledger ends nothing. Start calls it with run_control_mu_ held.
std::pair<int, std::vector<std::int64_t>> RunControl::ReapDuplicates(const CurrentConfig& config) {
  const std::string ws(TrimSpace(config.workspace));
  const std::string kind = ControlKind(config);
  if (ws.empty()) return {0, {}};
  std::vector<LedgerRow> rows;
  {
    // The ledger's mutex covers just the read; the terminations below happen after its release.
    std::lock_guard<std::mutex> lock(shared_->ledger.mu());
    if (!shared_->ledger.Load(&rows)) return {0, {}};
  }
  std::vector<LedgerRow> live;
  for (auto& r : rows) {
    if (SameFold(r.workspace, ws) && SameFold(r.kind, kind) && RowAlive(r)) live.push_back(r);
  }
  if (live.size() < 2) return {0, {}};
  // 0 means that no survivor is chosen yet.
  std::int64_t keep = 0;
  LockPeek lock = Peek(options_.roots.config_root, config);
  // The lock holder is preferred, but only if it is among the live rows; otherwise the newest row
  // below is kept.
  if (lock.found && lock.alive) {
    for (const auto& r : live) {
      if (r.pid == lock.owner.pid) {
        keep = r.pid;
        break;
      }
    }
  }
  if (keep == 0) {
    const LedgerRow* newest = &live.front();
    for (const auto& r : live) {
      // Strictly greater, so of rows with equal start times the earlier in the list stays.
      if (r.started_at > newest->started_at) newest = &r;
    }
    keep = newest->pid;
  }
  std::vector<std::int64_t> stopped;
  for (const auto& r : live) {
    if (r.pid == keep) continue;
    TerminateTree(shared_->table, r.pid, r.ident, options_.grace);
    shared_->table.Remove(r.pid);
    shared_->ledger.Forget(r.pid);
    // Has to follow the termination, because a lock whose owner is still alive is left in place.
    RemoveStaleLockOf(r.pid);
    stopped.push_back(r.pid);
  }
  if (!stopped.empty()) {
    shared_->ledger.AppendLog("[runctl] reaped " + std::to_string(stopped.size()) +
                              " duplicate executor(s) for workspace=" + ws + " kind=" + kind +
                              ", kept pid=" + std::to_string(keep) + ", reaped pids=[" + Join(stopped) + "]");
  }
  return {static_cast<int>(stopped.size()), stopped};
}

// Clears the locks left by one ended process, whichever workspace they belong to. Errors are
// passed over: an unreadable or unparsable lock stays, and a failing directory walk simply ends.
void RunControl::RemoveStaleLockOf(std::int64_t pid) const {
  const std::string dir = front::runlock::Dir(options_.roots.config_root);
  if (dir.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code tec;
    // 9 is the length of "run-" plus ".lock". Testing it before compare keeps size() - 5 from
    // wrapping around and the two parts from overlapping.
    if (it->is_directory(tec) || name.rfind("run-", 0) != 0 || name.size() < 9 ||
        name.compare(name.size() - 5, 5, ".lock") != 0) {
      continue;
    }
    auto bytes = platform::ReadStateFile(it->path().string());
    if (!bytes.ok()) continue;
    auto owner = front::runlock::Parse(*bytes);
    if (!owner.ok() || owner->pid != pid || front::runlock::Liveness(*owner).alive) continue;
    // The bytes just judged go along, so that the removal can be tied to that content and not to a
    // lock written since.
    front::runlock::RemoveIfUnchanged(it->path().string(), *bytes);
  }
}

// Called after a successful spawn; call_once keeps later starts from adding a second thread. The
// thread captures the shared block and the grace time instead of this, so it does not depend on
// the object's lifetime. It ends the children in the table, not ledger rows that have no entry
// there.
void RunControl::InstallShutdownHook() {
  std::call_once(hook_once_, [shared = shared_, grace = options_.grace] {
    platform::CancelToken token;
    if (platform::CancelOnSignals(token)) return;
    std::thread([shared, grace, token] {
      token.Wait();
      for (const auto& child : shared->table.Records()) {
        TerminateTree(shared->table, child.pid, child.ident, grace);
        shared->ledger.Forget(child.pid);
      }
      // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output
      // is written out first.
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  });
}

// Waits for the child's exit on a thread of its own, then drops it from table and ledger. Stop or
// ReapDuplicates may have removed the same pid already. The captured pointers keep the process
// handle and the log open until then.
void RunControl::StartWaiter(std::int64_t pid, std::shared_ptr<platform::Process> process,
                             std::shared_ptr<platform::AppendFile> log) {
  std::thread([shared = shared_, pid, process, log] {
    process->Wait();
    shared->table.Remove(pid);
    shared->ledger.Forget(pid);
    log->Close();
  }).detach();
}

// Returns "verified", "exited", "stopped", or "" when the rounds run out without a sighting. Call
// it without run_control_mu_ held: stopped() locks that mutex and would deadlock.
std::string RunControl::CheckStarted(std::int64_t pid, const std::string& ident) {
  auto stopped = [this] {
    std::lock_guard<std::mutex> control(run_control_mu_);
    return verifying_stopped_;
  };
  for (int round = 0; round < options_.check_rounds; ++round) {
    std::this_thread::sleep_for(options_.check_interval);
    if (stopped()) return "stopped";
    // The start identity tells the child from a later process with the same pid. The flag is read
    // again because a Stop may have ended the child since the check above, which would otherwise
    // be reported as "exited".
    if (!platform::SameProcess(pid, ident)) return stopped() ? "stopped" : "exited";
    LocalAgents now = FetchLocalAgents(bridge_);
    // A failed query says nothing about the child, so it only uses up a round.
    if (now.failure) continue;
    for (const auto& e : now.doc.agents) {
      if (e.pid == pid && e.serves_current && e.Alive()) return "verified";
    }
  }
  return stopped() ? "stopped" : "";
}

base::Json RunControl::Start() {
  std::unique_lock<std::mutex> control(run_control_mu_);
  // The wait releases the mutex, so Stop can still get in. A second Start continues only after the
  // first one's check and then judges the state afresh.
  verify_done_.wait(control, [this] { return verifying_ == 0; });
  base::Json answer = base::Json::object();
  auto [cli, missing] = ResolveControlCli();
  if (missing) {
    answer["err_code"] = "cli_not_found";
    answer["err_args"] = nullptr;
    return answer;
  }
  CliIdentity identity = JudgeCliVersion(Bridge::RunProgram(cli, {"version"}, bridge_.options().quick_limit),
                                         options_.desktop_commit);
  if (identity.failure) {
    answer["err_code"] = identity.failure.code;
    answer["err_args"] = identity.failure.args;
    answer["cli"] = cli;
    return answer;
  }
  const CurrentConfig config = ReadConfig();
  if (TrimSpace(config.workspace).empty()) {
    answer["err_code"] = "agent_no_workspace";
    return answer;
  }
  // Runs before the lock and the agents are read, so both are looked at after the duplicates are
  // gone.
  auto [reaped, reaped_pids] = ReapDuplicates(config);
  if (reaped > 0) {
    answer["reaped_duplicates"] = reaped;
    answer["reaped_pids"] = reaped_pids;
  }
  LockPeek lock = Peek(options_.roots.config_root, config);
  // An executor may be known by its lock or only by the bridge's list, so both are asked before
  // spawning. A failed list does not prevent the start.
  if (lock.found && lock.alive) {
    answer["code"] = "already_running";
    answer["pid"] = lock.owner.pid;
    answer["cli"] = cli;
    return AttachFreshAgents(std::move(answer));
  }
  std::int64_t stale_pid = 0;
  LocalAgents agents = FetchLocalAgents(bridge_);
  if (!agents.failure) {
    for (const auto& e : agents.doc.agents) {
      if (e.serves_current && e.Alive()) {
        answer["code"] = "already_running";
        answer["pid"] = e.pid;
        answer["cli"] = cli;
        return AttachFreshAgents(std::move(answer));
      }
    }
    for (const auto& e : agents.doc.stale) {
      // Only remembered for the answer, which then says "started_takeover"; nothing is done to the
      // old process here.
      if (SameFold(e.workspace, config.workspace)) {
        stale_pid = e.pid;
        break;
      }
    }
  }
  shared_->ledger.PruneDead();

  // Shared with the waiter thread, which closes it when the child exits.
  auto log = std::make_shared<platform::AppendFile>();
  if (auto opened = platform::AppendFile::Open(shared_->ledger.LogPath()); opened.ok()) {
    *log = std::move(*opened);
  } else {
    answer["err_code"] = "agent_spawn_failed";
    answer["err_args"] = std::vector<std::string>{opened.error().message()};
    return answer;
  }
  platform::ProcessSpec spec;
  spec.program = cli;
  spec.args = {"run", "--interval", "3s"};
  spec.in = platform::Stdio::Null();
  spec.out = platform::OpenFileStdio(log->native(), true);
  spec.err = platform::Stdio::SameAsStdout();
  // A configured path that is not an existing folder is not passed on; dir is then left empty.
  spec.dir = IsFolder(config.path) ? config.path : std::string();
  spec.hide_window = true;
  // The executor keeps serving when the console closes: its tree is its own.
  spec.detached = true;
  auto started = platform::StartProcess(spec);
  if (!started.ok()) {
    log->Close();
    answer["err_code"] = "agent_spawn_failed";
    answer["err_args"] = std::vector<std::string>{started.error().message()};
    return answer;
  }
  std::shared_ptr<platform::Process> process = std::move(*started);
  const std::int64_t pid = process->pid();
  // The identity is taken right after the spawn and stored with the pid, so later checks and
  // terminations can recognize this very process.
  ChildRecord record{pid, cli, config.workspace, ControlKind(config), platform::ProcessStartIdentity(pid)};
  answer["pid"] = pid;
  answer["cli"] = cli;
  // The child is already running, so a ledger failure is reported beside the result instead of
  // ending the start.
  if (Failure f = shared_->ledger.Record(record)) answer["ledger_error"] = f.Message();
  shared_->table.Add(record, process);
  InstallShutdownHook();
  // Comes after Record and Add: a child that exits at once would otherwise be removed first and
  // then entered as a dead one.
  StartWaiter(pid, process, log);

  // The check runs without the lock: a stop meanwhile is answered at once
  // (and ends this child), while another start waits for the check's end.
  verifying_ = pid;
  // Cleared under the mutex, so that a Stop of an earlier child is not taken for a stop of this
  // one.
  verifying_stopped_ = false;
  control.unlock();
  const std::string checked = CheckStarted(pid, record.ident);
  control.lock();
  // Reset under the mutex before the notification, since waiting starts test this value when they
  // wake.
  verifying_ = 0;
  control.unlock();
  verify_done_.notify_all();
  if (checked == "stopped") {
    answer["err_code"] = "agent_stopped";
    return AttachFreshAgents(std::move(answer));
  }
  if (checked == "exited") {
    answer["err_code"] = "agent_exited_early";
    answer["out"] = TailOfFile(shared_->ledger.LogPath(), 2000);
    return AttachFreshAgents(std::move(answer));
  }
  // False when the rounds ran out: the child was still alive at the last look but not yet seen
  // serving, and the answer still counts as started.
  answer["verified"] = checked == "verified";
  if (stale_pid != 0) {
    answer["code"] = "started_takeover";
    answer["stale_pid"] = stale_pid;
  } else {
    answer["code"] = "started";
  }
  if (identity.unverified) answer["version_unverified"] = true;
  if (!identity.commit.empty()) answer["cli_commit"] = identity.commit;
  return AttachFreshAgents(std::move(answer));
}

// Ends the live ledger rows whatever their workspace or kind, unlike ReapDuplicates. It can run
// while Start is checking its child, because Start does not hold the mutex then.
base::Json RunControl::Stop() {
  std::lock_guard<std::mutex> control(run_control_mu_);
  std::vector<LedgerRow> live;
  for (auto& r : shared_->ledger.Snapshot()) {
    if (RowAlive(r)) live.push_back(std::move(r));
  }
  for (const auto& r : live) {
    // Makes CheckStarted report "stopped" instead of "exited" for the child under check.
    if (r.pid == verifying_) verifying_stopped_ = true;
  }
  base::Json answer = base::Json::object();
  if (!live.empty()) {
    std::vector<std::int64_t> pids, leftover;
    for (const auto& r : live) {
      TerminateTree(shared_->table, r.pid, r.ident, options_.grace);
      shared_->table.Remove(r.pid);
      shared_->ledger.Forget(r.pid);
      RemoveStaleLockOf(r.pid);
      pids.push_back(r.pid);
    }
    for (const auto& r : live) {
      // A second look after the terminations: if 40 and 41 were tried and 41 still lives, pids is
      // [40, 41] and leftover_pids is [41].
      if (RowAlive(r)) leftover.push_back(r.pid);
    }
    answer["code"] = "stopped";
    answer["pids"] = pids;
    if (!leftover.empty()) answer["leftover_pids"] = leftover;
    return AttachFreshAgents(std::move(answer));
  }
  LocalAgents agents = FetchLocalAgents(bridge_);
  if (!agents.failure) {
    for (const auto& e : agents.doc.agents) {
      if (e.serves_current && e.Alive()) {
        // An executor that serves this configuration without a live ledger row is reported, not
        // terminated.
        answer["code"] = "not_ours";
        answer["pid"] = e.pid;
        return AttachFreshAgents(std::move(answer));
      }
    }
  }
  answer["code"] = "nothing_to_stop";
  return AttachFreshAgents(std::move(answer));
}

// The handler captures this, so the RunControl must outlive the use of the route table. Error
// answers also go out with status 200; callers have to look at err_code.
void RunControl::AddRoutes(RouteTable& routes) {
  routes.Add("/api/agent/run/", PostOnly(),
             [this](const httplib::Request&, httplib::Response& res, std::string_view action) {
               if (action == "start") {
                 WriteJson(res, Start());
               } else if (action == "stop") {
                 WriteJson(res, Stop());
               } else {
                 base::Json j = base::Json::object();
                 j["err_code"] = "unknown_action";
                 j["err_args"] = std::vector<std::string>{std::string(action)};
                 WriteJson(res, j);
               }
             });
}

}  // namespace desktop
