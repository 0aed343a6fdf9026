/*
 * Hands a Runtime the entry of our tool server in a form that program accepts: a config file,
 * command-line settings, a home folder of its own or a persistent registration. McpArgsFor asks
 * the adapter and passes it RegistrationHooks, through which the adapter can reach the per-kind
 * builders here. Those homes start from the user's own settings, add our server and come with a
 * cleanup that the caller must run once the program is done. Folders and environment come from a
 * RegistrationEnv, which tests can replace. Inside a DryRegistration on the same thread the home
 * builders return placeholders and touch no disk.
 */
#include "toolchannel/registration.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/unicode.h"
#include "enforce/os_boundary.h"
#include "platform/dir_list.h"
#include "platform/entry_link.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "runtimes/antigravity_mcp.h"
#include "runtimes/native_denial.h"
#include "runtimes/own_auth.h"
#include "runtimes/registry.h"
#include "runtimes/runtime_spec.h"
#include "runtimes/spec_adapter.h"
#include "selection/runtime_home.h"
#include "toolchannel/native_tools.h"
#include "toolchannel/server_params.h"
#include "vocab/text_util.h"

namespace toolchannel {

namespace text = vocab::text;
namespace fs = std::filesystem;
using base::Json;

namespace {

// Kept per thread, so a dry check on one thread cannot give placeholder homes to a real start on
// another.
thread_local bool t_dry = false;

// How long a program that has a setting for it waits for our tool server's
// start before it gives up on it (or runs without its tools).
constexpr int kToolServerStartLimitSeconds = 60;

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Objects with their members in byte order of their names, at every depth.
Json SortDeep(const Json& v) {
  if (v.is_object()) {
    // The map compares names bytewise ("Z" before "a") and the result is filled in that order, so
    // the written text does not depend on the order in which members were added or read.
    std::map<std::string, Json> sorted;
    for (const auto& [k, x] : v.items()) sorted[k] = SortDeep(x);
    Json out = Json::object();
    for (auto& [k, x] : sorted) out[k] = std::move(x);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    // Elements keep their places, since order carries meaning in lists such as args; only objects
    // inside them are sorted.
    for (const auto& x : v) out.push_back(SortDeep(x));
    return out;
  }
  return v;
}

Json ServerEntry(const std::string& command, const std::vector<std::string>& args) {
  Json e = Json::object();
  e["args"] = args;
  e["command"] = command;
  return e;
}

// A JSON object read from a file; an empty object for a file that is
// missing, unreadable or not an object.
Json ReadObjectOrEmpty(const std::string& path) {
  if (path.empty()) return Json::object();
  auto data = platform::ReadStateFile(path);
  // A broken user file costs the user's settings but not the run: the home builders go on from an
  // empty object and write just our part.
  if (!data.ok()) return Json::object();
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return Json::object();
  return std::move(*j);
}

// Returns a copy, so a caller that adds to it must store it back in the parent. A member of
// another type counts as absent and is replaced when the caller stores its object.
Json ObjectMember(const Json& parent, const char* name) {
  auto it = parent.find(name);
  if (it != parent.end() && it->is_object()) return *it;
  return Json::object();
}

base::Error WriteMode(const std::string& path, const std::string& data, int mode) {
  return platform::WriteFileAtomic(path, data, mode);
}

// Declared ahead because MakeTempDir, just below, calls it before its definition.
base::Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix);

base::Result<std::string> MakeTempDir(const RegistrationEnv& env, std::string_view prefix) {
  return MakeTempDirIn(env.tmp_dir, prefix);
}

base::Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix) {
  return platform::MakeTempDir(parent, prefix);
}

// Removes a home made for a Runtime; what its entries stand for (the
// user's own files and folders) stays.
std::function<void()> RemoveAllLater(const std::string& dir) {
  // The path is captured by value, as the cleanup outlives the builder that made the folder. A
  // failed removal is dropped, because a cleanup has nobody to report to.
  return [dir] { (void)platform::RemoveTree(dir); };
}

