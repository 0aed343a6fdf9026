// Where the commands of one decision are looked up: the task's workspace
// folders and the folders searched for bare program names. Recognised
// program paths are reduced to their base names so that /usr/bin/git and git
// are judged alike.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace vocab {

// Answers of program lookups and search folders, shared by the copies of one
// environment for the length of one decision.
struct LookupCache;

struct CommandEnv {
  std::string workspace_root;
  std::vector<std::string> extra_roots;
  // Folders searched for bare names; empty means the process's PATH.
  std::vector<std::string> search_dirs;
  std::string runtime_kind;
  // The system whose path rules apply (separators, executable suffixes,
  // case of file names).
  platform::Os os = platform::HostOs();
  // Set by WithLookupCache: repeated lookups within one decision are answered
  // from memory. Empty: every lookup asks the file system.
  std::shared_ptr<LookupCache> cache;

  // A copy whose lookups are remembered until the copy (and its copies) go.
  CommandEnv WithLookupCache() const;

  // The workspace folders, cleaned and without repeats.
  std::vector<std::string> WorkspaceRoots() const;
  // SearchDirs when given; else the toolchain folders and then PATH.
  std::vector<std::string> SearchDirs() const;
  // The first executable file for a bare program name, or "".
  std::string LookPath(std::string_view name) const;
  // The base name of a program path that belongs to this environment, or "".
  std::string RecognizedCommandBase(std::string_view token) const;
  // The text with recognised program paths reduced to base names.
  std::string NormalizeCommandPaths(std::string_view text) const;
  // Whether a program word, as written in a command, stands for the
  // system's program of that name: a bare name, or an absolute path that is
  // the program the search finds anyway. Paths into the workspace, relative
  // paths and anything else are the user's own programs.
  bool IsSystemProgramWord(std::string_view word) const;
  // Absolute-path forms of "Bash(...)" patterns not in the list yet.
  std::vector<std::string> AbsolutePathVariants(const std::vector<std::string>& patterns) const;
};

// The existing extra executable folders (Android SDK tools, the managed
// toolchains' bin folders, the usual per-user tool folders), without
// repeats. Nothing is cached.
std::vector<std::string> ToolchainSearchDirs();
// ANDROID_HOME, ANDROID_SDK_ROOT (trimmed, when set), then
// LOCALAPPDATA/Android/Sdk when a home is given and LOCALAPPDATA is set.
std::vector<std::string> AndroidSDKRoots(const std::string& home);

// Lexically cleaned path ('/' separators on POSIX, '\' on Windows).
std::string CleanPath(std::string_view path, platform::Os os);

}  // namespace vocab
