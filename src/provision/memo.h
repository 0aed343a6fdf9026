// A remembered answer that is looked up again once it is older than a set
// age, or when told to forget it. Thread-safe; the lookup runs under the
// lock, so concurrent callers wait for one lookup instead of each doing it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace provision {

template <typename T>
class Memo {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Memo(std::function<T()> lookup, std::chrono::steady_clock::duration maxAge,
       Clock now = [] { return std::chrono::steady_clock::now(); })
      : lookup_(std::move(lookup)), maxAge_(maxAge), now_(std::move(now)) {}

  T Get() {
    std::lock_guard lock(mu_);
    const auto t = now_();
    if (!value_ || t - at_ >= maxAge_ || t < at_) {
      value_ = lookup_();
      at_ = t;
    }
    return *value_;
  }

  void Forget() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  std::mutex mu_;
  std::function<T()> lookup_;
  std::chrono::steady_clock::duration maxAge_;
  Clock now_;
  std::optional<T> value_;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace provision
