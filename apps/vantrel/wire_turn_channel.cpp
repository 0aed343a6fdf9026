// The built-in tool server in every run of the executor's turn: the
// tool-channel preflight of the Runtime, the run's tool journal, and the MCP
// configuration through which the Runtime reaches the tool server with the
// task's workspace, id, tiers and exec gate.
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "base/build_info.h"
#include "executor/printer.h"
#include "runtimes/native_denial.h"
#include "runtimes/own_auth.h"
#include "toolchannel/preflight.h"
#include "toolchannel/registration.h"
#include "toolchannel/server_params.h"
#include "toolchannel/service_records.h"
#include "toolchannel/verdicts.h"
#include "turn_parts.h"
#include "vocab/config_roots.h"
#include "vocab/perm.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"
#include "services.h"

namespace {

class RunChannel : public executor::TurnToolChannel {
 public:
  ~RunChannel() override { Close(); }
  std::vector<std::string> Args() const override { return args; }
  std::map<std::string, std::string> Env() const override { return env; }
  bool Carried() const override { return carried; }
  executor::RunFiles Files() const override {
    return {journal ? journal->path() : std::string(), mcp_config, {}, mcp_dirs};
  }
  std::vector<std::pair<std::string, std::string>> Notes() const override { return notes; }
  toolchannel::ToolJournal* Journal() const override {
    return journal && !journal->path().empty() ? journal.get() : nullptr;
  }
  base::Error Regrant(const vocab::ScopedPerms& scope) override;
  void Close() override {
    if (closed) return;
    closed = true;
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
      if (*it) (*it)();
    }
    if (journal) journal->Close();
  }

  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool carried = false;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::function<void()>> cleanups;  // run in reverse order
  std::unique_ptr<toolchannel::ToolJournal> journal;
  std::string mcp_config;
  std::vector<std::string> mcp_dirs;
  bool closed = false;

  // What the registration was made from, for Regrant.
  runtimes::RuntimeAdapter* adapter = nullptr;
  std::vector<toolchannel::AdvancedConnection> servers;
  std::string gate_context;
  bool confined = false;
  std::vector<std::string> deny_args;
};

// The tool server's command for a run under `scope`'s tiers. Inside the OS
// boundary files of the workspace may be written but not removed unless the
// danger tier is granted: there the server rewrites files in place instead
// of renaming a temporary file over them.
runtimes::MarrowbayMCPEntry ServerEntryOfScope(const vocab::ScopedPerms& scope, const std::string& journal,
                                               const std::string& gate_context, bool confined) {
  const vocab::GrantedTiers effective = scope.Effective();
  toolchannel::TierSet tiers(effective.begin(), effective.end());
  const bool in_place = confined && !vocab::IsGranted(effective, vocab::tier::kDanger);
  toolchannel::ToolServerCommand server =
      toolchannel::ToolServerEntry(scope.Workspace, scope.TaskID, tiers, journal, in_place);
  return toolchannel::EntryWithGate(server.command, server.args, gate_context);
}

// The MCP configuration written again, at the same path (the boundary lets
// that path through), and the Runtime's registration of it made again.
base::Error RunChannel::Regrant(const vocab::ScopedPerms& scope) {
  if (!carried || mcp_config.empty() || adapter == nullptr) return {};
  runtimes::MarrowbayMCPEntry entry =
      ServerEntryOfScope(scope, journal ? journal->path() : std::string(), gate_context, confined);
  if (base::Error e = platform::WriteFileAtomic(mcp_config, toolchannel::McpConfigContent(entry.Command, entry.Args, servers))) {
    return e;
  }
  runtimes::MCPArgsResult mcp = toolchannel::McpArgsFor(adapter, mcp_config, entry.Command, entry.Args);
  if (mcp.cleanup) cleanups.push_back(mcp.cleanup);
  if (!mcp.carried) return base::Error::New(adapter->Name() + " 这次接不上重写的 MCP 配置");
  args = std::move(mcp.args);
  args.insert(args.end(), deny_args.begin(), deny_args.end());
  env = std::move(mcp.env);
  mcp_dirs = std::move(mcp.dirs);
  return {};
}

// What a tool-channel function wrote to a stream, line by line on the
// terminal.
void Relay(const std::string& text, executor::Printer& out) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!vocab::text::TrimSpace(l).empty()) out.Line(executor::Safe(l));
  }
}

