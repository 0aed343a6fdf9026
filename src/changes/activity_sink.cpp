/*
 * Takes activity events from the run's threads, normalises and counts them, and posts them in
 * numbered batches from one background thread. An event goes from Emit through Accept into
 * pending_; Send numbers the pending events and moves them to outbox_, and SenderLoop posts the
 * batches in order. One mutex guards all the changing state and is released during a post, so
 * emitting does not wait for the network. Flush ends any hold, waits a bounded time for the outbox
 * to empty and then reports what was dropped or lost.
 */
#include "changes/activity_sink.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "gateway/client.h"

namespace changes {

namespace {

bool AsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects forward slashes, so Windows paths must be converted first. A drive needs the slash after
// its colon: "C:/x" is absolute, "C:x" is not.
bool IsAbsPath(std::string_view s, bool win) {
  if (!s.empty() && s[0] == '/') return true;
  return win && s.size() >= 3 && AsciiAlpha(s[0]) && s[1] == ':' && s[2] == '/';
}

// "/"-separated path with "." and ".." parts resolved; the root ("/" or
// "C:") kept in front.
std::string LexClean(std::string_view p, bool win) {
  std::string root;
  if (win && p.size() >= 2 && AsciiAlpha(p[0]) && p[1] == ':') {
    root = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  }
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // A ".." removes the part before it. With nothing to remove it vanishes under an absolute root
    // but stays in a relative path: "/w/proj/../other" becomes "/w/other", while "../a" is
    // unchanged.
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = root + (abs ? "/" : "");
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

// Folds ASCII letters only, byte by byte, so equal texts have equal lengths and Rel can cut one
// path at the length of the other's prefix.
bool SameText(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (fold) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

}  // namespace

base::Error PostActivity(gateway::Client& c, const gateway::Ctx& ctx, const std::string& task_id, int attempt,
                         int64_t first_seq, const std::vector<ActivityEvent>& events) {
  if (events.empty()) return {};
  if (auto err = gateway::CheckTaskID(task_id)) return err;
  auto url = c.Url("/commands/" + gateway::PathEscape(task_id) + "/activity");
  if (!url.ok()) return url.error();
  base::Json body = base::Json::object();
  body["attempt"] = attempt;
  base::Json list = base::Json::array();
  for (const auto& e : events) list.push_back(ToJson(e));
  body["events"] = std::move(list);
  // The key is left out when the client knows no execution for the task.
  std::string exec = c.ExecutionOf(task_id);
  if (!exec.empty()) body["execution_id"] = exec;
  body["seq"] = first_seq;
  std::string ignored;
  return c.Do(ctx, "POST", *url, &body, &ignored);
}

PostFn GatewayActivityPoster(gateway::Client& c, platform::CancelToken run, std::string task_id, int attempt,
                             gateway::Duration limit) {
  // The client is captured by reference and must outlive the returned function. The deadline is
  // computed inside the call, so each post gets the full limit however late it starts.
  return [&c, run, task_id = std::move(task_id), attempt, limit](int64_t first,
                                                                  const std::vector<ActivityEvent>& batch) {
    // A copy sent again by the transport carries the same sequence number.
    gateway::Ctx ctx{run, c.clock().Now() + limit, gateway::Resend::kAllowed};
    return PostActivity(c, ctx, task_id, attempt, first, batch);
  };
}

ActivitySink::ActivitySink(std::string task_id, int attempt, std::string dir, PostFn post, SinkOptions opts)
    : task_id_(std::move(task_id)),
      attempt_(attempt),
      dir_(std::move(dir)),
      post_(std::move(post)),
      opts_(opts),
      clock_(opts.clock ? opts.clock : &gateway::RealClock()),
      out_(opts.out ? opts.out : &std::cout) {}

// Batches still queued are given up, and pending events that were never sent go with them; call
// Flush first to deliver them. The join waits for a post already under way to return.
ActivitySink::~ActivitySink() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (const auto& b : outbox_) ev_.lost += static_cast<int64_t>(b.events.size());
    outbox_.clear();
  }
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

// Reads only members that never change after construction, so it needs no lock and Accept can call
// it while holding mu_.
std::string ActivitySink::Rel(std::string_view path) const {
  if (path.empty()) return {};
  const bool win = opts_.os == platform::Os::kWindows;
  std::string p(path);
  std::string d = dir_;
  if (win) {
    for (char& ch : p)
      if (ch == '\\') ch = '/';
    for (char& ch : d)
      if (ch == '\\') ch = '/';
  }
  if (d.empty() || !IsAbsPath(p, win) || !IsAbsPath(d, win)) return p;
  std::string cp = LexClean(p, win), cd = LexClean(d, win);
  if (SameText(cp, cd, win)) return ".";
  // The closing slash keeps "/w/project/x" from counting as inside "/w/proj". On Windows
  // "c:/W/proj/src/a.go" matches the prefix "C:/w/proj/" without regard to case, and cutting its
  // 10 characters leaves "src/a.go".
  std::string prefix = cd.back() == '/' ? cd : cd + "/";
  if (cp.size() > prefix.size() && SameText(std::string_view(cp).substr(0, prefix.size()), prefix, win)) {
    return cp.substr(prefix.size());
  }
  // A path outside the folder is returned unresolved, with any ".." parts still in it.
  return p;
}

// The caller holds mu_. The cap is checked before anything else, so an event past it changes no
// counter but dropped.
void ActivitySink::Accept(ActivityEvent e) {
  if (ev_.total >= opts_.cap) {
    ++ev_.dropped;
    return;
  }
  if (e.kind.empty() || e.evidence.empty()) return;
  e.task_id = task_id_;
  if (e.ts.zero) e.ts = base::Time::NowUTC();
  e.path = Rel(e.path);
  e.to_path = Rel(e.to_path);
  if (e.evidence == evidence::kFsWatch) {
    if (!ev_.degraded.empty()) {
      ++ev_.dropped;
      return;
    }
    // Paths are already in Rel form here, so a tool's "/w/a.txt" and the watcher's "a.txt" match.
    // The tool call must have been accepted earlier for the disk event to become a SAVE.
    if ((e.kind == kind::kCreate || e.kind == kind::kModify) && ev_.tool_touched.count(e.path)) e.kind = kind::kSave;
  } else if (e.evidence == evidence::kProcessExec) {
    if (e.outcome == outcome::kOk || e.outcome == outcome::kFailed) ++ev_.proc_execs;
    if (e.kind == kind::kVerify || e.kind == kind::kBuild) {
      if (e.outcome == outcome::kOk) {
        ++ev_.verify_ok;
      } else if (e.outcome == outcome::kFailed) {
        ++ev_.verify_failed;
        if (ev_.verify_failed_why.empty()) ev_.verify_failed_why = ClipActivityDetail(e.detail);
      }
    }
  } else if (e.evidence == evidence::kToolCall) {
    // An empty or unknown outcome counts as a successful call; only successful writes enter
    // tool_touched.
    bool bad = e.outcome == outcome::kFailed || e.outcome == outcome::kDenied;
    if (bad) {
      ++ev_.tool_calls_failed;
      if (ev_.tool_calls_failed_why.empty()) ev_.tool_calls_failed_why = ToolFailureWhy(e);
    } else {
      ++ev_.tool_calls;
      if (!e.path.empty() && IsWriteKind(e.kind)) ev_.tool_touched.insert(e.path);
    }
  }
  // Set after the counting above, so that ToolFailureWhy cannot take the overlap note for the
  // reason of a failure.
  if (!ev_.degraded.empty() && e.note.empty()) e.note = ev_.degraded;
  pending_.push_back(std::move(e));
  ++ev_.total;
}

void ActivitySink::Emit(std::vector<ActivityEvent> events) {
  if (events.empty()) return;
  bool due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : events) Accept(std::move(e));
    // The first send is due at once, later ones when opts_.every has passed since the last. There
    // is no timer: events that are not due wait for a later Emit, Send or Flush.
    due = !last_at_ || clock_->Now() - *last_at_ >= opts_.every;
  }
  // Send locks mu_ itself, so the lock above must have been released by now.
  if (due) Send();
}

