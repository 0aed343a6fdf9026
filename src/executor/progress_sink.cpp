/*
 * Collects progress items, echoes them to the terminal and posts them in batches to the gateway.
 * Push and PushNote queue items under mu_, and Send swaps the queue out and posts it after
 * unlocking; Send is reached from a push, the tick thread or Flush. When the queue is empty, Send
 * may post a heartbeat instead. Stopping the tick thread uses a separate mutex and condition
 * variable in stop_.
 */
#include "executor/progress_sink.h"

#include "base/unicode.h"
#include "executor/terminal_plain.h"
#include "gateway/tasks.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

constexpr auto kQuiet = std::chrono::seconds(60);

}  // namespace

std::string PhaseLabel(std::string_view kind) {
  if (kind == "read") return "读代码 / 资料";
  if (kind == "edit") return "改代码";
  if (kind == "test") return "跑测试";
  if (kind == "shell") return "跑命令";
  if (kind == "think") return "思考 / 生成";
  if (kind == "context") return "上下文切换";
  return {};
}

std::string ClipTermDetail(std::string_view text) {
  std::string t(vocab::text::TrimSpace(text));
  std::string joined;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The CR of a CRLF is skipped, so "a\r\nb" and "a\nb" both give "a ⏎ b".
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    if (t[i] == '\n') {
      joined += " ⏎ ";
    } else {
      joined += t[i];
    }
  }
  // Counted in runes, not bytes, so multi-byte text is not cut inside a character; the "…" comes
  // on top of the 100.
  if (base::RuneCount(joined) > 100) return base::ClipRunes(joined, 100) + "…";
  return joined;
}

ProgressSink::ProgressSink(const platform::CancelToken& ctx, gateway::Client& client, Printer& out,
                           std::string task_id, std::chrono::milliseconds every, gateway::Clock* clock)
    : ctx_(ctx), client_(client), out_(out), task_id_(std::move(task_id)), every_(every),
      clock_(clock ? *clock : client.clock()) {
  started_at_ = last_event_at_ = clock_.Now();
  if (every_.count() > 0) ticker_ = std::thread([this] { TickLoop(); });
}

// Stops and joins the tick thread but posts nothing; items still pending are dropped unless Flush
// ran before.
ProgressSink::~ProgressSink() {
  {
    std::lock_guard<std::mutex> lock(stop_->mu);
    stop_->stopped = true;
  }
  stop_->cv.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ProgressSink::TickLoop() {
  std::shared_ptr<Stop> st = stop_;
  // The callback captures the shared Stop and not `this`. Taking the lock before notifying keeps
  // the wake-up from falling between the loop's check of its condition and its sleep.
  int cb = ctx_.OnCancel([st] {
    std::lock_guard<std::mutex> lock(st->mu);
    st->cv.notify_all();
  });
  while (true) {
    {
      std::unique_lock<std::mutex> lock(st->mu);
      // True at once when already stopped or cancelled; a plain timeout falls through to Send.
      st->cv.wait_for(lock, every_, [&] { return st->stopped || ctx_.Cancelled(); });
      if (st->stopped || ctx_.Cancelled()) break;
    }
    Send();
  }
  ctx_.RemoveCallback(cb);
}

void ProgressSink::Push(const std::string& kind, const std::string& action, const std::string& detail) {
  PushCounting(kind, action, detail, true);
}

void ProgressSink::PushNote(const std::string& kind, const std::string& action, const std::string& detail) {
  PushCounting(kind, action, detail, false);
}

void ProgressSink::PushCounting(const std::string& kind, const std::string& action, const std::string& detail,
                                bool count) {
  if (action.empty()) return;
  bool send_now = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gateway::TimePoint now = clock_.Now();
    if (kind == "web" && count) {
      ++web_count_;
      // The first call fixes the start time and the description; later ones move only web_last_
      // and the count.
      if (web_first_.IsZero()) {
        web_first_ = base::Time::NowUTC();
        web_what_ = detail.empty() ? action : detail;
      }
      web_last_ = base::Time::NowUTC();
    }
    last_event_at_ = now;
    // A new item ends the quiet spell, so the next heartbeat is again measured from this event.
    beats_ = 0;
    std::string label = PhaseLabel(kind);
    // Kinds without a label leave phase_kind_ alone: read, web, read announces the reading phase
    // once.
    if (!label.empty() && kind != phase_kind_) {
      phase_kind_ = kind;
      pending_.push_back(vocab::ProgressItem{"phase", "进入「" + label + "」阶段", ""});
      out_.Line("  ▶ 进入「" + label + "」阶段");
    }
    pending_.push_back(vocab::ProgressItem{kind, action, detail});
    out_.Line("  · " + Safe(PlainForTerminal(action)));
    if (!detail.empty()) out_.Line("    └ " + Safe(PlainForTerminal(ClipTermDetail(detail))));
    send_now = now - last_at_ >= every_;
  }
  // Called after the block has released mu_, because Send locks it again.
  if (send_now) Send();
}

