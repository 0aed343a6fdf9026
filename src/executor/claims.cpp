/*
 * Keeps one small JSON file per claimed task under claims/ and one per announced executor under
 * executors/, so that separate processes can see each other through the disk. Judge reads a claim
 * back and weighs its pid and start identity against this process and the running ones; Forget
 * acts on that verdict. OtherLiveExecutor goes through the announcements first and the run locks
 * after them. With an empty root nothing is written or found.
 */
#include "executor/claims.h"

#include <unistd.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "front/runlock.h"
#include "platform/liveness.h"

namespace executor {
namespace {

namespace fs = std::filesystem;

base::Json Encode(const ClaimRecord& r) {
  base::JsonOut out;
  out.Str("task_id", r.task_id);
  out.Str("workspace", r.workspace);
  out.Str("device", r.device);
  out.Int("pid", r.pid);
  out.Str("proc_ident", r.proc_ident);
  out.Time("claimed_at", r.claimed_at);
  return out.take();
}

// False for a file that is missing, over 65536 bytes, torn or without a positive pid; the target
// may then be partly filled.
bool Decode(const std::string& path, ClaimRecord* r) {
  auto data = platform::ReadFile(path);
  if (!data.ok() || data->size() > 64 * 1024) return false;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return false;
  base::JsonIn in(*j, "claim");
  in.Str("task_id", &r->task_id);
  in.Str("workspace", &r->workspace);
  in.Str("device", &r->device);
  in.Int("pid", &r->pid);
  in.Str("proc_ident", &r->proc_ident);
  in.Time("claimed_at", &r->claimed_at);
  return in.error().ok() && r->pid > 0;
}

// The zero byte keeps the two names apart: "ab" with "c" and "a" with "bc" hash different input.
// Only 16 hex digits are kept, so Judge's comparison of the stored names is what catches a
// collision.
std::string Key(const std::string& a, const std::string& b) {
  std::string k = a;
  k.push_back('\0');
  k += b;
  return base::Sha256Hex(k).substr(0, 16);
}

// A recorded executor still runs (a reused pid does not count).
bool Runs(const ClaimRecord& r) {
  // With no start identity on record, the pid alone decides.
  if (r.proc_ident.empty()) return platform::ProcessAlive(static_cast<platform::Pid>(r.pid));
  return platform::SameProcess(static_cast<platform::Pid>(r.pid), r.proc_ident);
}

ClaimRecord Self() {
  ClaimRecord r;
  r.pid = ::getpid();
  r.proc_ident = platform::ProcessStartIdentity(static_cast<platform::Pid>(r.pid));
  r.claimed_at = base::Time::NowUTC();
  return r;
}

}  // namespace

ClaimRegistry::ClaimRegistry(std::string root) : root_(std::move(root)) {}

std::string ClaimRegistry::PathOf(const std::string& workspace, const std::string& task_id) const {
  if (root_.empty()) return {};
  return (fs::path(root_) / "claims" / (Key(workspace, task_id) + ".json")).string();
}

base::Error ClaimRegistry::Record(const std::string& workspace, const std::string& device,
                                  const std::string& task_id) const {
  std::string p = PathOf(workspace, task_id);
  // No root, no record: the caller sees success.
  if (p.empty()) return {};
  ClaimRecord r = Self();
  r.task_id = task_id;
  r.workspace = workspace;
  r.device = device;
  // The record names a running process: it means nothing once the machine
  // has gone down, so it is written whole but not waited onto the disk.
  return platform::WriteFileAtomic(p, base::WriteJsonIndentLine(Encode(r)), 0600, platform::Flush::kNotDurable);
}

void ClaimRegistry::Forget(const std::string& workspace, const std::string& task_id) const {
  if (Judge(workspace, task_id) == Claimer::kThisProcess) Drop(workspace, task_id);
}

void ClaimRegistry::Drop(const std::string& workspace, const std::string& task_id) const {
  std::string p = PathOf(workspace, task_id);
  if (p.empty()) return;
  std::error_code ec;
  fs::remove(p, ec);
}

Claimer ClaimRegistry::Judge(const std::string& workspace, const std::string& task_id, ClaimRecord* out) const {
  std::string p = PathOf(workspace, task_id);
  ClaimRecord r;
  if (p.empty() || !Decode(p, &r) || r.task_id != task_id || r.workspace != workspace) return Claimer::kUnknown;
  if (out) *out = r;
  ClaimRecord me = Self();
  // An equal pid is not enough, since a dead executor's pid may have come round to this process.
  // The recorded start identity then differs, Runs fails and the answer is kDead.
  if (r.pid == me.pid && (r.proc_ident.empty() || r.proc_ident == me.proc_ident)) return Claimer::kThisProcess;
  return Runs(r) ? Claimer::kAlive : Claimer::kDead;
}

// A moved-from Presence has an empty path, so only the last holder removes the file.
ClaimRegistry::Presence::~Presence() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

ClaimRegistry::Presence ClaimRegistry::Announce(const std::string& workspace, const std::string& device) const {
  if (root_.empty()) return Presence();
  ClaimRecord r = Self();
  r.workspace = workspace;
  r.device = device;
  // Named by pid, so a new announcement by the same process replaces the earlier file.
  std::string p = (fs::path(root_) / "executors" / (std::to_string(r.pid) + ".json")).string();
  // A true result is an error; the empty Presence returned then removes nothing.
  if (platform::WriteFileAtomic(p, base::WriteJsonIndentLine(Encode(r)), 0600)) return Presence();
  return Presence(p);
}

bool ClaimRegistry::OtherLiveExecutor(const std::string& workspace, const std::string& device) const {
  if (root_.empty()) return false;
  const int64_t me = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(root_) / "executors", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ClaimRecord r;
    if (it->path().extension() != ".json" || !Decode(it->path().string(), &r)) continue;
    if (r.pid == me) continue;
    if (!Runs(r)) {
      // A separate error code, because a failed removal stored in ec would end the scan.
      std::error_code rm;
      fs::remove(it->path(), rm);
      continue;
    }
    if (r.workspace == workspace && r.device == device) return true;
  }
  // Executors that announce nothing still hold their run lock.
  std::string locks = front::runlock::Dir(root_);
  // Opening the folder sets ec afresh, so a missing executors folder does not keep the locks from
  // being read.
  for (fs::directory_iterator it(locks, ec); !locks.empty() && !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".lock") continue;
    auto owner = front::runlock::Read(it->path().string());
    if (!owner.ok() || owner->pid == me) continue;
    if (owner->workspace == workspace && owner->device == device && front::runlock::Liveness(*owner).alive) return true;
  }
  return false;
}

}  // namespace executor
