// The repository's own executable configuration, kept as it was before a
// run and put back after it: git runs what these files name (core.fsmonitor,
// core.hooksPath, filter and diff drivers, hooks) the next time the user
// runs git, so a change a Runtime makes to them is never left in place.
//
// Kept: the repository's config (and config.worktree), the files its
// include.path / includeIf.*.path entries name, info/attributes, the hooks
// folder, the folder core.hooksPath names, and the same of every submodule
// repository under modules/. Files, links (as their target text, never
// followed) and folders with their modes.
#pragma once

#include <string>
#include <vector>

namespace changes {

class RepoConfigGuard {
 public:
  // Takes the snapshot of the repository of `workspace` (its .git folder or
  // the folder a .git file names); a workspace without one keeps nothing.
  static RepoConfigGuard Take(const std::string& workspace);

  // Puts back every kept path the run changed, made or removed, and says
  // what it put back, one line a path (workspace-relative where it lies in
  // the workspace). A path it could not put back is said so too.
  std::vector<std::string> PutBack() const;

  // The kept paths, for tests and notes.
  std::size_t Size() const { return entries_.size(); }

  struct Entry {
    std::string path;     // absolute
    bool present = false;
    int kind = 0;         // 'f' file, 'd' folder, 'l' link
    unsigned mode = 0;
    std::string content;  // a file's bytes, a link's target
    bool whole = true;    // false: too large to keep; it can only be reported
  };
  // A kept folder: every path under it that the snapshot did not hold is
  // removed again.
  struct Tree {
    std::string root;
  };

 private:
  std::string workspace_;
  std::vector<Entry> entries_;
  std::vector<Tree> trees_;
};

}  // namespace changes
