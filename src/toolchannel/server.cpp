/*
 * Answers newline-delimited JSON-RPC for the tool server, from start-up to the end of input.
 * RunToolServer prepares the process and calls ToolServer::Start, which settles the workspace,
 * scope, deny roots and granted tiers in that order, since later steps read what earlier ones
 * stored. Serve then cuts the input into lines and passes each complete one to HandleLine, which
 * checks the envelope; Dispatch picks the method and Call the tool. Replies travel back the same
 * way as strings, and Serve writes them before it takes the next line, so the server's state is
 * used by one request at a time.
 */
#include "toolchannel/server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/std_streams.h"
#include "vocab/config_roots.h"
#include "vocab/credential_root_set.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;

// The id is echoed as the client sent it, or null when the line gave no usable id. A reply holds
// either "error" or "result", so a failed tool goes through ResultReply with isError set instead
// of here.
base::Json ErrorReply(const base::Json& id, int code, std::string message) {
  base::Json r = base::Json::object();
  r["error"] = base::Json{{"code", code}, {"message", std::move(message)}};
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  return r;
}

base::Json ResultReply(const base::Json& id, base::Json result) {
  base::Json r = base::Json::object();
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  r["result"] = std::move(result);
  return r;
}

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> v = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return v;
}

// An unset variable and an empty one both come back as "", so callers test for blank and cannot
// tell the two apart.
std::string ToolServer::Getenv(const std::string& name) const {
  if (env_.getenv) return env_.getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::ostream& ToolServer::Err() const { return env_.err ? *env_.err : std::cerr; }

// A tier that is absent and one stored as false are both refused.
bool ToolServer::Granted(std::string_view tier) const {
  auto it = granted_.find(tier);
  return it != granted_.end() && it->second;
}

namespace {

// The agent's state folders, canonical: the configuration root and its
// -protected and -gate siblings, the gate root named for this server, and
// the one the run's gate file lies in (<gate root>/t-*/gate.json).
std::vector<std::string> OwnStateRoots(const std::string& config_root, const std::string& gate_root,
                                       const std::string& gate_file) {
  // Order is kept and duplicates are dropped after canonicalising, so two spellings of one folder
  // give one entry. Blank input and paths whose canonical form is empty add nothing.
  std::vector<std::string> roots;
  auto add = [&](const std::string& r) {
    if (vocab::text::TrimSpace(r).empty()) return;
    std::string c = vocab::CanonicalPath(r);
    if (!c.empty() && std::find(roots.begin(), roots.end(), c) == roots.end()) roots.push_back(std::move(c));
  };
  // The siblings are built by appending to the name: "/h/cfg" adds "/h/cfg-protected" and
  // "/h/cfg-gate". With a blank root the suffixes alone would become relative paths, hence the
  // test around all three.
  if (!vocab::text::TrimSpace(config_root).empty()) {
    add(config_root);
    add(config_root + "-protected");
    add(config_root + "-gate");
  }
  add(gate_root);
  // Two steps up from the file: "/g/t-1/gate.json" gives "/g". This is added even when it differs
  // from gate_root, so both folders count as the agent's own state.
  if (!gate_file.empty()) add(std::filesystem::path(gate_file).parent_path().parent_path().string());
  return roots;
}

}  // namespace

base::Result<std::unique_ptr<ToolServer>> ToolServer::Start(ToolServerParams p, ServerEnv env) {
  std::unique_ptr<ToolServer> s(new ToolServer());
  // Must come before FillFromEnv, whose lookups go through Getenv and so through env_.
  s->env_ = std::move(env);
  p.FillFromEnv([&](const std::string& n) { return s->Getenv(n); });
  // Tested after the environment had its turn, so a workspace given by flag or by variable will
  // do. One made of spaces counts as missing.
  if (vocab::text::TrimSpace(p.root).empty()) {
    return base::Error::New(std::string("tool-server 需要 --workspace（或环境变量 ") + kEnvWorkspace + "）", "usage");
  }
  s->root_ = p.root;
  s->task_id_ = p.task_id;
  s->journal_ = p.journal;
  s->gate_path_ = p.gate;
  s->in_place_ = p.in_place_writes;
  s->scope_ = vocab::NewScope(p.root, p.task_id, s->env_.os);
  s->cred_read_roots_ = vocab::CanonicalCredentialRoots(false);
  s->cred_write_roots_ = vocab::CanonicalCredentialRoots(true);

  std::string cfg(vocab::text::TrimSpace(p.config_dir));
  // Lookup used for both roots below. A non-blank config_dir wins over the variable and is seen
  // trimmed, and other names pass straight through, so the configuration root and the derived gate
  // root rest on the same folder.
  auto config_env = [&](const std::string& n) {
    if (n == kEnvConfigDir && !cfg.empty()) return cfg;
    return s->Getenv(n);
  };
  std::string gate_root = s->env_.gate_root;
  if (gate_root.empty()) gate_root = vocab::MarrowBayGateRootFor(vocab::OsUserHome(), config_env);
  s->own_state_roots_ = OwnStateRoots(
      vocab::MarrowBayConfigRootFor(platform::HostOs(), vocab::OsUserHome(), config_env), gate_root,
      std::string(vocab::text::TrimSpace(s->gate_path_)));
  // A gate file that cannot be read does not stop the start: gate_ stays empty, gate() returns
  // null, and AuthorizeGranted then grants no tier and gives a reason.
  if (!vocab::text::TrimSpace(s->gate_path_).empty()) {
    auto ctx = enforce::ReadGateContext(std::string(vocab::text::TrimSpace(s->gate_path_)));
    if (ctx.ok()) s->gate_ = std::move(*ctx);
  }
  // Needs gate_ and gate_root settled above. The perms text is merely a request; what ends up in
  // granted_ is the part of it the gate's context confirms.
  Authorized a = AuthorizeGranted(ParseGrantedPerms(p.perms), s->gate(), s->gate_path_, gate_root);
  s->granted_ = std::move(a.granted);
  s->perms_reason_ = std::move(a.reason);
  // The server still starts without tiers, so the client can connect and list the tools. The
  // reason is kept in perms_reason_ as well as printed.
  if (!s->perms_reason_.empty()) {
    s->Err() << "⚠️ Tool Server 一档都没批到：" << s->perms_reason_ << "\n";
    s->Err().flush();
  }
  // Replaces the scope made above as a whole, now with the system targets and paths the gate
  // names. Fields set on scope_ by hand must therefore be set after this point.
  if (s->gate_) {
    s->scope_ = vocab::NewScopeWith(p.root, p.task_id, s->gate_->system_targets, s->gate_->system_paths, s->env_.os);
  }
  // The run's temporary folder is the one the executor named in the gate's
  // context, never the TMPDIR of this process: the Runtime that started it
  // sets that. Without a gate only the fixed temporary trees are open.
  std::string tmp = s->gate_ ? std::string(vocab::text::TrimSpace(s->gate_->temp_dir)) : std::string();
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  // Trailing slashes are gone by now: "/run/t//" became "/run/t", while "/" alone stays. Assigned
  // here because the replacement of scope_ above would have discarded it.
  s->scope_.temp_dir = tmp;
  // Inside an OS boundary that folder is the run's own, where files may be
  // removed: old contents are kept there during an in-place write.
  if (s->in_place_) s->keep_dir_ = tmp;
  // Encoded once at start; Dispatch parses this text again for each tools/list and so gets a tree
  // of its own to move into the reply.
  base::Json list = base::Json::object();
  list["tools"] = ToolList();
  s->tools_list_reply_ = base::WriteJson(list);
  return s;
}

// Params may be null or of another type, so each branch checks for an object before looking
// inside. The caller hands over ownership, which lets a large argument be moved.
base::Json ToolServer::Dispatch(const base::Json& id, std::string_view method, base::Json params) {
  if (method == "initialize") {
    // A listed version is echoed and anything else gets the fallback: "2025-06-18" is answered
    // with itself, "2030-01-01" or a missing field with "2024-11-05". The handshake does not fail
    // over a version.
    std::string version = kFallbackProtocolVersion;
    if (params.is_object()) {
      auto it = params.find("protocolVersion");
      if (it != params.end() && it->is_string()) {
        for (const auto& v : SupportedProtocolVersions()) {
          if (*it == v) version = v;
        }
      }
    }
    base::Json r = base::Json::object();
    r["capabilities"] = base::Json{{"tools", base::Json::object()}};
    r["instructions"] = ServerInstructions();
    r["protocolVersion"] = version;
    r["serverInfo"] = base::Json{{"name", "marrowbay-tool-server"}, {"version", env_.version}};
    return ResultReply(id, std::move(r));
  }
  if (method == "tools/list") {
    auto parsed = base::ParseJson(tools_list_reply_);
    return ResultReply(id, parsed.ok() ? std::move(*parsed) : base::Json::object());
  }
  if (method == "tools/call") {
    // Bad shapes are tolerated: a missing or non-string name stays "" and ends as an unknown tool,
    // and arguments that are not an object become an empty one.
    std::string name;
    base::Json args = base::Json::object();
    if (params.is_object()) {
      auto n = params.find("name");
      if (n != params.end() && n->is_string()) name = n->get<std::string>();
      auto a = params.find("arguments");
      if (a != params.end() && a->is_object()) args = std::move(*a);  // a write's content is not copied
    }
    ToolResult res = Call(name, ToolArgs(std::move(args)));
    base::Json item = base::Json::object();
    item["text"] = std::move(res.text);
    item["type"] = "text";
    base::Json r = base::Json::object();
    r["content"] = base::Json::array({std::move(item)});
    r["isError"] = res.is_error;
    return ResultReply(id, std::move(r));
  }
  return ErrorReply(id, kMethodNotFound, "method not found: " + std::string(method));
}

// Names are matched exactly. An unknown one comes back as a tool result with is_error set, so the
// client sees a successful JSON-RPC reply carrying the message, unlike an unknown method, which
// gets kMethodNotFound.
ToolResult ToolServer::Call(std::string_view name, const ToolArgs& args) {
  if (name == "marrowbay_read") return DoRead(args.Text("path"), args.Integer("offset"), args.Integer("length"));
  if (name == "marrowbay_write") return DoWrite(args.Text("path"), args.Text("content"));
  if (name == "marrowbay_edit") return DoEdit(args.Text("path"), args.Text("old"), args.Text("new"));
  if (name == "marrowbay_exec") {
    return DoExec(args.Text("command"), args.Flag("background"), args.Integer("timeout_sec"), args.Text("name"));
  }
  if (name == "marrowbay_glob") return DoGlob(args.Text("pattern"), args.Integer("limit"));
  if (name == "marrowbay_dispatch") return DoDispatch(args.Text("goal"), args.Strings("needs"));
  if (name == "marrowbay_plan_workflow") return DoPlanWorkflow(args);
  if (name == "marrowbay_lsp") {
    return DoLsp(args.Text("operation"), args.Text("path"), args.Text("symbol"), args.Text("new_name"));
  }
  return {"unknown tool: " + std::string(name), true};
}

std::string ToolServer::HandleLine(std::string_view line) {
  line = vocab::text::TrimSpace(line);
  if (line.empty()) return {};
  auto parsed = base::ParseJson(line);
  // The id cannot be recovered from text that does not parse, so the reply carries null.
  if (!parsed.ok()) {
    return base::WriteJsonLine(ErrorReply(nullptr, kParseError, "parse error: " + parsed.error().message()));
  }
  base::Json& msg = *parsed;
  if (!msg.is_object()) {
    return base::WriteJsonLine(ErrorReply(
        nullptr, kInvalidRequest, "invalid request: every request is one JSON object (batches are not served)"));
  }
  auto id = msg.find("id");
  // Returns before the method is looked at, so a tools/call without an id is not run at all.
  if (id == msg.end() || id->is_null()) return {};  // a notification
  // Booleans, arrays and objects are refused, and the reply has a null id because the given one is
  // not valid to echo.
  if (!id->is_string() && !id->is_number()) {
    return base::WriteJsonLine(ErrorReply(nullptr, kInvalidRequest, "invalid request: id must be a string or a number"));
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) {
    return base::WriteJsonLine(ErrorReply(*id, kInvalidRequest, "invalid request: method must be a string"));
  }
  auto params = msg.find("params");
  // Params are moved out of msg while id and method still refer into it. That works because they
  // are separate members and msg lives until the reply is encoded.
  return base::WriteJsonLine(Dispatch(*id, method->get_ref<const std::string&>(),
                                      params == msg.end() ? base::Json() : std::move(*params)));
}

// Between reads, buf holds the start of an unfinished line, at most max_line bytes. When skipping
// is set buf is empty, so an oversized line costs no memory while the rest of it goes by.
void Serve(ToolServer& server, platform::File& in_file, platform::File& out) {
  const std::size_t max_line = server.limits().max_line;
  std::string buf;
  bool skipping = false;      // inside a line longer than max_line
  // Left uninitialised: zeroing it would touch all of its pages at every
  // start, though a request rarely fills more than the first.
  constexpr std::size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  // True means carry on: either no reply was due or the write succeeded. False means the output
  // failed, and the loop gives up.
  auto answer = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string reply = server.HandleLine(line);
    return reply.empty() || !out.Write(reply);
  };
  auto too_long = [&]() {
    return !out.Write(base::WriteJsonLine(ErrorReply(
                                nullptr, kInvalidRequest,
                                "request too large: a request line may hold at most " + std::to_string(max_line) +
                                    " bytes; this one was dropped")));
  };
  for (;;) {
    // End of input and a read error are treated alike; both fall through to the handling of the
    // last line.
    auto n = in_file.Read(chunk.get(), kChunk);
    if (!n.ok() || *n == 0) break;
    std::string_view in(chunk.get(), *n);
    while (!in.empty()) {
      std::size_t nl = in.find('\n');
      // The refusal is sent once, when the line feed of the oversized line arrives, so replies
      // stay in the order of the requests. Whatever follows in this chunk is handled as usual.
      if (skipping) {
        if (nl == std::string_view::npos) {
          in = {};
          break;
        }
        skipping = false;
        in.remove_prefix(nl + 1);
        if (!too_long()) return;
        continue;
      }
      if (nl == std::string_view::npos) {
        // Checked before appending, so buf cannot pass the limit. With max_line 10 and 8 bytes
        // held, 2 more are kept, while 3 more drop the line and start skipping.
        if (buf.size() + in.size() > max_line) {
          buf.clear();
          buf.shrink_to_fit();
          skipping = true;
        } else {
          buf.append(in);
        }
        in = {};
        break;
      }
      // The line ends in this chunk but is too long in total, so it can be refused at once without
      // the skipping state. The line feed itself is not counted.
      if (buf.size() + nl > max_line) {
        buf.clear();
        buf.shrink_to_fit();
        in.remove_prefix(nl + 1);
        if (!too_long()) return;
        continue;
      }
      bool ok;
      // A line lying wholly inside the chunk is answered from a view of it, without a copy. The
      // view is done with before the next Read overwrites the chunk.
      if (buf.empty()) {
        ok = answer(in.substr(0, nl));
      } else {
        buf.append(in.substr(0, nl));
        ok = answer(buf);
        buf.clear();
        // clear() keeps the capacity, so one large request would otherwise hold its memory for the
        // rest of the run. Buffers up to 1 MiB are kept for reuse.
        if (buf.capacity() > (1u << 20)) buf.shrink_to_fit();
      }
      in.remove_prefix(nl + 1);
      if (!ok) return;
    }
  }
  // A last line without a line feed is still answered, and an oversized one still gets its
  // refusal.
  if (!skipping && !buf.empty()) answer(buf);
  else if (skipping) too_long();
}

