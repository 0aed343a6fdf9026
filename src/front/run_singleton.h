// One executor per workspace, project folder and Runtime kind: `run` takes
// the run lock before it starts polling and releases it when it stops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "front/config.h"
#include "front/io.h"
#include "front/runlock.h"
#include "platform/os.h"

namespace front {

// A refused start: another executor holds the lock.
struct RunLockBusy {
  runlock::Owner owner;  // as read; empty when it could not be read
  std::string lock;      // the lock file's path
  std::string why;       // the whole refusal text (the error text)
};

struct RunSingleton {
  std::function<void()> release;   // never empty; a no-op unless this call created the lock
  bool locked = false;             // this call created the lock
  std::optional<RunLockBusy> busy;
};

// Error kind of a refused start.
inline constexpr std::string_view kRunLockBusyKind = "run_lock_busy";

// Takes the run lock of the configuration under <root>/locks. Problems of the
// environment (no root, folder or file cannot be made) are warned about on
// io.err and the run goes on without a lock; MARROWBAY_ALLOW_MULTI_RUN set to
// anything but "" or "0" switches the gate off. A lock whose owner is no
// longer alive is taken over.
RunSingleton AcquireRunSingletonAt(std::string_view root, const Config& cfg, Io& io,
                                   platform::Os os = platform::HostOs());

// The same under the configuration root of this process. A refusal is an
// error of kind "run_lock_busy" whose text is the refusal text; otherwise the
// release function, empty when no lock was taken (the run goes on without).
base::Result<std::function<void()>> AcquireRunSingleton(const Config& cfg, Io& io);

// Removes the lock only when it still records `pid`.
void ReleaseRunSingleton(const std::string& lock_path, int64_t pid);

// The refusal text. `cfg` may be null; `now` and `self_binary` are passed in
// so the text can be checked exactly.
std::string BusyMessage(const std::string& lock_path, std::string_view reason, const Config* cfg,
                        const runlock::Owner& owner, const base::Time& now,
                        std::string_view self_binary);

// The lock folder and the lock file of a configuration under this process's
// configuration root; empty when no root is known.
std::string RunLockDir();
std::string RunLockPath(std::string_view workspace, std::string_view path, std::string_view kind);

// The running program's path (links resolved), and the host name; empty when
// unknown.
std::string SelfBinaryPath();
std::string Hostname();

// "2026-12-14 09:05:03" in the offset the time carries.
std::string FormatLocalStamp(const base::Time& t);

}  // namespace front
