// The command table of the console agent: one row per command word, with
// what the word needs before its handler runs, its lines in the usage text
// and its handler. The program builds its table once, from the services
// main made (apps/vantrel/commands.cpp); the front dispatches on it
// (dispatch.h) and prints the usage from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/build_info.h"
#include "base/error.h"
#include "front/config.h"
#include "front/io.h"
#include "platform/cancel.h"
#include "platform/os.h"

namespace front {

// Cancelled when the process receives an interrupt or terminate signal while
// the handler of a workspace command (or `pair`) runs.
class Context {
 public:
  bool Cancelled() const { return token_.Cancelled(); }
  void Cancel() const { token_.Cancel(); }
  // The token itself: waits, callbacks, child tokens and the reason.
  const platform::CancelToken& token() const { return token_; }

 private:
  platform::CancelToken token_;
};

// What `pair` parses from its words.
struct PairArgs {
  std::string api;
  std::string name;
  std::string path;
  Words grants;
};

using WordsHandler = std::function<base::Error(const Words& words, Io& io)>;
// A word without configuration that runs under a context a stop signal
// cancels (pair).
using SignalHandler = std::function<base::Error(const Context& ctx, const Words& words, Io& io)>;
using ConfigHandler = std::function<base::Error(const Context& ctx, Config& cfg, const Words& words, Io& io)>;

// A word that dispatches on the word after it (its verb): service, workspace.
struct Verb {
  std::vector<std::string> names{};
  WordsHandler handler{};
  bool gets_words = true;  // the words after the verb; none when false
};
struct Verbs {
  std::string when_none{};  // the verb when no word follows
  std::vector<Verb> verbs{};
  // The error text of any other verb.
  std::function<std::string(const std::string& verb)> unknown{};
};

// When a word is dispatched, and whether the configuration is loaded first.
enum class Needs {
  kNothing,              // before the Windows service test
  kNothingAfterService,  // after the service test
  kConfig,               // after the service test, with the configuration,
                         // under a context a stop signal cancels
};
// The words after the command word that loading the configuration sees.
enum class ConfigFrom { kNoWords, kWordsAfter, kWordsAfterButJson, kGlobalFlags };
// The words the handler receives.
enum class HandlerGets { kWordsAfter, kFromWord, kNoWords };

enum class UsageSection { kHidden, kCommands, kEmployees };
// A word's entries in the usage text: each line padded to the description
// column and ending with a line break; "{cmd}" stands for the program name
// and "{wsverbs}" for the workspace verbs.
struct Usage {
  UsageSection section = UsageSection::kHidden;
  std::string_view lines{};
  // Where Windows has other forms of the command (possibly none).
  std::optional<std::string_view> windows_lines{};

  std::string_view On(platform::Os os) const {
    return os == platform::Os::kWindows && windows_lines ? *windows_lines : lines;
  }
};

struct Command {
  std::vector<std::string> words{};  // the word, then its other spellings
  Needs needs = Needs::kNothing;
  ConfigFrom config_from = ConfigFrom::kNoWords;  // kConfig only
  HandlerGets gets = HandlerGets::kWordsAfter;
  Usage usage{};
  // A Verbs row dispatches on its verb; a ConfigHandler needs kConfig. An
  // empty handler answers that the word is not in this build.
  std::variant<WordsHandler, SignalHandler, ConfigHandler, Verbs> handler{};
};
using CommandTable = std::vector<Command>;

// The row of `word` (one of its spellings, compared exactly); null when none.
const Command* FindCommand(const CommandTable& table, std::string_view word);

// The usage text printed from the table's rows, in their order, between
// the fixed head and tail; then "{wsverbs}" is replaced by `wsverbs` and
// "{cmd}" by the program name.
std::string UsageOf(const CommandTable& table, std::string_view name, std::string_view wsverbs,
                    platform::Os os = platform::HostOs());

// The error of a word whose handler is not in this build.
base::Error NotBuilt(const std::string& what);

// An error whose message goes to standard error as it is, ending the
// program with exit code 2 (a usage error of the words given).
base::Error UsageError(std::string text);
bool IsUsageError(const base::Error& err);

// Handlers of the front's own making.
// `version`: the version line of these stamps.
WordsHandler VersionCommand(base::BuildStamps stamps);
// `init`: the share link (the first word), the working directory and the
// quiet switch off; without a word, the init usage.
WordsHandler InitCommand(std::function<base::Error(const std::string& link, const std::string& cwd, bool quiet, Io&)> init);
// `pair`: its words parsed first (a refusal is a usage error whether or
// not pairing is in this build), then run.
SignalHandler PairCommand(std::function<base::Result<PairArgs>(const Words&)> parse,
                          std::function<base::Error(const Context&, const PairArgs&, Io&)> run);
// A word that exists on Linux only: elsewhere it refuses to run.
WordsHandler LinuxOnly(const std::string& word, WordsHandler handler);
// `first`, then `second` when `first` succeeded (service restart).
WordsHandler InOrder(WordsHandler first, WordsHandler second);

}  // namespace front
