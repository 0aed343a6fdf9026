// The identity store: config.json and the workspace archive, kept in the
// protected root (beside the configuration root, outside the trees that a
// Runtime may write), and their one-way move there at start-up.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "front/io.h"

namespace front {

// The configuration root and its "-protected" sibling; empty when no root is
// known (no MARROWBAY_CONFIG_DIR and no home folder).
struct IdentityRoots {
  std::string config_root;
  std::string protected_root;
};
IdentityRoots CurrentIdentityRoots();

// Whether the folder that holds the configuration root exists. Our state
// folders are created only then: with HOME pointing to a folder that is not
// there, nothing is created in its place.
bool RootParentExists(const std::string& config_root);

// The identity items, in the order they move.
std::vector<std::string> ProtectedStoreItems();

// Items that exist in the configuration root and not in the protected root.
std::vector<std::string> PendingProtectedMigration(const std::string& config_root,
                                                   const std::string& protected_root);

// A live executor found in the run locks of a configuration root.
struct LiveExecutor {
  long pid = 0;
  std::string binary;
};
using LiveExecutorProbe = std::function<std::optional<LiveExecutor>(const std::string& config_root)>;
// The run locks of the root, read and judged.
std::optional<LiveExecutor> LiveExecutorOwner(const std::string& config_root);

// The rename used for the move (empty: platform::Replace).
using MoveRenameFn = std::function<base::Error(const std::string&, const std::string&)>;

// How the identity move looks and moves.
struct ProtectedStoreMove {
  LiveExecutorProbe live = LiveExecutorOwner;
  MoveRenameFn rename;
  // The roots already handled; null: this process's own record.
  std::set<std::string>* handled = nullptr;
};

// Moves the identity items into the protected root once per root (as the
// record of handled roots says), unless `how.live` finds an executor still
// running on the old place. Notices and warnings go to io.err. Returns
// false when both places hold different copies of an item: the conflict
// text has then been written and the program must stop with exit code 2
// before any command runs.
bool EnsureProtectedStore(Io& io, const ProtectedStoreMove& how = {});

// Whether two paths hold the same content (files byte for byte, folders
// entry by entry); symbolic links are followed.
base::Result<bool> SamePathContent(const std::string& a, const std::string& b);

}  // namespace front