// An entry at `link` that stands for `target` when the target exists
// (platform::LinkEntry: a symbolic link, or on Windows a junction, a hard
// link or a copy); one that cannot be made is skipped.
void LinkEntry(const std::string& target, const std::string& link) { (void)platform::LinkEntry(target, link); }

// An entry in `to` for every entry of the folder `from` but the one named
// `except`: the program's own state stays in the user's folder. An
// unreadable or missing folder gives none.
void LinkEntriesExcept(const std::string& from, const std::string& to, std::string_view except) {
  if (from.empty()) return;
  auto dir = platform::OpenDir::Open(from, platform::Follow::kLinks);
  std::vector<platform::DirEntry> entries;
  if (!dir.ok() || dir->List(&entries)) return;
  for (const auto& e : entries) {
    // The caller writes its own file under the excepted name, so no entry leading to the user's
    // file may stand there.
    if (e.name != except) LinkEntry(from + "/" + e.name, to + "/" + e.name);
  }
}

// Finds a flag's value in both spellings: "--task", "t1" and "--task=t1" each give "t1". The first
// match wins, and a flag at the very end with nothing after it gives an empty text.
std::string ArgValue(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
    // The length test comes first so that the character after the flag exists. Requiring '=' there
    // keeps "--taskset=x" from matching "--task".
    if (args[i].size() > flag.size() && args[i].compare(0, flag.size(), flag) == 0 && args[i][flag.size()] == '=') {
      return args[i].substr(flag.size() + 1);
    }
  }
  return {};
}

}  // namespace

namespace {
// Guards the override below, which tests may set while other threads ask for the environment.
std::mutex g_env_mu;
std::optional<RegistrationEnv>& EnvOverride() {
  static std::optional<RegistrationEnv> e;
  return e;
}
}  // namespace

// Passing nullopt brings the host's real values back.
void SetRegistrationEnvForTest(std::optional<RegistrationEnv> env) {
  std::lock_guard lock(g_env_mu);
  EnvOverride() = std::move(env);
}

RegistrationEnv HostRegistrationEnv() {
  {
    // The lock covers only the look at the override, which is returned as a copy; the lookups of
    // the host's folders run without it.
    std::lock_guard lock(g_env_mu);
    if (EnvOverride()) return *EnvOverride();
  }
  RegistrationEnv env;
  env.getenv = vocab::ProcessGetenv;
  auto home = platform::HomeDir();
  // An unknown home becomes an empty text. The builders test for that before joining paths, since
  // an empty base would yield a relative path such as ".qwen" in the current folder.
  env.home = home.ok() ? *home : std::string();
  env.tmp_dir = platform::TempDir();
  env.config_root = vocab::MarrowBayConfigRoot();
  return env;
}

// Remembers the earlier value instead of assuming false, so that leaving an inner scope does not
// end an outer one that is still open.
DryRegistration::DryRegistration() : prev_(t_dry) { t_dry = true; }
DryRegistration::~DryRegistration() { t_dry = prev_; }
bool InDryRegistration() { return t_dry; }

// ---------------------------------------------------------------- user servers

std::string AdvancedRuntimesPath(const RegistrationEnv& env) {
  const std::string root = Trimmed(env.config_root);
  // A blank root gives an empty path, which LoadAdvancedConnections takes as no connections,
  // without a warning.
  if (root.empty()) return {};
  return (fs::path(root) / "advanced_runtimes.json").string();
}

