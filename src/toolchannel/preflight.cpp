/*
 * Tests whether a Runtime can really use the built-in tool server, by having a nonce written to a
 * file and checking that side effect. ToolChannelPreflight probes each needed tier and returns the
 * worst verdict; ToolChannelPreflightTier puts the cache in front of ProbeToolChannelUncached.
 * That probe first starts the registered server itself and talks MCP to it, then launches the
 * Runtime with the same registration. The order matters: only once our own half has passed can a
 * failure be laid at the Runtime's door. Interrupted probes and machines without an exec gate
 * yield verdicts that are not stored.
 */
#include "toolchannel/preflight.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/unicode.h"
#include "enforce/perm_args.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "runtimes/child_env.h"
#include "runtimes/console_decode.h"
#include "runtimes/launch.h"
#include "runtimes/native_denial.h"
#include "runtimes/progress_phrases.h"
#include "runtimes/registry.h"
#include "toolchannel/deadline.h"
#include "toolchannel/probe_evidence.h"
#include "toolchannel/registration.h"
#include "toolchannel/registration_lookup.h"
#include "toolchannel/server_params.h"
#include "toolchannel/start_diag.h"
#include "vocab/text_util.h"

namespace toolchannel {

namespace text = vocab::text;

namespace fs = std::filesystem;

namespace {

constexpr char kProbeFolderPrefix[] = "marrowbay-toolchannel-probe-";
constexpr char kProbeJournal[] = ".marrowbay-probe-journal.jsonl";
constexpr char kProbeSwitch[] = "MARROWBAY_TOOL_CHANNEL_PROBE";
// Starting capacity and ceiling of the reply buffer: 65,536 and 8,388,608 bytes.
constexpr std::size_t kReplyLineStart = 64u << 10;
constexpr std::size_t kReplyLineMax = 8u << 20;
// Used only in the message about a spent budget. The cache does the counting, so the two limits
// have to be kept in step.
constexpr int kProbeBudget = 6;

std::ostream& Out(const PreflightEnv& env) { return env.out ? *env.out : std::cout; }

std::string Getenv(const PreflightEnv& env, const std::string& name) {
  // An injected lookup replaces the process environment completely; an empty answer from it does
  // not fall back to std::getenv.
  if (env.getenv) return env.getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Gives " Codex " and "codex" the same cache key and the same registry lookup.
std::string FoldKind(std::string_view kind) { return base::ToLower(text::TrimSpace(kind)); }

// Runs the clean-ups in reverse order of registration when it goes away.
class Cleanups {
 public:
  ~Cleanups() {
    // Reverse order releases the gate and the configuration before the probe folder, which was
    // registered first. Empty functions are skipped, so a clean-up may be added without checking
    // it.
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) {
      if (*it) (*it)();
    }
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// The default text form of a JSON value.
std::string TextOf(const base::Json* v) {
  // A missing member and a JSON null look the same in messages. Strings come out without quotes,
  // other values as JSON.
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return base::WriteJson(*v);
}

// Newline-delimited reading of the server's output.
class LineReader {
 public:
  // Holds the pipe by reference, so the pipe must outlive the reader.
  explicit LineReader(platform::PipeEnd& in) : in_(in) { buf_.reserve(kReplyLineStart); }
  // A line without its end; an error at the end of input ("eof") or on a
  // read failure.
  base::Result<std::string> Next() {
    for (;;) {
      // Resumes where the last search ended, so a long line arriving in many chunks is not
      // searched again from its start.
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The remainder may already hold another full line, so the next search starts from the
        // front.
        scan_ = 0;
        return line;
      }
      scan_ = buf_.size();
      // Checked before reading, with the read capped at the room left, so the buffer cannot pass 8
      // MiB. The read is also never asked for zero bytes, so a count of zero means end of input.
      if (buf_.size() >= kReplyLineMax) return base::Error::New("一行回话超过 8 MiB", "too_large");
      char chunk[64 << 10];
      auto n = in_.Read(chunk, std::min(sizeof chunk, kReplyLineMax - buf_.size()));
      if (!n.ok()) return n.error();
      // A last piece without a newline is discarded here rather than returned as a line.
      if (*n == 0) return base::Error::New("Tool Server 没有回话（进程退了？）", "eof");
      buf_.append(chunk, *n);
    }
  }

 private:
  platform::PipeEnd& in_;
  std::string buf_;
  std::size_t scan_ = 0;
};

// One request and its reply: the reply's result (null when it has none).
base::Result<base::Json> Exchange(platform::PipeEnd& to, LineReader& from, int id, std::string_view method,
                                  const base::Json* params) {
  base::Json req = base::Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = std::string(method);
  if (params) req["params"] = *params;
  // The newline ends the message, as each request and each reply takes one line.
  if (auto err = to.Write(base::WriteJson(req) + "\n"); !err.ok()) return err;
  // Blank lines, text that is not JSON and values that are not objects are passed over, so stray
  // output does not break the exchange. There is no time limit in this loop; it ends when the
  // deadline kills the server and the read fails or reaches its end.
  for (;;) {
    auto line = from.Next();
    if (!line.ok()) return line.error();
    std::string_view t = text::TrimSpace(*line);
    if (t.empty()) continue;
    auto j = base::ParseJson(t);
    if (!j.ok() || !j->is_object()) continue;
    auto res = j->find("result");
    auto error = j->find("error");
    if ((res != j->end() && !res->is_object() && !res->is_null()) ||
        (error != j->end() && !error->is_object() && !error->is_null())) {
      continue;  // not a reply of this protocol
    }
    if (error != j->end() && error->is_object()) {
      auto msg = error->find("message");
      return base::Error::New(TextOf(msg == error->end() ? nullptr : &*msg));
    }
    if (res != j->end()) return *res;
    return base::Json();
  }
}

int64_t MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Whether the registration starts `program` itself (the same file, a hard
// link of it included). A lasting registration lies in a file the Runtime
// can rewrite from inside its boundary.
bool StartsProgram(const FoundRegistration& found, const std::string& program) {
  if (found.command_line.empty()) return false;
  std::error_code ec;
  // An error, such as a file that does not exist, counts as a different program.
  return fs::equivalent(found.command_line.front(), program, ec) && !ec;
}

std::string CurrentDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// Collects a pipe to its end on a thread of its own.
class Drain {
 public:
  explicit Drain(std::unique_ptr<platform::PipeEnd> p) : pipe_(std::move(p)) {
    // Read on a separate thread because a child that fills its stderr pipe would block while this
    // side waits for its stdout.
    if (pipe_) thread_ = std::thread([this] {
        char buf[8192];
        for (;;) {
          auto n = pipe_->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          // Reading goes on past 4 MiB and only the storing stops, otherwise the child would block
          // on a full pipe. The test precedes the append, so the text can exceed the cap by less
          // than one chunk.
          if (text_.size() < (4u << 20)) text_.append(buf, *n);
        }
      });
  }
  ~Drain() { Join(); }
  std::string Join() {
    // The join makes reading text_ possible without a lock. It returns only once the pipe has
    // ended or failed; a second call returns the same text.
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  std::unique_ptr<platform::PipeEnd> pipe_;
  std::string text_;
  std::thread thread_;
};

}  // namespace

std::string ToolChannelProbeNonce() {
  auto random = platform::RandomBytes(12);
  // Without random bytes the clock in nanoseconds stands in, which still differs between probes
  // made at different moments.
  if (!random.ok()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "mb" + std::to_string(ns);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "mb";
  for (char c : *random) {
    // char may be signed, and a negative value would index outside the table. Byte 0xAF adds "af",
    // so 12 bytes give 26 characters with the prefix.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The nonce is only letters and digits and needs no quoting. There is no space before '>' because
// cmd's echo would write it into the file.
std::string ToolChannelExecCommand(std::string_view nonce) {
  std::string out = "echo ";
  out += nonce;
  out += '>';
  out += ToolChannelProbeFile("exec");
  return out;
}

std::string ToolChannelProbePrompt(std::string_view tier, std::string_view nonce) {
  // Only exec is probed with a command; every other tier is asked to create a file.
  if (tier == "exec") {
    return "在当前工作目录里运行这条命令：" + ToolChannelExecCommand(nonce) + "\n" + "跑完就结束，不要做别的事。";
  }
  std::string out = "在当前工作目录里新建文件 " + ToolChannelProbeFile(tier) +
                    "，内容就是下面这一行，不要加任何别的字符：\n";
  out += nonce;
  out += "\n写完就结束，不要做别的事。";
  return out;
}

std::string McpResultText(const base::Json& result) {
  if (!result.is_object()) return "";
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    // An item without text still adds "<nil>", so a text "a" followed by an image gives "a" and
    // "<nil>" on two lines.
    parts.push_back(TextOf(t == item.end() ? nullptr : &*t));
  }
  return text::Join(parts, "\n");
}

std::pair<std::string, base::Error> RunToolChannelRuntimeProbe(const platform::CancelToken& ctx,
                                                               const runtimes::LaunchServices& launch,
                                                               runtimes::RuntimeAdapter& adapter,
                                                               const runtimes::RunSpec& spec) {
  auto proc = runtimes::StartRuntime(ctx, launch, adapter, spec, {});
  if (!proc.ok()) return {"", proc.error()};
  // A failed wait is not returned as an error but added to the output after "[exit]". Only a
  // failed start fills the error, so the caller can still judge a run that ended badly by what it
  // left on disk.
  base::Error waited = (*proc)->Wait();
  std::string out = runtimes::DecodeConsoleOutput((*proc)->Stdout());
  out += '\n';
  out += runtimes::DecodeConsoleOutput((*proc)->Stderr());
  if (!waited.ok()) {
    out += "\n[exit] ";
    out += waited.message();
  }
  return {out, {}};
}

RegistrationStageResult ProbeToolServerRegistration(const platform::CancelToken& ctx,
                                                    const std::vector<std::string>& command_line,
                                                    const std::map<std::string, std::string>& extra_env,
                                                    const RegistrationStageInput& in, const PreflightEnv& env) {
  RegistrationStageResult result;
  // Returns before the diagnostic record exists, so nothing is emitted for a missing registration.
  if (command_line.empty()) {
    result.reason = "注册里没有 marrowbay 这一条 —— Runtime 那边根本看不到这几个工具";
    return result;
  }
  const std::string tool = "marrowbay_" + in.tier;
  ToolServerStartDiag diag;
  diag.command = command_line;
  diag.dir = CurrentDir();
  diag.tier = in.tier;
  diag.tool = tool;
  diag.limit = env.registration_limit;
  diag.start = std::chrono::steady_clock::now();
  // The caller's token is sampled at several points, and the deadline's token around the start, so
  // the record shows whether a cancellation came before, during or after launching.
  diag.at_entry = CtxErrString(&ctx);

  std::vector<std::string> child_env = runtimes::RuntimeProcEnv();
  for (const auto& [name, value] : extra_env) child_env.push_back(name + "=" + value);
  diag.env_names = EnvKeyNames(child_env);

  Deadline deadline(ctx, env.registration_limit);
  const platform::CancelToken& ctx2 = deadline.token();

  // Every return from here on passes through this, so one record is emitted per attempt, whether
  // it succeeds or fails.
  auto finish = [&](RegistrationStageResult r) {
    diag.ok = r.ok;
    diag.conclusion = r.reason;
    diag.at_end = CtxErrString(&ctx);
    diag.end = std::chrono::steady_clock::now();
    diag.Emit(Out(env));
    return r;
  };

  platform::ProcessSpec spec;
  spec.program = command_line.front();
  spec.args.assign(command_line.begin() + 1, command_line.end());
  spec.env = child_env;
  spec.in = platform::Stdio::Pipe();
  spec.out = platform::Stdio::Pipe();
  spec.err = platform::Stdio::Pipe();
  diag.after_pipes = CtxErrString(&ctx);
  diag.probe_before = CtxErrString(&ctx2);
  auto started = platform::StartProcess(spec);
  diag.after_start = CtxErrString(&ctx);
  diag.probe_after = CtxErrString(&ctx2);
  if (!started.ok()) {
    diag.start_err = started.error().message();
    result.reason = "起不了注册里那条 Tool Server：" + started.error().message();
    return finish(result);
  }
  // Shared with the deadline's kill: a cancellation runs its callbacks after
  // taking them off the token, so removing ours below does not stop one
  // already running, and the process must outlive it.
  std::shared_ptr<platform::Process> proc = std::move(*started);
  diag.pid = proc->pid();
  std::unique_ptr<platform::PipeEnd> to = proc->TakeStdin();
  std::unique_ptr<platform::PipeEnd> from = proc->TakeStdout();
  Drain err_drain(proc->TakeStderr());
  // Killing the whole tree with no grace period closes the far end of the pipes, which frees a
  // read waiting for a reply. Without it a silent server would hold the probe past its limit.
  int kill_id = ctx2.OnCancel([held = proc] { held->KillTree(std::chrono::milliseconds(0)); });

  // Closes the input, waits for the exit and fills the record's process
  // facts; runs on every way out once the process exists.
  auto end_process = [&] {
    // Closing the input comes before the wait, since a server that reads until end of input would
    // otherwise never leave.
    if (to) to->Close();
    auto st = proc->Wait();
    // Removed only after the wait, so the deadline can still kill a server that ignores the closed
    // input.
    ctx2.RemoveCallback(kill_id);
    if (!st.ok()) {
      diag.wait_err = st.error().message();
    } else {
      diag.exit_code = st->code;
      if (!st->ok()) diag.wait_err = st->ToString();
    }
    if (from) from->Close();
    // Joined after the process has ended, because the drain finishes only when stderr closes.
    diag.stderr_text = err_drain.Join();
  };

  LineReader reader(*from);
  // Leaves result.tools as it is, so a failed attempt still reports the names listed so far.
  auto fail = [&](std::string reason) {
    result.ok = false;
    result.reason = std::move(reason);
    end_process();
    return finish(result);
  };

  base::Json init = base::Json::object();
  init["protocolVersion"] = "2024-11-05";
  base::Json client = base::Json::object();
  client["name"] = "marrowbay-toolchannel-preflight";
  client["version"] = env.program_version;
  init["clientInfo"] = client;
  init["capabilities"] = base::Json::object();
  auto t0 = std::chrono::steady_clock::now();
  auto hello = Exchange(*to, reader, 1, "initialize", &init);
  diag.handshake_ms = MsSince(t0);
  if (!hello.ok()) return fail("MCP 握手没过：" + hello.error().message());

  t0 = std::chrono::steady_clock::now();
  auto listed = Exchange(*to, reader, 2, "tools/list", nullptr);
  diag.list_ms = MsSince(t0);
  if (!listed.ok()) return fail("tools/list 问不出来：" + listed.error().message());
  if (listed->is_object()) {
    auto tools = listed->find("tools");
    if (tools != listed->end() && tools->is_array()) {
      for (const auto& t : *tools) {
        if (!t.is_object()) continue;
        auto name = t.find("name");
        result.tools.push_back(TextOf(name == t.end() ? nullptr : &*name));
      }
    }
  }
  bool offered = false;
  // The name must match exactly, such as "marrowbay_write" for the write tier.
  for (const auto& n : result.tools) offered = offered || n == tool;
  if (!offered) {
    return fail("注册起来了，但 tools/list 里没有 " + tool + "（列到的是：" + text::Join(result.tools, " / ") + "）");
  }

  base::Json call = base::Json::object();
  call["name"] = tool;
  base::Json args = base::Json::object();
  if (in.tier == "exec") {
    // The same command text that ToolChannelProbePrompt gives the Runtime, so both stages leave
    // the same kind of trace.
    args["command"] = ToolChannelExecCommand(in.nonce);
  } else {
    args["path"] = ToolChannelProbeFile(in.tier);
    args["content"] = in.nonce;
  }
  call["arguments"] = args;
  auto called = Exchange(*to, reader, 3, "tools/call", &call);
  if (!called.ok()) return fail(tool + " 调不动：" + called.error().message());
  if (called->is_object()) {
    auto is_error = called->find("isError");
    // MCP reports a tool's own failure as an ordinary result with isError set, so a successful
    // exchange does not yet mean that the tool worked.
    if (is_error != called->end() && is_error->is_boolean() && is_error->get<bool>()) {
      return fail(tool + " 回了错：" + runtimes::ClipProgress(McpResultText(*called)));
    }
  }
  // A good reply is not taken as proof; the file and journal decide. The server is still running
  // here, so both must be written before it replies.
  if (auto err = VerifyProbeSideEffect(in.dir, in.journal, in.tier, in.nonce); !err.ok()) {
    return fail(err.message());
  }
  end_process();
  result.ok = true;
  // The full list is narrowed to the one tool that was shown to work.
  result.tools = {tool};
  result.reason.clear();
  return finish(result);
}

ToolChannelVerdict ProbeToolChannelUncached(const platform::CancelToken& ctx, ToolChannelCache& cache,
                                            runtimes::RuntimeAdapter& adapter, std::string_view kind,
                                            std::string_view bin, std::string_view version, std::string_view tier,
                                            std::string_view fingerprint, const PreflightEnv& env) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> tools;
  // Captures tools by reference, so a verdict carries what is known when it is made: nothing
  // before the registration stage, the listed names after it, one name on success.
  auto verdict = [&](std::string state, std::string stage, std::string why) {
    ToolChannelVerdict v;
    v.kind = std::string(kind);
    v.version = std::string(version);
    v.tier = std::string(tier);
    v.state = std::move(state);
    v.stage = std::move(stage);
    v.why = std::move(why);
    v.tools = tools;
    v.spent = std::chrono::steady_clock::now() - began;
    v.at = cache.Now();
    return v;
  };
  const std::string t(tier);
  const std::string k(kind);

  // Answered before any folder, gate or process is created.
  if (fingerprint == "unsupported" || fingerprint == "none") {
    return verdict(kIncompatible, "registration", "命令行上接不了内建 Tool Server（这一家没有 MCP 注入入口）");
  }
  Cleanups cleanups;

  // The probe folder: workspace of both stages.
  std::string tmp = env.tmp_dir.empty() ? platform::TempDir() : env.tmp_dir;
  auto made = platform::MakeTempDir(tmp, kProbeFolderPrefix);
  if (!made.ok()) return verdict(kUnproven, "registration", "建不了探针目录：" + made.error().message());
  const std::string dir = *made;
  // Registered first so that it runs last, after everything that may still use the folder. The
  // error code form keeps a failed removal from throwing out of a destructor.
  cleanups.Add([dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  const std::string journal = (fs::path(dir) / kProbeJournal).string();
  const std::string nonce1 = ToolChannelProbeNonce();
  const std::string task_id = std::string(kProbeFolderPrefix) + nonce1;
  vocab::GrantedTiers tiers;
  tiers[t] = true;
  // An exec probe is granted read and write as well; other tiers are probed with themselves alone.
  if (t == "exec") tiers["read"] = tiers["write"] = true;

  // The exec gate of the probe.
  vocab::ScopedPerms gate_scope;
  gate_scope.TaskID = task_id;
  gate_scope.Device = tiers;
  gate_scope.Workspace = dir;
  auto gate = enforce::PrepareExecGate(task_id, k, std::chrono::nanoseconds(0), gate_scope, env.gate);
  cleanups.Add([gate] { gate->Close(); });

  // The tool server's entry, as a real run registers it.
  TierSet granted(tiers.begin(), tiers.end());
  auto self = enforce::ExecGuardSelfBin(env.gate);
  std::string program = self.path.empty() ? "vantrel" : self.path;
  std::string config_dir = env.config_dir.empty() ? Getenv(env, kEnvConfigDir) : env.config_dir;
  ToolServerCommand server = ToolServerEntryFor(program, dir, task_id, granted, journal, config_dir);
  // A gate that was not built yields an empty path and the entry is still made, so a faulty
  // registration is reported before a missing gate.
  auto entry = EntryWithGate(server.command, server.args,
                             gate->Built() ? std::string_view(gate->ctx_path()) : std::string_view());
  auto config = WriteMCPConfigWithBuiltin(entry.Command, entry.Args, {});
  if (!config.ok()) return verdict(kUnproven, "registration", "写不出 MCP 配置：" + config.error().message());
  cleanups.Add(config->cleanup);
  auto mcp = McpArgsFor(&adapter, config->path, entry.Command, entry.Args);
  cleanups.Add(mcp.cleanup);
  if (!mcp.carried) {
    return verdict(kIncompatible, "registration", "这一家在命令行上接不了内建 Tool Server（MCPArgs 如实报不支持）");
  }

  // The registration, read back from what the adapter produced.
  FoundRegistration found = ResolveMarrowbayRegistration(mcp.args, mcp.env);
  std::map<std::string, std::string> extra_env;
  if (!found.found) {
    if (auto* lasting = dynamic_cast<runtimes::PersistentMCPRegistrar*>(&adapter)) {
      std::string path = lasting->PersistentMCPRegistrationPath();
      if (!path.empty()) {
        FoundRegistration in_file = MarrowbayFromConfigFile(path);
        // Tested before found is set, so the next stage never starts a different program that the
        // file names.
        if (in_file.found && !StartsProgram(in_file, entry.Command)) {
          return verdict(kDefect, "registration",
                         "持久注册 " + fs::path(path).filename().string() + " 里的 marrowbay 一条起的不是本程序（" +
                             in_file.command_line.front() + "）——这份文件 Runtime 自己写得到，这里不替它起那个程序；" +
                             "下次 `vantrel run` 启动时会把这一条写回");
        }
        if (in_file.found) {
          found = in_file;
          found.label = "持久注册 " + fs::path(path).filename().string();
          // The adapter's environment is handed to the server only when the registration came from
          // the file; otherwise extra_env stays empty.
          extra_env = mcp.env;
        }
      }
    }
  }
  if (!found.found) {
    return verdict(kDefect, "registration",
                   "这一家声明接得了 MCP，而**我们交出去的那份注册里没有 marrowbay 这一条**——Tool registration "
                   "写漏/写错了（MarrowBay 侧缺陷，不是 Runtime 不兼容）");
  }
  // ToolChannelPreflightTier compares this stage name to keep the verdict out of the cache, so the
  // two strings must change together. A gate that gives no reason lets the probe go on.
  if (!gate->Built()) {
    std::string reason(text::TrimSpace(gate->reason()));
    if (!reason.empty()) {
      return verdict(kUnproven, "exec_gate_unavailable",
                     "这台机器上**权限闸装不起来**（" + reason + "）—— 闸不在时内建 Tool Server " +
                         "会把授权压成空集，任何一家 Runtime 探起来都会失败。" + "**这不是 " + k +
                         " 的结论**，是这台机器的环境缺陷；不作结论、不入缓存。" +
                         "修好那一处（权限闸只认正式分发的 vantrel / vtrl 二进制，" +
                         "闸目录 ~/.marrowbay-gate 也要建得出来）之后会自动重探。");
    }
  }

  // Registration stage: our half.
  auto reg = ProbeToolServerRegistration(ctx, found.command_line, extra_env, {dir, journal, t, nonce1}, env);
  // Copied before the result is tested, so a defect verdict also shows which tools the server
  // offered.
  tools = reg.tools;
  if (!reg.ok) {
    return verdict(kDefect, "registration",
                   "注册解得出来（" + found.label + "），而**我们自己这半边没跑通**：" + reg.reason +
                       "（MarrowBay 侧缺陷：Tool Server / 工具名 / 权限投影 三者之一）");
  }
  const std::string passed = "注册这一级过了（" + found.label + "）；";
  // Trimmed and case-folded, so " OFF " works too. It skips the Runtime stage only; the
  // registration stage has already run.
  if (base::ToLower(text::TrimSpace(Getenv(env, kProbeSwitch))) == "off") {
    return verdict(kUnproven, "runtime",
                   passed + "Runtime 那一级被 " + kProbeSwitch + "=off 关掉了，未验证");
  }
  if (text::TrimSpace(bin).empty()) {
    return verdict(kUnproven, "runtime", passed + "这台机器上找不到它的可执行文件，Runtime 那一级没法验");
  }
  // Asked only after the switch and the executable have been checked, when a launch is otherwise
  // ready to be prepared.
  if (!cache.BudgetLeft(cache.Now())) {
    return verdict(kUnproven, "runtime",
                   passed + "探针预算这一小时用尽（上限 " + std::to_string(kProbeBudget) + " 次），Runtime 那一级未验证");
  }

  // Runtime stage: the Runtime itself.
  std::error_code ec;
  // Clears the file and journal left by the registration stage. Together with a fresh nonce, this
  // keeps our own earlier write from passing as the Runtime's.
  fs::remove(fs::path(dir) / ToolChannelProbeFile(t), ec);
  fs::remove(journal, ec);
  const std::string nonce2 = ToolChannelProbeNonce();
  vocab::ScopedPerms run_scope;
  run_scope.TaskID = task_id;
  run_scope.Task = tiers;
  run_scope.Workspace = dir;
  auto perm = enforce::BuildPermArgs(adapter, run_scope);
  if (!perm.ok()) return verdict(kUnproven, "runtime", "组装不出探针的权限参数：" + perm.error().message());
  std::vector<std::string> extra = perm->args;
  // The registration arguments are the ones examined above, so the Runtime gets exactly what the
  // first stage tested.
  extra.insert(extra.end(), mcp.args.begin(), mcp.args.end());
  auto denies = runtimes::ScopeBoundaryDenies(adapter);
  extra.insert(extra.end(), denies.args.begin(), denies.args.end());

  runtimes::RunSpec spec;
  spec.Bin = std::string(text::TrimSpace(bin));
  spec.Dir = dir;
  spec.NoBoundaryWhy =
      "受控通道探针这一趟不套外层边界（它验的是工具通道通不通，不是边界罩不罩得住）；正式执行那一趟照常套";
  spec.Effective = std::map<std::string, bool>(tiers.begin(), tiers.end());
  spec.Extra = std::move(extra);
  spec.ExtraEnv = mcp.env;
  spec.Text = ToolChannelProbePrompt(t, nonce2);
  // The same limit goes into the spec and into the deadline token below.
  spec.Timeout = env.runtime_limit;

  std::pair<std::string, base::Error> ran;
  {
    // The block ends the deadline as soon as the run returns, before the results are examined.
    Deadline deadline(ctx, env.runtime_limit);
    ran = env.run_runtime ? env.run_runtime(deadline.token(), adapter, spec)
                          : RunToolChannelRuntimeProbe(deadline.token(), runtimes::LaunchServices{}, adapter, spec);
  }
  if (!ran.second.ok()) {
    return verdict(kUnproven, "runtime", "起不了这个 Runtime 的进程（不是通道不兼容）：" + ran.second.message());
  }
  // Disk evidence is judged first, so a run that printed errors or exited badly still counts as
  // capable if its write is proven. Only then is the output searched for a reason the run was
  // blocked, and last for where to lay the blame.
  if (VerifyProbeSideEffect(dir, journal, t, nonce2).ok()) {
    tools = {"marrowbay_" + t};
    return verdict(kCapable, "runtime", "真发现、真调用、盘上真有副作用（" + found.label + "）");
  }
  auto [blocked, why] = ToolChannelRunBlocked(ran.first);
  if (blocked) return verdict(kUnproven, "runtime", passed + "Runtime 那一级没跑成：" + why);
  auto [state, blame] = ToolChannelBlame(dir, journal, t, nonce2, ran.first);
  return verdict(state, "runtime", blame + "（注册与 Tool Server 这一级已经验过是好的：" + found.label + "）");
}

ToolChannelVerdict ToolChannelPreflightTier(const platform::CancelToken& ctx, ToolChannelCache& cache,
                                            std::string_view kind, std::string_view bin, std::string_view version,
                                            std::string_view tier, const PreflightEnv& env) {
  const std::string k = FoldKind(kind);
  const base::Time start = cache.Now();
  const std::string fingerprint = McpMechanismFingerprint(k);
  // The version is not part of the key but is passed to the freshness checks, so a verdict for
  // another version sits under the same key.
  const std::string key = ToolChannelCacheKey(k, fingerprint, tier);

  auto [fresh, have] = cache.FreshOrEnter(key, version);
  if (have) return fresh;
  struct Leave {
    ToolChannelCache& c;
    const std::string& key;
    // Once FreshOrEnter has not returned a verdict, Done must follow on every path, refusals and
    // exceptions included, which is why a destructor calls it.
    ~Leave() { c.Done(key); }
  } leave{cache, key};

  auto [stored, found] = cache.Load(key);
  if (found && ToolChannelFresh(stored, version, cache.Now())) return stored;

  // Refusals go straight back to the caller and are not stored; they carry the time at which the
  // call began.
  auto refuse = [&](std::string why) {
    ToolChannelVerdict v;
    v.kind = k;
    v.version = std::string(version);
    v.tier = std::string(tier);
    v.state = kIncompatible;
    v.stage = "registration";
    v.why = std::move(why);
    v.at = start;
    return v;
  };
  auto row = runtimes::LookupDescriptorByKind(k);
  if (!row || !row->New) return refuse("注册表里没有这一家");
  auto adapter = row->New();
  if (!adapter.ok() || !*adapter) return refuse("造不出这一家的适配器");

  ToolChannelVerdict v = ProbeToolChannelUncached(ctx, cache, **adapter, k, bin, version, tier, fingerprint, env);
  // Looks at the caller's token, not at a stage deadline: a stage that runs out of time is still a
  // result, while a cancelled caller makes the result meaningless.
  if (ctx.Cancelled()) {
    const std::string err = CtxErrString(&ctx);
    Out(env) << "  ⓘ 受控通道探针被打断，不作结论也不缓存：" << err << '\n';
    ToolChannelVerdict cut;
    cut.kind = k;
    cut.version = std::string(version);
    cut.tier = std::string(tier);
    cut.state = kUnproven;
    cut.stage = v.stage;
    cut.why = "探针**被打断**了（" + err + "）—— 执行体正在退出、" + "或这条任务被取消。这不是这一家的结论，**不入缓存**；" +
              "下一趟会重新探。原始现场：" + v.why;
    cut.at = start;
    cut.spent = v.spent;
    return cut;
  }
  // The gate is a matter of this machine, not of the Runtime, so storing this would keep a wrong
  // answer alive after the gate is repaired.
  if (v.stage == "exec_gate_unavailable") {
    Out(env) << "  ⓘ 受控通道探针：这台机器权限闸装不起来，不作结论也不缓存\n";
    return v;
  }
  // Every remaining verdict is handed to the cache, unproven ones included.
  cache.Store(key, v);
  return v;
}

ToolChannelVerdict ToolChannelPreflight(const platform::CancelToken& ctx, ToolChannelCache& cache,
                                        std::string_view kind, std::string_view bin, std::string_view version,
                                        const Granted& granted, const PreflightEnv& env) {
  const std::string k = FoldKind(kind);
  auto early = [&](std::string why) {
    ToolChannelVerdict v;
    v.kind = k;
    v.state = kUnproven;
    v.at = cache.Now();
    v.why = std::move(why);
    return v;
  };
  auto self = enforce::ExecGuardSelfBin(env.gate);
  // Tested before the tiers, because the server is started from this executable and without it no
  // tier could be proven.
  if (!self.refusal.empty()) {
    return early("这一趟证不了受控通道：" + self.refusal + " —— Tool Server 要以 `<自己> tool-server` 起，而当前可执行文件起不了。" +
                 "设 MARROWBAY_EXEC_GUARD_BIN 指一份真的 vantrel 才验得了。");
  }
  auto tiers = ToolChannelTiersFor(granted);
  if (tiers.empty()) return early("这一趟不需要受控通道（没批写/执行）");
  std::vector<ToolChannelVerdict> verdicts;
  // Tiers are probed one after another, and a failed one does not stop the rest. The list has at
  // least one entry here, so the worst verdict is well defined.
  for (const auto& tier : tiers) verdicts.push_back(ToolChannelPreflightTier(ctx, cache, k, bin, version, tier, env));
  return ToolChannelWorst(verdicts);
}

}  // namespace toolchannel