void ActivitySink::MarkJournalWrites() {
  std::lock_guard<std::mutex> lock(mu_);
  ev_.journal_writes = true;
}

void ActivitySink::MarkOverlapped() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ev_.degraded.empty()) ev_.degraded = std::string(kOverlappedNote);
}

void ActivitySink::AddDropped(int64_t n) {
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  ev_.dropped += n;
}

void ActivitySink::SeedTouched(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& p : paths)
    if (!p.empty()) ev_.tool_touched.insert(Rel(p));
}

RunEvidence ActivitySink::Evidence() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ev_;
}

std::size_t ActivitySink::PendingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

void ActivitySink::StartSenderLocked() {
  if (!sender_.joinable()) sender_ = std::thread([this] { SenderLoop(); });
}

void ActivitySink::Send() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty() || !post_ || stop_) return;
    Batch b;
    b.events = std::move(pending_);
    pending_.clear();
    last_at_ = clock_->Now();
    b.first = seq_;
    // Numbering and queueing happen under one lock, so batches stand in the outbox in number order
    // without gaps.
    for (auto& e : b.events) e.seq = seq_++;
    outbox_.push_back(std::move(b));
    StartSenderLocked();
  }
  cv_.notify_all();
}

void ActivitySink::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  ++held_;
}

