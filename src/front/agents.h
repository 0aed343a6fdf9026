// Which executors run on this machine (from the run lock files alone), which
// workspace each serves, and whether the configured workspace is served.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "front/io.h"

namespace front {

struct LocalAgentInfo {
  int64_t pid = 0;
  std::string workspace;
  std::string path;
  std::string device;
  std::string binary;
  std::string host;
  std::string runtime_kind;  // left out of JSON when empty
  base::Time started_at;
  std::string lock;
  bool serves_current = false;
  std::string liveness;
};

struct LocalAgentNext {
  std::string code;
  std::string command;                // left out when empty
  std::vector<int64_t> kill_candidates;  // left out when empty
};

struct LocalAgentReport {
  std::string code;
  bool mismatch = false;
  std::string current_workspace;
  std::string current_path;
  std::vector<std::string> serving;
  std::vector<LocalAgentInfo> agents;
  std::vector<LocalAgentInfo> stale;
  LocalAgentNext next;
  std::string unknown_reason;
};

struct RunLockScan {
  std::vector<LocalAgentInfo> live;
  std::vector<LocalAgentInfo> stale;
};

// Reads every run-*.lock of a lock folder; errors "lock_dir_unavailable"
// (empty folder name) and "lock_dir_unreadable". A missing folder is empty.
base::Result<RunLockScan> ScanRunLocksIn(const std::string& lock_dir);
base::Result<RunLockScan> ScanRunLocks();

bool SameWorkspace(std::string_view a, std::string_view b);
std::string AgentBindingCode(std::string_view current, const std::vector<LocalAgentInfo>& live);
LocalAgentNext NextStepFor(std::string_view code, const std::vector<LocalAgentInfo>& live,
                           std::string_view prog);

LocalAgentReport LocalAgentStatusIn(const std::string& lock_dir, std::string_view workspace,
                                    std::string_view path, std::string_view prog);
LocalAgentReport LocalAgentStatus(std::string_view workspace, std::string_view path);

// workspace and path of config.json (strings, trimmed), else empty.
std::pair<std::string, std::string> CurrentWorkspaceFromConfig();

std::string JoinPIDs(const std::vector<int64_t>& pids);
// The report as the JSON document (two-space indented, no final newline).
std::string LocalAgentReportJSON(const LocalAgentReport& r);
void WarnMismatchTo(std::ostream& out, const LocalAgentReport& r, std::string_view prog);
void PrintAgents(std::ostream& out, const LocalAgentReport& r, std::string_view lock_dir,
                 std::string_view prog);

// `agents [--json]`.
base::Error RunAgents(const Words& args, Io& io);

}  // namespace front
