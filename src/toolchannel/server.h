// The tool server: the gated MCP tool channel that a Runtime starts as
// `vantrel tool-server` for one run. It serves newline-delimited JSON-RPC on
// standard input and output, one request at a time, and every tool it
// offers is bound to the task's workspace and to the tiers the run's gate
// grants. What it does is appended to the run's tool journal.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "enforce/gate_files.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "toolchannel/journal.h"
#include "toolchannel/ondemand.h"
#include "toolchannel/server_params.h"
#include "toolchannel/tool_args.h"
#include "vocab/perm.h"
#include "vocab/scope.h"

namespace toolchannel {

struct ToolResult {
  std::string text;
  bool is_error = false;
};

// Limits that keep one process's memory and one reply line bounded.
struct ServerLimits {
  std::size_t max_line = 16u << 20;          // a request line
  int64_t max_read = 4 << 20;                // one marrowbay_read
  int64_t max_edit = kImageBytesLimit;       // a file marrowbay_edit rewrites
  std::size_t output_keep = 4u << 20;        // tail of a foreground command's output
  std::chrono::milliseconds pipe_grace{2000};  // output after the command ended
  std::chrono::milliseconds kill_grace{1000};  // TERM before KILL on a time limit
  int64_t glob_max_entries = 200000;           // entries one glob walk visits
};

// The process facts the server reads; tests replace them.
struct ServerEnv {
  platform::Os os = platform::HostOs();
  // Empty: the process environment.
  std::function<std::string(const std::string&)> getenv;
  // Warnings and installer progress (never the protocol stream).
  std::ostream* err = nullptr;
  // The gate root the --gate file must lie under; empty: derived from the
  // configuration root (--config-dir, else the environment).
  std::string gate_root;
  ServerLimits limits;
  // Tests: called by the edit tool between reading the file and replacing it.
  std::function<void(const std::string& path)> before_replace;
  // The program's version, for serverInfo.
  std::string version;
  // The developer tools a command may install on demand; empty: none.
  OnDemandInstaller installer;
};

class ToolServer {
 public:
  // Start-up: fills blank parameters from the environment, refuses a
  // missing workspace, reads the gate context and works out the tiers.
  static base::Result<std::unique_ptr<ToolServer>> Start(ToolServerParams params, ServerEnv env);

  // One input line: the reply line (with its line feed), or "" when none is
  // due (blank line, notification).
  std::string HandleLine(std::string_view line);
  // The reply object of one request.
  base::Json Dispatch(const base::Json& id, std::string_view method, base::Json params);
  ToolResult Call(std::string_view name, const ToolArgs& args);

  // The path gate.
  struct Classified {
    std::string clean;
    vocab::Decision decision;
  };
  Classified ClassifyPath(std::string_view path, bool for_write = false) const;
  // The clean path when the gate allows it, else the gate's reason.
  base::Result<std::string> ResolvePath(std::string_view path) const;
  // A relative path joined to the workspace root as given, then cleaned.
  std::string CleanJoined(std::string_view path) const;
  // A path as the glob and LSP tools show it: relative to the workspace
  // root as given, "/"-separated; the path itself when it is not below it.
  std::string DisplayPath(const std::string& path) const;

  ToolResult DoRead(std::string_view path, int64_t offset, int64_t length);
  ToolResult DoWrite(std::string_view path, std::string_view content);
  ToolResult DoEdit(std::string_view path, std::string_view old_text, std::string_view new_text);
  ToolResult DoExec(std::string_view command, bool background, int64_t timeout_sec, std::string_view name);
  ToolResult DoGlob(std::string_view pattern, int64_t limit);
  ToolResult DoLsp(std::string_view operation, std::string_view path, std::string_view symbol,
                   std::string_view new_name);
  // Child tasks and workflow plans; each call is a line of the tool journal
  // ("dispatch", "plan_workflow"): the work a round hands on is its
  // evidence too.
  ToolResult DoDispatch(std::string_view goal, const std::vector<std::string>& needs);
  ToolResult DoPlanWorkflow(const ToolArgs& args);
  ToolResult DispatchChild(std::string_view goal, const std::vector<std::string>& needs);
  ToolResult PlanChildren(const ToolArgs& args);
  void JournalChildCall(std::string_view tool, std::string_view goal, const ToolResult& r);

  const TierSet& granted() const { return granted_; }
  bool Granted(std::string_view tier) const;
  // Files are rewritten in place (--in-place-writes), their old content
  // kept meanwhile in `keep_dir()` (the run's temporary folder the gate
  // context names).
  bool in_place_writes() const { return in_place_; }
  const std::string& keep_dir() const { return keep_dir_; }
  const std::string& perms_reason() const { return perms_reason_; }
  const vocab::Scope& scope() const { return scope_; }
  const std::string& root() const { return root_; }
  const enforce::GateContext* gate() const { return gate_ ? &*gate_ : nullptr; }
  const ServerLimits& limits() const { return env_.limits; }

  // Completes a command line (time, tool, target, sysops flag) and appends it.
  ToolJournalEntry JournalExecEntry(ToolJournalEntry e);
  ToolJournalEntry JournalExec(std::string_view command, std::string_view output, int64_t exit_code,
                               const std::string& err);

