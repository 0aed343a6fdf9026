// The interface behind which every coding-agent program (a Runtime) sits,
// the optional one-operation interfaces an adapter may add, the records that
// cross them, and the shared helpers around adapters.
//
// Callers test for an optional interface with dynamic_cast on the adapter
// (see the As<> helper) and fall back to a default when it is missing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cancel.h"
#include "platform/os.h"
#include "runtimes/progress_list.h"
#include "runtimes/start_gate.h"
#include "vocab/progress_item.h"

namespace vocab {
struct ScopedPerms;
}

namespace runtimes {

class LaunchGate;  // launch_boundary.h
class LaunchPlan;
struct ToolChannelHooks;

// ---------------------------------------------------------------- records

// One progress line: kind (omitted in JSON when empty), action (the phrase
// shown to the user; empty means "no item"), detail.
using ProgressItem = vocab::ProgressItem;

struct RuntimeUsageTokens {
  long long In = 0;  // input tokens without cache reads
  long long Out = 0;
  long long CacheRead = 0;
  long long CacheWrite = 0;
  bool operator==(const RuntimeUsageTokens&) const = default;
};

struct RuntimeUsage {
  RuntimeUsageTokens Tokens;
  double CostUSD = 0;
  bool operator==(const RuntimeUsage&) const = default;
};

enum class CapLevel { kYes, kNo, kUnknown, kUnenforceable, kAuthRequired };
// "yes", "no", "unknown", "unenforceable", "auth-required".
std::string_view CapLevelText(CapLevel l);
// The level of a text; none for a text outside the list.
std::optional<CapLevel> CapLevelFromText(std::string_view s);

struct CapabilityFact {
  CapLevel level = CapLevel::kUnknown;
  std::string why;
  bool operator==(const CapabilityFact&) const = default;
};
// Capability name ("version", "execute", ...) to its fact. Every call of
// Capabilities() builds a new map that the caller may change.
using CapabilitySet = std::map<std::string, CapabilityFact>;

// Flags and configuration keys the system sets itself; the user's extra
// Runtime arguments lose them (ScrubOwned).
struct OwnedArgs {
  // Flag as typed ("--resume", "-r") to whether it takes a value in the next
  // argument.
  std::map<std::string, bool> flags;
  std::vector<std::string> configKeys;         // keys of -c / --config overrides
  std::vector<std::string> configKeyPrefixes;  // key prefixes with the same effect
};

// How extra system context can be handed to the Runtime.
struct SystemPromptChannel {
  std::string Flag;                // inline system prompt argument; empty: none
  std::string FileFlag;            // system prompt read from a file; empty: none
  std::string FileFlagMinVersion;  // lowest version knowing FileFlag; empty: any
  std::string Why;                 // the evidence for this answer
};

enum class UsageInputSemantics {
  kUnstated = 0,
  kNoUsage = 1,
  kUnknown = 2,
  kExcludesCache = 3,  // the input count does not include cache reads
  kIncludesCache = 4,  // the input count includes cache reads
};
// "unstated", "no-usage", "unknown", "excludes-cache", "includes-cache";
// "unstated" for any value outside the list.
std::string_view UsageInputSemanticsText(UsageInputSemantics s);

// A phrase in a Runtime's output meaning it refuses every run on this machine.
struct StructuralRefusal {
  std::string Needle;   // lower-case phrase searched in the output
  std::string Explain;  // the sentence for the user
};

// How the built-in tool server is started, with the tool channel's helpers
// that write its registration for one run.
struct MarrowbayMCPEntry {
  std::string Command;
  std::vector<std::string> Args;
  // Must outlive the MCPArgs call; null: a kind that needs a helper
  // reports the channel as not carried.
  const ToolChannelHooks* Channel = nullptr;
};

// The input of one run.
struct RunSpec {
  bool Stream = false;  // ask for streamed events
  std::string Bin;      // the program to start
  std::string Dir;      // working directory (the project path)
  // The run's OS boundary plan, may be absent; adapters only look at
  // whether it is set.
  std::shared_ptr<const LaunchPlan> Sandbox;
  std::string NoBoundaryWhy;
  std::shared_ptr<const LaunchGate> ExecGate;  // the per-run exec-guard folder, may be absent
  // Tiers in force (true = granted). Absent: the run carries no tier map and
  // gets no build-daemon bucket; an empty map still has one.
  std::optional<std::map<std::string, bool>> Effective;
  std::vector<std::string> Extra;         // arguments placed first on the command line
  std::map<std::string, std::string> ExtraEnv;  // added by the launcher after Command
  std::string Text;                             // the prompt
  std::string Resume;                           // session id to resume; empty: new session
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds WatchEvery{0};
  std::chrono::nanoseconds WatchStall{0};
  long long ContextLimit = 0;
  double ContextRotatePct = 0;
  std::function<void(std::string_view)> OnLine;  // streamed stdout lines; may be empty
  // The process starts once this gate is open (open unless the caller
  // shut it); what comes before the start is made meanwhile.
  StartGate Hold;
  // Where the launcher's console lines of this run go (the run's own
  // printer); empty: the launch services' print.
  std::function<void(const std::string& line)> Print;
};

// A prepared process command: the launcher completes it (ExtraEnv, boundary,
// gate) and starts it. Cancelling `cancel` must stop the process.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  // The whole environment as NAME=VALUE entries; none: the launcher's
  // Runtime environment unchanged.
  std::optional<std::vector<std::string>> env;
  std::string dir;
  platform::CancelToken cancel;
};

