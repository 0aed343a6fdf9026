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

class WalkMemory;

class TreeWalk {
 public:
  TreeWalk();
  ~TreeWalk();
  TreeWalk(TreeWalk&&) noexcept;
  TreeWalk& operator=(TreeWalk&&) noexcept;

  using FileFn = std::function<void(std::string_view folder, std::string_view name, const FsEntry&, bool marked)>;

  // The files of one folder once they are final, by name.
  class Files {
   public:
    std::string_view folder() const;  // "" for the root
    std::size_t size() const;
    std::string_view name(std::size_t i) const;
    const FsEntry& entry(std::size_t i) const;
    bool marked(std::size_t i) const;
    // The folder and its files are as the last walk through the memory
    // saw them, and what was prepared for them is what was prepared then.
    bool remembered() const;

   private:
    friend class TreeWalk;
    explicit Files(const void* f) : f_(f) {}
    const void* f_;
  };
  // What is done with the files while the walk goes on, a folder at a time.
  struct Handover {
    // On the walk's own threads, once for each folder that has files, as
    // soon as they are final; what it gives is handed to `in_order` with
    // the folder's files.
    std::function<std::shared_ptr<void>(const Files&)> ready;
    // From a thread of its own, every file in path order as ForEachMarked,
    // in runs: the files [from, to) of one folder, with what `ready` gave
    // for that folder (null without `ready`).
    std::function<void(const Files&, std::size_t from, std::size_t to, void* prepared)> in_order;
  };

  // Walks `root` with `threads` threads (0: WalkThreads()). False when the
  // root itself cannot be listed. Each file reported and each folder
  // entered is also held against `also` (when given), on the walk's own
  // threads: a file is marked when neither it nor a folder above it is
  // left out by those rules as well. `in_order` (when given) is called for
  // every file, in path order as ForEachMarked, from a thread of its own
  // while the walk goes on: each folder is handed over as soon as it and
  // the folders before it in path order have been read. Walk returns when
  // both are done.
  bool Walk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads = 0,
            const ExcludeSet* also = nullptr, const FileFn* in_order = nullptr);
  // The same, with the files handed over a folder at a time. With
  // `memory`, folders whose names did not change since the last walk
  // through it are not listed again (see WalkMemory); the walk reports the
  // same all the same. What `ready` gives is then kept for later walks and
  // may be handed to `in_order` again: `in_order` must leave it as it is.
  // A memory another walk is using meanwhile is not used.
  bool Walk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads,
            const ExcludeSet* also, const Handover& hand, WalkMemory* memory = nullptr);

  // Every file reported, in path order (byte order of the whole path):
  // `folder` is its folder ("" for the root), `name` its own name.
  void ForEach(const std::function<void(std::string_view folder, std::string_view name, const FsEntry&)>& fn) const;
  // The same, with the file's mark (always true when no `also` was given).
  void ForEachMarked(const FileFn& fn) const;
  std::size_t files() const;
  std::size_t marked_files() const;

  // Every entry the walk saw but neither reported nor entered, in byte
  // order: folders and files the rules leave out, links and other kinds of
  // entry, entries it could not examine and folders it could not list.
  const std::vector<std::string>& left_out() const;

  // With a memory: the number of this walk through it (its Figures::walks;
  // 0 when it was not used), and whether the walk reported exactly what the
  // walk before it through the memory did (every folder as remembered,
  // every file's state the same, the same folders).
  int64_t memory_walk() const;
  bool same_as_last() const;

 private:
  struct Tree;
  struct Run;     // a walk in progress
  struct Worker;  // one thread of it
  std::unique_ptr<Tree> t_;
};

}  // namespace changes
