// Where each Runtime keeps its login (tokens, account files, its global
// configuration) under the user's home folder, which of those it rewrites
// atomically during a run, and the login files of another Runtime that a
// Runtime reads at start. The OS boundary keeps these usable; the login
// preflight probes exactly these paths.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace enforce {

// The path with symbolic links resolved; "" for ""; unchanged when it
// cannot be resolved (a missing path, a path of another system).
std::string RealPath(const std::string& path);

struct RuntimeAuthPath {
  std::string Path;
  bool AtomicWrite = false;  // rewritten through a temporary sibling: its folder must stay writable
  bool IsDir = false;
  std::string Why;
};

struct RuntimeForeignAuthRead {
  std::string Path;
  bool IsDir = false;
  std::string Owner;  // the Runtime kind that owns the file
  std::string Why;
};

// The kind's own login paths under `home` (blank: none), in table order.
std::vector<RuntimeAuthPath> RuntimeOwnAuthPathSpecs(std::string_view kind, std::string_view home,
                                                     platform::Os os = platform::HostOs());
// Their paths for the user's home folder on this system.
std::vector<std::string> RuntimeOwnAuthPaths(std::string_view kind);

// Login files of other Runtimes that the kind reads at start.
std::vector<RuntimeForeignAuthRead> RuntimeForeignAuthReadSpecs(std::string_view kind, std::string_view home,
                                                                platform::Os os = platform::HostOs());
std::vector<RuntimeForeignAuthRead> RuntimeForeignAuthReads(std::string_view kind);
// Their paths, trimmed of blanks and trailing separators, empty ones dropped.
std::set<std::string> ForeignAuthReadPaths(const std::vector<RuntimeForeignAuthRead>& reads);

}  // namespace enforce
