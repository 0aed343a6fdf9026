// What a task baseline must ask git before it can list what is dirty in a
// folder: where the repository is (its git folder, its top and the folder's
// place below it) and which filter drivers its configuration defines. Both
// take a git process each; both stay the same from one task of a workspace
// to the next unless a file git reads them from changes. The memory keeps
// them per folder together with the stamp of every such file and of every
// place git looks on its way up from the folder, and gives them back only
// while all of those still have the stamp they had. A rewritten or new
// configuration, a moved or replaced repository, a new ".git" on the way:
// git is asked again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "changes/safe_git.h"

namespace changes {

struct GitFacts {
  std::string git_dir;  // absolute
  std::string top;      // the work tree's top, absolute
  std::string prefix;   // the folder below the top, "" or ending in "/"
  std::vector<std::string> filter_off;  // NeutralFilterConfig's answer
  bool plain_stat = false;              // ReadConfigFacts's, from the same read
};

class GitFactsMemory {
 public:
  // `settle`: a file changed less than this long before git was asked is
  // not trusted to keep its stamp (file times come from a coarse clock).
  explicit GitFactsMemory(std::chrono::nanoseconds settle = std::chrono::seconds(2)) : settle_(settle) {}

  // The facts kept for `folder` under this git setup, when every stamp still
  // holds; nothing otherwise (and what was kept is dropped).
  std::optional<GitFacts> Recall(const GitSetup& setup, const std::string& folder);
  // Keeps what git answered for `folder`; `asked_at` is the wall clock (ns
  // since the epoch) before git was asked. Nothing is kept (and the folder's
  // old facts are dropped) when the facts cannot be vouched for by stamps:
  // a configuration with includes, a linked work tree, files that changed
  // too recently, a folder that does not lie where the facts say.
  bool Keep(const GitSetup& setup, const std::string& folder, const GitFacts& facts, int64_t asked_at);
  void Forget(const std::string& folder);

  // What a place looked like: whether it is there, its kind, identity,
  // size and times.
  struct Stamp {
    bool exists = false;
    uint32_t mode = 0;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime = 0, ctime = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  struct Watched {
    std::string path;
    bool follow = false;  // the stamp of what a link leads to
    bool whole = true;    // false: a folder held by its identity only
    Stamp stamp;
  };
  struct Entry {
    std::string key;  // the git setup
    GitFacts facts;
    std::vector<Watched> watched;
  };

  const std::chrono::nanoseconds settle_;
  std::mutex mu_;
  std::map<std::string, Entry> by_folder_;
};

}  // namespace changes
