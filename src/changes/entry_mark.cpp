/*
 * Condenses the state of one workspace entry into a mark: size, change time, kind and, for a
 * symlink, its target. The one stat call does not follow links, so a link is described itself, not
 * what it points to.
 */
#include <string>

#include "changes/odd_entries.h"
#include "platform/file.h"
#include "platform/file_clock.h"

namespace changes {

int64_t CoarseClockNanos() { return platform::FileClockNanos(); }

std::optional<EntryMark> MarkOf(const std::string& workspace, const std::string& rel) {
  const std::string path = workspace + "/" + rel;
  const base::Result<platform::FileInfo> st = platform::StatPath(path, platform::Follow::kNoLinks);
  if (!st.ok()) return std::nullopt;
  EntryMark m;
  m.size = st->size;
  m.ctime = st->ctime_ns;
  switch (st->kind) {
    case platform::EntryKind::kFile: break;
    case platform::EntryKind::kDir: m.kind = "directory"; break;
    case platform::EntryKind::kLink: {
      m.kind = "symlink";
      // An unreadable target does not fail the mark: it is still returned as a symlink, with the
      // target as EntryMark initialises it.
      if (base::Result<std::string> target = platform::ReadLink(path); target.ok()) m.target = *target;
      break;
    }
    case platform::EntryKind::kOther:
      switch (st->special) {
        case platform::SpecialFile::kFifo: m.kind = "fifo"; break;
        case platform::SpecialFile::kSocket: m.kind = "socket"; break;
        case platform::SpecialFile::kCharDevice:
        case platform::SpecialFile::kBlockDevice: m.kind = "device"; break;
        case platform::SpecialFile::kNone: m.kind = "other"; break;
      }
      break;
  }
  return m;
}

}  // namespace changes
