// A cancellation token that ends with its parent or, at the latest, after a
// time limit (reason "deadline exceeded").
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/cancel.h"

namespace toolchannel {

class Deadline {
 public:
  Deadline(const platform::CancelToken& parent, std::chrono::milliseconds limit) : token_(parent.Child()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return stop_; })) token_.Cancel("deadline exceeded");
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  const platform::CancelToken& token() const { return token_; }

 private:
  platform::CancelToken token_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread timer_;
};

}  // namespace toolchannel