namespace {

// Decodes all or nothing: the first member of a wrong type fails the whole list, so a run does not
// go on with half of the user's servers. A null document counts as an empty list, and members not
// named here are ignored.
base::Result<std::vector<AdvancedConnection>> DecodeConnections(const std::string& data) {
  auto j = base::ParseJson(data);
  if (!j.ok()) return j.error();
  if (j->is_null()) return std::vector<AdvancedConnection>{};
  if (!j->is_array()) return base::Error::New("cannot unmarshal " + std::string(j->type_name()) + " into a list");
  std::vector<AdvancedConnection> out;
  // A missing or null member leaves the target as it was, which is empty for a new connection;
  // only a value of another type is an error.
  auto text_of = [](const Json& o, const char* key, std::string* dst) -> base::Error {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Error::New(std::string("field ") + key + " is not a text");
    *dst = it->get<std::string>();
    return {};
  };
  // Takes the value itself rather than its parent, so callers look the member up first; null is
  // accepted here and needs no check there.
  auto texts_of = [](const Json& v, const char* what, std::vector<std::string>* dst) -> base::Error {
    if (v.is_null()) return {};
    if (!v.is_array()) return base::Error::New(std::string("field ") + what + " is not a list");
    for (const auto& x : v) {
      if (!x.is_string()) return base::Error::New(std::string("field ") + what + " holds a non-text");
      dst->push_back(x.get<std::string>());
    }
    return {};
  };
  for (const auto& o : *j) {
    if (!o.is_object()) return base::Error::New("an entry is not an object");
    AdvancedConnection c;
    if (auto e = text_of(o, "id", &c.id)) return e;
    if (auto e = text_of(o, "kind", &c.kind)) return e;
    if (auto e = text_of(o, "name", &c.name)) return e;
    if (auto it = o.find("employeeIDs"); it != o.end()) {
      if (auto e = texts_of(*it, "employeeIDs", &c.employee_ids)) return e;
    }
    if (auto t = o.find("transport"); t != o.end() && !t->is_null()) {
      if (!t->is_object()) return base::Error::New("field transport is not an object");
      // local and http are read independently and an entry may hold both; McpConfigContent then
      // decides which one is used.
      if (auto l = t->find("local"); l != t->end() && !l->is_null()) {
        if (!l->is_object()) return base::Error::New("field transport.local is not an object");
        AdvancedConnection::Local local;
        if (auto it = l->find("command"); it != l->end()) {
          if (auto e = texts_of(*it, "transport.local.command", &local.command)) return e;
        }
        if (auto it = l->find("env"); it != l->end() && !it->is_null()) {
          if (!it->is_object()) return base::Error::New("field transport.local.env is not an object");
          for (const auto& [k, v] : it->items()) {
            if (!v.is_string()) return base::Error::New("field transport.local.env holds a non-text");
            local.env[k] = v.get<std::string>();
          }
        }
        c.local = std::move(local);
      }
      if (auto h = t->find("http"); h != t->end() && !h->is_null()) {
        if (!h->is_object()) return base::Error::New("field transport.http is not an object");
        AdvancedConnection::Http http;
        if (auto e = text_of(*h, "url", &http.url)) return e;
        c.http = std::move(http);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<AdvancedConnection> LoadAdvancedConnections(const std::string& path, std::ostream& warn) {
  if (path.empty()) return {};
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) {
    // No list at all is the ordinary case for a user without extra servers and stays silent. Other
    // read failures are told, because servers the user set up will be missing from this run.
    if (!data.error().Is("not_found") && data.error().sys_errno() != ENOENT) {
      warn << "  ⚠️ 高级接入清单读不出来（" << data.error().message() << "）—— 这一趟不会带任何 MCP\n";
    }
    return {};
  }
  auto conns = DecodeConnections(*data);
  if (!conns.ok()) {
    warn << "  ⚠️ 高级接入清单解不开（" << conns.error().message() << "）—— 这一趟不会带任何 MCP\n";
    return {};
  }
  return std::move(*conns);
}

// Picks the connections of kind "mcp" that list this employee, in their original order. The kind
// is compared without regard to case, the id exactly.
std::vector<AdvancedConnection> McpServersFor(const std::vector<AdvancedConnection>& connections,
                                              std::string_view employee_id) {
  std::vector<AdvancedConnection> out;
  // Without this an empty id would match a connection whose list holds an empty text.
  if (employee_id.empty()) return out;
  for (const auto& c : connections) {
    if (!base::EqualFold(c.kind, "mcp")) continue;
    for (const auto& id : c.employee_ids) {
      if (id == employee_id) {
        out.push_back(c);
        // Stops at the first match, so an id listed twice does not add the connection twice.
        break;
      }
    }
  }
  return out;
}

// Two connections named "docs" and "db" give "2 个 MCP Server（docs / db）"; an empty list gives an
// empty text.
std::string McpSummary(const std::vector<AdvancedConnection>& connections) {
  if (connections.empty()) return {};
  std::vector<std::string> names;
  for (const auto& c : connections) names.push_back(c.name);
  return std::to_string(connections.size()) + " 个 MCP Server（" + text::Join(names, " / ") + "）";
}

// ---------------------------------------------------------------- the entry

runtimes::MarrowbayMCPEntry EntryWithGate(const std::string& command, const std::vector<std::string>& args,
                                          std::string_view gate_path) {
  runtimes::MarrowbayMCPEntry e{command, args};
  const std::string gate = Trimmed(gate_path);
  // A blank gate path must leave the arguments alone, or the server would get --gate with an empty
  // value.
  if (gate.empty()) return e;
  e.Args.push_back("--gate");
  e.Args.push_back(gate);
  return e;
}

// Builds the mcpServers document with our server and the user's connections. A connection is keyed
// by its trimmed name, or by its id when the name is blank; when two share a key, the later one
// replaces the earlier.
std::string McpConfigContent(const std::string& command, const std::vector<std::string>& args,
                             const std::vector<AdvancedConnection>& connections) {
  Json servers = Json::object();
  servers["marrowbay"] = ServerEntry(command, args);
  for (const auto& c : connections) {
    std::string key = Trimmed(c.name);
    if (key.empty()) key = c.id;
    // The key of our own entry is reserved: a user's server of that name is left out rather than
    // allowed to take the place of our tools.
    if (key.empty() || key == "marrowbay") continue;
    Json entry = Json::object();
    // A local command wins over an address when both are given. The list is split, so ["run",
    // "-v", "docs"] becomes command "run" with args ["-v", "docs"].
    if (c.local && !c.local->command.empty()) {
      entry["command"] = c.local->command.front();
      if (c.local->command.size() > 1) {
        entry["args"] = std::vector<std::string>(c.local->command.begin() + 1, c.local->command.end());
      }
      if (!c.local->env.empty()) entry["env"] = c.local->env;
    } else if (c.http && !c.http->url.empty()) {
      entry["type"] = "http";
      entry["url"] = c.http->url;
    } else {
      // With neither a command nor an address there is nothing to start or reach, so the entry is
      // dropped and the others are kept.
      continue;
    }
    servers[key] = std::move(entry);
  }
  Json doc = Json::object();
  doc["mcpServers"] = std::move(servers);
  return base::WriteJsonIndent(SortDeep(doc));
}

// Writes the document to a temporary file that the caller then owns. The returned cleanup must not
// run before the Runtime has read the file.
base::Result<TempConfig> WriteMCPConfigWithBuiltin(const std::string& command, const std::vector<std::string>& args,
                                                   const std::vector<AdvancedConnection>& connections,
                                                   const RegistrationEnv& env) {
  const std::string content = McpConfigContent(command, args, connections);
  auto file = platform::MakeTempFile(env.tmp_dir, "marrowbay-mcp-", ".json");
  if (!file.ok()) return file.error().Wrap("建不了 MCP 配置文件");
  const std::string path = file->path();
  base::Error err = file->Write(content);
  // The file is closed whether or not the write succeeded, and a close error counts only when
  // there was no write error, so the first cause is the one reported.
  if (base::Error closed = file->Close(); !err) err = closed;
  if (err) {
    // The caller gets no cleanup on failure, so the partial file has to go here.
    platform::RemoveFile(path);
    return err;
  }
  return TempConfig{path, [path] { platform::RemoveFile(path); }};
}

runtimes::MCPArgsResult McpArgsFor(const runtimes::RuntimeAdapter* adapter, std::string_view config_path,
                                   const std::string& command, const std::vector<std::string>& args) {
  if (!adapter) return {};
  const auto* mcp = runtimes::As<runtimes::MCPCapable>(*adapter);
  if (!mcp) return {};
  // The entry carries a pointer to the hooks, which stays valid because they are a static object
  // living as long as the process.
  return mcp->MCPArgs(config_path, runtimes::MarrowbayMCPEntry{command, args, &RegistrationHooks()});
}

// ---------------------------------------------------------------- per kind

std::string TomlStringValue(std::string_view s) {
  // TOML's single-quoted form takes backslashes as they are, so C:\bin becomes 'C:\bin' without
  // escaping. It cannot hold a single quote or a line break; such texts go out as a JSON string,
  // whose double quotes and escapes TOML reads too: it's becomes "it's".
  if (s.find_first_of("'\r\n") == std::string_view::npos) return "'" + std::string(s) + "'";
  return base::WriteJson(Json(std::string(s)));
}

std::string TomlStringArrayValue(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ",";
    out += TomlStringValue(texts[i]);
  }
  return out + "]";
}

// Each setting is a pair of arguments, -c and then key=value, where the value is written as TOML.
// That is why texts pass through TomlStringValue while true and the number of seconds stand bare.
std::vector<std::string> CodexMCPConfigArgs(const std::string& command, const std::vector<std::string>& args) {
  static const std::string kInstructions =
      "MarrowBay task: every file create, write or edit and every shell command in this workspace must go through "
      "the marrowbay_write, marrowbay_edit and marrowbay_exec tools. Do not use apply_patch, exec_command or shell "
      "redirection to change files.";
  // "required": the program waits for the server's start before its first
  // model request (without it the tools may be missing from that request)
  // and fails the run when the server cannot start. The program's own wait
  // for a server's start (10 s) is lengthened: on a machine busy with a
  // build the server's first answer can take longer than that.
  return {"-c", "mcp_servers.marrowbay.command=" + TomlStringValue(command),
          "-c", "mcp_servers.marrowbay.args=" + TomlStringArrayValue(args),
          "-c", "mcp_servers.marrowbay.omit_tools_from=" + TomlStringArrayValue({"code_mode", "deferred"}),
          "-c", "mcp_servers.marrowbay.required=true",
          "-c", "mcp_servers.marrowbay.startup_timeout_sec=" + std::to_string(kToolServerStartLimitSeconds),
          "-c", "developer_instructions=" + TomlStringValue(kInstructions)};
}

// Prepares a home whose settings.json is the user's with our server added and the native tools
// excluded. The task and workspace are read back out of the server's own arguments, since the hook
// passes only the command and args.
base::Result<HomeAndCleanup> QwenIsolatedHome(const std::string& command, const std::vector<std::string>& args,
                                              const RegistrationEnv& env) {
  // ToolChannelSupported needs only to know whether an entry would be carried, so a placeholder
  // with an empty cleanup is enough.
  if (InDryRegistration()) return HomeAndCleanup{"<qwen-home>", [] {}};
  selection::RuntimeHomeRequest req;
  req.kind = "qwen";
  req.task_id = ArgValue(args, "--task");
  req.workspace = ArgValue(args, "--workspace");
  req.config_root = env.config_root;
  req.tmp_dir = env.tmp_dir;
  req.prefix = "marrowbay-qwen-home-";
  auto home = selection::RuntimeHomeFor(req);
  if (!home.ok()) return home.error();
  // Starting from the user's settings keeps members we do not set. Only the copy in the new home
  // is written; the user's file is just read.
  Json settings = ReadObjectOrEmpty(env.home.empty() ? "" : (fs::path(env.home) / ".qwen" / "settings.json").string());
  Json servers = ObjectMember(settings, "mcpServers");
  servers["marrowbay"] = ServerEntry(command, args);
  settings["mcpServers"] = std::move(servers);
  const auto row = runtimes::NativeToolExclusionFor("qwen");
  if (!row.Tools.empty()) {
    // Other members of tools are kept and only exclude is set. An empty row leaves the user's
    // tools untouched.
    Json tools = ObjectMember(settings, "tools");
    tools["exclude"] = row.Tools;
    settings["tools"] = std::move(tools);
  }
  if (auto err = WriteMode((fs::path(home->dir) / "settings.json").string(), base::WriteJsonIndent(SortDeep(settings)),
                           0600)) {
    // The home already exists at this point and the caller will get only an error, so it is
    // removed here.
    home->cleanup();
    return err;
  }
  return HomeAndCleanup{home->dir, home->cleanup};
}

base::Result<HomeAndCleanup> GeminiIsolatedHome(const std::string& command, const std::vector<std::string>& args,
                                                const RegistrationEnv& env) {
  if (InDryRegistration()) return HomeAndCleanup{"<gemini-home>", [] {}};
  // The program takes servers of its system settings only from files owned
  // by root below folders nobody else may write, and only when the server's
  // program lies below such folders too: a user's own home is neither, and
  // the server would be dropped without a word to us. The user settings of
  // a home of its own carry no such rule.
  std::string user_home = env.getenv ? Trimmed(env.getenv("GEMINI_CLI_HOME")) : std::string();
  if (user_home.empty()) user_home = env.home;
  const std::string user_dir = user_home.empty() ? std::string() : (fs::path(user_home) / ".gemini").string();
  // Its sessions go below tmp: made in the user's folder first, so that a
  // first run's session outlives this home and the next turn can resume it.
  if (!user_dir.empty()) (void)platform::MkdirAll((fs::path(user_dir) / "tmp").string(), 0700);

  auto dir = MakeTempDir(env, "marrowbay-gemini-home-");
  if (!dir.ok()) return dir.error();
  const std::string gemini_dir = (fs::path(*dir) / ".gemini").string();
  if (auto err = platform::MkdirAll(gemini_dir, 0700)) {
    RemoveAllLater(*dir)();
    return err;
  }
  // Must follow the making of tmp above, because only entries present now get a link.
  // settings.json is left out, as a merged one is written below.
  LinkEntriesExcept(user_dir, gemini_dir, "settings.json");
  // The last .env the program looks for is the one in its home.
  if (!user_home.empty()) LinkEntry((fs::path(user_home) / ".env").string(), (fs::path(*dir) / ".env").string());

  Json settings = ReadObjectOrEmpty(user_dir.empty() ? "" : (fs::path(user_dir) / "settings.json").string());
  Json servers = ObjectMember(settings, "mcpServers");
  Json entry = ServerEntry(command, args);
  // Lets the program call this server's tools without asking for a confirmation each time.
  entry["trust"] = true;
  servers["marrowbay"] = std::move(entry);
  settings["mcpServers"] = std::move(servers);
  const auto row = runtimes::NativeToolExclusionFor("agy");
  if (!row.Tools.empty()) {
    Json tools = ObjectMember(settings, "tools");
    // The user's own exclusions come first and ours are added: ["a"] with a row of ["b"] gives
    // ["a", "b"]. Elements that are not texts are dropped, and a name in both lists appears twice.
    Json exclude = Json::array();
    if (auto it = tools.find("exclude"); it != tools.end() && it->is_array()) {
      for (const auto& x : *it) {
        if (x.is_string()) exclude.push_back(x);
      }
    }
    for (const auto& t : row.Tools) exclude.push_back(t);
    tools["exclude"] = std::move(exclude);
    settings["tools"] = std::move(tools);
  }
  if (auto err = WriteMode((fs::path(gemini_dir) / "settings.json").string(), base::WriteJsonIndent(SortDeep(settings)),
                           0600)) {
    // From the making of the folder on, each error path has to remove it, as the cleanup is handed
    // over only on success.
    RemoveAllLater(*dir)();
    return err;
  }
  return HomeAndCleanup{*dir, RemoveAllLater(*dir)};
}

// Works like the Gemini home, but the program keeps its servers in a file of their own, mcp.json.
// Only that file is merged and written; the user's other entries are linked.
base::Result<HomeAndCleanup> KimiIsolatedHome(const std::string& command, const std::vector<std::string>& args,
                                              const RegistrationEnv& env) {
  if (InDryRegistration()) return HomeAndCleanup{"<kimi-home>", [] {}};
  auto dir = MakeTempDir(env, "marrowbay-kimi-home-");
  if (!dir.ok()) return dir.error();
  std::string user_home = env.getenv ? Trimmed(env.getenv("KIMI_CODE_HOME")) : std::string();
  // KIMI_CODE_HOME names the program's folder itself, while the fallback has to add .kimi-code to
  // the user's home. With neither known, the new home holds our server only.
  if (user_home.empty() && !env.home.empty()) user_home = (fs::path(env.home) / ".kimi-code").string();
  LinkEntriesExcept(user_home, *dir, "mcp.json");
  Json mcp = ReadObjectOrEmpty(user_home.empty() ? "" : (fs::path(user_home) / "mcp.json").string());
  Json servers = ObjectMember(mcp, "mcpServers");
  servers["marrowbay"] = ServerEntry(command, args);
  mcp["mcpServers"] = std::move(servers);
  if (auto err = WriteMode((fs::path(*dir) / "mcp.json").string(), base::WriteJsonIndent(SortDeep(mcp)), 0600)) {
    RemoveAllLater(*dir)();
    return err;
  }
  return HomeAndCleanup{*dir, RemoveAllLater(*dir)};
}

// Turns the isolated home into what an adapter returns. The config path is not needed, because the
// program finds mcp.json through the KIMI_CODE_HOME set here.
runtimes::MCPArgsResult KimiMCPInject(std::string_view, const runtimes::MarrowbayMCPEntry& entry) {
  runtimes::MCPArgsResult r;
  auto home = KimiIsolatedHome(entry.Command, entry.Args);
  // A home that could not be made has no error channel here; the result goes back without carried
  // being set, which is how the caller can tell.
  if (!home.ok()) return r;
  r.env["KIMI_CODE_HOME"] = home->first;
  r.dirs = {home->first};
  r.cleanup = home->second;
  r.carried = true;
  return r;
}

std::string OpenCodeConfigContent(const std::string& command, const std::vector<std::string>& args) {
  Json local = Json::object();
  // This program takes the executable and its arguments as one list, unlike the separate command
  // and args of ServerEntry.
  std::vector<std::string> cmd{command};
  cmd.insert(cmd.end(), args.begin(), args.end());
  local["type"] = "local";
  local["command"] = cmd;
  local["enabled"] = true;
  // The program waits 5 s for a server's answers by default, its start
  // included; on a busy machine the server's first answer can take longer,
  // and the program then runs without the tools.
  local["timeout"] = kToolServerStartLimitSeconds * 1000;
  Json doc = Json::object();
  doc["mcp"]["marrowbay"] = local;
  // Everything is allowed but the native tools the channel replaces. Their
  // switch is a permission rule after "*": the program turns a "tools"
  // member into rules of its own that the "*" rule then overrides.
  doc["permission"]["*"] = "allow";
  // The rules must still follow "*" once SortDeep has reordered the members. They do for names
  // that begin with a letter, because '*' is byte 0x2A and sorts before letters.
  for (const auto& t : runtimes::NativeToolExclusionFor("opencode").Tools) doc["permission"][t] = "deny";
  return base::WriteJson(SortDeep(doc));
}

// ---------------------------------------------------------------- kinds

bool ToolChannelSupported(std::string_view kind) {
  auto row = runtimes::LookupDescriptorByKind(kind);
  if (!row || !row->New) return false;
  auto adapter = row->New();
  if (!adapter.ok() || !*adapter) return false;
  if (!runtimes::As<runtimes::MCPCapable>(**adapter)) return false;
  runtimes::MCPArgsResult r;
  {
    // Lives only for this block, so the thread is back in its earlier mode before the cleanup
    // runs.
    DryRegistration dry;
    r = McpArgsFor(adapter->get(), "probe", "vantrel", {"tool-server"});
  }
  if (r.cleanup) r.cleanup();
  return r.carried;
}

// Gives the stated reason why a kind gets no tool channel. The text is empty for an unknown kind,
// an adapter that cannot be made, one not driven by a spec, or a spec with a blank reason.
std::string ToolChannelWithheldReason(std::string_view kind) {
  auto row = runtimes::LookupDescriptorByKind(kind);
  if (!row || !row->New) return {};
  auto adapter = row->New();
  if (!adapter.ok() || !*adapter) return {};
  const auto* spec = dynamic_cast<const runtimes::SpecAdapter*>(adapter->get());
  if (!spec) return {};
  return Trimmed(spec->Spec().MCPWithheldWhy);
}

bool TaskNeedsToolChannelWith(const GrantedTiers& granted, bool os_boundary_active) {
  auto has = [&](const char* t) {
    auto it = granted.find(t);
    // A tier listed with false counts the same as one not listed.
    return it != granted.end() && it->second;
  };
  if (has("write")) return true;
  // Reading alone needs the channel only while no OS boundary is active: {read: true} gives true
  // without one and false with one. Writing needs it in both cases, and exec by itself in neither.
  if (!os_boundary_active) return has("read");
  return false;
}

bool TaskNeedsToolChannel(const GrantedTiers& granted) {
  return TaskNeedsToolChannelWith(granted, enforce::OsBoundaryActive({}, vocab::ProcessGetenv).first);
}

// Goes through the known Runtimes and registers our server in the config of those that support a
// lasting registration. A failure is reported and the loop goes on, so one Runtime's broken config
// does not hold up the rest.
void EnsurePersistentMCPRegistrations(std::ostream& out,
                                      const std::function<std::pair<std::string, std::string>()>& self_bin) {
  for (const auto& row : *runtimes::RuntimeRegistry()) {
    if (!row.New) continue;
    auto adapter = row.New();
    if (!adapter.ok() || !*adapter) continue;
    const auto* reg = runtimes::As<runtimes::PersistentMCPRegistrar>(**adapter);
    if (!reg) continue;
    const std::string path = Trimmed(reg->PersistentMCPRegistrationPath());
    // Without a program found for this Runtime, no config is written for it.
    if (path.empty() || runtimes::ProbeBinOf(row).empty()) continue;
    // Asked only once a Runtime qualifies, so a machine without such a Runtime sees no message
    // about our own program's path.
    auto [bin, why] = self_bin();
    if (bin.empty()) {
      out << "  ⚠️ 没给 " << row.Kind << " 补内建工具注册：" << why << "\n";
      continue;
    }
    const runtimes::MarrowbayMCPEntry entry = runtimes::AgyRegistrationEntry(bin);
    auto changed = runtimes::AgyRegisterMarrowbay(path, entry.Command, entry.Args);
    if (!changed.ok()) {
      // An unchanged registration prints nothing, which keeps repeated starts quiet; only a real
      // change or a failure is told.
      out << "  ⚠️ " << row.Kind << " 的内建工具注册没写成（" << changed.error().message()
          << "）—— 这一家这一轮接不了要写/改文件的活\n";
    } else if (*changed) {
      out << "  ◦ 已把 MarrowBay 内建工具注册进 " << row.Kind << " 的配置（" << path
          << "）—— 它的命令行上加不了 MCP 入口，只能走这一份持久注册\n";
    }
  }
}

const runtimes::ToolChannelHooks& RegistrationHooks() {
  // Filled once on first use, and C++ makes that safe when several threads arrive together.
  // Entries keep a pointer to this object, so it must not become a local or be rebuilt.
  static const runtimes::ToolChannelHooks hooks = [] {
    runtimes::ToolChannelHooks h;
    h.codexMCPConfigArgs = CodexMCPConfigArgs;
    // The lambdas here leave the environment to the builder's default argument, which is lost when
    // a function is stored as a callable and so cannot be assigned directly.
    h.geminiIsolatedHome = [](const std::string& cmd, const std::vector<std::string>& args) {
      return GeminiIsolatedHome(cmd, args);
    };
    h.qwenIsolatedHome = [](const std::string& cmd, const std::vector<std::string>& args) {
      return QwenIsolatedHome(cmd, args);
    };
    h.toolServerParamsEnv =
        [](const std::vector<std::string>& args) -> base::Result<std::map<std::string, std::string>> {
      // The arguments are parsed back into parameters and given out as environment variables, so
      // both forms describe the same server; arguments that do not parse give an error instead of
      // a partial set.
      auto params = ParseToolServerArgs(args);
      if (!params.ok()) return params.error();
      return params->Env();
    };
    h.kimiMCPInject = KimiMCPInject;
    h.openCodeConfigContent = [](const std::string& cmd,
                                 const std::vector<std::string>& args) -> base::Result<std::string> {
      return OpenCodeConfigContent(cmd, args);
    };
    return h;
  }();
  return hooks;
}

}  // namespace toolchannel
