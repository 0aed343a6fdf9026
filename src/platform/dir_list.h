// Listing a folder's entries without following symbolic links, for walks
// that must stay inside the tree they start in. A folder below an open one
// is opened without following a link anywhere on the way (on Linux through
// openat2 where the kernel has it, else with no link at the last element).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/entry_kind.h"
#include "platform/file.h"

namespace platform {

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

class OpenDir {
 public:
  OpenDir();
  ~OpenDir();
  OpenDir(OpenDir&&) noexcept;
  OpenDir& operator=(OpenDir&&) noexcept;

  // The folder at `path`; a link as its last element is not followed
  // unless `follow` says so.
  static base::Result<OpenDir> Open(const std::string& path, Follow follow = Follow::kNoLinks);
  // The folder entry `name` of this folder, no link followed.
  base::Result<OpenDir> Child(std::string_view name) const;
  // Makes the folder `name` in this folder with the permission bits `mode`
  // (less the file-creation mask); kind "exists" when the name is taken.
  base::Error MakeChild(std::string_view name, std::uint32_t mode) const;
  // Opens the file `name` of this folder as File::Open does, never through
  // a link (kind "link").
  base::Result<File> OpenFile(std::string_view name, OpenMode how, std::uint32_t mode = 0600) const;
  // Every entry but "." and "..", in no particular order; a link is a link
  // whatever it points at.
  base::Error List(std::vector<DirEntry>* out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
