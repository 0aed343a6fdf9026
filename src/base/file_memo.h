// An answer about a file (a program's version, say) remembered for as long
// as the file stays the same: looked up again when its size or modification
// time changed (or, when asked, the modification time of the folder it lies
// in: a file added, removed or replaced beside it), when the answer is older
// than a set age, or when told to forget. Answers about a file changed just
// before they were taken are not kept: a rewrite within the file system's
// clock tick would go unseen.
// Thread-safe; the lookup runs outside the lock, so lookups of different
// keys go on side by side, while a caller whose key is being looked up
// already waits for that answer (as fresh as its own would be) instead of
// asking again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
// The modification time of the folder that holds `path`; exists false when
// it cannot be read.
FileStamp StampOfFolderOf(const std::string& path);

// What an answer rests on: the file alone, or the folder it lies in too.
enum class MemoWatch { kFile, kFileAndFolder };

// How long before an answer the file must have last changed for the answer
// to be kept.
inline constexpr std::chrono::seconds kFileMemoSettle{2};

template <typename T>
class FileMemo {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FileMemo(std::chrono::steady_clock::duration maxAge, MemoWatch watch = MemoWatch::kFile)
      : maxAge_(maxAge), watch_(watch) {}

  // The answer for `key`, about the file at `path`: the kept one while it
  // holds, else `ask()`, kept when `keep(answer)` says it is worth keeping.
  T Get(const std::string& key, const std::string& path, const std::function<T()>& ask,
        const std::function<bool(const T&)>& keep) {
    const Stamp before = StampOf(path);
    auto mine = std::make_shared<Flight>();
    {
      std::unique_lock lock(mu_);
      for (;;) {
        const auto t = Now();
        if (auto it = kept_.find(key); it != kept_.end()) {
          const Entry& e = it->second;
          if (before.file.exists && e.stamp == before && t >= e.at && t - e.at < maxAge_) return e.value;
          kept_.erase(it);
        }
        auto f = asking_.find(key);
        if (f == asking_.end()) break;
        const std::shared_ptr<Flight> other = f->second;
        done_.wait(lock, [&] { return other->done; });
        if (other->value) return *other->value;
      }
      asking_.emplace(key, mine);
    }
    const auto fileNow = std::filesystem::file_time_type::clock::now();
    const auto at = Now();
    std::optional<T> value;
    try {
      value.emplace(ask());
    } catch (...) {
      Land(key, mine, std::nullopt, nullptr);
      throw;
    }
    const bool kept = before.file.exists && keep(*value) && before.file.mtime + kFileMemoSettle <= fileNow &&
                      StampOf(path) == before;
    const Entry entry{before, at, *value};
    Land(key, mine, value, kept ? &entry : nullptr);
    return *value;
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
  struct Stamp {
    FileStamp file;
    FileStamp folder;
    bool operator==(const Stamp&) const = default;
  };
  Stamp StampOf(const std::string& path) const {
    return {StampOfFile(path), watch_ == MemoWatch::kFileAndFolder ? StampOfFolderOf(path) : FileStamp{}};
  }
  struct Entry {
    Stamp stamp;
    std::chrono::steady_clock::time_point at;
    T value;
  };
  std::chrono::steady_clock::time_point Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
  }

  // One lookup under way, and its answer once it came (none: it failed).
  struct Flight {
    bool done = false;
    std::optional<T> value;
  };
  void Land(const std::string& key, const std::shared_ptr<Flight>& f, const std::optional<T>& value,
            const Entry* keep) {
    {
      std::lock_guard lock(mu_);
      if (keep != nullptr) kept_.insert_or_assign(key, *keep);
      f->value = value;
      f->done = true;
      if (auto it = asking_.find(key); it != asking_.end() && it->second == f) asking_.erase(it);
    }
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable done_;
  std::chrono::steady_clock::duration maxAge_;
  MemoWatch watch_;
  Clock now_;
  std::map<std::string, Entry> kept_;
  std::map<std::string, std::shared_ptr<Flight>> asking_;
};

}  // namespace base
