/*
 * Finds what was modified, added or gone by grouping the baseline's entries by folder once, then
 * merging each folder's names with those of the walked table. Each comparison replaces that
 * folder's earlier result, and collecting joins the kept results into sorted lists. An update
 * limited to some folders relies on an earlier full one for the rest.
 */
#include "changes/folder_diff.h"

#include <algorithm>
#include <unordered_set>

#include "base/path_text.h"

namespace changes {
namespace {

// "sub/c.txt" gives "sub"; "a.txt" gives "", the root's key.
std::string_view FolderOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace

FolderDiff::FolderDiff(std::shared_ptr<const EntryTable> base) : base_(std::move(base)) {
  if (!base_) return;
  // In path order a folder's own files come in name order, mostly one
  // after another (a subfolder's files may come between).
  std::string_view lastFolder;
  std::vector<const EntryTable::value_type*>* last = nullptr;
  for (const auto& kv : *base_) {
    std::string_view folder = FolderOf(kv.first);
    if (!last || folder != lastFolder) {
      last = &baseByFolder_[std::string(folder)];
      lastFolder = folder;
    }
    // The pointers stay valid because base_ shares ownership of the table.
    last->push_back(&kv);
  }
}

void FolderDiff::Compare(const std::string& rel, const FolderTable& folders) {
  Found f;
  static const std::vector<const EntryTable::value_type*> kNone;
  auto b = baseByFolder_.find(rel);
  const auto& base = b == baseByFolder_.end() ? kNone : b->second;
  // For "sub" this is 4, so "sub/c.txt" leaves "c.txt"; root paths have no slash to skip.
  const std::size_t skip = rel.empty() ? 0 : rel.size() + 1;
  auto nameOf = [&](const EntryTable::value_type* kv) { return std::string_view(kv->first).substr(skip); };
  auto it = folders.find(rel);
  std::size_t bi = 0;
  if (it != folders.end()) {
    // Both lists must be in name order: baseline a, c against b, c yields a gone, b added and c
    // compared by stamp.
    for (const FolderFile& file : it->second.files) {
      // A baseline file of this name is therefore reported as gone.
      if (file.excluded) continue;
      while (bi < base.size() && nameOf(base[bi]) < file.name) f.gone.push_back(base[bi++]->first);
      if (bi < base.size() && nameOf(base[bi]) == file.name) {
        if (!base[bi]->second.SameStamp(file.entry)) f.modified.push_back(base[bi]->first);
        ++bi;
        continue;
      }
      f.added.push_back({base::JoinPath(rel, file.name), file.entry});
    }
  }
  for (; bi < base.size(); ++bi) f.gone.push_back(base[bi]->first);
  // Erasing drops stale findings once a folder matches the baseline again.
  if (f.modified.empty() && f.added.empty() && f.gone.empty()) found_.erase(rel);
  else found_[rel] = std::move(f);
}

void FolderDiff::Update(const FolderTable& folders, const std::vector<std::string>* folders_changed) {
  if (folders_changed) {
    std::unordered_set<std::string_view> done;
    for (const std::string& rel : *folders_changed) {
      if (done.insert(rel).second) Compare(rel, folders);
    }
    return;
  }
  // Otherwise a vanished folder the baseline never had would keep its added files.
  found_.clear();
  for (const auto& kv : folders) Compare(kv.first, folders);
  for (const auto& kv : baseByFolder_) {
    if (!folders.contains(kv.first)) Compare(kv.first, folders);
  }
}

FolderDiff::Found FolderDiff::Collect() const {
  Found all;
  for (const auto& [rel, f] : found_) {
    all.modified.insert(all.modified.end(), f.modified.begin(), f.modified.end());
    all.added.insert(all.added.end(), f.added.begin(), f.added.end());
    all.gone.insert(all.gone.end(), f.gone.begin(), f.gone.end());
  }
  // Folder order is not path order: the root's "z.txt" is gathered before "a/b.txt".
  std::sort(all.modified.begin(), all.modified.end());
  std::sort(all.gone.begin(), all.gone.end());
  std::sort(all.added.begin(), all.added.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.rel < b.rel; });
  return all;
}

}  // namespace changes