struct PermArgs {
  std::vector<std::string> args;
  bool enforceable = false;
};

struct CombinedPermResult {
  std::vector<std::string> args;
  bool readOnlyEnforced = false;
  bool execEnforceable = false;
};

struct ToolArgsResult {
  std::vector<std::string> args;
  bool found = false;
};

struct MCPArgsResult {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // environment overlay
  std::function<void()> cleanup;           // may be empty; run when the run ends
  bool carried = false;                    // false: the channel cannot be carried this time
  // Folders made for this run that the Runtime reads and writes (a home of
  // its own named in `env`): an OS boundary must let it reach them.
  std::vector<std::string> dirs;
};

struct ParsedAnswer {
  std::string answer;
  std::string sessionID;
  bool operator==(const ParsedAnswer&) const = default;
};

// ---------------------------------------------------------------- interface

class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;
  virtual CapabilitySet Capabilities() const = 0;
  virtual PreparedCommand Command(const platform::CancelToken& ctx, const RunSpec& spec) const = 0;
  virtual long long ContextUsedTokens() const = 0;
  virtual bool CostObservable() const = 0;
  virtual std::string ExplainFailure(std::string_view text) const = 0;
  virtual std::vector<std::string> LogHints() const = 0;
  virtual std::string Name() const = 0;
  virtual OwnedArgs Owned() const = 0;
  virtual ParsedAnswer Parse(std::string_view out) const = 0;
  virtual std::string ParseVersion(std::string_view out) const = 0;
  // One progress item for a streamed line; an empty action means none.
  virtual ProgressItem Progress(std::string_view line) = 0;
  // The progress items of a streamed line added to `out`, the reader's own
  // list (cleared between lines, its room kept); an item with an empty
  // action is not added. The form the launcher reads lines with. By
  // default Progress's item; an adapter overrides it to write its items in
  // place, and a MultiProgressCapable one adds every item of the line
  // (what ProgressAll gives).
  virtual void ProgressInto(std::string_view line, ProgressList& out);
  virtual bool SupportsResume() const = 0;
  virtual bool SupportsStream() const = 0;
  virtual SystemPromptChannel SystemPromptChannelOf() const = 0;
  virtual UsageInputSemantics UsageInputSemanticsOf() const = 0;
  virtual std::vector<std::string> VersionArgs() const = 0;
  // NAME=value entries the version command runs with besides the Runtime
  // child environment (in place of an entry of the same name).
  virtual std::vector<std::string> VersionEnv() const { return {}; }
  virtual bool WebObservable() const = 0;
  virtual PermArgs WriteModeArgs(bool writeGranted) const = 0;
};

// Optional interfaces, one operation each.
class CombinedPermCapable {
 public:
  virtual ~CombinedPermCapable() = default;
  virtual CombinedPermResult CombinedPermArgs(bool writeGranted, bool execGranted) const = 0;
};
class DenyCapable {
 public:
  virtual ~DenyCapable() = default;
  virtual ToolArgsResult DisallowedToolArgs(const vocab::ScopedPerms& grants) const = 0;
};
class ExecModeCapable {
 public:
  virtual ~ExecModeCapable() = default;
  virtual PermArgs ExecModeArgs(bool execGranted) const = 0;
};
class MCPCapable {
 public:
  virtual ~MCPCapable() = default;
  virtual MCPArgsResult MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const = 0;
};
class MultiProgressCapable {
 public:
  virtual ~MultiProgressCapable() = default;
  // Every progress item of one line, as a list of its own; the same items
  // as the adapter's ProgressInto (ProgressAllOf).
  virtual std::vector<ProgressItem> ProgressAll(std::string_view line) = 0;
};
class NativeToolDenyCapable {
 public:
  virtual ~NativeToolDenyCapable() = default;
  virtual ToolArgsResult NativeToolDenyArgs(const std::vector<std::string>& tools) const = 0;
};
class OwnOSSandboxRuntime {
 public:
  virtual ~OwnOSSandboxRuntime() = default;
  virtual std::vector<std::string> NeutralizeOwnSandbox(const std::vector<std::string>& extra) const = 0;
};
class PersistentMCPRegistrar {
 public:
  virtual ~PersistentMCPRegistrar() = default;
  virtual std::string PersistentMCPRegistrationPath() const = 0;
};
class PromptStdinCapable {
 public:
  virtual ~PromptStdinCapable() = default;
  virtual bool PromptOnStdin() const = 0;
};
class StructuralRefusalDeclarer {
 public:
  virtual ~StructuralRefusalDeclarer() = default;
  virtual std::vector<StructuralRefusal> StructuralRefusals() const = 0;
};
class UsageCapable {
 public:
  virtual ~UsageCapable() = default;
  virtual RuntimeUsage Usage() const = 0;
};
// An adapter whose progress reader sees every part of the answer and
// gathers it as the lines go by, so the run's whole output need not be
// read a second time.
class StreamedAnswerCapable {
 public:
  virtual ~StreamedAnswerCapable() = default;
  // Starts gathering afresh: the lines given to ProgressInto from now on.
  virtual void BeginAnswer() = 0;
  // What Parse gives for those lines, each followed by a line feed; none
  // when the gathered state cannot tell (Parse of the output decides
  // then). Ends the gathering.
  virtual std::optional<ParsedAnswer> TakeAnswer() = 0;
};

