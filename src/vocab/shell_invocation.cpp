#include "vocab/shell_invocation.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace vocab {
namespace {

constexpr std::array<std::string_view, 11> kShells = {"sh",  "bash", "zsh",  "dash", "ksh", "mksh",
                                                      "ash", "yash", "fish", "csh",  "tcsh"};
// Runtimes start their commands through these; each is one of kShells.
constexpr std::array<std::string_view, 4> kGuarded = {"sh", "bash", "zsh", "dash"};

// How one shell reads its options. A letter or long option not listed
// stops the reading (kUnreadable): the shell refuses it and runs nothing,
// or it takes a value this reader would miss.
struct Grammar {
  std::string_view letters;            // single-letter options without a value; "" with any_letter
  std::string_view value_letters;      // single-letter options whose value is the next word
  std::span<const std::string_view> long_flags;
  std::span<const std::string_view> long_values;  // "--name VALUE" or "--name=VALUE"
  bool any_letter = false;             // every letter and digit is an option (zsh)
  bool any_long = false;               // every other "--name" is an option without a value (zsh, yash)
  bool plus_options = true;            // "+o name" and "+x" unset options
  // -c takes the command text as its value (fish, the C shells); otherwise
  // -c is a flag and the text is the first operand after the options.
  bool c_takes_text = false;
  std::string_view text_long{};        // the long spelling of -c, when there is one
};

constexpr std::string_view kBashLongFlags[] = {
    "--debug",       "--debugger", "--dump-po-strings", "--dump-strings", "--help",    "--login",
    "--noediting",   "--noprofile", "--norc",           "--posix",        "--pretty-print", "--restricted",
    "--verbose",     "--version",  "--wordexp"};
constexpr std::string_view kBashLongValues[] = {"--rcfile", "--init-file"};
constexpr std::string_view kZshLongValues[] = {"--emulate"};
constexpr std::string_view kYashLongValues[] = {"--profile", "--rcfile"};
constexpr std::string_view kFishLongFlags[] = {"--interactive", "--login",   "--no-config",
                                               "--no-execute",  "--private", "--version",
                                               "--help",        "--print-rusage-self", "--print-debug-categories"};
constexpr std::string_view kFishLongValues[] = {"--debug", "--debug-output", "--features", "--profile",
                                                "--profile-startup"};

// sh may be any of dash, bash or busybox's ash: it takes the options of
// each (a letter one of them does not know makes that one refuse the line).
constexpr Grammar kSh{"abcefhiklmnpqrstuvxBCDEHIPTV", "oO", kBashLongFlags, kBashLongValues};
constexpr Grammar kBash{"abcefhiklmnprstuvxBCDEHPT", "oO", kBashLongFlags, kBashLongValues};
constexpr Grammar kDash{"abcefhiklmnpqsuvxCEIV", "o", {}, {}};
constexpr Grammar kZsh{"", "o", {}, kZshLongValues, /*any_letter=*/true, /*any_long=*/true};
constexpr Grammar kKsh{"abcefhiklmnprstuvxBCDEGHPX", "oR", {}, {}};
constexpr Grammar kMksh{"abcefhiklmnprsuvxUX", "oT", {}, {}};
constexpr Grammar kYash{"abcefhilmnsuvxC", "o", {}, kYashLongValues, false, /*any_long=*/true};
constexpr Grammar kFish{"hilnNPv", "dofp", kFishLongFlags, kFishLongValues, false, false,
                        /*plus_options=*/false, /*c_takes_text=*/true, "--command"};
constexpr Grammar kCsh{"bdefFilmnqstvxVX", "", {}, {}, false, false, /*plus_options=*/false,
                       /*c_takes_text=*/true};

const Grammar& GrammarOf(std::string_view shell) {
  if (shell == "bash") return kBash;
  if (shell == "dash" || shell == "ash") return kDash;
  if (shell == "zsh") return kZsh;
  if (shell == "ksh") return kKsh;
  if (shell == "mksh") return kMksh;
  if (shell == "yash") return kYash;
  if (shell == "fish") return kFish;
  if (shell == "csh" || shell == "tcsh") return kCsh;
  return kSh;
}

bool Listed(std::span<const std::string_view> set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The state of one left-to-right reading of the options.
struct OptionReading {
  const Grammar& g;
  std::span<const std::string_view> args;
  std::size_t i = 0;
  bool dash_c = false;
  bool dash_s = false;
  bool unreadable = false;
  // Where -c's value is, for shells whose -c takes it; kNone: not seen.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t text_at = kNone;

  bool Long(std::string_view a) {
    const std::size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const bool attached = eq != std::string_view::npos;
    if (!g.text_long.empty() && name == g.text_long) {
      // The text attached to the option is not a word of its own.
      if (attached || i + 1 >= args.size()) return Fail();
      text_at = i + 1;
      i += 2;
      return true;
    }
    if (Listed(g.long_values, name)) {
      if (!attached && i + 1 >= args.size()) return Fail();
      i += attached ? 1 : 2;
      return true;
    }
    if (attached || !(g.any_long || Listed(g.long_flags, name))) return Fail();
    ++i;
    return true;
  }

  bool Cluster(std::string_view a) {
    const bool minus = a[0] == '-';
    if (!minus && !g.plus_options) return Fail();
    std::size_t values = 0;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'c' && minus && g.c_takes_text) {
        // The text is the next word after the values of earlier letters.
        if (text_at != kNone || i + values + 1 >= args.size()) return Fail();
        text_at = i + ++values;
      } else if (c == 'c' && minus) {
        dash_c = true;
      } else if (g.value_letters.find(c) != std::string_view::npos) {
        ++values;
      } else if (!Known(c)) {
        return Fail();
      } else if (c == 's' && minus) {
        dash_s = true;
      }
    }
    if (i + values >= args.size()) return Fail();
    i += 1 + values;
    return true;
  }

