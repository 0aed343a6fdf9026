#include "front/dispatch.h"


#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "base/quote.h"
#include "front/identity.h"
#include "front/usage.h"
#include "platform/os.h"

namespace front {
namespace {

// Binds the interrupt and terminate signals to the context for one handler
// call. The binding outlives the call (the process ends right after it); a
// failure to bind leaves the handler without cancellation and is reported.
void WatchSignals(const Context& ctx, Io& io) {
  if (auto err = platform::CancelOnSignals(ctx.token())) {
    io.err << "⚠️ 收不到中断信号（" << err.message() << "）—— Ctrl-C 会直接结束进程\n";
  }
}

int Fatal(Io& io, const base::Error& err) {
  io.err << "错误: " << err.message() << "\n";
  io.err.flush();
  return 1;
}

int FatalText(Io& io, const std::string& text) { return Fatal(io, base::Error::New(text)); }

base::Error NotBuilt(const std::string& what) {
  return base::Error::New(what + "：这个命令在本构建里还没有实现（它所在的模块还没接上）", "not_built");
}

Words After(const Words& argv, size_t from) {
  if (from >= argv.size()) return {};
  return Words(argv.begin() + static_cast<long>(from), argv.end());
}

std::string Usage(const Handlers& h) {
  std::string verbs = h.workspace_verb_names ? h.workspace_verb_names() : std::string();
  return UsageFor(ProgName(), verbs);
}

// Runs a handler of the name table; an unfilled name is the not-built error.
int RunWords(const Handlers& h, const std::string& name, const Words& words, Io& io) {
  auto it = h.words.find(name);
  if (it == h.words.end() || !it->second) return Fatal(io, NotBuilt(name));
  if (auto err = it->second(words, io)) return Fatal(io, err);
  return 0;
}

std::string WorkingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

const std::map<std::string, std::string>& WorkspaceVerbs() {
  static const std::map<std::string, std::string> verbs = {
      {"list", "workspace list"},        {"use", "workspace use"},
      {"rm", "workspace delete"},        {"delete", "workspace delete"},
      {"archive", "workspace archive"},  {"restore", "workspace restore"},
      {"unarchive", "workspace restore"}, {"attach", "workspace recover"},
      {"reattach", "workspace recover"}, {"recover", "workspace recover"},
      {"detach", "workspace detach"},    {"remote", "workspace remote"},
      {"relocate", "workspace relocate"},
  };
  return verbs;
}

enum class ConfigWords { kAfter, kAfterNoJson, kNone, kGlobalFlags };
enum class HandlerWords { kAfter, kFromWord, kNone };
struct ConfigRoute {
  ConfigWords config;
  HandlerWords handler;
};

const std::map<std::string, ConfigRoute>& TableC() {
  static const std::map<std::string, ConfigRoute> t = {
      {"run", {ConfigWords::kAfter, HandlerWords::kAfter}},
      {"pull", {ConfigWords::kAfter, HandlerWords::kAfter}},
      {"push", {ConfigWords::kAfter, HandlerWords::kAfter}},
      {"status", {ConfigWords::kAfter, HandlerWords::kAfter}},
      {"grant", {ConfigWords::kAfter, HandlerWords::kAfter}},
      {"perms", {ConfigWords::kAfterNoJson, HandlerWords::kAfter}},
      {"task", {ConfigWords::kNone, HandlerWords::kAfter}},
      {"device", {ConfigWords::kNone, HandlerWords::kAfter}},
      {"runtime", {ConfigWords::kNone, HandlerWords::kAfter}},
      {"approval", {ConfigWords::kNone, HandlerWords::kAfter}},
      {"employee", {ConfigWords::kGlobalFlags, HandlerWords::kAfter}},
      {"doctor", {ConfigWords::kNone, HandlerWords::kNone}},
      {"memory", {ConfigWords::kNone, HandlerWords::kFromWord}},
      {"capability", {ConfigWords::kNone, HandlerWords::kFromWord}},
      {"skill", {ConfigWords::kGlobalFlags, HandlerWords::kFromWord}},
      {"acceptance", {ConfigWords::kGlobalFlags, HandlerWords::kFromWord}},
  };
  return t;
}

// Table A: the words handled before the service test. Returns the exit code,
// or nothing when the word is not in the table.
std::optional<int> TableA(const Handlers& h, const Words& argv, Io& io) {
  const std::string& word = argv[1];
  Words after = After(argv, 2);
  static const char* const kSimple[] = {"console", "open",       "logs",       "qr",  "daemon",
                                        "tool-server", "runtimes", "exec-guard", "auth-probe", "env"};
  for (const char* name : kSimple) {
    if (word == name) return RunWords(h, name, after, io);
  }
  if (word == "toolchain" || word == "toolchains") return RunWords(h, "toolchain", after, io);
  if (word == "version" || word == "--version" || word == "-v") {
    io.out << "vantrel " << h.stamps.version << " (build " << h.stamps.build << ", commit " << h.stamps.commit
           << ")\n";
    return 0;
  }
  if (word == "init") {
    if (after.empty()) {
      io.err << InitUsage(ProgName());
      return 2;
    }
    if (!h.init) return Fatal(io, NotBuilt("init"));
    if (auto err = h.init(after[0], WorkingDir(), false, io)) return Fatal(io, err);
    return 0;
  }
  if (word == "pair") {
    // Words are checked first: a usage error is one whether or not pairing
    // itself is in this build.
    if (!h.parse_pair_args) return Fatal(io, NotBuilt("pair"));
    auto args = h.parse_pair_args(after);
    if (!args.ok()) {
      io.err << "错误: " << args.error().message() << "\n" << PairUsage(ProgName());
      return 2;
    }
    if (!h.run_pair) return Fatal(io, NotBuilt("pair"));
    Context ctx;
    WatchSignals(ctx, io);
    if (auto err = h.run_pair(ctx, *args, io)) return Fatal(io, err);
    return 0;
  }
  if (word == "landlock-exec") {
    if (platform::HostOs() != platform::Os::kLinux) {
      return FatalText(io, "landlock-exec 只在 Linux 上存在（这不是 Linux 构建）");
    }
    return RunWords(h, "landlock-exec", after, io);
  }
  return std::nullopt;
}

std::optional<int> TableB(const Handlers& h, const Words& argv, Io& io) {
  const std::string& word = argv[1];
  Words after = After(argv, 2);
  if (word == "service") {
    std::string verb = after.empty() ? "status" : after[0];
    Words rest = After(after, 1);
    if (verb == "install") return RunWords(h, "service install", rest, io);
    if (verb == "uninstall" || verb == "start" || verb == "stop" || verb == "status") {
      return RunWords(h, "service " + verb, {}, io);
    }
    if (verb == "restart") {
      int rc = RunWords(h, "service stop", {}, io);
      if (rc != 0) return rc;
      return RunWords(h, "service start", {}, io);
    }
    return FatalText(io, "未知的 service 子命令 " + base::Quote(verb) + "（install/uninstall/start/stop/restart/status）");
  }
  if (word == "login" || word == "logout") return RunWords(h, word, {}, io);
  if (word == "workspace") {
    std::string verb = after.empty() ? "list" : after[0];
    Words rest = After(after, 1);
    auto it = WorkspaceVerbs().find(verb);
    if (it == WorkspaceVerbs().end()) {
      std::string usage = h.workspace_lifecycle_usage ? h.workspace_lifecycle_usage() : std::string();
      return FatalText(io, "未知的 workspace 子命令 " + base::Quote(verb) + "\n\n" + usage);
    }
    return RunWords(h, it->second, rest, io);
  }
  if (word == "workspaces") return RunWords(h, "workspaces", after, io);
  if (word == "agents") return RunWords(h, "agents", after, io);
  if (word == "use") return RunWords(h, "use", after, io);
  return std::nullopt;
}

int RunCommand(const Handlers& h, const std::string& word, const Context& ctx, Config& cfg, const Words& words,
               Io& io) {
  auto it = h.config.find(word);
  if (word == "run") {
    if (!h.acquire_run_singleton) return Fatal(io, NotBuilt("run"));
    auto lock = h.acquire_run_singleton(cfg, io);
    if (!lock.ok()) return Fatal(io, lock.error());
    base::Error err;
    if (it == h.config.end() || !it->second) {
      err = base::Error::New(std::string("run：执行体（轮询循环）在本构建里还没有实现") +
                                 (*lock ? "；运行锁已经拿到，现在放掉" : "（这一次也没有拿到运行锁）"),
                             "not_built");
    } else {
      err = it->second(ctx, cfg, words, io);
    }
    if (*lock) (*lock)();
    if (err) return Fatal(io, err);
    return 0;
  }
  if (it == h.config.end() || !it->second) return Fatal(io, NotBuilt(word));
  if (auto err = it->second(ctx, cfg, words, io)) return Fatal(io, err);
  return 0;
}

ServiceRun ServiceRunOf(const Handlers& h) {
  ServiceRun run;
  run.load_config = [&h](Io& io) { return LoadConfig("run", {}, io, h.config_rules, h.taken_env); };
  run.run_loop = [&h](const Context& ctx, Config& cfg, Io& io) {
    auto it = h.config.find("run");
    if (it == h.config.end() || !it->second) return NotBuilt("run");
    return it->second(ctx, cfg, {}, io);
  };
  return run;
}

}  // namespace

Words ShimWords(const std::string& shim, const Words& argv) {
  Words w = {"--name", shim, "--"};
  for (size_t i = 1; i < argv.size(); ++i) w.push_back(argv[i]);
  return w;
}

Words PickGlobalFlags(const Words& words) {
  Words out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool global = w == "--api" || w == "--ws" || w == "--token" || w == "--device" || w == "--path";
    if (global && i + 1 < words.size()) {
      out.push_back(w);
      out.push_back(words[++i]);
    }
  }
  return out;
}

