// Making the built-in tool server known to each Runtime kind for one run:
// the MCP configuration file with the user's own MCP servers, the per-kind
// settings (command-line overrides, settings overlays, isolated homes,
// inline configuration), whether a kind can carry the channel at all, and
// the lasting registration written when the executor starts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/os.h"
#include "runtimes/adapter.h"
#include "vocab/config_roots.h"

namespace toolchannel {

// Where the per-kind helpers look: the process environment, the user's home
// and the temporary folder (the process's own values when left empty).
struct RegistrationEnv {
  vocab::GetenvFn getenv;
  std::string home;
  std::string tmp_dir;
  std::string config_root;
  platform::Os os = platform::HostOs();
};
RegistrationEnv HostRegistrationEnv();
// Tests: what HostRegistrationEnv answers (none: the process's own).
void SetRegistrationEnvForTest(std::optional<RegistrationEnv> env);

// While one is alive on this thread, the per-kind helpers make nothing on
// disk: they answer with placeholder paths and empty clean-ups. Used where
// only the shape of a registration matters (fingerprints, "can it carry").
class DryRegistration {
 public:
  DryRegistration();
  ~DryRegistration();
  DryRegistration(const DryRegistration&) = delete;
  DryRegistration& operator=(const DryRegistration&) = delete;

 private:
  bool prev_;
};
bool InDryRegistration();

// ---------------------------------------------------------------- user servers

struct AdvancedConnection {
  std::string id;
  std::string kind;
  std::string name;
  std::vector<std::string> employee_ids;
  struct Local {
    std::vector<std::string> command;
    std::map<std::string, std::string> env;
  };
  struct Http {
    std::string url;
  };
  std::optional<Local> local;
  std::optional<Http> http;
};

// <config root>/advanced_runtimes.json; empty without a root.
std::string AdvancedRuntimesPath(const RegistrationEnv& env);
// The connections of the file; none when it is missing, and none with one
// warning line on `warn` when it cannot be read or decoded.
std::vector<AdvancedConnection> LoadAdvancedConnections(const std::string& path, std::ostream& warn);
// The "mcp" connections (kind without case) attached to the employee.
std::vector<AdvancedConnection> McpServersFor(const std::vector<AdvancedConnection>& connections,
                                              std::string_view employee_id);
// "N 个 MCP Server（a / b）"; empty for none.
std::string McpSummary(const std::vector<AdvancedConnection>& connections);

// ---------------------------------------------------------------- the entry

// The entry followed by --gate and the trimmed gate path (unchanged when
// that is blank).
runtimes::MarrowbayMCPEntry EntryWithGate(const std::string& command, const std::vector<std::string>& args,
                                          std::string_view gate_path);

struct TempConfig {
  std::string path;
  std::function<void()> cleanup;
};
// The content of the MCP configuration file: {"mcpServers": {...}} with the
// built-in server and the usable user servers, members sorted, indented.
std::string McpConfigContent(const std::string& command, const std::vector<std::string>& args,
                             const std::vector<AdvancedConnection>& connections);
// Writes it to a new "marrowbay-mcp-*.json" (mode 0600) in the temporary
// folder; the clean-up deletes it.
base::Result<TempConfig> WriteMCPConfigWithBuiltin(const std::string& command, const std::vector<std::string>& args,
                                                   const std::vector<AdvancedConnection>& connections,
                                                   const RegistrationEnv& env = HostRegistrationEnv());

// The adapter's registration; nothing carried for an adapter that cannot
// take MCP (or for none).
runtimes::MCPArgsResult McpArgsFor(const runtimes::RuntimeAdapter* adapter, std::string_view config_path,
                                   const std::string& command, const std::vector<std::string>& args);

// ---------------------------------------------------------------- per kind

std::string TomlStringValue(std::string_view text);
std::string TomlStringArrayValue(const std::vector<std::string>& texts);
// The ten -c overrides that register the server with Codex.
std::vector<std::string> CodexMCPConfigArgs(const std::string& command, const std::vector<std::string>& args);

using HomeAndCleanup = std::pair<std::string, std::function<void()>>;
// Qwen Code: the user's settings with the server and the native-tool
// exclusion, in a home of its own (kept per task when --task is given).
base::Result<HomeAndCleanup> QwenIsolatedHome(const std::string& command, const std::vector<std::string>& args,
                                              const RegistrationEnv& env = HostRegistrationEnv());
// Gemini CLI: a temporary home for GEMINI_CLI_HOME whose .gemini folder
// links every entry of the user's own but settings.json, which is written
// with the server and the exclusion added (and the user's .env linked
// beside it). The user's folder gets its tmp folder, where the sessions go,
// when it has none.
base::Result<HomeAndCleanup> GeminiIsolatedHome(const std::string& command, const std::vector<std::string>& args,
                                                const RegistrationEnv& env = HostRegistrationEnv());
// Kimi: a temporary home linking every entry of the user's home except
// mcp.json, which is written with the server added.
base::Result<HomeAndCleanup> KimiIsolatedHome(const std::string& command, const std::vector<std::string>& args,
                                              const RegistrationEnv& env = HostRegistrationEnv());
runtimes::MCPArgsResult KimiMCPInject(std::string_view config_path, const runtimes::MarrowbayMCPEntry& entry);
// OpenCode and MiMo: the compact inline configuration.
std::string OpenCodeConfigContent(const std::string& command, const std::vector<std::string>& args);

// ---------------------------------------------------------------- kinds

// Whether a kind can carry the channel at all (worked out without touching
// the disk, see DryRegistration).
bool ToolChannelSupported(std::string_view kind);
// The reason a user-declared kind gives for withholding its channel.
std::string ToolChannelWithheldReason(std::string_view kind);
// A run with write depends on the channel; with read only when no OS
// boundary is in force; exec alone never.
using GrantedTiers = std::map<std::string, bool, std::less<>>;
bool TaskNeedsToolChannelWith(const GrantedTiers& granted, bool os_boundary_active);
bool TaskNeedsToolChannel(const GrantedTiers& granted);

// The lasting registration of the kinds that cannot take MCP on their
// command line, at executor start. `self_bin` gives the program the shims
// forward to, or the reason there is none.
void EnsurePersistentMCPRegistrations(std::ostream& out,
                                      const std::function<std::pair<std::string, std::string>()>& self_bin);

// The per-kind helpers the adapters call to register the tool server with
// one run (runtimes::MarrowbayMCPEntry::Channel).
const runtimes::ToolChannelHooks& RegistrationHooks();


}  // namespace toolchannel
