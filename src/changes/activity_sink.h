// The activity sink of one run of a task: stamps, normalises, counts and
// batches the run's activity events and posts them to the gateway. Posts run
// on a sender thread of the sink, so a slow or failing gateway never holds
// up the threads that emit (the Runtime's output reader among them). What
// could not reach the gateway (over the cap, disk evidence while degraded,
// the watcher's overflow, failed posts) is counted, printed at Flush and
// sent to the gateway as one closing event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "changes/activity_event.h"
#include "gateway/clock.h"
#include "platform/cancel.h"
#include "platform/os.h"

namespace gateway {
class Client;
}

namespace changes {

inline constexpr int kActivityCap = 5000;
inline constexpr std::string_view kOverlappedNote =
    "这一趟与本机另一条命令在同一个工作目录里重叠跑过 —— 文件系统那条证据说不清是谁写的，已经只保留工具调用证据";

// Posts one batch whose first event has number `first_seq`.
using PostFn = std::function<base::Error(int64_t first_seq, const std::vector<ActivityEvent>& batch)>;

// POST …/commands/<task>/activity with attempt, events, execution_id (when
// the client knows one) and seq. No events: success without a request.
base::Error PostActivity(gateway::Client& c, const gateway::Ctx& ctx, const std::string& task_id, int attempt,
                         int64_t first_seq, const std::vector<ActivityEvent>& events);
// A PostFn over PostActivity under the run's cancellation, each post limited
// to `limit`.
PostFn GatewayActivityPoster(gateway::Client& c, platform::CancelToken run, std::string task_id, int attempt,
                             gateway::Duration limit = std::chrono::seconds(15));

struct SinkOptions {
  gateway::Clock* clock = nullptr;  // RealClock() when null
  gateway::Duration every = std::chrono::milliseconds(800);
  int cap = kActivityCap;
  std::ostream* out = nullptr;  // standard output when null
  // How long Flush waits for batches still being posted.
  std::chrono::milliseconds flush_wait{20000};
  platform::Os os = platform::HostOs();
};

// What the run did, as the accepted events show it.
struct RunEvidence {
  int64_t tool_calls = 0;
  int64_t tool_calls_failed = 0;
  std::string tool_calls_failed_why;
  int64_t proc_execs = 0;
  int64_t verify_failed = 0;
  int64_t verify_ok = 0;
  std::string verify_failed_why;
  std::set<std::string> tool_touched;
  bool journal_writes = false;
  std::string degraded;
  int64_t dropped = 0;  // refused by a limit or while degraded
  int64_t lost = 0;     // accepted, but their post failed or never left
  int64_t total = 0;
};

class ActivitySink {
 public:
  // `post` null: nothing is ever posted; accepted events stay pending.
  ActivitySink(std::string task_id, int attempt, std::string dir, PostFn post, SinkOptions opts = {});
  ~ActivitySink();
  ActivitySink(const ActivitySink&) = delete;
  ActivitySink& operator=(const ActivitySink&) = delete;

  void Emit(std::vector<ActivityEvent> events);
  void MarkJournalWrites();
  void MarkOverlapped();
  // A path in the form the phone shows: inside the working folder relative,
  // otherwise as given; "\" read as "/" on Windows.
  std::string Rel(std::string_view path) const;
  // Hands the pending events to the sender as one batch.
  void Send();
  // While held, the sender posts nothing: batches wait in their order until
  // every Hold has its Release (a post of another stream that must reach the
  // gateway first is under way). Flush ends every hold.
  void Hold();
  void Release();
  // Sends what is pending, waits for the sender (at most flush_wait), prints
  // and posts what was dropped or lost. Later calls only send.
  void Flush();
  void AddDropped(int64_t n);
  void SeedTouched(const std::vector<std::string>& paths);
  RunEvidence Evidence() const;
  std::size_t PendingCount() const;
  int attempt() const { return attempt_; }

 private:
  struct Batch {
    int64_t first = 0;
    std::vector<ActivityEvent> events;
  };
  void Accept(ActivityEvent e);
  void SenderLoop();
  void StartSenderLocked();

  const std::string task_id_;
  const int attempt_;
  const std::string dir_;
  PostFn post_;
  SinkOptions opts_;
  gateway::Clock* clock_;
  std::ostream* out_;

  mutable std::mutex mu_;
  std::vector<ActivityEvent> pending_;
  int64_t seq_ = 0;
  std::optional<gateway::TimePoint> last_at_;
  RunEvidence ev_;
  bool flushed_ = false;

  // Sender state, under mu_.
  std::deque<Batch> outbox_;
  bool posting_ = false;
  bool stop_ = false;
  int held_ = 0;
  std::condition_variable cv_;
  std::thread sender_;
};

}  // namespace changes
