// Folders the agent puts in front of PATH for every program it starts or
// looks up (npm's global folder after a Runtime install, for instance),
// kept in the agent's own list: the process environment is never changed
// once threads run, since other threads read it to build child
// environments at the same time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace platform {

// Adds `dir` in front of the earlier prefixes; nothing for an empty or a
// known folder. Safe from any thread.
void AddAgentPathPrefix(const std::string& dir);
std::vector<std::string> AgentPathPrefixes();
// `path` with the prefixes that are not already among its elements in
// front (elements compared exactly).
std::string WithAgentPathPrefixes(std::string_view path, Os os = HostOs());
// `env` (NAME=VALUE) with its PATH entries so prefixed (the name compared
// as `os` compares names); a PATH entry is added when there is none and
// prefixes exist.
std::vector<std::string> WithAgentPath(std::vector<std::string> env, Os os = HostOs());
// Empties the list (tests).
void ResetAgentPathForTests();

}  // namespace platform
