/*
 * Turns the program's arguments into one handler call and that handler's error into an exit code.
 * Main tries the shim first, then the name check, start-up hygiene, help, the words that need no
 * configuration, service mode, and last the words that load one; an early return at a step keeps
 * the later ones from running. What each word needs and receives comes from its row in the command
 * table, and hooks the caller left empty are skipped or answered with NotBuilt. Failures exit with
 * 1 and usage errors mostly with 2.
 */
#include "front/dispatch.h"


#include <cstdlib>
#include <ostream>
#include <variant>

#include "base/quote.h"
#include "front/identity.h"
#include "front/usage.h"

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

// The exit of a handler's result: a usage error goes out as it is (code 2).
int ExitOf(Io& io, const base::Error& err) {
  if (!err) return 0;
  if (IsUsageError(err)) {
    io.err << err.message();
    io.err.flush();
    return 2;
  }
  return Fatal(io, err);
}

// Too few words give an empty list: for {"vantrel"} and from 2, begin() + 2 would lie past the
// end.
Words After(const Words& argv, size_t from) {
  if (from >= argv.size()) return {};
  return Words(argv.begin() + static_cast<long>(from), argv.end());
}

std::string UsageText(const Handlers& h) {
  std::string verbs = h.workspace_verb_names ? h.workspace_verb_names() : std::string();
  return UsageOf(h.commands, ProgName(), verbs);
}

// The name a row's errors use: its first spelling.
const std::string& NameOf(const Command& c) { return c.words.front(); }

int RunWordsHandler(const WordsHandler& handler, const std::string& name, const Words& words, Io& io) {
  // An empty std::function throws when called, so a row without a handler is answered here.
  if (!handler) return Fatal(io, NotBuilt(name));
  return ExitOf(io, handler(words, io));
}

int RunVerb(const Verbs& v, const std::string& word, const Words& words, Io& io) {
  // With no words the table's `when_none` is looked up like a typed verb. An alias matches too,
  // but the handler's name in errors is the verb's first spelling.
  const std::string verb = words.empty() ? v.when_none : words[0];
  for (const Verb& candidate : v.verbs) {
    for (const std::string& name : candidate.names) {
      if (name != verb) continue;
      return RunWordsHandler(candidate.handler, word + " " + candidate.names.front(),
                             candidate.gets_words ? After(words, 1) : Words{}, io);
    }
  }
  return FatalText(io, v.unknown ? v.unknown(verb) : "未知的 " + word + " 子命令 " + base::Quote(verb));
}

// For {"vantrel", "pair", "x"}, kWordsAfter gives {"x"} and kFromWord gives {"pair", "x"}.
Words HandlerWordsOf(const Command& c, const Words& argv) {
  switch (c.gets) {
    case HandlerGets::kWordsAfter: return After(argv, 2);
    case HandlerGets::kFromWord: return After(argv, 1);
    case HandlerGets::kNoWords: break;
  }
  return {};
}

// A word handled without the configuration.
int RunWithoutConfig(const Command& c, const Words& argv, Io& io) {
  const Words words = HandlerWordsOf(c, argv);
  if (const auto* words_handler = std::get_if<WordsHandler>(&c.handler)) {
    return RunWordsHandler(*words_handler, NameOf(c), words, io);
  }
  if (const auto* verbs = std::get_if<Verbs>(&c.handler)) return RunVerb(*verbs, NameOf(c), words, io);
  const auto* signal_handler = std::get_if<SignalHandler>(&c.handler);
  // get_if gives null when the row holds some other kind of handler, and the pointer may also lead
  // to an empty function; both count as not built.
  if (signal_handler == nullptr || !*signal_handler) return Fatal(io, NotBuilt(NameOf(c)));
  Context ctx;
  WatchSignals(ctx, io);
  return ExitOf(io, (*signal_handler)(ctx, words, io));
}

// An unknown word, a row of another kind and an unset handler all come back as an empty function,
// so callers need a single test before the call.
ConfigHandler ConfigHandlerOf(const Handlers& h, const std::string& word) {
  const Command* c = FindCommand(h.commands, word);
  const auto* handler = c == nullptr ? nullptr : std::get_if<ConfigHandler>(&c->handler);
  return handler == nullptr ? ConfigHandler() : *handler;
}

int RunCommand(const Handlers& h, const std::string& word, const Context& ctx, Config& cfg, const Words& words,
               Io& io) {
  ConfigHandler handler = ConfigHandlerOf(h, word);
  if (word == "run") {
    if (!h.acquire_run_singleton) return Fatal(io, NotBuilt("run"));
    // The lock is taken before the handler is even tested, and a failure to take it ends the
    // command. A successful result may still hold an empty release function: no lock is held then,
    // and the handler runs all the same.
    auto lock = h.acquire_run_singleton(cfg, io);
    if (!lock.ok()) return Fatal(io, lock.error());
    base::Error err;
    if (!handler) {
      err = base::Error::New(std::string("run：执行体（轮询循环）在本构建里还没有实现") +
                                 (*lock ? "；运行锁已经拿到，现在放掉" : "（这一次也没有拿到运行锁）"),
                             "not_built");
    } else {
      err = handler(ctx, cfg, words, io);
    }
    // Released once the handler has returned and before its error is reported, on the not-built
    // path as well. Errors of `run` go to Fatal directly, so they exit with 1 whatever their kind.
    if (*lock) (*lock)();
    if (err) return Fatal(io, err);
    return 0;
  }
  if (!handler) return Fatal(io, NotBuilt(word));
  return ExitOf(io, handler(ctx, cfg, words, io));
}

