// Putting a finished file in place of another by renaming it, and reading
// and making the files and folders of our own state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// True when the error is one a rename may meet while another process holds
// the file (on Windows: access denied, sharing and lock violations; on POSIX
// hosts: EBUSY and ETXTBSY, the only errors a rename meets while the file or
// its mount is in use). Looks at the error's system number.
bool ShareViolation(const base::Error& err);
// The same test on a bare number: Windows error numbers 5, 32 and 33, and
// the POSIX errno values EBUSY and ETXTBSY.
bool IsWindowsShareViolationCode(int code);
bool IsPosixShareViolationCode(int code);

// Renames `from` onto `to` in one step, replacing the file `to` names when
// there is one; one try. Errors read "rename <from> <to>: <system text>" and
// keep the system's error number.
base::Error RenameOver(const std::string& from, const std::string& to);

// The rename and the pause between tries of Replace; empty: RenameOver and
// a real sleep (a caller that must see the retries passes its own).
using RenameFn = std::function<base::Error(const std::string&, const std::string&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
struct ReplaceSteps {
  RenameFn rename;
  SleepFn sleep;
};

// Renames `from` onto `to`, retrying share violations after 10, 25, 50, 100
// and 250 ms (six attempts in all). Returns the rename's own error unchanged
// ("rename <from> <to>: <system text>"); deletes nothing.
base::Error Replace(const std::string& from, const std::string& to, const ReplaceSteps& steps = {});

// Flushes a folder's entries (new names, renames) to disk. Windows keeps no
// such flush for a folder: an error of kind "unsupported" there.
base::Error SyncFolder(const std::string& dir);

// Whether WriteFileAtomic flushes to disk: kDurable for files that must
// outlive a crash of the machine (state files); kNotDurable for files that
// matter only while their run lasts (a run's gate folder), where readers
// still never see a half-written file but no flush is waited for.
enum class Flush { kDurable, kNotDurable };

// Writes data to a temporary file beside `path` (mode `mode` exactly, not
// narrowed by the umask), flushes it to disk, then Replace()s the target and
// flushes the folder (best effort: the target is already replaced then).
// The parent folder is created with 0700 when missing. On failure the
// temporary file is removed and the target is left as it was. With
// Flush::kNotDurable neither the file nor the folder is flushed.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0600,
                            Flush flush = Flush::kDurable, const ReplaceSteps& steps = {});

// Creates a folder and its parents with mode 0700 for the new ones.
base::Error MkdirAll(const std::string& path, int mode = 0700);

// Reads a whole file. Errors read like "open /x/y: no such file or directory".
base::Result<std::string> ReadFile(const std::string& path);

// The largest state file of ours read whole (config.json, archive files,
// the local state stamp, run locks, caches, session links).
inline constexpr std::size_t kStateFileMax = 4u << 20;
// Reads a whole state file. Such files lie in folders that a Runtime can
// write, so only a regular file is read: a FIFO, socket, device or folder in
// its place is refused at once without waiting on it (kind "not_regular"),
// and a file above `max_bytes` is refused (kind "too_large"), both with a
// sentence naming the file. A missing file gives the system's error of open.
base::Result<std::string> ReadStateFile(const std::string& path, std::size_t max_bytes = kStateFileMax);

}  // namespace platform
