// The grant set of a confined run: which paths the Runtime may read,
// write, delete and run, which it is denied, and which ancestors it may
// pass through, computed from the run's sandbox plan and a few facts of the
// machine. Pure apart from one program lookup (the interpreter of a batch
// entry on Windows). Each system's boundary writes these rules its own way:
// access-control entries on Windows, a Landlock rule set on Linux.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/sandbox_plan.h"
#include "platform/os.h"

namespace enforce {

struct AcAccess {
  bool Read = false;
  bool Write = false;
  bool Delete = false;
  bool Exec = false;
  bool Traverse = false;
  bool any() const { return Read || Write || Delete || Exec || Traverse; }
  bool operator==(const AcAccess&) const = default;
};

// 0 required (a rule that cannot be written fails the run), 1 advisory (it
// is counted and skipped).
inline constexpr int kAcRequired = 0;
inline constexpr int kAcAdvisory = 1;
// "advisory" for 1, "required" for every other value.
std::string_view AcLevelText(int level);

// Why a rule is there. Nearly every reason is a fixed text of the program,
// held as a view of it: building a grant set copies no reason (a start
// right after another one's fork pays a page fault for every page it
// writes). Only a reason that names a path found at run time, or the
// reasons of rules merged into one, own their text.
class AcWhy {
 public:
  AcWhy() = default;
  // `fixed` lives as long as the program (a literal).
  AcWhy(const char* fixed) : view_(fixed) {}  // NOLINT(google-explicit-constructor)
  static AcWhy Own(std::string text);
  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }
  // This reason, " + ", then the other's.
  void Append(const AcWhy& other);

 private:
  std::string_view view_;
  std::shared_ptr<const std::string> own_;  // the text view_ shows, when it is not a fixed one
};

struct AcGrant {
  std::string Dir;
  AcAccess Access;
  bool Deny = false;
  int Level = kAcRequired;
  AcWhy Why;
};

using LookPathFn = std::function<base::Result<std::string>(const std::string& name)>;

struct BoundaryGrantInput {
  platform::Os os = platform::HostOs();
  SandboxPlan Plan;
  std::string RuntimeBin;  // symbolic links resolved
  std::vector<std::string> Env;
  std::vector<std::string> TempDirs;
  std::vector<std::string> ToolchainRoots;
  std::string UserProfile;
  std::string PathListSep;
  LookPathFn LookPath;  // empty: this process's PATH
};

// The complete, merged, sorted list: deny rules first, then allow rules,
// each group by path.
std::vector<AcGrant> BoundaryGrantSet(const BoundaryGrantInput& in);

// The merge key's path of a rule on `os`: trailing separators removed,
// lower-cased where the system ignores case ("/" stays "/").
std::string AcKeyPath(platform::Os os, std::string_view dir);
// Ancestors of the rules' folders that get a pass-through rule.
std::vector<AcGrant> AcTraverseGrants(platform::Os os, const std::vector<std::string>& dirs);

// Path helpers.
std::string AcNormWin(std::string_view path);
bool AcIsWindowsPath(std::string_view path);
std::vector<std::string> AcWindowsSystemRoots(const std::vector<std::string>& env);
// The first root (as given) that equals the path or lies above it, by
// AcNormWin; empty when none.
std::string AcUnderAny(std::string_view path, const std::vector<std::string>& roots);
std::string AcEnvLookupFold(const std::vector<std::string>& env, std::string_view name);
std::string AcExt(std::string_view path);
// (folder, separator); both empty when the path has no folder part.
std::pair<std::string, std::string> AcSplitDir(std::string_view path);
// Nearest first; a network path stops at its share, a drive path at its
// root ("C:\").
std::vector<std::string> AcAncestors(std::string_view path);

}  // namespace enforce