// These words go to LoadConfig only. A --json dropped here still reaches the handler, since
// HandlerWordsOf starts again from argv.
Words ConfigWordsOf(const Command& c, const Words& argv) {
  Words after = After(argv, 2);
  switch (c.config_from) {
    case ConfigFrom::kWordsAfter: return after;
    case ConfigFrom::kWordsAfterButJson: return DropFlag(after, "--json");
    case ConfigFrom::kNoWords: break;
    case ConfigFrom::kGlobalFlags: return PickGlobalFlags(after);
  }
  return {};
}

// A word that loads the configuration, then runs under a context that a
// stop signal cancels.
int RunWithConfig(const Handlers& h, const Command& c, const Words& argv, Io& io) {
  const std::string& word = NameOf(c);
  auto cfg = LoadConfig(word, ConfigWordsOf(c, argv), io, h.config_rules, h.taken_env);
  // A configuration that fails to load ends the command before signals are bound or the run lock
  // is taken.
  if (!cfg.ok()) return Fatal(io, cfg.error());
  Context ctx;
  WatchSignals(ctx, io);
  return RunCommand(h, word, ctx, *cfg, HandlerWordsOf(c, argv), io);
}

// Both functions hold `h` by reference, so the result must not outlive it; Main uses it only
// within its own call.
ServiceRun ServiceRunOf(const Handlers& h) {
  ServiceRun run;
  run.load_config = [&h](Io& io) { return LoadConfig("run", {}, io, h.config_rules, h.taken_env); };
  run.run_loop = [&h](const Context& ctx, Config& cfg, Io& io) {
    ConfigHandler loop = ConfigHandlerOf(h, "run");
    if (!loop) return NotBuilt("run");
    return loop(ctx, cfg, {}, io);
  };
  return run;
}

}  // namespace

// argv[0] is replaced by the shim's name: "git" with {"git", "status"} gives --name git -- status.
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
      // The next word is taken as the value unseen and skipped by ++i: {"--ws", "--api", "x"}
      // keeps --ws with --api and drops x. A flag at the very end has no value and is dropped.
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

// Blanks around the word are ignored, so " exec-guard " matches; an empty or blank word gives
// false.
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
  // A gate variable that is set but empty counts as not set.
  auto [shim, guarded] = h.shim_dispatch_name(exe, gate != nullptr && *gate != '\0');
  // nullopt sends Main on to its normal start. That includes a shim whose command on PATH leads
  // back to this executable, where the guard would only come round to it again.
  if (!guarded || (h.shim_forwards_to_self && h.shim_forwards_to_self(exe, shim))) return std::nullopt;
  const Command* guard = FindCommand(h.commands, "exec-guard");
  const auto* handler = guard == nullptr ? nullptr : std::get_if<WordsHandler>(&guard->handler);
  // Without a usable "exec-guard" row this ends with a not-built error, so a guarded command does
  // not fall through to the ordinary dispatch.
  return RunWordsHandler(handler == nullptr ? WordsHandler() : *handler, "exec-guard", ShimWords(shim, argv), io);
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
    // A failure here ends the program with 2 before help or any command. The words that skip it do
    // so because they run inside a Runtime's boundary.
    if (!EnsureProtectedStore(io)) return 2;
    if (h.ensure_local_runtime_state) h.ensure_local_runtime_state(io);
  }
  // 4. No command word.
  if (!has_word) {
    if (h.console_block) io.err << h.console_block() << "\n";
    // A missing word is a usage error, so the text goes to err with code 2; asking for help prints
    // the same text to out with 0.
    io.err << UsageText(h);
    return 2;
  }
  const std::string& word = argv[1];
  // 5. Help.
  if (word == "-h" || word == "--help" || word == "help") {
    io.out << UsageText(h);
    return 0;
  }
  // A null result is not reported yet: service mode is tried first, and an unknown word is refused
  // only when that did not take over.
  const Command* command = FindCommand(h.commands, word);
  // 6. Words handled before the service test.
  if (command != nullptr && command->needs == Needs::kNothing) return RunWithoutConfig(*command, argv, io);
  // 7. Service mode.
  if (h.run_as_windows_service && h.run_as_windows_service(ServiceRunOf(h))) return 0;
  // 8. Words handled after it, without the configuration.
  if (command != nullptr && command->needs == Needs::kNothingAfterService) {
    return RunWithoutConfig(*command, argv, io);
  }
  // 9. Unknown words.
  if (command == nullptr) {
    io.err << "未知子命令 " << base::Quote(word) << "\n\n" << UsageText(h);
    return 2;
  }
  // 10-12. The configuration, then the handler under a context that a stop
  // signal cancels.
  return RunWithConfig(h, *command, argv, io);
}

}  // namespace front
