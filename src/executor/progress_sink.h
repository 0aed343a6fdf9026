// The live feed of a turn: progress items echoed to the terminal, a phase
// item when the kind of work changes, posts to the gateway at most every
// interval (numbered by a sequence that continues across the turns of a
// task), a heartbeat after a quiet minute, and the count of web calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "executor/printer.h"
#include "gateway/client.h"
#include "gateway/clock.h"
#include "platform/cancel.h"
#include "vocab/progress_item.h"

namespace executor {

struct WebEvidence {
  bool used = false;
  int count = 0;
  std::string what;
  std::string first_at;  // RFC 3339, empty when none was counted
  std::string last_at;
};

class ProgressSink {
 public:
  // With an interval above 0 a tick thread posts every interval. `clock`
  // null: the client's clock.
  ProgressSink(const platform::CancelToken& ctx, gateway::Client& client, Printer& out, std::string task_id,
               std::chrono::milliseconds every, gateway::Clock* clock = nullptr);
  ~ProgressSink();
  ProgressSink(const ProgressSink&) = delete;
  ProgressSink& operator=(const ProgressSink&) = delete;

  // An item that counts as work (web calls are counted).
  void Push(const std::string& kind, const std::string& action, const std::string& detail = "");
  // An item that is never counted as a web call.
  void PushNote(const std::string& kind, const std::string& action, const std::string& detail = "");
  // Stops the tick thread (once) and posts what is pending.
  void Flush();
  // One tick: posts what is pending, or a heartbeat after a quiet minute.
  void Send();
  int64_t NextSeq();
  // Moves the sequence up to n (never down).
  void ResumeSeq(int64_t n);
  WebEvidence Web();

 private:
  void PushCounting(const std::string& kind, const std::string& action, const std::string& detail, bool count);
  // Under mu_: the heartbeat item due at `now`, when one is.
  bool HeartbeatLocked(gateway::TimePoint now, vocab::ProgressItem* item);
  void TickLoop();

  platform::CancelToken ctx_;
  gateway::Client& client_;
  Printer& out_;
  std::string task_id_;
  std::chrono::milliseconds every_;
  gateway::Clock& clock_;

  std::mutex mu_;
  std::vector<vocab::ProgressItem> pending_;
  gateway::TimePoint last_at_{};
  int web_count_ = 0;
  base::Time web_first_, web_last_;
  std::string web_what_;
  int64_t seq_ = 0;
  std::string phase_kind_;
  gateway::TimePoint started_at_, last_event_at_;
  int beats_ = 0;

  // Shared with the wake-up registered on the context, which may run on the
  // cancelling thread after the sink is gone.
  struct Stop {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
  std::thread ticker_;
};

// Trimmed, each line end replaced by " ⏎ ", cut to 100 characters and "…".
std::string ClipTermDetail(std::string_view text);

// The phase label of a kind; empty for kinds without one.
std::string PhaseLabel(std::string_view kind);

}  // namespace executor