std::unique_ptr<executor::TurnToolChannel> ChannelForRun(const runtimes::LaunchServices& launch,
                                                         toolchannel::ToolChannelCache& verdicts,
                                                         const platform::CancelToken& ctx, executor::Printer& out,
                                                         const executor::TurnChannelInput& in) {
  auto ch = std::make_unique<RunChannel>();
  if (!in.adapter) return ch;
  runtimes::RuntimeAdapter& adapter = *in.adapter;
  const vocab::GrantedTiers effective = in.scope.Effective();
  toolchannel::Granted granted(effective.begin(), effective.end());

  // Does the Runtime really write and run commands through the tool server?
  // A verdict that is not OK is a note; the run goes ahead in every case.
  {
    std::ostringstream said;
    toolchannel::PreflightEnv penv;
    penv.out = &said;
    penv.program_version = base::Stamps().version;
    penv.run_runtime = [&launch](const platform::CancelToken& c, runtimes::RuntimeAdapter& a,
                                 const runtimes::RunSpec& spec) {
      return toolchannel::RunToolChannelRuntimeProbe(c, launch, a, spec);
    };
    toolchannel::ToolChannelVerdict v = toolchannel::ToolChannelPreflight(ctx, verdicts, in.kind, in.bin, in.version, granted, penv);
    Relay(said.str(), out);
    if (!v.OK()) {
      const std::string note = runtimes::ToolChannelProbeNote(in.kind, {v.state, v.stage, v.why});
      out.Line("  ⓘ " + executor::Safe(note));
      ch->notes.emplace_back("tool_channel_probe", note);
    }
  }

  // The run's journal: every call of the tool server lands there.
  ch->journal = toolchannel::NewToolJournal(in.scope.TaskID);
  const std::string journal = ch->journal->path();
  if (journal.empty()) {
    const std::string note = "这一趟的工具日志建不起来（" + ch->journal->Reason() +
                             "）—— 内建工具照常可用，但它做过什么这边看不到：它改的文件归不了因";
    out.Line("  ⚠️ " + executor::Safe(note));
    ch->notes.emplace_back("tool_journal", note);
  }

  // The user's own MCP servers of the task's employee, and ours.
  std::ostringstream warn;
  const auto connections =
      toolchannel::LoadAdvancedConnections(toolchannel::AdvancedRuntimesPath(toolchannel::HostRegistrationEnv()), warn);
  Relay(warn.str(), out);
  const auto servers = toolchannel::McpServersFor(connections, in.employee_id);
  // The Runtime starts the tool server inside its own OS boundary.
  runtimes::MarrowbayMCPEntry entry = ServerEntryOfScope(in.scope, journal, in.gate_context, in.confined);
  auto config = toolchannel::WriteMCPConfigWithBuiltin(entry.Command, entry.Args, servers);
  if (!config.ok()) {
    out.Line("  ⚠️ MCP 配置写不出来，这一趟不带内建工具： " + executor::Safe(config.error().message()));
    return ch;
  }
  ch->cleanups.push_back(config->cleanup);
  if (config->path.empty()) {
    out.Line("  ⚠️ MCP 配置写不出来，这一趟不带内建工具");
    return ch;
  }
  runtimes::MCPArgsResult mcp = toolchannel::McpArgsFor(&adapter, config->path, entry.Command, entry.Args);
  if (!mcp.carried) {
    if (mcp.cleanup) ch->cleanups.push_back(mcp.cleanup);
    out.Line("  ⚠️ " + adapter.Name() + " 在命令行上接不了 MCP，内建 marrowbay 工具用不上");
    const std::string weak = runtimes::ScopeBoundaryWeakNote(adapter);
    if (!weak.empty()) {
      out.Line("  " + executor::Safe(weak));
      ch->notes.emplace_back("scope_boundary_native_tool_deny", weak);
    }
    return ch;
  }
  if (mcp.cleanup) ch->cleanups.push_back(mcp.cleanup);
  ch->mcp_config = config->path;
  ch->env = mcp.env;
  ch->args = mcp.args;
  ch->mcp_dirs = mcp.dirs;
  ch->adapter = &adapter;
  ch->servers = servers;
  ch->gate_context = in.gate_context;
  ch->confined = in.confined;
  // The tool server is the Runtime's whether or not its journal could be
  // made: the outcome check then knows a wired channel without one line of
  // account.
  ch->carried = true;
  out.Line("  ⚙︎ 这一趟带上了内建 marrowbay 工具（write/edit/exec 走 MarrowBay Executor）" +
           executor::Safe(toolchannel::McpSummary(servers)));
  runtimes::ScopeBoundaryDenial denies = runtimes::ScopeBoundaryDenies(adapter);
  if (!denies.args.empty()) {
    ch->args.insert(ch->args.end(), denies.args.begin(), denies.args.end());
    ch->deny_args = denies.args;
    out.Line("  " + executor::Safe(denies.note));
    ch->notes.emplace_back("scope_boundary_native_tool_deny", denies.note);
  }
  return ch;
}

}  // namespace

namespace {

// The tool channel's services to the turn.
class TurnChannels : public executor::RunToolChannel {
 public:
  TurnChannels(std::shared_ptr<const runtimes::LaunchServices> launch,
               std::shared_ptr<toolchannel::ToolChannelCache> verdicts)
      : launch_(std::move(launch)), verdicts_(std::move(verdicts)) {}
  std::unique_ptr<executor::TurnToolChannel> Open(const platform::CancelToken& ctx, executor::Printer& out,
                                                  const executor::TurnChannelInput& in) override {
    return ChannelForRun(*launch_, *verdicts_, ctx, out, in);
  }
  bool TaskNeedsIt(const vocab::GrantedTiers& granted) override { return toolchannel::TaskNeedsToolChannel(granted); }
  void NoteUsed(const std::string& kind, const std::string& version, const std::vector<std::string>& tiers,
                const std::string& evidence) override {
    toolchannel::NoteToolChannelUsed(*verdicts_, kind, version, tiers, evidence);
  }
  void NoteDropped(const std::string& kind, const std::string& version, const vocab::GrantedTiers& granted,
                   const std::string& why) override {
    toolchannel::NoteToolChannelDropped(*verdicts_, kind, version, granted, why);
  }

 private:
  std::shared_ptr<const runtimes::LaunchServices> launch_;
  std::shared_ptr<toolchannel::ToolChannelCache> verdicts_;
};

}  // namespace

std::unique_ptr<executor::RunToolChannel> NewRunToolChannel(const RuntimeServices& rt,
                                                            std::shared_ptr<toolchannel::ToolChannelCache> verdicts) {
  return std::make_unique<TurnChannels>(rt.launch, std::move(verdicts));
}