  bool Known(char c) const {
    if (g.any_letter) return std::isalnum(static_cast<unsigned char>(c)) != 0;
    return g.letters.find(c) != std::string_view::npos;
  }

  bool Fail() {
    unreadable = true;
    return false;
  }

  // Reads options up to the first operand (or "--", "-"); false when they
  // cannot be read.
  bool Options() {
    while (i < args.size()) {
      const std::string_view a = args[i];
      if (a == "--" || a == "-") {
        ++i;
        return true;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) return true;
      const bool ok = a.starts_with("--") ? Long(a) : Cluster(a);
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

std::span<const std::string_view> ShellPrograms() { return kShells; }
std::span<const std::string_view> GuardedShells() { return kGuarded; }

std::string ShellProgramName(std::string_view name) {
  std::string_view t = base::Trim(name);
  const std::size_t slash = t.find_last_of("/\\");
  if (slash != std::string_view::npos) t.remove_prefix(slash + 1);
  std::string n = base::AsciiLower(t);
  if (n.size() > 4 && n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

bool IsShellProgram(std::string_view name) { return Listed(kShells, ShellProgramName(name)); }
bool IsGuardedShell(std::string_view name) { return Listed(kGuarded, ShellProgramName(name)); }

ShellInvocation ReadShellInvocation(std::string_view shell, std::span<const std::string_view> args) {
  OptionReading r{GrammarOf(ShellProgramName(shell)), args};
  if (!r.Options()) return {ShellInvocation::kUnreadable, r.i};
  if (r.text_at != OptionReading::kNone) return {ShellInvocation::kCommandText, r.text_at};
  if (r.dash_c) return {ShellInvocation::kCommandText, r.i};
  if (r.dash_s || r.i >= args.size()) return {ShellInvocation::kStandardInput, r.i};
  return {ShellInvocation::kScript, r.i};
}

ShellInvocation ReadShellInvocation(std::string_view shell, const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return ReadShellInvocation(shell, std::span<const std::string_view>(views));
}

}  // namespace vocab
