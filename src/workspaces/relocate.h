// A workspace follows its project folder: the repository identity (root
// commit) is remembered in the configuration, a moved folder is found again
// by that identity, its origin address or its name, and `workspace relocate`
// points the workspace at a folder the user names.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "front/config.h"
#include "front/io.h"

namespace workspaces {

// 2: blank; 1: missing or not a folder; 0: an existing folder.
int CheckPath(std::string_view path);

// How long one git question about a folder may take: a folder on a mount
// that stopped answering must not hold up `run` at its start.
inline constexpr std::chrono::milliseconds kGitQuestionLimit{10000};

// The repository's first root commit / its origin address, or "" (no git,
// not a repository, no commit, no such remote, or no answer within `limit`).
std::string GitRootCommit(const std::string& dir, std::chrono::milliseconds limit = kGitQuestionLimit);
std::string GitRemoteOf(const std::string& dir, std::chrono::milliseconds limit = kGitQuestionLimit);

// Both name the same folder (links resolved where possible); false when
// either is blank.
bool SameDir(std::string_view a, std::string_view b);

// Records the folder's root commit as repo_root of the configuration file
// when the file's path is that folder (nothing happens otherwise; a failed
// write is ignored).
void RememberRepoIdentityIn(const std::string& file, const std::string& dir);
void RememberRepoIdentity(const std::string& dir);

// The repo_root a file records, or "".
std::string RepoRootOf(const std::string& file);
// The archive file whose name starts with the prefix ("" when config.json
// holds that workspace, or none matches).
std::string ArchiveFileFor(std::string_view prefix);
// The file that holds a workspace's configuration (config.json by default).
std::string ConfigFileForWorkspace(std::string_view ws);
std::string ArchivedRepoRoot(std::string_view ws);
std::string ArchivedRemote(std::string_view ws);

// The folders searched for a moved project, in order.
std::vector<std::string> RelocationSearchRoots(std::string_view old_path);

struct Rediscovery {
  std::string found;                    // "" when none or several
  std::vector<std::string> candidates;  // when not found
};
// Searches two levels below each root (at most 6000 folders) by root
// commit, then origin address, then the old folder's name.
Rediscovery RediscoverPath(std::string_view old_path, std::string_view remote, std::string_view root_commit,
                           const std::vector<std::string>& roots);
Rediscovery RediscoverPath(std::string_view old_path, std::string_view remote, std::string_view root_commit);

// The start-up check of the project folder: a moved folder that is found
// unambiguously (and is the same repository) is adopted, with a note on
// `out` unless quiet; otherwise the error explains what to do.
base::Error EnsureWorkspacePath(front::Config& cfg, bool quiet, std::ostream& out);

// Rewrites the path of config.json (and of its archive copy) / of a file.
base::Error SaveConfigPath(const std::string& new_path);
base::Error SaveConfigPathIn(const std::string& file, const std::string& new_path);

// The folder can be listed and written (a probe file is created and removed).
base::Error ProbeDirAccess(const std::string& dir);

// `workspace relocate [--ws ID] [--json] [--dry-run] [NEW_PATH]`.
base::Error RunRelocate(const front::Words& words, front::Io& io);

}  // namespace workspaces