base::Error RunToolServer(const std::vector<std::string>& args, std::ostream& err, const std::string& version,
                          OnDemandInstaller installer) {
  // Done before standard output is taken over, so flag errors and usage text go to err and the
  // protocol never starts.
  auto params = ParseToolServerArgs(args, [&](std::string_view s) { err << s; });
  if (!params.ok()) return params.error();
  // The protocol owns standard output. Everything else this process or the
  // commands it starts might print there goes to standard error instead.
  auto proto = platform::TakeStdoutForProtocol();
  if (!proto.ok()) return proto.error().Wrap("tool-server: 标准输出不可用");
  // A Runtime that closes its end must not kill us mid-reply.
  platform::IgnoreBrokenPipe();
  // The configuration root of the executor, so that the credential roots of
  // a moved identity store are known here too. The process has no other
  // thread yet.
  if (auto cfg = vocab::text::TrimSpace(params->config_dir); !cfg.empty()) {
    // Has to precede Start, which works out the credential roots. Only the flag is looked at here:
    // a value from the environment is already in place.
    platform::SetEnvBeforeThreads(kEnvConfigDir, std::string(cfg));
  }
  ServerEnv env;
  // The server keeps this pointer, so err must outlive it; here the server ends with this
  // function.
  env.err = &err;
  env.version = version;
  env.installer = std::move(installer);
  auto server = ToolServer::Start(std::move(*params), std::move(env));
  if (!server.ok()) return server.error();
  platform::File in = platform::TakeStdin();
  // Returns at end of input or when a reply cannot be written, and both count as a normal end of
  // the command.
  Serve(**server, in, *proto);
  return {};
}

}  // namespace toolchannel
