// How the tool server is started: its flags and their environment
// fallbacks, the --perms text, the check of the requested tiers against the
// run's gate, and the command line the executor registers with a Runtime.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/gate_files.h"

namespace toolchannel {

inline constexpr char kEnvWorkspace[] = "MARROWBAY_TOOL_WORKSPACE";
inline constexpr char kEnvTask[] = "MARROWBAY_TOOL_TASK";
inline constexpr char kEnvPerms[] = "MARROWBAY_TOOL_PERMS";
inline constexpr char kEnvJournal[] = "MARROWBAY_TOOL_JOURNAL";
inline constexpr char kEnvGate[] = "MARROWBAY_EXEC_GATE";
inline constexpr char kEnvConfigDir[] = "MARROWBAY_CONFIG_DIR";

struct ToolServerParams {
  std::string root;        // --workspace
  std::string task_id;     // --task
  std::string perms;       // --perms
  std::string journal;     // --journal
  std::string gate;        // --gate
  std::string config_dir;  // --config-dir
  // --in-place-writes: the server runs where it may write workspace files
  // but not remove them (an OS boundary without the danger tier), so the
  // write and edit tools rewrite a file's own inode instead of replacing it.
  bool in_place_writes = false;

  // Fills blank fields from the environment (values trimmed).
  void FillFromEnv(const std::function<std::string(const std::string&)>& getenv);
  // MARROWBAY_TOOL_WORKSPACE/TASK/PERMS/JOURNAL for the fields that are not
  // blank: the environment of a Runtime whose lasting registration carries
  // no per-task flags.
  std::map<std::string, std::string> Env() const;
};

// The seven flags; an unknown flag or a flag without its value is an error
// (kind "usage"). `usage_out` receives the flag list on such an error.
base::Result<ToolServerParams> ParseToolServerArgs(const std::vector<std::string>& args,
                                                   const std::function<void(std::string_view)>& usage_out = {});

using TierSet = std::map<std::string, bool, std::less<>>;
// "exec,read,write": the members set to true, sorted, comma-joined.
std::string EncodeGrantedPerms(const TierSet& set);
// Comma-separated tiers, or the older JSON object form {"write":true,...}.
TierSet ParseGrantedPerms(std::string_view text);

// `path` is `base` or lies below it (both canonical; byte comparison).
bool GateUnderBase(std::string_view path, std::string_view base);

struct Authorized {
  TierSet granted;
  std::string reason;  // why nothing was granted; empty otherwise
};
// The requested tiers that the run's gate context grants too. Without a
// context, or with a gate file outside the gate root, nothing is granted.
Authorized AuthorizeGranted(const TierSet& requested, const enforce::GateContext* ctx, std::string_view gate_path,
                            std::string_view gate_root);

struct ToolServerCommand {
  std::string command;
  std::vector<std::string> args;
};
// The command that starts the tool server for one run: the program the
// exec-guard shims forward to (else this program, else "vantrel"), then
// tool-server --workspace W --task T --perms P [--journal J] [--config-dir D]
// [--in-place-writes].
ToolServerCommand ToolServerEntry(std::string_view workspace, std::string_view task_id, const TierSet& granted,
                                  std::string_view journal, bool in_place_writes = false);
// The same with the program and the configuration root given.
ToolServerCommand ToolServerEntryFor(std::string program, std::string_view workspace, std::string_view task_id,
                                     const TierSet& granted, std::string_view journal, std::string_view config_dir,
                                     bool in_place_writes = false);

}  // namespace toolchannel
