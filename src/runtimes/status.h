// `status`: the workspace as the gateway knows it, the agents of its
// recovery view, and how Runtime sessions are continued on this machine.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "front/config.h"
#include "front/io.h"
#include "gateway/client.h"
#include "platform/cancel.h"

namespace runtimes {

struct SessionScopeState {
  std::string Runtime;
  bool SupportsResume = false;
  std::string Scope;
  bool HasSession = false;
  std::string State;
  std::string Path;
  bool CrossDevice = false;
  std::string Note;
};

SessionScopeState ReadSessionScope(const front::Config& cfg);
nlohmann::ordered_json SessionScopeToJson(const SessionScopeState& s);

// Runs the command: both gateway reads first (the first failure is the
// result and nothing is printed), then the document or the human view.
base::Error ShowStatus(const platform::CancelToken& ctx, front::Config& cfg, bool json, front::Io& io,
                       gateway::ClientOptions opts = {});

base::Error WriteStatusJSON(std::ostream& out, nlohmann::ordered_json workspace, nlohmann::ordered_json agents,
                            const front::Config& cfg);
void PrintWorkspaceHuman(std::ostream& out, const nlohmann::ordered_json& workspace, const front::Config& cfg);
void PrintAgentsHuman(std::ostream& out, const nlohmann::ordered_json& agents);
void PrintSessionScope(std::ostream& out, const front::Config& cfg);

// A device id shortened for tables: a leading "cli-", then a leading
// "desktop-", then a trailing ".local" removed.
std::string MachineLabel(std::string_view device);

// The configured Runtime command line split at white space: the command
// name and the remaining words.
std::pair<std::string, std::vector<std::string>> SplitRuntime(std::string_view runtime);

// The file holding the Runtime session id of one configuration ("sessions"
// under the configuration root; the name is the first 16 hex digits of the
// SHA-256 of workspace, absolute project path, Runtime name and employee,
// separated by zero bytes); empty when no configuration root is known.
std::string SessionPath(const front::Config& cfg, std::string_view runtimeName, std::string_view employee);
// The stored session id, trimmed; empty when there is none.
std::string LoadSession(const front::Config& cfg, std::string_view runtimeName, std::string_view employee);

}  // namespace runtimes
