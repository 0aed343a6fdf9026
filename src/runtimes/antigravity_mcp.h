// The lasting registration of the built-in tool server in Antigravity's own
// MCP configuration file (~/.gemini/config/mcp_config.json), which that
// program reads instead of taking a configuration on its command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "runtimes/adapter.h"

namespace runtimes {

// The configuration file; empty when the home folder is unknown.
std::string AgyMCPConfigPath();

// The lasting entry for an executable path: the trimmed path, else this
// program's own path, else "vantrel"; arguments: just "tool-server".
MarrowbayMCPEntry AgyRegistrationEntry(const std::string& executable);

// Whether the file at `path` names a "marrowbay" server (under mcpServers or
// mcp) with a non-blank command.
bool AgyMarrowbayRegistered(const std::string& path);

// Adds or updates mcpServers.marrowbay = {command, args}; true when the file
// changed. Every other member and server is kept. A file that is not a JSON
// object is never overwritten (error kind "invalid"). The file is replaced
// atomically and keeps its mode (0644 for a new file).
base::Result<bool> AgyRegisterMarrowbay(const std::string& path, const std::string& command,
                                        const std::vector<std::string>& args);

}  // namespace runtimes