bool ProgressSink::HeartbeatLocked(gateway::TimePoint now, vocab::ProgressItem* item) {
  if (now - last_event_at_ < kQuiet) return false;
  // The first beat needs 60 s without an event, later ones also 60 s since the last post. With 20
  // s ticks and the last event at 0, beats go out at 60 and 120, not at 80 or 100.
  if (beats_ > 0 && now - last_at_ < kQuiet) return false;
  ++beats_;
  auto mins = [](gateway::Duration d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); };
  item->kind = "alive";
  item->action = "仍在执行（已 " + std::to_string(mins(now - started_at_)) + " 分钟）";
  item->detail = "执行体还活着；距离上一次动作已经 " + std::to_string(mins(now - last_event_at_)) +
                 " 分钟。这段安静通常是模型在一次长回合里思考或生成，期间不调用工具、因此没有可报的动作。心跳一旦停下，说明执行体本身没了。";
  return true;
}

void ProgressSink::Send() {
  std::vector<vocab::ProgressItem> items;
  int64_t first = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gateway::TimePoint now = clock_.Now();
    if (pending_.empty()) {
      vocab::ProgressItem beat;
      if (!HeartbeatLocked(now, &beat)) return;
      pending_.push_back(std::move(beat));
    }
    items.swap(pending_);
    last_at_ = now;
    // Numbers are reserved together with the batch: at seq_ 5, three items go out from 5 and the
    // next batch starts at 8. A failed post neither requeues its items nor gives the numbers back.
    first = seq_;
    seq_ += static_cast<int64_t>(items.size());
  }
  if (auto err = gateway::PostProgress(client_, ctx_, task_id_, first, items)) {
    out_.Line("  ⚠️ 进度没送到手机上（不影响执行）: " + Safe(err.message()));
  }
}

void ProgressSink::Flush() {
  {
    std::lock_guard<std::mutex> lock(stop_->mu);
    stop_->stopped = true;
  }
  stop_->cv.notify_all();
  // A thread cannot join itself, hence the id check. Joining before the last Send means no tick is
  // still posting beside it.
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
  Send();
}

int64_t ProgressSink::NextSeq() {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

void ProgressSink::ResumeSeq(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // With seq_ at 8, resuming at 5 changes nothing and at 12 continues from 12, so numbers already
  // used are not handed out again.
  if (n > 0 && n > seq_) seq_ = n;
}

WebEvidence ProgressSink::Web() {
  std::lock_guard<std::mutex> lock(mu_);
  WebEvidence w;
  w.count = web_count_;
  w.used = web_count_ > 0;
  w.what = web_what_;
  if (!web_first_.IsZero()) w.first_at = base::FormatRFC3339(web_first_);
  if (!web_last_.IsZero()) w.last_at = base::FormatRFC3339(web_last_);
  return w;
}

}  // namespace executor
