// Which executor holds which claimed task. Several executors of one device
// may run at once (another Runtime kind, another folder, multi-run mode, the
// desktop console); a task claimed by one of them must never be handed back
// by another. Each executor records its claims (pid and process start
// identity) and its own presence under the configuration root; at start-up
// a task claimed by this device is requeued only when the executor that
// claimed it is gone, or when nobody knows who claimed it and no other
// executor of this device and workspace is running.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace executor {

struct ClaimRecord {
  std::string task_id;
  std::string workspace;
  std::string device;
  int64_t pid = 0;
  std::string proc_ident;
  base::Time claimed_at;
};

enum class Claimer {
  kThisProcess,  // recorded by this very process
  kAlive,        // another executor that still runs
  kDead,         // the recording executor is gone
  kUnknown,      // no readable record
};

class ClaimRegistry {
 public:
  // `root` is the configuration root; an empty root records nothing and
  // knows nothing.
  explicit ClaimRegistry(std::string root);

  std::string PathOf(const std::string& workspace, const std::string& task_id) const;
  // Records that this process claimed the task (written whole, 0600).
  base::Error Record(const std::string& workspace, const std::string& device, const std::string& task_id) const;
  // Removes the record when it names this process.
  void Forget(const std::string& workspace, const std::string& task_id) const;
  // Removes the record whatever it names (after a requeue).
  void Drop(const std::string& workspace, const std::string& task_id) const;
  Claimer Judge(const std::string& workspace, const std::string& task_id, ClaimRecord* rec = nullptr) const;

  // This process as a running executor of the workspace and device, until
  // the returned object is dropped.
  class Presence {
   public:
    Presence() = default;
    explicit Presence(std::string path) : path_(std::move(path)) {}
    ~Presence();
    Presence(Presence&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    Presence& operator=(Presence&&) = delete;

   private:
    std::string path_;
  };
  Presence Announce(const std::string& workspace, const std::string& device) const;
  // Another live executor of this workspace and device announced itself
  // (or holds a run lock). Records of dead executors are removed.
  bool OtherLiveExecutor(const std::string& workspace, const std::string& device) const;

 private:
  std::string root_;
};

}  // namespace executor
