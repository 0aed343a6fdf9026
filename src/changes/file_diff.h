// Line counts and the clipped hunk between two versions of one file: a
// snapshot of ours, a file in the workspace (opened without following
// links), a file outside it, or the null device. Against the null device the
// counts and the hunk are made here without starting git; between two files
// git compares them as a plain diff tool, away from any repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "changes/git_helpers.h"
#include "changes/safe_fs.h"

namespace changes {

// Files above this size get no line diff.
inline constexpr int64_t kMaxDiffBytes = 64ll << 20;

struct DiffSide {
  enum class Kind { kNull, kOurs, kWorkspace, kOutside };
  Kind kind = Kind::kNull;
  std::string path;  // kOurs, kOutside: absolute; kWorkspace: relative to root
  std::string root;  // kWorkspace

  static DiffSide Null() { return {}; }
  static DiffSide Ours(std::string abs) { return {Kind::kOurs, std::move(abs), {}}; }
  static DiffSide InWorkspace(std::string root, std::string rel) {
    return {Kind::kWorkspace, std::move(rel), std::move(root)};
  }
  static DiffSide Outside(std::string abs) { return {Kind::kOutside, std::move(abs), {}}; }
  bool null() const { return kind == Kind::kNull; }
  base::Result<platform::File> Open() const;
};

struct DiffOutcome {
  bool compared = false;     // counts were taken (by git or directly)
  bool unavailable = false;  // git was needed and could not be started
  bool too_big = false;      // a side is over kMaxDiffBytes: nothing compared
  bool unreadable = false;   // a file side could not be opened
  NumStat stat;
  std::string hunk;  // clipped; only when asked for and not binary
};

DiffOutcome DiffSides(const Ctx& ctx, const GitSetup& setup, const DiffSide& old_side, const DiffSide& new_side,
                      bool want_hunk);

// DiffSides for many pairs at once, each outcome as DiffSides gives it with
// the hunk asked for. Pairs of two files are compared by one git run over
// private copies of both sides (a few runs when the sides are large), since
// starting git costs far more than comparing small files.
struct DiffPair {
  DiffSide old_side, new_side;
};
std::vector<DiffOutcome> DiffManySides(const Ctx& ctx, const GitSetup& setup, const std::vector<DiffPair>& pairs);

// The unified diff of a whole file against the null device, as git writes
// it (added lines, or removed ones when `removed`), clipped.
std::string NullSideHunk(platform::File& file, int64_t lines, bool removed);

// "NNN B", "1.5 KB", "2.0 MB", "1.1 GB".
std::string HumanBytes(int64_t n);

}  // namespace changes
