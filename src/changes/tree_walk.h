// One walk of a whole tree on several threads, kept so that its files can
// be read in path order afterwards, as often as wanted and from several
// threads at once. The rules are those of FsWalkParallel: links are never
// followed (every folder is opened below the root without following one),
// folders the rules leave out are not entered, and only regular files the
// rules let through are reported. Folders are listed in large blocks and
// only regular files are examined; the files of a big folder are examined
// by several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "changes/exclude.h"
#include "changes/safe_fs.h"

namespace changes {

class TreeWalk {
 public:
  TreeWalk();
  ~TreeWalk();
  TreeWalk(TreeWalk&&) noexcept;
  TreeWalk& operator=(TreeWalk&&) noexcept;

  // Walks `root` with `threads` threads (0: WalkThreads()). False when the
  // root itself cannot be listed.
  bool Walk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads = 0);

  // Every file reported, in path order (byte order of the whole path):
  // `folder` is its folder ("" for the root), `name` its own name.
  void ForEach(const std::function<void(std::string_view folder, std::string_view name, const FsEntry&)>& fn) const;
  std::size_t files() const;

  // Every entry the walk saw but neither reported nor entered, in byte
  // order: folders and files the rules leave out, links and other kinds of
  // entry, entries it could not examine and folders it could not list.
  const std::vector<std::string>& left_out() const;

 private:
  struct Tree;
  std::unique_ptr<Tree> t_;
};

}  // namespace changes