// The optional interface I of an adapter, or null.
template <class I>
I* As(RuntimeAdapter& a) {
  return dynamic_cast<I*>(&a);
}
template <class I>
const I* As(const RuntimeAdapter& a) {
  return dynamic_cast<const I*>(&a);
}

// ---------------------------------------------------------------- helpers

// The items ProgressInto gives for one line, as a list of their own.
std::vector<ProgressItem> ProgressAllOf(RuntimeAdapter& a, std::string_view line);
// The first of them; an empty item when there is none.
ProgressItem FirstProgressOf(RuntimeAdapter& a, std::string_view line);

// A fresh adapter for a Runtime: by the configured kind when it is not blank
// ("generic" gives the generic adapter), else by the program name; unknown
// kinds and programs give the generic adapter, whose name says what was not
// recognised. Never null.
std::unique_ptr<RuntimeAdapter> AdapterFor(std::string_view bin, std::string_view kind);

// The generic adapter under the given name.
std::unique_ptr<RuntimeAdapter> NewGenericAdapter(std::string name = "generic");

// "<Name>（支持会话接续、只读可强制）" and the like.
std::string AdapterLabel(const RuntimeAdapter& a);

// ExecModeArgs of an adapter that has them; otherwise no arguments, false.
PermArgs ExecArgsFor(const RuntimeAdapter& a, bool execGranted);

// Splits the user's extra Runtime arguments into those kept and those
// removed because the system owns them. Both keep the input order.
struct ScrubResult {
  std::vector<std::string> kept;
  std::vector<std::string> removed;
};
ScrubResult ScrubOwned(const std::vector<std::string>& args, const std::map<std::string, bool>& flags,
                       const std::vector<std::string>& configKeys,
                       const std::vector<std::string>& configKeyPrefixes);
inline ScrubResult ScrubOwned(const std::vector<std::string>& args, const OwnedArgs& owned) {
  return ScrubOwned(args, owned.flags, owned.configKeys, owned.configKeyPrefixes);
}

// The two fixed start failures; compare with IsRuntimeNotFound /
// IsRuntimeBlocked (kinds "runtime_not_found", "runtime_blocked").
// Any other error comes back unchanged.
base::Error ClassifyExecError(const base::Error& err);
bool IsRuntimeNotFound(const base::Error& err);
bool IsRuntimeBlocked(const base::Error& err);

// The first version-like token of the first line holding one ("2.1.3",
// "v0.55.1", "1.0.0-beta.2"); empty when none.
std::string ParseVersionLine(std::string_view text);

// Paths starting with "~/" joined onto the home folder; unchanged when the
// home folder is unknown.
std::vector<std::string> ExpandHome(const std::vector<std::string>& paths);
// The same for a given home folder and system: the rest of the path is
// joined with the system's separator; a blank home leaves paths unchanged.
std::vector<std::string> ExpandHomeIn(const std::vector<std::string>& paths, const std::string& home,
                                      platform::Os os);


// The tool channel's helpers that some adapters call to register the
// built-in tool server for one run (MarrowbayMCPEntry::Channel). While a
// helper is empty the adapter reports the channel as not carried.
struct ToolChannelHooks {
  // Codex: the -c overrides that register the tool server.
  std::function<std::vector<std::string>(const std::string& cmd, const std::vector<std::string>& args)>
      codexMCPConfigArgs;
  // Gemini CLI: an isolated home for GEMINI_CLI_HOME (path, clean-up).
  std::function<base::Result<std::pair<std::string, std::function<void()>>>(
      const std::string& cmd, const std::vector<std::string>& args)>
      geminiIsolatedHome;
  // Qwen Code: an isolated home (path, clean-up).
  std::function<base::Result<std::pair<std::string, std::function<void()>>>(
      const std::string& cmd, const std::vector<std::string>& args)>
      qwenIsolatedHome;
  // The tool server's parameters (its arguments after "tool-server") as
  // environment variables.
  std::function<base::Result<std::map<std::string, std::string>>(const std::vector<std::string>& args)>
      toolServerParamsEnv;
  // Kimi Code: the registration written into its MCP configuration.
  std::function<MCPArgsResult(std::string_view configPath, const MarrowbayMCPEntry& entry)> kimiMCPInject;
  // The configuration content for OPENCODE_CONFIG_CONTENT /
  // MIMOCODE_CONFIG_CONTENT from the tool server's command and arguments.
  std::function<base::Result<std::string>(const std::string& cmd, const std::vector<std::string>& args)>
      openCodeConfigContent;
};

}  // namespace runtimes