void ActivitySink::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_ > 0) --held_;
  }
  cv_.notify_all();
}

void ActivitySink::SenderLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // stop_ wins over a hold, so the destructor cannot be blocked by a missing Release.
    cv_.wait(lock, [&] { return stop_ || (!outbox_.empty() && held_ == 0); });
    if (outbox_.empty()) break;
    Batch b = std::move(outbox_.front());
    outbox_.pop_front();
    // The batch has left the outbox but is not delivered yet; without this flag Flush would take
    // an empty outbox for finished work.
    posting_ = true;
    lock.unlock();
    base::Error err = post_(b.first, b.events);
    if (err) *out_ << "  ⚠️ 执行动作没送到手机上（不影响执行）: " << err.message() << "\n" << std::flush;
    lock.lock();
    posting_ = false;
    // A failed batch is not queued again; its events count as lost and the next batch goes on.
    if (err) ev_.lost += static_cast<int64_t>(b.events.size());
    cv_.notify_all();
  }
}

void ActivitySink::Flush() {
  Send();
  std::unique_lock<std::mutex> lock(mu_);
  if (held_ > 0) {
    held_ = 0;
    cv_.notify_all();
  }
  if (flushed_) return;
  flushed_ = true;
  auto settled = [&] { return outbox_.empty() && !posting_; };
  auto settle = [&] {
    // On a timeout only queued batches are counted here. The one being posted is counted by
    // SenderLoop if it fails.
    if (cv_.wait_for(lock, opts_.flush_wait, settled)) return;
    for (const auto& b : outbox_) ev_.lost += static_cast<int64_t>(b.events.size());
    outbox_.clear();
  };
  settle();
  const int64_t dropped = ev_.dropped, lost = ev_.lost;
  const std::string reason = ev_.degraded.empty() ? "超过单趟上限或单节拍上限" : ev_.degraded;
  std::string detail;
  if (dropped > 0) {
    *out_ << "  ⓘ 这一趟有 " << dropped << " 条动作没进清单（" << reason << "）\n";
    detail = "这一趟有 " + std::to_string(dropped) + " 条动作没进清单（" + reason + "）";
  }
  if (lost > 0) {
    *out_ << "  ⓘ 这一趟有 " << lost << " 条动作没送到手机上（上报失败或超时）\n";
    detail += (detail.empty() ? "" : "；") + std::string("这一趟有 ") + std::to_string(lost) +
              " 条动作没送到手机上（上报失败或超时）";
  }
  *out_ << std::flush;
  if (detail.empty() || !post_) return;
  // The closing account of what is missing from the list goes out even past
  // the cap and while degraded: the phone must know the list is incomplete.
  ActivityEvent e;
  e.task_id = task_id_;
  e.ts = base::Time::NowUTC();
  e.kind = kind::kVerify;
  e.evidence = evidence::kFsWatch;
  e.outcome = outcome::kUnknown;
  e.detail = std::move(detail);
  e.note = "动作清单不完整";
  // Takes the next number after the accepted events. The event bypasses Accept, so total does not
  // include it.
  e.seq = seq_++;
  Batch b;
  b.first = e.seq;
  b.events.push_back(std::move(e));
  outbox_.push_back(std::move(b));
  StartSenderLocked();
  cv_.notify_all();
  // Waits up to flush_wait a second time, so a Flush with losses can take twice that long.
  settle();
}

}  // namespace changes
