/*
 * Copies of a gate share one mutex-guarded state, and the first Open or Refuse settles it for
 * good. Wait blocks on that state or on cancellation; a gate without state lets Wait return at
 * once.
 */
#include "runtimes/start_gate.h"

#include <condition_variable>
#include <mutex>

namespace runtimes {

// opened and refused are never both true; opened_at means something only with the first, why only
// with the second.
struct StartGate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  std::chrono::steady_clock::time_point opened_at;
  bool refused = false;
  base::Error why;
};

StartGate StartGate::Shut() {
  StartGate g;
  g.s_ = std::make_shared<State>();
  return g;
}

void StartGate::Open() const {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->refused || s_->opened) return;
    s_->opened = true;
    s_->opened_at = std::chrono::steady_clock::now();
  }
  s_->cv.notify_all();
}

void StartGate::Refuse(base::Error why) const {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->opened || s_->refused) return;
    s_->refused = true;
    // An empty error would make Wait report success, hence the substitute.
    s_->why = why ? std::move(why) : base::Error::New("start refused", "canceled");
  }
  s_->cv.notify_all();
}

base::Error StartGate::Wait(const platform::CancelToken& ctx) const {
  if (!s_) return ctx.Err();
  std::shared_ptr<State> s = s_;
  // The cancellation wakes the wait; the state outlives the callback.
  const int id = ctx.OnCancel([s] {
    // Taking the mutex keeps the wake-up from falling between the waiter's check and its sleep.
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait(lock, [&] { return s->opened || s->refused || ctx.Cancelled(); });
    // A cancelled context still wins over an opened gate.
    if (s->opened) {
      err = ctx.Err();
    } else if (s->refused) {
      err = s->why;
    } else {
      err = ctx.Err();
    }
  }
  ctx.RemoveCallback(id);
  return err;
}

std::optional<std::chrono::steady_clock::time_point> StartGate::OpenedAt() const {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->opened) return std::nullopt;
  return s_->opened_at;
}

}  // namespace runtimes
