// Facts about this process and the user it runs as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

// The full path of the running program, symbolic links resolved.
base::Result<std::string> ExecutablePath();
Pid CurrentPid();
// The user id this process acts as (the effective one), as FileInfo::owner
// gives a file's owner. Windows: 0, as every file's owner reads there.
std::uint32_t CurrentUserId();
// The user's home folder: HOME (USERPROFILE on Windows) when set and not
// blank, else the account database.
base::Result<std::string> HomeDir();
base::Result<std::string> HostName();
base::Result<std::string> CurrentDir();
// TMPDIR (the system's temporary folder on Windows), else /tmp.
std::string TempDir();
// The characters that end a folder's name in a path: "/" on POSIX, "\\" and
// "/" on Windows.
std::string_view PathSeparators();
// Whether this process acts as the superuser: POSIX, effective user id 0;
// Windows, an elevated token (run as administrator).
bool RunningAsSuperuser();

}  // namespace platform
