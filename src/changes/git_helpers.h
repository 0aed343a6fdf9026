// The one way the task diff runs git (a private copy of the repository's
// index, fixed options, the repository pinned at the start), and the small
// helpers that turn git's output into data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/safe_git.h"
#include "platform/file.h"
#include "platform/os.h"

namespace changes {

// "NUL" on Windows, "/dev/null" elsewhere.
std::string NullDevice(platform::Os os = platform::HostOs());
bool IsDevNullPath(std::string_view p);  // exactly "NUL" or "/dev/null"

// A private copy of a repository's index as it was at one moment. Its file
// is removed once nobody holds the copy any more.
class IndexCopy {
 public:
  IndexCopy(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  ~IndexCopy();
  IndexCopy(const IndexCopy&) = delete;
  IndexCopy& operator=(const IndexCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string folder_;  // the temporary folder that holds it alone
  std::string path_;
};
using IndexCopyRef = std::shared_ptr<const IndexCopy>;

// Where and how the task diff runs git for one folder.
struct GitTarget {
  std::string dir;               // working folder
  std::vector<std::string> env;  // GIT_DIR / GIT_WORK_TREE pins and the like
  std::optional<std::vector<std::string>> filter_off;  // see GitRequest
  // The index copy git reads: a task round keeps the one it started with.
  // Null: the folder's current copy (IndexCopyFor).
  IndexCopyRef index;
};

// Runs git in the target with its private index copy (when one could be
// made); output kept up to max_output.
GitResult TbGit(const Ctx& ctx, const GitSetup& setup, const GitTarget& t, std::vector<std::string> args,
                const std::string& stdin_path = {}, std::size_t max_output = 64u << 20);

// The private copy of the index of the repository of `folder`: the copy
// made before while the repository's index is the same file unchanged
// (identity, size and times), a fresh one once it changed, so that what the
// user committed or staged meanwhile is seen. Null when none could be made
// (not retried for the folder). `git_dir` is the repository's git folder
// when known.
IndexCopyRef IndexCopyFor(const GitSetup& setup, const std::string& folder, const std::string& git_dir = {});
// Removes every index copy made so far (tests, and at exit).
void ForgetIndexCopies();

// The folder lies inside a git work tree (10 s at most).
bool IsGitWorkTree(const Ctx& ctx, const GitSetup& setup, const std::string& folder);
// The absolute git folder and the top of the work tree of `folder`, the
// place of `folder` below that top ("" at the top, else ending in "/"), and
// the commit HEAD names (empty before the first commit), from one git run.
struct GitLocation {
  bool ok = false;
  std::string git_dir;
  std::string top;
  std::string prefix;
  std::string head;
};
GitLocation LocateGit(const Ctx& ctx, const GitSetup& setup, const std::string& folder);
// Whether git could find a repository for `folder` at all: some folder on
// the way up from it (links resolved) holds a ".git" entry or looks like a
// bare repository. False spares starting git to hear that it is not.
bool GitMayFindRepository(const std::string& folder);
// `rel` (relative to `folder`) is tracked in that repository.
bool IsTrackedIn(const Ctx& ctx, const GitSetup& setup, const GitTarget& t, const std::string& rel);

// Output helpers.
std::vector<std::string> SplitPaths(std::string_view out);   // one quoted-or-plain path a line
std::vector<std::string> SplitPathsZ(std::string_view out);  // NUL-separated (-z)
std::string UnquoteGitPath(std::string_view s);

struct NumStat {
  int64_t added = 0;
  int64_t deleted = 0;
  bool binary = false;
};
using NumstatTable = std::map<std::string, NumStat>;
NumstatTable ParseNumstat(std::string_view out);
NumstatTable ParseNumstatZ(std::string_view out);  // records of "A\tD\tpath\0"

inline constexpr std::size_t kHunkClip = 6000;
// The diff without its header lines, trimmed, cut to 6000 bytes (on a
// character boundary) followed by a marker.
std::string ClipHunk(std::string_view diff);

// Line counts taken from a unified diff: lines added and removed, and
// whether git called the files binary.
NumStat PatchStats(std::string_view diff);

// Sections of a multi-file `git diff` (no renames), by path.
std::map<std::string, std::string> SplitPatchByFile(std::string_view diff);

// Lower-case hex SHA-256 of a text's bytes.
std::string HashPath(std::string_view text);
// Hash of a file's content (no link followed at the last part).
base::Result<std::string> FileSHA(const std::string& path);
// The name git gives a blob of the open file's content, exactly as read (no
// conversion), in the object format whose names have `hex_len` digits (40:
// SHA-1, 64: SHA-256). Nullopt for another length, or when the file cannot
// be read or changes size while it is.
std::optional<std::string> GitBlobName(platform::File& file, std::size_t hex_len);
// The staged object name of each path (relative to the target's folder)
// that the index holds, from `ls-files -s` over all of them in a few runs;
// a path missing from the answer is not in the index, or git could not say.
std::map<std::string, std::string> IndexObjectNames(const Ctx& ctx, const GitSetup& setup, const GitTarget& t,
                                                    const std::vector<std::string>& rels);

}  // namespace changes
