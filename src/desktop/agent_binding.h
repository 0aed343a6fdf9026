// Which executors on this machine serve which workspace, as `vantrel
// agents --json` tells it, projected into the binding view the page and the
// system check read; and the resident executor's install, removal and
// status through `vantrel daemon` (route /api/agent/).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/bridge.h"
#include "desktop/failure.h"
#include "desktop/routes.h"

namespace desktop {

struct LocalAgentEntry {
  std::int64_t pid = 0;
  std::string workspace, path, binary, runtime_kind, liveness;
  bool serves_current = false;
  // "alive" or "alive_unverified_ident".
  bool Alive() const;
};

struct LocalAgentDoc {
  std::string schema, code, current_workspace, current_path, unknown_reason;
  std::vector<std::string> serving;
  std::vector<LocalAgentEntry> agents, stale;
  std::string next_code, next_command;
  base::Json kill_candidates;  // the list as printed, or null
};

// The answer of `agents --json`: the object as printed (`raw`, null when it
// was not an object) and its typed reading; `failure` when the run failed,
// the output was no JSON object ("not_json") or a field had the wrong type.
struct LocalAgents {
  base::Json raw;
  LocalAgentDoc doc;
  Failure failure;
};

LocalAgents FetchLocalAgents(const Bridge& bridge);
// Typed reading of a printed document; a failure names the field.
Failure DecodeLocalAgents(const base::Json& raw, LocalAgentDoc* doc);

// The printed document, or when it cannot be had the stand-in
// {schema, code "unknown", mismatch false, unknown_reason, cli_error_code,
// cli_error_args}.
base::Json AgentsDocument(const LocalAgents& agents);

// The binding view: {mismatch, config_workspace, workspace, pid, binary,
// next_code, next_command, kill_candidates, unknown_reason,
// binding_error_code, binding_error_args}, empty members left out.
base::Json ProjectAgentBinding(const LocalAgentDoc& doc);
// The view when no document could be had.
base::Json BindingFailureView(const Failure& failure);
base::Json BindingView(const LocalAgents& agents);

// Copies every member of `view` into `answer`, replacing same names.
void MergeInto(base::Json& answer, const base::Json& view);

// `daemon status --json` read: the state word ("RUNNING", ... "UNKNOWN"),
// the raw state, running (true, false or null), pid, and why it was
// unreadable ("" when it was read).
struct DaemonStatus {
  std::string word = "UNKNOWN";
  std::string raw_state;
  base::Json running;
  std::string pid;
  std::string unreadable;
};
DaemonStatus ParseAgentStatus(std::string_view output, const Failure& failure);

// /api/agent/ (local, status, start, stop).
void AddAgentRoutes(RouteTable& routes, const Bridge& bridge);

}  // namespace desktop
