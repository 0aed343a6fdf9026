// Writing a workspace file without making or removing any other name in its
// folder. A tool server confined to folders where it may write files but
// not remove them cannot put a temporary file beside the target and rename
// it over; it writes the file's own inode instead, and keeps the old
// content in a folder where it may remove files until the write is done.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace toolchannel {

struct InPlaceWrite {
  // Where the copy of an existing file is kept while it is rewritten (the
  // server's own temporary folder). Required for an existing file.
  std::string keep_dir;
  // Mode of a file that does not exist yet (set exactly, whatever the umask).
  int new_mode = 0644;
};

// Writes `data` to `path` in place. A missing file is created exclusively
// (a name that appears meanwhile is not overwritten). An existing regular
// file with no other hard link is copied whole into `keep_dir`, truncated
// and written through the same inode (mode and owner stay), then flushed;
// on any failure its old content is written back from the copy, and the
// error says whether that worked. The copy is removed once the file holds
// either content. Nothing is ever left beside the target. Links are not
// followed at the last element: the caller passes the real path.
base::Error WriteFileInPlace(const std::string& path, std::string_view data, const InPlaceWrite& how);

}  // namespace toolchannel