 private:
  ToolServer() = default;
  ToolResult DenyPath(std::string_view tool, std::string_view path_arg, std::string_view tier, std::string_view why,
                      const vocab::Decision& d);
  void JournalWrite(std::string_view tool, const std::string& clean, const std::optional<ImageOf>& before,
                    const std::string& err);
  // Rewrites a file the write tier allows, whole: its new text from
  // `change` (or the refusal: `error` for the Runtime, `journal_error` for
  // the journal, none when empty). A file changed by someone else meanwhile
  // is left as it is. The attempt is journaled as `tool`; `done` is the
  // answer on success.
  struct Rewrite {
    std::string text;
    std::string error;
    std::string journal_error;
  };
  ToolResult RewriteFile(std::string_view tool, const std::string& file, const std::string& done,
                         const std::function<Rewrite(const std::string& text)>& change);
  // LSP parts
  ToolResult LspSymbols(std::string_view path);
  ToolResult LspDefinition(std::string_view path, std::string_view symbol);
  ToolResult LspReferences(std::string_view path, std::string_view symbol);
  ToolResult LspDiagnostics(std::string_view path);
  ToolResult LspRename(std::string_view path, std::string_view symbol, std::string_view new_name);
  // Puts `data` in place of the file at `target` (its real path), the way
  // this server may: temporary file and rename, or in place.
  base::Error Store(const std::string& target, std::string_view data, int mode);
  std::string Getenv(const std::string& name) const;
  std::ostream& Err() const;

  // exec tool parts
  vocab::Decision DecideWithAsk(std::string_view command, bool is_sudo);
  std::pair<bool, std::string> ConfirmSudo(std::string_view command);
  ToolResult ExecSudo(std::string_view command, std::string_view rest, bool background, int64_t timeout);
  std::optional<ToolResult> ExecSysopsOutside(std::string_view command, int64_t timeout);
  ToolResult ExecForeground(std::string_view command, int64_t timeout);
  ToolResult ExecBackground(std::string_view command, std::string_view name);
  std::pair<std::string, bool> EnsureToolInstalled(std::string_view command);
  std::vector<std::string> ChildEnv() const;
  // Our PATH followed by the executor's PATH from before the shim folder.
  std::string SearchList() const;
  // The shell running `command` in the workspace with the child environment.
  platform::ProcessSpec ShellSpec(std::string_view command) const;

  ServerEnv env_;
  std::string root_;
  std::string task_id_;
  std::string journal_;
  std::string gate_path_;
  bool in_place_ = false;
  std::string keep_dir_;
  std::optional<enforce::GateContext> gate_;
  TierSet granted_;
  std::string perms_reason_;
  vocab::Scope scope_;
  // The credential deny roots (canonical), worked out once: the server's
  // home folder and configuration root do not change while it runs.
  std::vector<std::string> cred_read_roots_, cred_write_roots_;
  // The agent's own state (canonical): its configuration root with the
  // -protected and -gate siblings, and the gate root this run's gate lies in.
  std::vector<std::string> own_state_roots_;
  std::string tools_list_reply_;  // the tools/list result, encoded once
};

// The supported protocol versions; the answer to a version not listed.
const std::vector<std::string>& SupportedProtocolVersions();
inline constexpr char kFallbackProtocolVersion[] = "2024-11-05";

// The tool list (eight entries) and the initialize instructions.
base::Json ToolList();
std::string ServerInstructions();

// Reads requests from `in` until end of input and answers on `out`.
void Serve(ToolServer& server, platform::File& in, platform::File& out);

// The `tool-server` command: words after the command word. Errors: flags,
// a missing workspace.
base::Error RunToolServer(const std::vector<std::string>& args, std::ostream& err, const std::string& version,
                          OnDemandInstaller installer);

// The shell a command runs in: {"sh", "-c"} on POSIX systems; the COMSPEC
// interpreter (else cmd.exe) with /d /s /c on Windows.
std::vector<std::string> ToolServerShell(platform::Os os, std::string_view comspec);
// The raw Windows command line `shell /d /s /c "command"`; refused for a
// command holding a carriage return or line feed.
base::Result<std::string> WindowsShellCmdLine(std::string_view shell, std::string_view command);

// The background service name: the name, or the command's head word, with
// every run of other characters than A-Z a-z 0-9 . _ - made one "_", "._-"
// trimmed from both ends, "service" when empty, at most 64 characters.
std::string ServiceNameFor(std::string_view name, std::string_view command);

// The environment of a command the exec tool runs: MARROWBAY_EXEC_GATE set
// to the run's gate and the shim folder first on PATH.
std::vector<std::string> ToolServerChildEnv(const std::vector<std::string>& env, std::string_view gate_path,
                                            const enforce::GateContext* ctx, platform::Os os,
                                            std::string_view own_path);
// The first element of a path list is `dir` (both cleaned).
bool PathHasHead(std::string_view list, std::string_view dir, platform::Os os);

}  // namespace toolchannel
