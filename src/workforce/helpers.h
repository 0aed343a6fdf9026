// What the workforce commands share: the employee and task records as the
// gateway lists them, the reads of both lists, finding one record by name
// or id prefix, and the small texts for ids, machines, times and tiers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/timefmt.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task_parts.h"

namespace workforce {

struct WfTemplate {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Desc;
  std::map<std::string, bool> Perms;
};

struct WfEmployee {
  std::string ID;
  std::string Name;
  WfTemplate Template;
  std::string Status;
  std::string DeviceID;
  std::string PreferredRuntime;
  std::vector<std::string> EligibleRuntimes;
  std::string DeviceCurrentTask;
  int64_t DoneTodayOnDevice = 0;
  std::optional<bool> DeviceAlive;
  std::optional<int64_t> DeviceSecondsAgo;
  std::optional<std::map<std::string, bool>> DevicePerms;
  std::vector<std::string> DataHints;
};

struct WfCommand {
  std::string ID;
  std::string Text;
  std::string Status;
  std::string ClaimedBy;
  std::string Summary;
  std::string Error;
  std::optional<bool> FilesTouched;
  std::vector<vocab::BlockedAction> BlockedActions;
  base::Time IssuedAt;     // zero when absent
  base::Time CompletedAt;  // zero when absent
};

struct WfRunner {
  std::string DeviceID;
  int64_t SecondsAgo = 0;
};

struct WfCommandList {
  std::vector<WfCommand> commands;
  std::vector<WfRunner> runners;
};

// Decoders of the gateway's answers (unknown keys ignored).
base::Error FromJson(const base::Json& j, WfEmployee* out);
base::Error FromJson(const base::Json& j, WfCommand* out);
base::Error DecodeEmployeeList(const base::Json& answer, std::vector<WfEmployee>* out);
base::Error DecodeCommandList(base::JsonView answer, WfCommandList* out);

// GET /employees ("读取员工清单") and GET /commands?all=1 ("读取任务清单"),
// both with transport retry.
base::Result<std::vector<WfEmployee>> FetchEmployees(const platform::CancelToken& ctx, gateway::Client& client);
base::Result<WfCommandList> FetchCommands(const platform::CancelToken& ctx, gateway::Client& client);
// The first employee whose id equals the text or whose name equals it in
// any letter case.
base::Result<WfEmployee> FindEmployee(const platform::CancelToken& ctx, gateway::Client& client,
                                      const std::string& text);
base::Result<WfEmployee> PickEmployee(const std::vector<WfEmployee>& list, const std::string& text);
// The task whose id is the text, else the one task whose id begins with it.
base::Result<WfCommand> FindCommand(const platform::CancelToken& ctx, gateway::Client& client,
                                    const std::string& prefix);
base::Result<WfCommand> PickCommand(const std::vector<WfCommand>& list, const std::string& prefix);

// "cli-" then "desktop-" dropped from the front, ".local" from the end.
std::string MachineLabel(std::string_view device);
// Granted tiers in tier order; "—" without a map; "（各档都关着）" when none.
std::string PermLine(const std::optional<std::map<std::string, bool>>& perms);
std::string DisplayStatus(std::string_view status, std::string_view error);
// "—" for a blank text, else the text unchanged.
std::string Dash(std::string_view s);
// At most n characters, the last one "…" when cut.
std::string Ellipsis(std::string_view s, size_t n);
// The first 8 characters of an id.
std::string ShortID(std::string_view id);
// "MM-DD hh:mm" in local time; "—" for the zero time.
std::string Stamp(const base::Time& t);
std::string HumanAgo(std::chrono::nanoseconds d);
std::string HumanAgoSeconds(std::optional<int64_t> seconds);
// "从来没有过" for the zero time.
std::string AgoOrNever(const base::Time& t, const base::Time& now);
bool IsHelpToken(std::string_view word);

}  // namespace workforce