Words DropFlag(const Words& words, std::string_view flag) {
  Words out;
  for (const auto& w : words) {
    if (w != flag) out.push_back(w);
  }
  return out;
}

bool RunsInsideSandbox(const std::string& word) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto b = word.find_first_not_of(kBlanks);
  if (b == std::string::npos) return false;
  std::string_view w = std::string_view(word).substr(b, word.find_last_not_of(kBlanks) - b + 1);
  return w == "exec-guard" || w == "tool-server" || w == "auth-probe" || w == "landlock-exec";
}

std::optional<int> RunAsShim(const Words& argv, const std::string& exe, const Handlers& h, Io& io) {
  if (exe.empty() || !h.shim_dispatch_name) return std::nullopt;
  const char* gate = std::getenv("MARROWBAY_EXEC_GATE");
  auto [shim, guarded] = h.shim_dispatch_name(exe, gate != nullptr && *gate != '\0');
  if (!guarded || (h.shim_forwards_to_self && h.shim_forwards_to_self(exe, shim))) return std::nullopt;
  return RunWords(h, "exec-guard", ShimWords(shim, argv), io);
}

int Main(const Words& argv, const std::string& exe, const Handlers& h, Io& io) {
  // 1. Shim test.
  if (auto rc = RunAsShim(argv, exe, h, io)) return *rc;
  // A program under a foreign name never acts as this one (a link named git
  // must not run `version` for `git version`).
  if (h.foreign_name_refusal) {
    std::string why = h.foreign_name_refusal(exe, argv.empty() ? std::string() : argv[0]);
    if (!why.empty()) {
      io.err << why;
      io.err.flush();
      return 126;
    }
  }
  // 2. Legacy name.
  io.err << LegacyNameNotice(ProgName());

  bool has_word = argv.size() > 1;
  // 3. Identity move and start-up hygiene.
  if (!has_word || !RunsInsideSandbox(argv[1])) {
    if (!EnsureProtectedStore(io)) return 2;
    if (h.ensure_local_runtime_state) h.ensure_local_runtime_state(io);
  }
  // 4. No command word.
  if (!has_word) {
    if (h.console_block) io.err << h.console_block() << "\n";
    io.err << Usage(h);
    return 2;
  }
  const std::string& word = argv[1];
  // 5. Help.
  if (word == "-h" || word == "--help" || word == "help") {
    io.out << Usage(h);
    return 0;
  }
  // 6. Table A.
  if (auto rc = TableA(h, argv, io)) return *rc;
  // 7. Service mode.
  if (h.run_as_windows_service && h.run_as_windows_service(ServiceRunOf(h))) return 0;
  // 8. Table B.
  if (auto rc = TableB(h, argv, io)) return *rc;
  // 9. Unknown words.
  auto route = TableC().find(word);
  if (route == TableC().end()) {
    io.err << "未知子命令 " << base::Quote(word) << "\n\n" << Usage(h);
    return 2;
  }
  // 10. Config.
  Words after = After(argv, 2);
  Words config_words;
  switch (route->second.config) {
    case ConfigWords::kAfter: config_words = after; break;
    case ConfigWords::kAfterNoJson: config_words = DropFlag(after, "--json"); break;
    case ConfigWords::kNone: break;
    case ConfigWords::kGlobalFlags: config_words = PickGlobalFlags(after); break;
  }
  auto cfg = LoadConfig(word, config_words, io, h.config_rules, h.taken_env);
  if (!cfg.ok()) return Fatal(io, cfg.error());
  Words handler_words;
  switch (route->second.handler) {
    case HandlerWords::kAfter: handler_words = after; break;
    case HandlerWords::kFromWord: handler_words = After(argv, 1); break;
    case HandlerWords::kNone: break;
  }
  // 11-12. The handler under a context that a stop signal cancels.
  Context ctx;
  WatchSignals(ctx, io);
  return RunCommand(h, word, ctx, *cfg, handler_words, io);
}

}  // namespace front
