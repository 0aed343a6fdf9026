// The files of a folder table that differ from a baseline table, kept folder
// by folder: a tick that examined only a few folders compares only those with
// the baseline and keeps what it found in the others.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "changes/safe_fs.h"
#include "changes/touched.h"

namespace changes {

class FolderDiff {
 public:
  explicit FolderDiff(std::shared_ptr<const EntryTable> base);

  const std::shared_ptr<const EntryTable>& base() const { return base_; }

  // Compares again the folders named in `folders_changed` (a folder table
  // key, or a folder the baseline knows); nullptr compares every folder.
  // `folders` holds only the folders reachable from the root: a folder not
  // in it has none of its baseline files any more.
  void Update(const FolderTable& folders, const std::vector<std::string>* folders_changed);

  struct Found {
    std::vector<std::string> modified;  // in both, with another size or time
    std::vector<WalkedFile> added;      // only now
    std::vector<std::string> gone;      // only in the baseline
  };
  // Everything found so far, each list in path order.
  Found Collect() const;

 private:
  void Compare(const std::string& rel, const FolderTable& folders);

  std::shared_ptr<const EntryTable> base_;
  // The baseline's files by folder, each folder's by name.
  std::unordered_map<std::string, std::vector<const EntryTable::value_type*>> baseByFolder_;
  // Only folders with a difference are kept.
  std::map<std::string, Found> found_;
};

}  // namespace changes
