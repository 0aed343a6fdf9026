// Putting a finished file in place of another by renaming it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// True when the error is one a rename may meet while another process holds
// the file (on Windows: access denied, sharing and lock violations; on POSIX
// hosts: EBUSY and ETXTBSY, the only errors a rename meets while the file or
// its mount is in use). Looks at the error's system number.
bool ShareViolation(const Error& err);
// The same test on a bare number: Windows error numbers 5, 32 and 33, and
// the POSIX errno values EBUSY and ETXTBSY.
bool IsWindowsShareViolationCode(int code);
bool IsPosixShareViolationCode(int code);

// Renames `from` onto `to`, retrying share violations after 10, 25, 50, 100
// and 250 ms (six attempts in all). Returns the rename's own error unchanged
// ("rename <from> <to>: <system text>"); deletes nothing.
Error Replace(const std::string& from, const std::string& to);

// Hooks for tests: the rename and the sleep used by Replace.
using RenameFn = std::function<Error(const std::string&, const std::string&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
void SetReplaceHooksForTest(RenameFn rename, SleepFn sleep);  // empty = defaults

// Writes data to a temporary file beside `path` (mode `mode` exactly, not
// narrowed by the umask), flushes it to disk, then Replace()s the target and
// flushes the folder (best effort: the target is already replaced then).
// The parent folder is created with 0700 when missing. On failure the
// temporary file is removed and the target is left as it was.
Error WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0600);

// Creates a folder and its parents with mode 0700 for the new ones.
Error MkdirAll(const std::string& path, int mode = 0700);

// Reads a whole file. Errors read like "open /x/y: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
