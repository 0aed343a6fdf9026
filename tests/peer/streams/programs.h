// How each real program of the peer cache is pointed at a loopback model
// stand-in, the way its user configures a model source: files in the tree's
// home, environment variables, and (Codex) the command-line overrides a
// user puts into the configured Runtime command.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace peerstreams {

struct ModelSource {
  std::vector<std::string> args;  // go first among the run's extra arguments
  std::map<std::string, std::string> env;
};

// For "claude", "codex", "gemini", "qwen", "opencode" and "pi". Writes the
// program's own settings into the tree's home (telemetry, updates and
// model catalogues off) and answers the rest.
ModelSource PointAtStandIn(const std::string& kind, const Tree& tree, const StandIn& server);

// Tool names of every request in a stand-in's log that offered tools, one
// list per request, whatever the API's shape.
std::vector<std::vector<std::string>> OfferedTools(const std::string& log);

}  // namespace peerstreams
