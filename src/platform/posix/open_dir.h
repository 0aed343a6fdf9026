// What an OpenDir holds on POSIX systems, for the sources that implement it.
#pragma once

#include <string>

#include "platform/fd.h"
#include "platform/dir_list.h"

namespace platform {

struct OpenDir::Impl {
  platform::Fd fd;
};

namespace posix {

// Opens `rel` ("/"-separated names) below the open folder `dirfd` with the
// open(2) `flags`, following no link anywhere on the way (the last name with
// O_NOFOLLOW); -1 with errno set otherwise.
int OpenNoLinks(int dirfd, const std::string& rel, int flags);

}  // namespace posix
}  // namespace platform
