/*
 * Implements one-way cancellation on a state block that copies of a token share. One mutex guards
 * the flag, the reason and the callback map. Waiters sleep on the condition variable, while
 * callbacks run on the cancelling thread or, when registered late, on the registering one. A child
 * token is tied to its parent by an ordinary callback.
 */
#include "platform/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::string reason;
  int next_id = 1;
  std::map<int, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::Cancel(std::string reason) const {
  std::map<int, std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    s_->reason = reason.empty() ? "canceled" : std::move(reason);
    // Taking the map out under the lock lets each callback run once; from then on RemoveCallback
    // finds nothing to erase.
    run.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  // Callbacks run outside the lock so they may use the token themselves.
  for (auto& [id, fn] : run) fn();
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->cancelled;
}

std::string CancelToken::Reason() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->reason;
}

base::Error CancelToken::Err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->cancelled) return {};
  return base::Error::New("context canceled: " + s_->reason, "canceled");
}

bool CancelToken::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->cancelled; });
}

void CancelToken::Wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->cancelled; });
}

int CancelToken::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->cancelled) {
      int id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Stored ids start at 1, so 0 marks a callback that already ran, and removing it does nothing.
  return 0;
}

void CancelToken::RemoveCallback(int id) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id);
}

CancelToken CancelToken::Child() const {
  CancelToken child;
  std::weak_ptr<State> weak = child.s_;
  // On a cancelled parent this runs at once, so the child is returned already cancelled, with the
  // parent's reason. The weak pointers stop the stored callback from keeping either state alive.
  OnCancel([weak, parent = std::weak_ptr<State>(s_)] {
    auto cs = weak.lock();
    auto ps = parent.lock();
    if (!cs) return;
    CancelToken c;
    c.s_ = cs;
    std::string reason;
    if (ps) {
      std::lock_guard<std::mutex> lock(ps->mu);
      reason = ps->reason;
    }
    c.Cancel(reason);
  });
  return child;
}

}  // namespace platform
