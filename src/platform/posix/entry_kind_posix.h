// The kind of an entry from the mode of its lstat/fstatat (no-follow) answer.
#pragma once

#include <sys/stat.h>

#include "platform/entry_kind.h"

namespace platform {

inline EntryKind EntryKindOfMode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::kFile;
  if (S_ISDIR(m)) return EntryKind::kDir;
  if (S_ISLNK(m)) return EntryKind::kLink;
  return EntryKind::kOther;
}

}  // namespace platform
