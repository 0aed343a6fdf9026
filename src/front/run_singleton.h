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
  // The lock could not be taken at all (no root, the folder or the file
  // cannot be made, its record cannot be written: a full disk): the whole
  // refusal text. The start is refused, since nothing would keep a second
  // executor of the workspace from claiming the same tasks.
  std::string unguarded;
};

// Error kinds of a refused start: another executor holds the lock; the lock
// cannot be taken here.
inline constexpr std::string_view kRunLockBusyKind = "run_lock_busy";
inline constexpr std::string_view kRunLockUnavailableKind = "run_lock_unavailable";

// Takes the run lock of the configuration under <root>/locks. When the
// environment keeps the lock from being taken (no root, folder or file
// cannot be made, the record cannot be written) the start is refused
// (`unguarded`); MARROWBAY_ALLOW_MULTI_RUN set to anything but "" or "0"
// switches the gate off. A lock whose owner is no longer alive is taken
// over.
RunSingleton AcquireRunSingletonAt(std::string_view root, const Config& cfg, Io& io,
                                   platform::Os os = platform::HostOs());

// The same under the configuration root of this process. A refusal is an
// error of kind "run_lock_busy" or "run_lock_unavailable" whose text is the
// refusal text; otherwise the release function, empty when the gate was
// switched off (the run goes on without a lock).
base::Result<std::function<void()>> AcquireRunSingleton(const Config& cfg, Io& io);

// Removes the lock only when it still records `pid`.
void ReleaseRunSingleton(const std::string& lock_path, int64_t pid);

// The refusal text. `cfg` may be null; `now` and `self_binary` are passed in
// so the text can be checked exactly.
std::string BusyMessage(const std::string& lock_path, std::string_view reason, const Config* cfg,
                        const runlock::Owner& owner, const base::Time& now,
                        std::string_view self_binary);

// The refusal text of a start whose lock cannot be taken: what failed
// (`problem`) and the way out.
std::string UnguardedMessage(std::string_view problem, std::string_view lock_dir);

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
