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
#include "wire_toolchannel_registration.h"

namespace {

class RunChannel : public executor::TurnToolChannel {
 public:
  ~RunChannel() override { Close(); }
  std::vector<std::string> Args() const override { return args; }
  std::map<std::string, std::string> Env() const override { return env; }
  bool Carried() const override { return carried; }
  executor::RunFiles Files() const override { return {journal ? journal->path() : std::string(), mcp_config, {}}; }
  std::vector<std::pair<std::string, std::string>> Notes() const override { return notes; }
  toolchannel::ToolJournal* Journal() const override {
    return journal && !journal->path().empty() ? journal.get() : nullptr;
  }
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
  bool closed = false;
};

// What a tool-channel function wrote to a stream, line by line on the
// terminal.
void Relay(const std::string& text, executor::Printer& out) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!vocab::text::TrimSpace(l).empty()) out.Line(executor::Safe(l));
  }
}

std::unique_ptr<executor::TurnToolChannel> ChannelForRun(const runtimes::LaunchServices& launch,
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
    penv.run_runtime = [&launch](const platform::CancelToken& c, runtimes::RuntimeAdapter& a,
                                 const runtimes::RunSpec& spec) {
      return toolchannel::RunToolChannelRuntimeProbe(c, launch, a, spec);
    };
    toolchannel::ToolChannelVerdict v = toolchannel::ToolChannelPreflight(ctx, in.kind, in.bin, in.version, granted, penv);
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
  toolchannel::TierSet tiers(effective.begin(), effective.end());
  // The Runtime starts the tool server inside its own OS boundary, where
  // files of the workspace may be written but not removed unless the danger
  // tier is granted: there the server rewrites files in place instead of
  // renaming a temporary file over them.
  const bool in_place = in.confined && !vocab::IsGranted(effective, vocab::tier::kDanger);
  toolchannel::ToolServerCommand server =
      toolchannel::ToolServerEntry(in.scope.Workspace, in.scope.TaskID, tiers, journal, in_place);
  runtimes::MarrowbayMCPEntry entry = toolchannel::EntryWithGate(server.command, server.args, in.gate_context);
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
  // The tool server is the Runtime's whether or not its journal could be
  // made: the outcome check then knows a wired channel without one line of
  // account.
  ch->carried = true;
  out.Line("  ⚙︎ 这一趟带上了内建 marrowbay 工具（write/edit/exec 走 MarrowBay Executor）" +
           executor::Safe(toolchannel::McpSummary(servers)));
  runtimes::ScopeBoundaryDenial denies = runtimes::ScopeBoundaryDenies(adapter);
  if (!denies.args.empty()) {
    ch->args.insert(ch->args.end(), denies.args.begin(), denies.args.end());
    out.Line("  " + executor::Safe(denies.note));
    ch->notes.emplace_back("scope_boundary_native_tool_deny", denies.note);
  }
  return ch;
}

}  // namespace

void WireTurnToolChannel() {
  // Background services of a run are started by the executor, outside the
  // Runtime's process tree that the end of the run stops.
  toolchannel::ServeServiceStarts(ServiceRunOfTask);
}

void WireTurnChannelServices(executor::Hooks& h, const RuntimeServices& rt) {
  h.tool_channel = [launch = rt.launch](const platform::CancelToken& ctx, executor::Printer& out,
                                        const executor::TurnChannelInput& in) {
    return ChannelForRun(*launch, ctx, out, in);
  };
  h.kept_services = [](const std::string& workspace) {
    std::vector<executor::Hooks::KeptService> out;
    const std::string root = vocab::CanonicalPath(workspace);
    for (const auto& s : toolchannel::LiveKeptServices(toolchannel::KeptServicesDir(vocab::MarrowBayConfigRoot()))) {
      if (root.empty() || s.workspace != root) continue;
      out.push_back({s.task_id, s.name, s.log, s.kill_hint, s.pid});
    }
    return out;
  };
  h.task_needs_tool_channel = [](const vocab::GrantedTiers& granted) {
    return toolchannel::TaskNeedsToolChannel(granted);
  };
  h.note_tool_channel_used = [](const std::string& kind, const std::string& version,
                                const std::vector<std::string>& tiers, const std::string& evidence) {
    toolchannel::NoteToolChannelUsed(kind, version, tiers, evidence);
  };
  h.note_tool_channel_dropped = [](const std::string& kind, const std::string& version,
                                   const vocab::GrantedTiers& granted, const std::string& why) {
    toolchannel::NoteToolChannelDropped(kind, version, granted, why);
  };
}
