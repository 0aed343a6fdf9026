// An answer about a file (a program's version, say) remembered for as long
// as the file stays the same: looked up again when its size or modification
// time changed, when the answer is older than a set age, or when told to
// forget. Answers about a file changed just before they were taken are not
// kept: a rewrite within the file system's clock tick would go unseen.
// Thread-safe; the lookup runs outside the lock, so lookups of different
// files go on side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace base {

struct FileStamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
  bool operator==(const FileStamp&) const = default;
};
// The size and modification time of `path` (links followed); exists false
// when it cannot be read.
FileStamp StampOfFile(const std::string& path);

// How long before an answer the file must have last changed for the answer
// to be kept.
inline constexpr std::chrono::seconds kFileMemoSettle{2};

template <typename T>
class FileMemo {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FileMemo(std::chrono::steady_clock::duration maxAge) : maxAge_(maxAge) {}

  // The answer for `key`, about the file at `path`: the kept one while it
  // holds, else `ask()`, kept when `keep(answer)` says it is worth keeping.
  T Get(const std::string& key, const std::string& path, const std::function<T()>& ask,
        const std::function<bool(const T&)>& keep) {
    const FileStamp before = StampOfFile(path);
    {
      std::lock_guard lock(mu_);
      const auto t = Now();
      if (auto it = kept_.find(key); it != kept_.end()) {
        const Entry& e = it->second;
        if (before.exists && e.stamp == before && t >= e.at && t - e.at < maxAge_) return e.value;
        kept_.erase(it);
      }
    }
    const auto fileNow = std::filesystem::file_time_type::clock::now();
    const auto at = Now();
    T value = ask();
    if (!before.exists || !keep(value) || before.mtime + kFileMemoSettle > fileNow) return value;
    if (StampOfFile(path) != before) return value;
    std::lock_guard lock(mu_);
    kept_.insert_or_assign(key, Entry{before, at, value});
    return value;
  }

  void Forget() {
    std::lock_guard lock(mu_);
    kept_.clear();
  }
  // Tests: the clock the age is measured with (empty: the steady clock).
  void SetClock(Clock now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }

 private:
  struct Entry {
    FileStamp stamp;
    std::chrono::steady_clock::time_point at;
    T value;
  };
  std::chrono::steady_clock::time_point Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
  }

  std::mutex mu_;
  std::chrono::steady_clock::duration maxAge_;
  Clock now_;
  std::map<std::string, Entry> kept_;
};

}  // namespace base
