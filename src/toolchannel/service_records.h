// The record of each background service that the executor keeps for a
// task, under the configuration root, so that an executor started later
// (after a restart or a crash of the one that started it) still knows which
// services run, where their logs are and how to stop them. One file per
// service, replaced as a whole; a record is only ever trusted together with
// the start identity of its process, so a pid that another process took
// since is never taken for the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/os.h"

namespace toolchannel {

struct KeptService {
  std::string task_id;
  std::string workspace;  // the task's workspace root, as the run's scope has it
  std::string name;       // the service name (its log's name)
  std::string command;
  int64_t pid = 0;        // the service's process, which leads its own process group
  std::string identity;   // platform::ProcessStartIdentity of pid at the start
  std::string log;
  std::string kill_hint;  // the command that stops the service's whole group
  std::string started_at; // RFC 3339, local time
};

// <config root>/kept-services; "" for a blank root.
std::string KeptServicesDir(const std::string& config_root);

// How a user stops the service's tree: "kill -- -PID" (its process group)
// on POSIX systems, "taskkill /T /F /PID PID" on Windows.
std::string KillHintFor(int64_t pid, platform::Os os);

// Writes (atomically replaces) the record of `s` in `dir`, made 0700 when
// missing. Error kind "invalid" for a pid below 1.
base::Error RecordKeptService(const std::string& dir, const KeptService& s);

// The recorded services whose process still runs under the recorded start
// identity, ordered by start time and pid. The record of every other one
// (gone, its pid taken by another process, unreadable) is removed.
std::vector<KeptService> LiveKeptServices(const std::string& dir);

// Whether the service recorded for `pid` still runs; none when no record
// names that pid. A service found gone loses its record.
std::optional<bool> KeptServiceAlive(const std::string& dir, int64_t pid);

// Removes the record of `pid` when it holds `identity` (a later service
// that took the same pid keeps its own).
void DropKeptService(const std::string& dir, int64_t pid, const std::string& identity);

}  // namespace toolchannel
