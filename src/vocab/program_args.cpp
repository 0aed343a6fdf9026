/*
 * Turns the words of a shell command into the paths it touches, each with a role such as read,
 * write or delete, and into a class for the command. ProgramIndex steps over wrappers to the
 * program's name; ReadCommandArgs looks that name up in a static table, separates options from
 * operands, gives the operands roles and lets a hook adjust the result. One Parse object carries
 * the state through these steps, so their order matters. An option the table does not know makes
 * the command invalid, and its words are then listed as possible paths. ProgramClass applies this
 * to a single command segment.
 */
#include "vocab/program_args.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/path_text.h"
#include "vocab/perm.h"
#include "vocab/probes.h"

namespace vocab {
namespace {

// ---- The table ------------------------------------------------------------
//
// An entry names one or more programs ("grep egrep fgrep") or a git
// subcommand ("git log"). Its options:
//   shorts   single-letter options without a value; they may be grouped (-rn)
//   opts     further options, blank-separated, each NAME[:VALUES][!EFFECTS]
//            or NAME? (a value only when attached: --color=auto, -M90%)
//            VALUES, one letter per value word: d data, r path read,
//            w path written, R path read with everything below it
//            EFFECTS: r recurses, L follows links, W writes (class
//            file_write), x runs a program, e the pattern is given by the
//            option, F no pattern operand, s makes symbolic links,
//            T names the target folder, D later operands are data
//   operands roles of the operands in order: p pattern, d data, n name,
//            r read, R read recursively, w written, t link target,
//            x deleted, m moved away, c folder to change to, g a git
//            object or path; a trailing * repeats, ? is optional
//   cls      the class of a valid command; "" leaves it to the rules
// Options the entry does not know make the command unknown.

enum Flag : unsigned {
  // ReadWords tests for this before it looks up letters, so -20 is skipped whole. Without the flag
  // the 2 would be looked up as an option letter and, if absent, make the command invalid.
  kDigits = 1,       // -NUM is a count (head -20)
  // Applies when no operand got a read role: ls alone yields "." as its path, ls src yields only
  // src.
  kDotDefault = 2,   // without a path operand the working folder is read
  // Each read operand, and the "." put in for a missing one, then covers everything below it
  // without an option asking for that, as with rg.
  kRecursive = 4,    // reads folders recursively
  // Words with two leading dashes still go through the long-option branch first. Others are looked
  // up whole, so xxd -c 16 is known and -c16 is not.
  kWordOpts = 8,     // options are whole words (-ps, -len), never grouped
  // Option-shaped words are skipped without a lookup, so none of them becomes a path and none
  // takes its value from the next word.
  kFreeOpts = 16,    // every option is harmless; operands as the roles say
  // Once an operand is met, later words are operands even with a leading dash: in echo a -n the -n
  // is text.
  kOptsFirst = 32,   // options only before the first operand
};

// Declared early because Hook names it, and Entry, which Parse reaches through Parsed, stores a
// Hook.
struct Parse;
using Hook = void (*)(Parse&);

// The views point at string literals, which live as long as the process, so the option names and
// index keys cut from them later can stay views too. An empty cls becomes role_only in
// ReadCommandArgs, and a hook may still replace the class.
struct Entry {
  std::string_view names, shorts, opts, operands, cls;
  unsigned flags = 0;
  Hook hook = nullptr;  // runs after the words are read
};

// One option as EntryOptions reads it from the table text. The name keeps its dashes, and values
// holds one letter per word consumed, so the "dd" of jq --arg takes two words.
struct Opt {
  std::string_view name;
  std::string_view values;   // "" none, "d", "r", "w", "R", "dd", "dr"
  std::string_view effects;  // letters
  // Set for names written with a trailing ?, whose values is then "d". In --color=auto the value
  // belongs to the option; in --color auto the second word stays an operand.
  bool optional = false;     // value only when attached
};

struct Parsed {
  const Entry* entry;
  // The transparent comparison allows a search with a std::string or a view without first building
  // a key of the map's type.
  std::map<std::string_view, Opt, std::less<>> opts;
};

// The state of one command while it is read. It refers to the caller's words and operands points
// into them, so that vector must outlive the Parse and stay unchanged. ReadWords fills the
// operands, the options met and the flags; AssignOperands and the hooks read those and write to
// out.
struct Parse {
  Parse(const std::vector<ShellWord>& w, std::size_t a) : words(w), at(a) {}
  const std::vector<ShellWord>& words;
  std::size_t at;  // first word after the program (and subcommand)
  const Parsed* p = nullptr;
  CommandArgs out;
  // Collected first and given roles later, since a role depends on how many operands there are and
  // on options that may stand after them.
  std::vector<const ShellWord*> operands;
  // Only options listed in opts are recorded here, by take in ReadWords. Letters found in shorts
  // are passed over without a trace, so an option a hook must see has to be in opts.
  std::vector<std::string_view> seen_opts;   // names of options met
  // Kept in step with seen_opts, index by index; SedHook relies on that to pair each -e with its
  // script.
  std::vector<std::string> seen_values;      // the first value of each ("" for none)
  std::string effects;                       // effects met
  bool pattern_given = false;
  bool no_pattern = false;
  bool data_rest = false;
  // The destination came from an option, so even the last operand is a source.
  bool target_dir = false;
  bool symbolic = false;
};

// Makes the word that remains after the first cut characters, for a value attached to its option:
// --file=a cut at 7 leaves a. The marks for unreadable and unknown parts are carried over, so a
// doubtful word does not turn into a plain one by being shortened.
ShellWord Derived(const ShellWord& w, std::size_t cut) {
  ShellWord d;
  // The cut is counted on Text(), not on raw. substr throws when asked to start past the end, so a
  // raw text shorter than the cut gives an empty string instead.
  d.raw = w.raw.size() >= cut ? w.raw.substr(cut) : std::string();
  d.unreadable = w.unreadable;
  d.unknown_part = w.unknown_part;
  for (const auto& f : w.forms) d.forms.push_back(FormTail(f, cut));
  return d;
}

// Builds a word for a path that is not a word of its own in the command, such as the "." a program
// reads by default or a file named inside a sed script. Its single form equals raw.
ShellWord Literal(std::string_view text) {
  ShellWord w;
  w.raw = std::string(text);
  w.forms = {WordForm{w.raw, w.raw, false}};
  return w;
}

// Appends to the end of the list. The order matters to ReadCommandArgs, which treats the entries
// made before the options were read as git's -C folder.
void AddPath(Parse& x, const ShellWord& w, ArgRole role, bool recursive = false) {
  PathArg a;
  a.word = w;
  a.role = role;
  a.recursive = recursive;
  x.out.paths.push_back(std::move(a));
}

// Letters other than r, R and w mark plain data and add no path, so a d value is consumed and
// forgotten.
void ValueRole(Parse& x, char v, const ShellWord& w) {
  switch (v) {
    case 'r': AddPath(x, w, ArgRole::kRead); break;
    case 'R': AddPath(x, w, ArgRole::kRead, true); break;
    case 'w': AddPath(x, w, ArgRole::kWrite); break;
    default: break;
  }
}

// Runs as soon as an option is met. All options have therefore had their effect before
// AssignOperands looks at the first operand, wherever they stood in the command.
void Effects(Parse& x, std::string_view e) {
  for (char c : e) {
    // The letters are also stored because r and W have no case below: AssignOperands asks for r
    // and ReadCommandArgs for W, both through Has.
    x.effects += c;
    switch (c) {
      case 'L': x.out.follows_links = true; break;
      case 'x': x.out.runs_program = true; break;
      case 'e': x.pattern_given = true; break;
      case 'F': x.no_pattern = true; break;
      case 'D': x.data_rest = true; break;
      case 'T': x.target_dir = true; break;
      case 's': x.symbolic = true; break;
      default: break;
    }
  }
}

bool Has(const Parse& x, char effect) { return x.effects.find(effect) != std::string::npos; }

// Reads options and operands from x.at on; false when an option is unknown.
bool ReadWords(Parse& x) {
  // Walks the words once, collecting operands and acting on options at once. At an unknown option
  // it stops with out.bad_option set, and the caller then replaces the paths found so far by a
  // list of all the words.
  const Entry& e = *x.p->entry;
  bool options_done = false;
  for (std::size_t i = x.at; i < x.words.size(); ++i) {
    const ShellWord& w = x.words[i];
    const std::string& t = w.Text();
    // A lone - is an operand, which many programs take as standard input. An unreadable word is an
    // operand too, since its text cannot be matched against the table.
    bool option_shaped = !options_done && t.size() > 1 && t[0] == '-' && !w.unreadable;
    if (!option_shaped || (e.flags & kFreeOpts)) {
      if (option_shaped && (e.flags & kFreeOpts)) continue;
      if (t == "--" && !options_done && !w.unreadable) {
        options_done = true;
        continue;
      }
      x.operands.push_back(&w);
      if (e.flags & kOptsFirst) options_done = true;
      continue;
    }
    // Behind -- a leading dash has no meaning: in rm -- -f the -f is a file to delete.
    if (t == "--") {
      options_done = true;
      continue;
    }
    if ((e.flags & kDigits) && std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Handles one known option: records it, applies its effects and consumes its values, moving i
    // past the words used. It returns false in one case only, a value attached to an option that
    // takes none, as in grep --quiet=1.
    auto take = [&](const Opt& o, std::string_view attached, bool has_attached) {
      x.seen_opts.push_back(o.name);
      // Pushed for options without a value as well, or the indexes of seen_values and seen_opts
      // would drift apart.
      x.seen_values.emplace_back();
      Effects(x, o.effects);
      if (o.values.empty()) return !has_attached;
      if (has_attached) {
        x.seen_values.back() = std::string(attached);
        // The attached value is the tail of the word, so the difference in length is where it
        // starts: for grep -rfpat with the value pat that is 6 - 3 = 3.
        ValueRole(x, o.values[0], Derived(w, t.size() - attached.size()));
        if (o.optional) return true;
      } else if (o.optional) {
        return true;
      }
      // Starts at the second value when the first was attached. For jq --arg n 1 both n and 1 are
      // consumed here, so neither is mistaken for the filter.
      for (std::size_t k = has_attached ? 1 : 0; k < o.values.size(); ++k) {
        // The command ends before the values do. The option still counts as known, and a missing
        // first value stays empty in seen_values.
        if (i + 1 >= x.words.size()) return true;
        ++i;
        if (k == 0) x.seen_values.back() = x.words[i].Text();
        ValueRole(x, o.values[k], x.words[i]);
      }
      return true;
    };
    if (t.size() > 2 && t[1] == '-') {
      // Without an = this is npos, and substr then returns the whole word as the name.
      std::size_t eq = t.find('=');
      std::string_view name = std::string_view(t).substr(0, eq);
      // The name must match in full. An abbreviation the program itself may accept, such as
      // --recurs, is not found and makes the command invalid.
      auto it = x.p->opts.find(name);
      if (it == x.p->opts.end()) {
        x.out.bad_option = std::string(name);
        return false;
      }
      bool attached = eq != std::string::npos;
      if (!take(it->second, attached ? std::string_view(t).substr(eq + 1) : std::string_view(), attached)) {
        x.out.bad_option = t;
        return false;
      }
      continue;
    }
    if (e.flags & kWordOpts) {
      auto it = x.p->opts.find(t);
      if (it == x.p->opts.end()) {
        x.out.bad_option = t;
        return false;
      }
      take(it->second, {}, false);
      continue;
    }
    // Single letters, possibly grouped; a letter with a value takes the
    // rest of the word or the next word.
    for (std::size_t k = 1; k < t.size(); ++k) {
      char c = t[k];
      // A letter listed in opts wins over the same letter in shorts. git status has u in both, so
      // -uno is read as -u with the value no and not as three letters.
      if (e.shorts.find(c) != std::string_view::npos && x.p->opts.find(std::string("-") + c) == x.p->opts.end()) {
        continue;
      }
      std::string key = std::string("-") + c;
      auto it = x.p->opts.find(key);
      if (it == x.p->opts.end()) {
        x.out.bad_option = key;
        return false;
      }
      // What follows the letter in the same word is its value, if it takes one. In head -n5 the
      // rest is 5; in grep -nA 3 the rest after A is empty, so 3 comes from the next word.
      std::string_view rest = std::string_view(t).substr(k + 1);
      // An option that has effects but no value, like the r of grep -rn, leaves the letters after
      // it to be read as options too.
      if (it->second.values.empty()) {
        take(it->second, {}, false);
        continue;
      }
      // The whole rest is the value: sed -i.bak has the value .bak, while a bare -i leaves the
      // next word alone.
      if (it->second.optional) {
        take(it->second, rest, !rest.empty());
        break;
      }
      take(it->second, rest, !rest.empty());
      break;
    }
  }
  return true;
}

// Gives the operands their roles.
void AssignOperands(Parse& x) {
  // Splits the entry's operand text into roles, counts them, and only then hands out the operands.
  // Counting comes first because a * may stand before a fixed role: in "t* w" the destination is
  // the last operand, which cannot be told from the sources until their number is known.
  std::vector<std::string_view> roles;
  std::string_view spec = x.p->entry->operands;
  std::size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && spec[i] == ' ') ++i;
    std::size_t j = i;
    while (j < spec.size() && spec[j] != ' ') ++j;
    if (j > i) roles.push_back(spec.substr(i, j - i));
    i = j;
  }
  // Drop the pattern when an option gave it.
  if ((x.pattern_given || x.no_pattern) && !roles.empty() && roles.front()[0] == 'p') roles.erase(roles.begin());
  // A role without a mark needs one operand, a role marked ? takes one if there are enough, and
  // the * takes what is left.
  std::size_t fixed = 0, optional = 0;
  bool star = false;
  for (auto r : roles) {
    if (r.size() > 1 && r[1] == '*') {
      star = true;
    } else if (r.size() > 1 && r[1] == '?') {
      ++optional;
    } else {
      ++fixed;
    }
  }
  // For cp a b c the roles "t* w" have 1 fixed role, so extra is 2, opt_fill is 0 and star_fill is
  // 2: a and b become sources and c is written.
  std::size_t n = x.operands.size();
  // These counts are unsigned, so too few operands must give 0 here; a plain subtraction would
  // wrap to a huge number.
  std::size_t extra = n > fixed ? n - fixed : 0;
  std::size_t opt_fill = std::min(extra, optional);
  std::size_t star_fill = extra - opt_fill;
  // There are more operands than roles. For uniq a b c the roles "r w?" take one fixed and one
  // optional operand, so the word at index 2, c, is reported as the one that does not fit.
  if (!star && star_fill > 0) {
    x.out.bad_option = x.operands[fixed + opt_fill]->Text();
    x.out.valid = false;
  }
  // Needed when an option names the destination folder. For cp -t d a b the counts make a a source
  // and b the destination, and b is then given the repeated role as well.
  char star_role = 0;
  for (auto r : roles) {
    if (r.size() > 1 && r[1] == '*') star_role = r[0];
  }
  std::size_t k = 0;
  // Either the entry descends into folders by itself or an option with the effect r was met.
  bool recursive = (x.p->entry->flags & kRecursive) || Has(x, 'r');
  bool seen_read = false;
  // Turns one role letter into a path entry. Only the read roles set seen_read, so a written or
  // deleted operand does not stop the default folder from being added below.
  auto give = [&](char role, const ShellWord& w) {
    if (x.data_rest && role != 'p') return;
    // With -t DIR every operand is a source.
    if (role == 'w' && x.target_dir && star_role) role = star_role;
    switch (role) {
      case 'r': AddPath(x, w, ArgRole::kRead, recursive); seen_read = true; break;
      case 'R': AddPath(x, w, ArgRole::kRead, true); seen_read = true; break;
      case 'w': AddPath(x, w, ArgRole::kWrite); break;
      // What ln -s is given is text stored in the link, so it is recorded as a link target and
      // never as recursive. For cp and for hard links the same role is a read, and cp -r makes it
      // recursive.
      case 't': AddPath(x, w, x.symbolic ? ArgRole::kLinkTarget : ArgRole::kRead, recursive && !x.symbolic); break;
      case 'x': AddPath(x, w, ArgRole::kDelete); break;
      case 'm': AddPath(x, w, ArgRole::kMoveSource); break;
      case 'c': AddPath(x, w, ArgRole::kCd); break;
      case 'g': {
        // A git object "REV:PATH" names a path from the repository's top
        // folder ("./" and "../" from the working folder); anything else is
        // a revision or a path, judged as a path.
        const std::string& t = w.Text();
        // For HEAD:src/a.c the colon is at 4, so the path starts at 5 and is src/a.c, counted from
        // the repository's top folder.
        std::size_t colon = t.find(':');
        if (colon != std::string::npos && !w.unreadable) {
          PathArg a;
          a.word = Derived(w, colon + 1);
          a.role = ArgRole::kRead;
          std::string_view rest = std::string_view(t).substr(colon + 1);
          a.repo_top = !(rest.substr(0, 2) == "./" || rest.substr(0, 3) == "../");
          // A word such as HEAD: has nothing after the colon, so no path is added for it.
          if (!rest.empty()) x.out.paths.push_back(std::move(a));
        } else {
          AddPath(x, w, ArgRole::kRead);
        }
        seen_read = true;
        break;
      }
      default: break;  // p, d, n: data
    }
  };
  // The counter k moves through the operands once while the roles are taken in order. A * or ?
  // that got nothing has count 0, and the test of k against n covers commands with fewer operands
  // than fixed roles.
  for (auto r : roles) {
    std::size_t count = 1;
    if (r.size() > 1 && r[1] == '*') count = star_fill;
    if (r.size() > 1 && r[1] == '?') {
      count = opt_fill > 0 ? 1 : 0;
      if (opt_fill > 0) --opt_fill;
    }
    for (std::size_t c = 0; c < count && k < n; ++c) give(r[0], *x.operands[k++]);
  }
  if (!seen_read && ((x.p->entry->flags & kDotDefault) || (Has(x, 'r') && x.p->entry->operands.find('r') !=
                                                                             std::string_view::npos))) {
    // Stands for the folder a program reads by itself. grep x reads standard input and gets no
    // path, grep -r x gets "." with recursive set, and cp -r does not come here because its roles
    // contain no r.
    AddPath(x, Literal("."), ArgRole::kRead, recursive);
  }
}

// ---- Programs with their own grammar --------------------------------------

// find: options, start points, then an expression.
void FindHook(Parse& x);
// test and [: file operators take paths, the rest are strings.
void TestHook(Parse& x);
// The table below stores the addresses of these hooks, so they must be declared before it, while
// their bodies need helpers and types that are already defined above.
void SedHook(Parse& x);
void DateHook(Parse& x);
void JqHook(Parse& x);
void PsHook(Parse& x);
void LnHook(Parse& x);
void SecondOperandWrites(Parse& x);
void GrepHook(Parse& x);
void GitBranchHook(Parse& x);
void GitSymbolicRefHook(Parse& x);
void DataAtFileHook(Parse& x);
void TarHook(Parse& x);

// EntryOptions adds these to the git entries that can show diffs. What is left out matters as much
// as what is listed: --output writes a file and --ext-diff allows an outside program, so a command
// that uses either is not valid for the table.
constexpr std::string_view kGitDiffOpts =
    " -p -u -s -z -R -a -b -w -W -D -M? -C? -B? -l? -O:r -S:d -G:d -U? -I:d --patch --no-patch --unified:d --raw"
    " --patch-with-raw --stat? --numstat --shortstat --dirstat? --cumulative --dirstat-by-file? --summary"
    " --patch-with-stat --name-only --name-status --compact-summary --submodule? --color? --no-color --color-moved?"
    " --no-color-moved --color-moved-ws:d --no-color-moved-ws --word-diff? --word-diff-regex:d --color-words?"
    " --no-renames --rename-empty --no-rename-empty --check --ws-error-highlight:d --full-index --binary --abbrev?"
    " --break-rewrites? --find-renames? --find-copies? --find-copies-harder --irreversible-delete --diff-filter:d"
    " --find-object:d --pickaxe-all --pickaxe-regex --skip-to:d --rotate-to:d --relative? --no-relative --text"
    " --ignore-cr-at-eol --ignore-space-at-eol --ignore-space-change --ignore-all-space --ignore-blank-lines"
    " --ignore-matching-lines:d --inter-hunk-context:d --function-context --exit-code --quiet --no-ext-diff"
    " --no-textconv --ignore-submodules? --src-prefix:d --dst-prefix:d --no-prefix --default-prefix --line-prefix:d"
    " --ita-invisible-in-index --ita-visible-in-index --minimal --patience --histogram --anchored:d"
    " --diff-algorithm:d --indent-heuristic --no-indent-heuristic --output-indicator-new:d"
    " --output-indicator-old:d --output-indicator-context:d --stat-width:d --stat-name-width:d"
    " --stat-graph-width:d --stat-count:d --cached --staged --merge-base --no-index --ours --theirs --base"
    " -0 -1 -2 -3 -c --cc --dd -m --combined-all-paths --diff-merges:d --no-diff-merges --remerge-diff";

// Used by the git log entry, which also serves whatchanged and reflog, and by git show. A count
// written as -5 is not listed because kDigits on those entries covers it.
constexpr std::string_view kGitLogOpts =
    " -n:d --max-count:d --skip:d --since:d --after:d --until:d --before:d --author:d --committer:d --grep:d"
    " --all-match --invert-grep -i --regexp-ignore-case --basic-regexp -E --extended-regexp -F --fixed-strings -P"
    " --perl-regexp --remove-empty --merges --no-merges --min-parents:d --max-parents:d --no-min-parents"
    " --no-max-parents --first-parent --exclude-first-parent-only --not --all --branches? --tags? --remotes?"
    " --glob:d --exclude:d --exclude-hidden:d --reflog --alternate-refs --single-worktree --ignore-missing --bisect"
    " --stdin --cherry-mark --cherry-pick --left-only --right-only --cherry --walk-reflogs -g --merge --boundary"
    " --simplify-by-decoration --show-pulls --full-history --dense --sparse --simplify-merges --ancestry-path?"
    " --topo-order --date-order --author-date-order --reverse --no-walk? --do-walk --format:d --pretty? --abbrev-commit"
    " --no-abbrev-commit --oneline --encoding:d --expand-tabs? --no-expand-tabs --notes? --no-notes --show-notes?"
    " --show-signature --relative-date --date:d --parents --children --left-right --graph --show-linear-break?"
    " --decorate? --no-decorate --decorate-refs:d --decorate-refs-exclude:d --source --clear-decorations"
    " --use-mailmap --no-use-mailmap --mailmap --no-mailmap --log-size --follow -L:d -t --count";

// Both -r and -R have the recursive effect, and -R follows links as well. The effect e on -e and
// -f removes the pattern role, so in grep -e x f the f is a file and not the pattern.
constexpr std::string_view kGrepOpts =
    "-r!r -R!rL -A:d -B:d -C:d -m:d -d:d -D:d -e:d!e -f:r!e --regexp:d!e --file:r!e --after-context:d"
    " --before-context:d --context:d --max-count:d --include:d --exclude:d --exclude-dir:d --exclude-from:r"
    " --color? --colour? --label:d --line-buffered --recursive!r --dereference-recursive!rL --ignore-case"
    " --no-ignore-case --invert-match --word-regexp --line-regexp --count --files-with-matches"
    " --files-without-match --only-matching --quiet --silent --no-messages --byte-offset --line-number"
    " --with-filename --no-filename --extended-regexp --fixed-strings --basic-regexp --perl-regexp --text"
    " --binary-files:d --devices:d --directories:d --initial-tab --binary --null --null-data --help --version";

// All checksum programs share this list, so an option that only one of them has is accepted for
// each. Checking changes no role: the list of sums is an operand that is read like the others.
constexpr std::string_view kSumOpts =
    "-a:d -l:d --binary --check --tag --text --zero --ignore-missing --quiet --status --strict --warn"
    " --algorithm:d --length:d --untagged --base64 --raw --help --version";

// The position of an entry is what Index and EntryOptions share. Leaving an option out keeps the
// acting forms of a program out of its read-only class: rg --pre and sort --compress-program run
// other programs and are not listed, so they make the command invalid. An option added here needs
// its values declared, or the word after it will be read as an operand and shift the roles of the
// others.
constexpr Entry kEntries[] = {
    {"ls dir vdir", "aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1",
     "-I:d -T:d -w:d --all --almost-all --author --escape --block-size:d --ignore-backups --color? --colour?"
     " --directory --dired --classify? --file-type --format:d --full-time --group-directories-first --no-group"
     " --human-readable --si --dereference-command-line --dereference-command-line-symlink-to-dir --hide:d"
     " --hyperlink? --indicator-style:d --inode --ignore:d --kibibytes --dereference --literal"
     " --hide-control-chars --show-control-chars --quote-name --quoting-style:d --reverse --recursive --size"
     " --sort:d --time:d --time-style:d --tabsize:d --width:d --context --zero --numeric-uid-gid --help --version",
     "r*", cls::kReadOnly, kDotDefault},
    {"cat", "AbeEnstTuv",
     "--show-all --number-nonblank --show-ends --number --squeeze-blank --show-tabs --show-nonprinting --help"
     " --version",
     "r*", cls::kReadOnly},
    {"tac", "br", "-s:d --before --regex --separator:d --help --version", "r*", cls::kReadOnly},
    {"head", "qvz", "-n:d -c:d --lines:d --bytes:d --quiet --silent --verbose --zero-terminated --help --version",
     "r*", cls::kReadOnly, kDigits},
    {"tail", "fFqvz",
     "-n:d -c:d -s:d --lines:d --bytes:d --follow? --retry --pid:d --sleep-interval:d --max-unchanged-stats:d"
     " --quiet --silent --verbose --zero-terminated --help --version",
     "r*", cls::kReadOnly, kDigits},
    {"wc", "clmwL",
     "--bytes --chars --lines --words --max-line-length --files0-from:r --total:d --help --version", "r*",
     cls::kReadOnly},
    {"grep egrep fgrep", "abcEFGhHiIlLnoPqsTUvVwxyZz", kGrepOpts, "p r*", cls::kReadOnly, kDigits, GrepHook},
    {"rg", "abcFhHiIlnNopPqsSuUvVwxz0.",
     "-L!L -A:d -B:d -C:d -e:d!e -f:r!e -g:d -j:d -m:d -M:d -r:d -t:d -T:d -E:d -d:d --after-context:d"
     " --before-context:d --context:d --regexp:d!e --file:r!e --glob:d --iglob:d --threads:d --max-count:d"
     " --max-columns:d --replace:d --type:d --type-not:d --type-add:d --type-clear:d --encoding:d --max-depth:d"
     " --maxdepth:d --max-filesize:d --files!F --files-with-matches --files-without-match --count --count-matches"
     " --fixed-strings --hidden --no-hidden --ignore-case --case-sensitive --smart-case --invert-match"
     " --word-regexp --line-regexp --line-number --no-line-number --column --no-column --heading --no-heading"
     " --with-filename --no-filename --follow!L --no-follow --json --no-json --no-ignore --no-ignore-vcs"
     " --no-ignore-dot --no-ignore-global --no-ignore-parent --no-ignore-exclude --no-ignore-files --ignore-file:r"
     " --unrestricted --text --binary --multiline --multiline-dotall --only-matching --pretty --quiet --color:d"
     " --colors:d --sort:d --sortr:d --stats --trim --vimgrep --passthru --passthrough --null --null-data"
     " --one-file-system --pcre2 --engine:d --auto-hybrid-regex --search-zip --no-messages --debug --trace"
     " --type-list!F --help --version --no-config --crlf --byte-offset --field-match-separator:d"
     " --field-context-separator:d --context-separator:d --no-context-separator --path-separator:d"
     " --max-columns-preview --include-zero --line-buffered --block-buffered --mmap --no-mmap --no-unicode"
     " --glob-case-insensitive --dfa-size-limit:d --regex-size-limit:d --hyperlink-format:d --sort-files"
     " --no-pcre2-unicode --no-require-git --ignore-file-case-insensitive",
     "p r*", cls::kReadOnly, kDotDefault | kRecursive},
    {"tree", "adfxACDFghiJnNpqQrstuUvSX",
     "-l!L -L:d -P:d -I:d --filelimit:d --charset:d --sort:d --timefmt:d -H:d --prune --noreport --dirsfirst --du"
     " --si --gitignore --matchdirs --ignore-case --inodes --device --help --version",
     "r*", cls::kReadOnly, kDotDefault},
    {"stat", "LftZ", "-c:d --format:d --printf:d --dereference --file-system --terse --cached:d --help --version",
     "r*", cls::kReadOnly},
    {"file", "bcEhiklLNnprsSvz0",
     "-f:r -m:r -e:d -F:d -P:d --brief --mime --mime-type --mime-encoding --dereference --no-dereference"
     " --keep-going --raw --special-files --uncompress --no-sandbox --help --version --files-from:r --magic-file:r"
     " --separator:d --exclude:d --extension --apple --print0 --preserve-date --no-pad",
     "r*", cls::kReadOnly},
    {"du", "0abcDhHklmPsSx",
     "-L!L -d:d -B:d -t:d -X:r --max-depth:d --block-size:d --threshold:d --exclude:d --exclude-from:r --all"
     " --apparent-size --bytes --total --dereference-args --human-readable --si --summarize --one-file-system"
     " --separate-dirs --count-links --dereference!L --no-dereference --null --time? --time-style:d --inodes"
     " --help --version --files0-from:r",
     "r*", cls::kReadOnly, kDotDefault},
    {"df", "aHhiklPTv",
     "-B:d -t:d -x:d -F:d --all --block-size:d --human-readable --si --inodes --local --no-sync --sync --output?"
     " --portability --print-type --type:d --exclude-type:d --total --help --version",
     "r*", cls::kReadOnly},
    {"pwd", "LP", "--help --version", "", cls::kReadOnly},
    {"echo", "", "", "d*", cls::kReadOnly, kFreeOpts | kOptsFirst},
    {"printf", "", "-v:d", "d*", cls::kReadOnly, kOptsFirst},
    {"which", "as", "--all --skip-alias --skip-functions --skip-dot --skip-tilde --show-dot --show-tilde --version",
     "n*", cls::kReadOnly},
    {"type", "afptP", "", "n*", cls::kReadOnly},
    {"command", "pvV", "", "n*", cls::kReadOnly},
    {"uname", "asnrvmpio",
     "--all --kernel-name --nodename --kernel-release --kernel-version --machine --processor"
     " --hardware-platform --operating-system --help --version",
     "", cls::kReadOnly},
    {"whoami logname tty nproc arch", "s", "--all --help --version --ignore:d", "", cls::kReadOnly},
    {"id groups", "aGgnruzZ", "--context --group --groups --name --real --user --zero --help --version", "d*",
     cls::kReadOnly},
    {"hostname", "aAdfiIsy",
     "--alias --all-fqdns --domain --fqdn --long --ip-address --all-ip-addresses --short --yp --nis --help"
     " --version",
     "", cls::kReadOnly},
    {"uptime", "ps", "--pretty --since --help --version", "", cls::kReadOnly},
    {"date", "uR",
     "-d:d --date:d -f:r --file:r -r:r --reference:r --rfc-3339:d -I? --iso-8601? --rfc-email --utc --universal"
     " --debug --help --version",
     "d?", cls::kReadOnly, 0, DateHook},
    {"sed", "nrEsuz",
     "-e:d!e --expression:d!e -f:r!e --file:r!e -l:d --line-length:d -i? --in-place? --quiet --silent"
     " --regexp-extended --separate --unbuffered --null-data --posix --debug --sandbox --follow-symlinks!L -b"
     " --binary --help --version",
     "p r*", cls::kReadOnly, 0, SedHook},
    {"cut", "nsz",
     "-b:d -c:d -d:d -f:d --complement --output-delimiter:d --only-delimited --zero-terminated --bytes:d"
     " --characters:d --delimiter:d --fields:d --help --version",
     "r*", cls::kReadOnly},
    {"tr", "cCdst", "--complement --delete --squeeze-repeats --truncate-set1 --help --version", "d*",
     cls::kReadOnly},
    {"sort", "bdfgiMhnRrVcCmsuz",
     "-k:d -t:d -S:d -T:w --key:d --field-separator:d --buffer-size:d --temporary-directory:w --parallel:d -o:w!W"
     " --output:w!W --files0-from:r --random-source:r --sort:d --check? --merge --stable --unique"
     " --zero-terminated --reverse --numeric-sort --general-numeric-sort --human-numeric-sort --month-sort"
     " --random-sort --version-sort --ignore-case --ignore-leading-blanks --dictionary-order --ignore-nonprinting"
     " --debug --batch-size:d --help --version",
     "r*", cls::kReadOnly},
    {"uniq", "cdDiuz",
     "-f:d -s:d -w:d --count --repeated --all-repeated? --group? --ignore-case --unique --zero-terminated"
     " --skip-fields:d --skip-chars:d --check-chars:d --help --version",
     "r w?", cls::kReadOnly, 0, SecondOperandWrites},
    {"xxd", "",
     "-a -autoskip -b -bits -C -capitalize -E -EBCDIC -e -i -include -p -ps -postscript -plain -u -uppercase -d -h"
     " -help -v -version -c:d -cols:d -g:d -groupsize:d -l:d -len:d -n:d -name:d -o:d -offset:d -s:d -seek:d -R:d",
     "r w?", cls::kReadOnly, kWordOpts, SecondOperandWrites},
    {"od", "bcdfilosvx",
     "-A:d -j:d -N:d -S? -t:d -w? --address-radix:d --endian:d --skip-bytes:d --read-bytes:d --strings?"
     " --format:d --output-duplicates --width? --traditional --help --version",
     "r*", cls::kReadOnly},
    {"hexdump hd", "bcCdovx", "-e:d -f:r -n:d -s:d -L? --help --version", "r*", cls::kReadOnly},
    {"strings", "afwd",
     "-n:d -t:d -e:d -T:d -s:d --all --data --bytes:d --radix:d --encoding:d --target:d --print-file-name"
     " --include-all-whitespace --output-separator:d --unicode:d --help --version",
     "r*", cls::kReadOnly, kDigits},
    {"nl", "p",
     "-b:d -d:d -f:d -h:d -i:d -l:d -n:d -s:d -v:d -w:d --body-numbering:d --section-delimiter:d"
     " --footer-numbering:d --header-numbering:d --line-increment:d --join-blank-lines:d --number-format:d"
     " --no-renumber --number-separator:d --starting-line-number:d --number-width:d --help --version",
     "r*", cls::kReadOnly},
    {"rev", "", "--help --version", "r*", cls::kReadOnly},
    {"column", "tnexJdL",
     "-s:d -o:d -c:d -N:d -R:d -W:d -H:d -T:d -E:d -r:d -l:d --table --separator:d --output-separator:d"
     " --columns:d --fillrows --json --table-columns:d --table-name:d --keep-empty-lines --help --version",
     "r*", cls::kReadOnly},
    {"cksum md5sum sha1sum sha224sum sha256sum sha384sum sha512sum b2sum shasum", "bctwz0sU", kSumOpts, "r*",
     cls::kReadOnly},
    {"cmp", "blsv",
     "-i:d -n:d --print-bytes --ignore-initial:d --verbose --bytes:d --quiet --silent --help --version", "r r? d*",
     cls::kReadOnly},
    {"diff", "aBbcdEeHiNnpqstTuwyZ",
     "-r!rL -C:d -U:d -W:d -D:d -F:d -I:d -L:d -S:d -x:d -X:r --normal --brief --report-identical-files --context?"
     " --unified? --ed --rcs --side-by-side --width:d --left-column --suppress-common-lines --show-c-function"
     " --show-function-line:d --label:d --expand-tabs --initial-tab --tabsize:d --suppress-blank-empty --new-file"
     " --unidirectional-new-file --ignore-case --ignore-tab-expansion --ignore-trailing-space"
     " --ignore-space-change --ignore-all-space --ignore-blank-lines --ignore-matching-lines:d --text"
     " --strip-trailing-cr --recursive!rL --no-dereference --exclude:d --exclude-from:r --starting-file:d"
     " --from-file:r --to-file:r --ignore-file-name-case --no-ignore-file-name-case --minimal --horizon-lines:d"
     " --speed-large-files --color? --palette:d --help --version --line-format:d --old-line-format:d"
     " --new-line-format:d --unchanged-line-format:d --old-group-format:d --new-group-format:d"
     " --unchanged-group-format:d --changed-group-format:d",
     "r*", cls::kReadOnly},
    {"realpath", "eLmPqsz",
     "--canonicalize-existing --canonicalize-missing --logical --physical --quiet --strip --no-symlinks --zero"
     " --relative-to:r --relative-base:r --help --version",
     "r*", cls::kReadOnly},
    {"readlink", "efmnqsvz",
     "--canonicalize --canonicalize-existing --canonicalize-missing --no-newline --quiet --silent --verbose --zero"
     " --help --version",
     "r*", cls::kReadOnly},
    {"basename", "az", "-s:d --multiple --suffix:d --zero --help --version", "d*", cls::kReadOnly},
    {"dirname", "z", "--zero --help --version", "d*", cls::kReadOnly},
    {"jq", "rjacnesSCMRh",
     "--arg:dd --argjson:dd --slurpfile:dr --rawfile:dr -f:r!e --from-file:r!e -L:r --indent:d --args!D"
     " --jsonargs!D --raw-output --join-output --ascii-output --compact-output --null-input --exit-status --slurp"
     " --sort-keys --color-output --monochrome-output --raw-input --tab --seq --stream --stream-errors"
     " --raw-output0 --unbuffered --help --version",
     "p r*", cls::kReadOnly, 0, JqHook},
    {"ps", "", "", "d*", cls::kReadOnly, kFreeOpts, PsHook},
    {"pgrep pidof", "", "", "d*", cls::kReadOnly, kFreeOpts},
    {"lsof", "", "", "r*", cls::kReadOnly, kFreeOpts},
    {"true false :", "", "", "d*", cls::kReadOnly, kFreeOpts},
    {"test [ [[", "", "", "", cls::kReadOnly, 0, TestHook},
    {"cd pushd", "LPe@", "", "c?", cls::kReadOnly},
    {"popd dirs", "clpv", "", "d?", cls::kReadOnly},
    {"find", "", "", "", cls::kReadOnly, 0, FindHook},
    {"locale", "acmkv", "--all-locales --charmaps --keyword-name --category-name --verbose --help --version", "d*",
     cls::kReadOnly},
    {"getconf", "a", "-v:d", "d*", cls::kReadOnly},

    {"tee", "aip", "--append --ignore-interrupts --output-error? --help --version", "w*", cls::kFileWrite},
    {"touch", "acfhm",
     "-d:d -r:r -t:d --date:d --reference:r --no-create --no-dereference --time:d --help --version", "w*",
     cls::kFileWrite},
    {"mkdir", "pvZ", "-m:d --mode:d --parents --verbose --context? --help --version", "w*", cls::kFileWrite},
    {"cp", "bdfHilnPpuvxZ",
     "-r!r -R!r -a!r -L!L -s!s -t:w!T -S:d -T --archive!r --attributes-only --backup? --copy-contents --debug"
     " --dereference!L --force --interactive --link --no-dereference --no-clobber --preserve? --no-preserve:d"
     " --parents --recursive!r --reflink? --remove-destination --sparse:d --strip-trailing-slashes"
     " --symbolic-link!s --suffix:d --target-directory:w!T --no-target-directory --update? --verbose"
     " --one-file-system --context? --keep-directory-symlink --help --version",
     "t* w", cls::kFileWrite},
    {"mv", "bfinTuvZ",
     "-S:d -t:w!T --backup? --force --interactive --no-clobber --no-target-directory --strip-trailing-slashes"
     " --suffix:d --target-directory:w!T --update? --verbose --context --exchange --no-copy --debug --help"
     " --version",
     "m* w", cls::kFileWrite},
    {"ln", "bdFfinLPrTv",
     "-s!s -S:d -t:w!T --backup? --directory --force --interactive --logical --no-dereference --physical"
     " --relative --symbolic!s --suffix:d --target-directory:w!T --no-target-directory --verbose --help --version",
     "t* w", cls::kFileWrite, 0, LnHook},
    {"rm", "dfiIrRv",
     "--force --interactive? --one-file-system --no-preserve-root --preserve-root? --recursive --dir --verbose"
     " --help --version",
     "x*", ""},
    {"rmdir", "pv", "--ignore-fail-on-non-empty --parents --verbose --help --version", "x*", ""},
    {"unlink", "", "--help --version", "x", ""},
    {"curl", "0123456fGgIijkLlNnOqRSsVvZ#:",
     "-o:w --output:w -c:w --cookie-jar:w -D:w --dump-header:w --trace:w --trace-ascii:w --stderr:w --libcurl:w"
     " --output-dir:w -T:r --upload-file:r -K:r --config:r -b:r --cookie:r --cacert:r --capath:r -E:r --cert:r"
     " --key:r --netrc-file:r -d:d --data:d --data-ascii:d --data-binary:d --data-raw:d --data-urlencode:d"
     " --json:d -F:d --form:d --form-string:d -H:d --header:d -X:d --request:d -u:d --user:d -A:d --user-agent:d"
     " -e:d --referer:d -m:d --max-time:d --connect-timeout:d --retry:d --retry-delay:d --retry-max-time:d"
     " -w:d --write-out:d -r:d --range:d --limit-rate:d --max-redirs:d -x:d --proxy:d --url:d -U:d"
     " --proxy-user:d --socks5:d --socks5-hostname:d --socks4:d --socks4a:d --preproxy:d --resolve:d"
     " --connect-to:d --interface:d --unix-socket:r -z:d --time-cond:d -C:d --continue-at:d --compressed --silent"
     " --show-error --fail --fail-with-body --location --insecure --head --include --verbose --remote-name"
     " --remote-name-all --get --http1.1 --http2 --ipv4 --ipv6 --no-buffer --progress-bar --create-dirs"
     " --globoff --tlsv1.2 --help --version",
     "d*", "", 0, DataAtFileHook},
    {"wget", "cdhknNqrSvx",
     "-O:w --output-document:w -o:w --output-file:w -a:w --append-output:w -P:w --directory-prefix:w -i:r"
     " --input-file:r --post-file:r --body-file:r --load-cookies:r --save-cookies:w --certificate:r"
     " --private-key:r --ca-certificate:r -T:d --timeout:d -t:d --tries:d -U:d --user-agent:d --header:d"
     " --post-data:d --body-data:d --method:d -nv -nc -nd -np -q --quiet --continue --no-clobber"
     " --show-progress --no-verbose --recursive --level:d -l:d --no-parent --user:d --password:d --help --version",
     "d*", ""},
    {"tar", "", "", "", "", 0, TarHook},
    {"openssl dgst openssl sha1 openssl sha224 openssl sha256 openssl sha384 openssl sha512 openssl md5", "",
     "-c -d -r -hex -binary -list -md5 -sha1 -sha224 -sha256 -sha384 -sha512 -sha3-256 -sha3-512 -blake2b512"
     " -blake2s256 -sm3 -xoflen:d -keyform:d -sigopt:d -fips-fingerprint -help -verify:r -prverify:r"
     " -signature:r",
     "r*", cls::kReadOnly, kWordOpts},

    // git: global options are read first; these are its subcommands.
    {"git log git whatchanged git reflog", "", kGitLogOpts, "g*", cls::kReadOnly, kDigits},
    {"git show", "", kGitLogOpts, "g*", cls::kReadOnly, kDigits},
    {"git diff git diff-tree git diff-index git diff-files", "", " -r -t --root -v --always --stdin --no-commit-id -q",
     "g*", cls::kReadOnly},
    {"git status", "sbvuz",
     "--short --branch --show-stash --porcelain? --long --verbose -u? --untracked-files? --ignore-submodules?"
     " --ignored? --column? --no-column --ahead-behind --no-ahead-behind --renames --no-renames --find-renames?",
     "g*", cls::kReadOnly},
    {"git blame git annotate", "bfnsewlcpt",
     "--root --show-stats --score-debug --show-name --show-number --show-email -M? -C? -L:d -S:r --reverse:d"
     " --first-parent --porcelain --line-porcelain --incremental --encoding:d --contents:r --date:d --progress"
     " --no-progress --abbrev? --ignore-rev:d --ignore-revs-file:r --color-lines --color-by-age",
     "g*", cls::kReadOnly},
    {"git grep", "aiIwvhHEGFPnlLoqWpz",
     "-r -A:d -B:d -C:d -f:r!e -e:d!e -m:d --cached --untracked --no-index --no-exclude-standard --exclude-standard"
     " --recurse-submodules --text --ignore-case --max-depth:d --recursive --no-recursive --word-regexp"
     " --invert-match --full-name --extended-regexp --basic-regexp --perl-regexp --fixed-strings --line-number"
     " --column --files-with-matches --name-only --files-without-match --null --only-matching --count --color?"
     " --no-color --break --heading --show-function --function-context --after-context:d --before-context:d"
     " --context:d --threads:d --and --or --not --all-match --quiet --max-count:d",
     "p g*", cls::kReadOnly, kDigits},
    {"git ls-files", "cdmoiskuztvf",
     "--cached --deleted --modified --others --ignored --stage --unmerged --killed --directory"
     " --no-empty-directory --eol --deduplicate -x:d --exclude:d -X:r --exclude-from:r --exclude-per-directory:d"
     " --exclude-standard --error-unmatch --with-tree:d --full-name --recurse-submodules --abbrev? --debug"
     " --format:d --sparse",
     "g*", cls::kReadOnly},
    {"git ls-tree", "drtlz",
     "--long --name-only --name-status --object-only --full-name --full-tree --abbrev? --format:d", "g*",
     cls::kReadOnly},
    {"git cat-file", "tsepZ",
     "--batch? --batch-check? --batch-command? --batch-all-objects --buffer --follow-symlinks --unordered"
     " --allow-unknown-type --mailmap --no-mailmap --use-mailmap",
     "g*", cls::kReadOnly},
    {"git rev-parse", "q",
     "--parseopt --sq-quote --keep-dashdash --stop-at-non-option --stuck-long --revs-only --no-revs --flags"
     " --no-flags --default:d --prefix:d --verify --quiet --sq --short? --not --abbrev-ref? --symbolic"
     " --symbolic-full-name --all --branches? --tags? --remotes? --glob:d --exclude:d --exclude-hidden:d"
     " --disambiguate:d --local-env-vars --path-format:d --git-dir --git-common-dir --resolve-git-dir:r"
     " --git-path:d --show-toplevel --show-superproject-working-tree --shared-index-path --absolute-git-dir"
     " --is-inside-git-dir --is-inside-work-tree --is-bare-repository --is-shallow-repository --show-cdup"
     " --show-prefix --show-object-format? --show-ref-format --since:d --after:d --until:d --before:d",
     "g*", cls::kReadOnly},
    {"git describe", "",
     "--dirty? --broken? --all --tags --contains --abbrev:d --candidates:d --exact-match --debug --long --match:d"
     " --exclude:d --always --first-parent",
     "g*", cls::kReadOnly},
    {"git branch", "arvliq",
     "--all --remotes --verbose --list --show-current --contains --no-contains --merged --no-merged --points-at:d"
     " --sort:d --format:d --color? --no-color --column? --no-column --ignore-case --abbrev:d --no-abbrev --quiet",
     "d*", cls::kReadOnly, 0, GitBranchHook},
    {"git tag", "li",
     "-n? --list --contains --no-contains --merged --no-merged --points-at:d --sort:d --format:d --color? --column?"
     " --no-column --ignore-case",
     "d*", cls::kReadOnly, 0, GitBranchHook},
    {"git shortlog", "nsecw",
     "--numbered --summary --email --committer --format:d --group:d -w? --date:d", "g*", cls::kReadOnly, kDigits},
    {"git for-each-ref", "",
     "--count:d --sort:d --format:d --color? --shell --perl --python --tcl --points-at:d --merged? --no-merged?"
     " --contains? --no-contains? --ignore-case --omit-empty --exclude:d --stdin",
     "d*", cls::kReadOnly},
    {"git symbolic-ref", "q", "--quiet --short --no-recurse --recurse", "d*", cls::kReadOnly, 0,
     GitSymbolicRefHook},
    {"git show-ref", "dsq", "--head --heads --branches --tags --dereference --hash? --verify --abbrev? --quiet"
                            " --exists",
     "d*", cls::kReadOnly},
    {"git show-branch", "arg",
     "--all --remotes --topo-order --date-order --current --color? --no-color --sparse --more:d --list --merge-base"
     " --independent --no-name --sha1-name --topics --reflog?",
     "g*", cls::kReadOnly},
    {"git merge-base", "a", "--all --octopus --independent --is-ancestor --fork-point", "g*", cls::kReadOnly},
    {"git name-rev", "", "--tags --refs:d --exclude:d --all --annotate-stdin --stdin --name-only --no-undefined"
                         " --always",
     "g*", cls::kReadOnly},
    {"git rev-list", "",
     "--count --objects --objects-edge --unpacked --disk-usage? --header --timestamp --bisect-all --quiet"
     " --in-commit-order --no-object-names --object-names --missing:d",
     "g*", cls::kReadOnly, kDigits},
    {"git check-ignore", "qvzn", "--quiet --verbose --stdin --non-matching --no-index", "g*", cls::kReadOnly},
    {"git check-attr", "az", "--all --cached --stdin --source:d", "g*", cls::kReadOnly},
    {"git count-objects", "vH", "--verbose --human-readable", "", cls::kReadOnly},
    {"git verify-pack", "vs", "--verbose --stat-only", "r*", cls::kReadOnly},
    {"git version", "", "--build-options", "", cls::kReadOnly},
    {"git commit", "apsneivquoz",
     "-C:d -c:d -m:d -F:r -t:r -S? --all --patch --reuse-message:d --reedit-message:d --fixup:d --squash:d"
     " --reset-author --short --branch --porcelain --long --null --file:r --author:d --date:d --message:d"
     " --template:r --signoff --no-signoff --trailer:d --no-verify --verify --allow-empty --allow-empty-message"
     " --cleanup:d --edit --no-edit --amend --no-post-rewrite --include --only --pathspec-from-file:r"
     " --pathspec-file-nul -u? --untracked-files? --verbose --quiet --dry-run --status --no-status --gpg-sign?"
     " --no-gpg-sign",
     "g*", ""},
    {"git add", "nvfipeuAN",
     "--dry-run --verbose --force --interactive --patch --edit --update --all --no-ignore-removal --no-all"
     " --ignore-removal --intent-to-add --refresh --ignore-errors --ignore-missing --no-warn-embedded-repo"
     " --renormalize --chmod:d --pathspec-from-file:r --pathspec-file-nul --sparse",
     "g*", ""},
};

// The options of entry `i`, read from its text on first use: a decision
// looks at one or two programs, so the rest of the table is never read.
const Parsed& EntryOptions(std::size_t i) {
  constexpr std::size_t kCount = std::size(kEntries);
  // One flag and one slot per entry, so threads that need different entries do not wait for each
  // other. After call_once returns, the slot is only read, and references to it stay valid because
  // the array never moves.
  static std::array<std::once_flag, kCount> once;
  static std::array<Parsed, kCount> parsed;
  std::call_once(once[i], [i] {
    const Entry& e = kEntries[i];
    Parsed& p = parsed[i];
    p.entry = &e;
    // Takes an option text apart from its end: the effects after the !, then the values after the
    // colon, then a trailing ?. For -o:w!W this gives the effects W, the values w and the name -o.
    auto add = [&](std::string_view tok) {
      Opt o;
      std::size_t bang = tok.find('!');
      if (bang != std::string_view::npos) {
        o.effects = tok.substr(bang + 1);
        tok = tok.substr(0, bang);
      }
      std::size_t colon = tok.find(':', 1);
      if (colon != std::string_view::npos) {
        o.values = tok.substr(colon + 1);
        tok = tok.substr(0, colon);
      }
      // The mark means one data value that is taken only when attached. The length test keeps a
      // two-character name ending in ? as it is.
      if (tok.size() > 2 && tok.back() == '?') {
        o.optional = true;
        o.values = "d";
        tok.remove_suffix(1);
      }
      o.name = tok;
      // The key is a view into the static table text, so the map may keep it without a copy.
      p.opts[tok] = o;
    };
    std::string_view s = e.opts;
    std::size_t k = 0;
    while (k < s.size()) {
      while (k < s.size() && s[k] == ' ') ++k;
      std::size_t j = k;
      while (j < s.size() && s[j] != ' ') ++j;
      if (j > k) add(s.substr(k, j - k));
      k = j;
    }
    // git's log, show and diff take the diff options; show also the log ones.
    if (e.names.substr(0, 7) == "git log" || e.names == "git show" || e.names.substr(0, 8) == "git diff" ||
        e.names == "git rev-list" || e.names == "git shortlog") {
      // These are added after the entry's own options. A plain name is added only if the entry has
      // none like it, which is how git shortlog keeps its own -w with an optional value although
      // the diff list has a plain -w.
      std::string_view d = kGitDiffOpts;
      k = 0;
      while (k < d.size()) {
        while (k < d.size() && d[k] == ' ') ++k;
        std::size_t j = k;
        while (j < d.size() && d[j] != ' ') ++j;
        if (j > k && p.opts.find(d.substr(k, j - k)) == p.opts.end()) add(d.substr(k, j - k));
        k = j;
      }
    }
  });
  return parsed[i];
}

// Program name (or "git x", "openssl x") -> its entry.
// Program names to their entry, sorted by name: one block, not a node per
// name, since every guarded command builds it once.
using NameIndex = std::vector<std::pair<std::string_view, std::size_t>>;
// Builds the sorted list on first use; C++ lets only one thread initialise a static local while
// others wait. The list is allocated with new and never deleted, so it can still be read while
// other static objects are destroyed at exit.
const NameIndex& Index() {
  static const auto* index = [] {
    auto* out = new NameIndex;
    for (std::size_t i = 0; i < std::size(kEntries); ++i) {
      // Names: "a b c" or "git x git y".
      std::string_view n = kEntries[i].names;
      std::size_t a = 0;
      while (a < n.size()) {
        while (a < n.size() && n[a] == ' ') ++a;
        std::size_t b = n.find(' ', a);
        if (b == std::string_view::npos) b = n.size();
        std::size_t name_at = a;
        std::string_view first = n.substr(a, b - a);
        // Names that start with git or openssl consist of two words, so the next word belongs to
        // them: "git log git whatchanged" gives two names and not four.
        if ((first == "git" || first == "openssl") && b < n.size()) {
          std::size_t c = n.find(' ', b + 1);
          if (c == std::string_view::npos) c = n.size();
          b = c;
        }
        out->emplace_back(n.substr(name_at, b - name_at), i);
        a = b;
      }
    }
    // A name listed twice belongs to its last entry.
    std::stable_sort(out->begin(), out->end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    // The stable sort leaves equal names in table order, so overwriting the one kept last makes
    // the later entry win. Without this step lower_bound in EntryOf would find the earlier one.
    NameIndex last;
    last.reserve(out->size());
    for (const auto& e : *out) {
      if (!last.empty() && last.back().first == e.first) {
        last.back() = e;
      } else {
        last.push_back(e);
      }
    }
    *out = std::move(last);
    return out;
  }();
  return *index;
}

// The entry of a program name, or nullopt.
std::optional<std::size_t> EntryOf(std::string_view name) {
  // The search gives the first name that is not less than the one asked for. That may be a
  // different name, so equality is tested before its entry is used.
  const NameIndex& index = Index();
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it == index.end() || it->first != name) return std::nullopt;
  return it->second;
}

// ---- Hooks -------------------------------------------------------------------

void GrepHook(Parse& x) {
  // -d recurse and --directories=recurse search folders too.
  for (const auto& v : x.seen_values) {
    // The value is found here whether it was attached or stood as the next word. The roles are
    // already assigned at this point, so the paths in the list are changed in place.
    if (v == "recurse") {
      for (auto& a : x.out.paths) {
        if (a.role == ArgRole::kRead) a.recursive = true;
      }
      // If the list holds no read path to mark, grep searches the working folder, just as it does
      // with -r and no file.
      bool any = std::any_of(x.out.paths.begin(), x.out.paths.end(),
                             [](const PathArg& a) { return a.role == ArgRole::kRead && a.recursive; });
      if (!any) AddPath(x, Literal("."), ArgRole::kRead, true);
    }
  }
}

// The write role is optional in both entries, so such a path exists only if a second operand was
// given: uniq in stays read-only, uniq in out becomes a file write.
void SecondOperandWrites(Parse& x) {
  // uniq IN OUT and xxd IN OUT write their second operand.
  for (const auto& a : x.out.paths) {
    if (a.role == ArgRole::kWrite) x.out.cls = cls::kFileWrite;
  }
}

void DateHook(Parse& x) {
  // An operand other than +FORMAT sets the clock.
  for (const auto* w : x.operands) {
    // An unreadable or empty operand cannot be shown to be a format, so it is treated like one
    // that sets the clock. The test for empty text also comes before the look at its first
    // character.
    if (w->unreadable || w->Text().empty() || w->Text()[0] != '+') {
      x.out.valid = false;
      x.out.bad_option = w->Text();
    }
  }
}

void JqHook(Parse& x) {
  // "env" and $ENV in the filter print the environment.
  if (x.operands.empty() || x.pattern_given) return;
  // Without -f the first operand is the filter. With -f the filter is in a file and the operands
  // are inputs, which is why that case has already returned.
  std::string_view t = x.operands.front()->Text();
  // Finds env as a whole name: env.HOME matches, while .environment does not because an i follows.
  // The search resumes one character later each time, so a match behind a near miss is still
  // found.
  for (std::size_t p = t.find("env"); p != std::string_view::npos; p = t.find("env", p + 1)) {
    // The cast is needed because isalnum has undefined behaviour for negative values, and a plain
    // char can be negative for bytes above 127.
    bool start = p == 0 || !(std::isalnum(static_cast<unsigned char>(t[p - 1])) || t[p - 1] == '_');
    bool end = p + 3 >= t.size() || !(std::isalnum(static_cast<unsigned char>(t[p + 3])) || t[p + 3] == '_');
    if (start && end) x.out.cls = cls::kCredentialAccess;
  }
  if (t.find("$ENV") != std::string_view::npos) x.out.cls = cls::kCredentialAccess;
}

void PsHook(Parse& x) {
  // BSD-style "e" prints the processes' environments.
  for (std::size_t i = x.at; i < x.words.size(); ++i) {
    const std::string& t = x.words[i].Text();
    // With a dash the letter has another meaning: ps -e selects all processes, ps e adds their
    // environments to the output.
    if (t.empty() || t[0] == '-') continue;
    // The word must be letters only with an e among them. So auxe and eww match, aux does not, and
    // a process number such as 1234 is not a group of letters.
    if (std::all_of(t.begin(), t.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
        t.find('e') != std::string::npos) {
      x.out.cls = cls::kCredentialAccess;
    }
  }
}

void LnHook(Parse& x) {
  // One operand: the link is made in the working folder under the
  // target's base name. Targets of symbolic links are taken from the
  // link's folder.
  std::string link_at;
  std::string link_dir;
  // Only one path is written here: the folder given with -t, or else the last operand.
  for (auto& a : x.out.paths) {
    if (a.role == ArgRole::kWrite) link_at = a.word.Text();
  }
  if (link_at.empty() && x.out.paths.size() == 1 && x.out.paths[0].role == ArgRole::kLinkTarget) {
    link_at = base::BaseName(x.out.paths[0].word.Text());
    AddPath(x, Literal(link_at), ArgRole::kWrite);
  }
  // A relative target of a symbolic link is followed from the link's own folder, so each target
  // gets the place of its link: for ln -s ../a b/c the ../a counts from b. Hard links have no path
  // in this role and are left as they are.
  for (auto& a : x.out.paths) {
    if (a.role == ArgRole::kLinkTarget) {
      a.link_dir = true;
      a.link_at = link_at;
    }
  }
}

void DataAtFileHook(Parse& x) {
  // curl -d @file and -F name=@file / name=<file read a file.
  for (std::size_t i = x.at; i < x.words.size(); ++i) {
    // The table marks curl's data options as plain data, so files named inside their values are
    // looked for here, by the form of each word and not by the option before it.
    const ShellWord& w = x.words[i];
    const std::string& t = w.Text();
    std::size_t cut = std::string::npos;
    if (!t.empty() && t[0] == '@') cut = 1;
    // Form fields put their name first. In pic=@a.png the =@ is at 3, so the file name starts at
    // 5.
    auto eq = t.find("=@");
    if (eq == std::string::npos) eq = t.find("=<");
    if (eq != std::string::npos) cut = eq + 2;
    // A word that ends right after the mark names no file.
    if (cut != std::string::npos && cut < t.size()) {
      // The first word after the program has no option in front of it whose value it could be.
      bool after_data_opt = i > x.at;
      if (after_data_opt) AddPath(x, Derived(w, cut), ArgRole::kRead);
    }
  }
}

void GitBranchHook(Parse& x) {
  // Operands name a branch or tag to make unless the command lists.
  bool lists = false;
  // --contains, --merged and their opposites are listed in the table without a value, so the
  // commit after them arrives as an operand. Without this check git branch --contains abc would
  // look like a command that makes a branch.
  for (auto o : x.seen_opts) {
    if (o == "-l" || o == "--list" || o == "--contains" || o == "--no-contains" || o == "--merged" ||
        o == "--no-merged" || o == "--points-at" || o == "-n") {
      lists = true;
    }
  }
  // git branch topic ends here. Clearing valid is enough, since ReadCommandArgs then replaces the
  // roles by a list of the words.
  if (!x.operands.empty() && !lists) {
    x.out.valid = false;
    x.out.bad_option = x.operands.front()->Text();
  }
}

void GitSymbolicRefHook(Parse& x) {
  // One operand prints what the reference points to; a second, as in git symbolic-ref HEAD
  // refs/heads/x, changes it.
  if (x.operands.size() > 1) {
    x.out.valid = false;
    x.out.bad_option = x.operands[1]->Text();
  }
}

void SedHook(Parse& x);
void TestHook(Parse& x);

}  // namespace

// ---- sed, test, find, tar (grammar of their own) ---------------------------

namespace {

// Judges the script, which the table treats as a pattern without a path. It must run after the
// operands have their roles, because in-place editing turns reads that are already listed into
// writes.
void SedHook(Parse& x) {
  bool in_place = false;
  for (auto o : x.seen_opts) {
    if (o == "-i" || o == "--in-place") in_place = true;
    if (o == "-f" || o == "--file") {
      // A script from a file is not known here.
      x.out.valid = false;
      x.out.bad_option = std::string(o);
    }
  }
  std::vector<std::string_view> scripts;
  // There may be several -e options, each with a script. The shared index of the two lists finds
  // the value that belongs to each.
  for (std::size_t k = 0; k < x.seen_opts.size(); ++k) {
    if (x.seen_opts[k] == "-e" || x.seen_opts[k] == "--expression") scripts.push_back(x.seen_values[k]);
  }
  // Without -e or -f the script is the first operand.
  if (!x.pattern_given && !x.operands.empty()) scripts.push_back(x.operands.front()->Text());
  // Files the script reads or writes by name are paths like the operands.
  std::vector<SedFile> files;
  for (auto sc : scripts) {
    // Passing the list changes what true means. Reading or writing a named file is then reported
    // by name and does not count as acting, so true is left for a script that runs a command or
    // cannot be followed.
    if (SedScriptActs(sc, &files)) {
      x.out.valid = false;
      x.out.bad_option = std::string(sc);
    }
  }
  // For sed -n 's/a/b/w out' f this adds out as a write path and raises the class to file write. A
  // file that the script only reads leaves the class alone.
  for (const auto& f : files) {
    AddPath(x, Literal(f.name), f.use == 'w' ? ArgRole::kWrite : ArgRole::kRead);
    if (f.use == 'w') x.out.cls = cls::kFileWrite;
  }
  // With -i sed rewrites its input files, so sed -i s/a/b/ f ends with f as a write path.
  if (in_place) {
    x.out.cls = cls::kFileWrite;
    for (auto& a : x.out.paths) {
      if (a.role == ArgRole::kRead) a.role = ArgRole::kWrite;
    }
  }
}

void TestHook(Parse& x) {
  // Unary operators whose operand is a file. -z and -n are not among them because they test
  // strings, so their operands add no path.
  static constexpr std::string_view kFileOps[] = {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-L",
                                                  "-N", "-O", "-G", "-p", "-r", "-s", "-S", "-u", "-w", "-x"};
  for (std::size_t i = x.at; i < x.words.size(); ++i) {
    const std::string& t = x.words[i].Text();
    bool unary = std::find(std::begin(kFileOps), std::end(kFileOps), t) != std::end(kFileOps);
    if (unary && i + 1 < x.words.size()) {
      // These operators ask about the file's state and not its content, hence a role of its own.
      // The operand is stepped over so that it is not read as an operator in turn.
      AddPath(x, x.words[++i], ArgRole::kStat);
      continue;
    }
    // The operator stands between two files, so test a -nt b adds both a and b. Requiring i > x.at
    // makes sure that the word before it is an argument and not the program itself.
    if ((t == "-nt" || t == "-ot" || t == "-ef") && i > x.at && i + 1 < x.words.size()) {
      AddPath(x, x.words[i - 1], ArgRole::kStat);
      AddPath(x, x.words[++i], ArgRole::kStat);
    }
  }
}

void FindHook(Parse& x) {
  // Options before the start points.
  std::size_t i = x.at;
  const auto& w = x.words;
  while (i < w.size()) {
    const std::string& t = w[i].Text();
    if (t == "-H" || t == "-P") {
      ++i;
    } else if (t == "-L") {
      x.out.follows_links = true;
      ++i;
    } else if (t == "-D") {
      // The value of -D is the next word, while -O has its level attached, as in -O3, and is a
      // single word.
      i += 2;
    } else if (t.size() > 2 && t.substr(0, 2) == "-O") {
      ++i;
    } else {
      break;
    }
  }
  std::vector<const ShellWord*> starts;
  while (i < w.size()) {
    const std::string& t = w[i].Text();
    // The first word that can open an expression ends the start points. An unreadable word is kept
    // among them.
    if (!w[i].unreadable && !t.empty() && (t[0] == '-' || t == "(" || t == "!" || t == ")" || t == ",")) break;
    starts.push_back(&w[i]);
    ++i;
  }
  // Each of these takes one value, which is stepped over with it. Otherwise find . -name -delete
  // would have its file name read as an action.
  static constexpr std::string_view kValueTests[] = {
      "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex", "-lname",
      "-ilname", "-type", "-xtype", "-size", "-perm", "-user", "-group", "-uid", "-gid", "-links", "-inum",
      "-mtime", "-atime", "-ctime", "-mmin", "-amin", "-cmin", "-used", "-maxdepth", "-mindepth", "-regextype",
      "-fstype", "-context", "-printf", "-files0-from"};
  // The value is a file that find compares the others with, so it is listed as a path as well.
  static constexpr std::string_view kPathTests[] = {"-newer", "-anewer", "-cnewer", "-samefile"};
  static constexpr std::string_view kPlain[] = {
      "-print", "-print0", "-ls", "-prune", "-quit", "-true", "-false", "-empty", "-readable", "-writable",
      "-executable", "-nouser", "-nogroup", "-depth", "-d", "-xdev", "-mount", "-noleaf", "-ignore_readdir_race",
      "-noignore_readdir_race", "-daystart", "-warn", "-nowarn", "-a", "-o", "-and", "-or", "-not", "!", "(", ")",
      ","};
  static constexpr std::string_view kWriteActions[] = {"-fprint", "-fprint0", "-fls"};
  auto in = [](auto& set, std::string_view s) { return std::find(std::begin(set), std::end(set), s) != std::end(set); };
  // Two separate facts: mutating empties the class at the end, while reads_content makes the start
  // points recursive even when links are not followed.
  bool mutating = false;
  bool reads_content = false;
  while (i < w.size()) {
    const std::string& t = w[i].Text();
    // Within the expression an unreadable word could hide an action, so the command becomes
    // invalid.
    if (w[i].unreadable) {
      x.out.valid = false;
      x.out.bad_option = w[i].raw;
      ++i;
      continue;
    }
    if (in(kPlain, t)) {
      ++i;
    } else if (t == "-follow") {
      x.out.follows_links = true;
      ++i;
    } else if (in(kValueTests, t)) {
      i += 2;
    } else if (t.size() > 6 && t.substr(0, 6) == "-newer") {  // -newerXY file
      // Only names longer than 6 characters come here; -newer itself has exactly 6 and is matched
      // by kPathTests below.
      if (i + 1 < w.size()) AddPath(x, w[i + 1], ArgRole::kRead);
      i += 2;
    } else if (in(kPathTests, t)) {
      if (i + 1 < w.size()) AddPath(x, w[i + 1], ArgRole::kRead);
      i += 2;
    } else if (in(kWriteActions, t) || t == "-fprintf") {
      if (i + 1 < w.size()) AddPath(x, w[i + 1], ArgRole::kWrite);
      // -fprintf takes a file and a format, the other two only a file.
      i += t == "-fprintf" ? 3 : 2;
      mutating = true;
    } else if (t == "-delete") {
      mutating = true;
      ++i;
    } else if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
      // The command runs on what find lists: its own words may name paths.
      mutating = true;
      reads_content = true;
      // The class is emptied at the end of the hook, so this flag does not turn find into
      // kBuildTest in ReadCommandArgs.
      x.out.runs_program = true;
      ++i;
      // The command's words end at ; or +. The {} stands for the files found, which the start
      // points already cover, so only the other words are listed, the name of the program run
      // among them.
      while (i < w.size() && w[i].Text() != ";" && w[i].Text() != "+") {
        if (w[i].Text() != "{}") AddPath(x, w[i], ArgRole::kAny);
        ++i;
      }
      // Steps over the terminator, after which find's own expression goes on, so a -delete behind
      // an -exec is still seen.
      ++i;
    } else {
      // A predicate outside the lists may take values or act, so the command becomes invalid.
      x.out.valid = false;
      x.out.bad_option = t;
      ++i;
    }
  }
  // The null pointer stands for the working folder, which find searches when it is given no start
  // point.
  if (starts.empty()) starts.push_back(nullptr);
  // Following links, what find deletes, writes or runs on lies wherever
  // the links lead.
  bool through_links = reads_content || (mutating && x.out.follows_links);
  for (const auto* s : starts) {
    // A plain find only lists names, so the start point is not marked recursive. With -exec, or
    // with an action under -L, everything below it counts: find src -exec cat {} + reads all of
    // src.
    AddPath(x, s ? *s : Literal("."), ArgRole::kRead, through_links);
  }
  // The classifier's own rules tell delete, write and exec apart.
  x.out.cls = mutating ? "" : cls::kReadOnly;
}

void TarHook(Parse& x) {
  // tar's mode decides what its operands are: archived (read, with
  // everything below) or, when extracting, names inside the archive.
  const auto& w = x.words;
  bool create = false, extract = false;
  std::size_t i = x.at;
  std::vector<const ShellWord*> operands;
  // Holds until one word has been read, because only the first may give its letters without a
  // dash, as in tar czf.
  bool first = true;
  while (i < w.size()) {
    const std::string& t = w[i].Text();
    if (w[i].unreadable) {
      operands.push_back(&w[i]);
      ++i;
      first = false;
      continue;
    }
    std::string letters;
    if (t.size() > 2 && t[0] == '-' && t[1] == '-') {
      std::string_view name = std::string_view(t).substr(0, t.find('='));
      bool attached = t.find('=') != std::string::npos;
      // Fetches a value that stands in the next word and moves i onto it. For an attached value it
      // returns null and leaves i alone, so Derived below still cuts the option's own word.
      auto value = [&]() -> const ShellWord* {
        if (attached) return nullptr;
        return i + 1 < w.size() ? &w[++i] : nullptr;
      };
      // Appending and updating read files from disk into an archive just as creating does, so they
      // share the flag.
      if (name == "--create" || name == "--append" || name == "--update") create = true;
      if (name == "--extract" || name == "--get") extract = true;
      if (name == "--file" || name == "--directory") {
        const ShellWord* v = value();
        // In --file=a.tar the name has 6 characters, so the cut is 7 and leaves a.tar. A value
        // missing at the end of the command gives an empty word.
        ShellWord d = attached ? Derived(w[i], name.size() + 1) : (v ? *v : Literal(""));
        // Whether the archive is read or written depends on the mode, which may be given later, so
        // its role stays open until all words are read.
        AddPath(x, d, name == "--file" ? ArgRole::kAny : ArgRole::kCd);
      } else if (name == "--dereference") {
        x.out.follows_links = true;
      } else if (name == "--to-command" || name == "--use-compress-program" || name == "--info-script" ||
                 name == "--new-volume-script" || name == "--checkpoint-action" || name == "--rsh-command" ||
                 name == "--rmt-command") {
        x.out.runs_program = true;
      }
      ++i;
      first = false;
      continue;
    }
    if (t.size() > 1 && t[0] == '-') {
      letters = t.substr(1);
    } else if (first) {
      letters = t;  // old style: "czf"
    } else {
      operands.push_back(&w[i]);
      ++i;
      continue;
    }
    first = false;
    // Moves on before the letters are read, since their values are taken from the words after the
    // group.
    ++i;
    for (char c : letters) {
      if (c == 'c' || c == 'r' || c == 'u' || c == 'A') create = true;
      if (c == 'x') extract = true;
      if (c == 'h') x.out.follows_links = true;
      if (c == 'I') x.out.runs_program = true;
      // Letters with a value use up the following words in their own order: in tar cfC a.tar dir
      // the f takes a.tar and the C takes dir.
      if (c == 'f' || c == 'C' || c == 'T' || c == 'X' || c == 'b' || c == 'K' || c == 'N' || c == 'L' ||
          c == 'V' || c == 'F' || c == 'g') {
        if (i < w.size()) {
          ArgRole role = c == 'C' ? ArgRole::kCd : (c == 'T' || c == 'X' || c == 'g') ? ArgRole::kRead : ArgRole::kAny;
          if (c == 'F') x.out.runs_program = true;
          // The value of b, K, N, L, V or F is stepped over without becoming a path.
          if (c == 'f' || c == 'C' || c == 'T' || c == 'X' || c == 'g') AddPath(x, w[i], role);
          ++i;
        }
      }
    }
  }
  // When an archive is made, the operands are files and folders to pack. When extracting they are
  // names inside the archive and add nothing. In other modes, such as listing, they are added with
  // an open role, which the loop below turns into a read.
  for (auto* o : operands) {
    if (create) {
      AddPath(x, *o, ArgRole::kRead, true);
    } else if (!extract) {
      AddPath(x, *o, ArgRole::kAny);
    }
  }
  // The archive file: written when creating, read otherwise. Extracting
  // writes into the -C folder.
  for (auto& a : x.out.paths) {
    // tar czf out.tgz src ends with out.tgz written and src read with all below it. tar xzf in.tgz
    // -C d ends with in.tgz read and d written, since that is where the files go.
    if (a.role == ArgRole::kAny && !a.recursive) a.role = create ? ArgRole::kWrite : ArgRole::kRead;
    if (a.role == ArgRole::kCd && extract) a.role = ArgRole::kWrite;
  }
  x.out.cls = "";
}

// Compares whole words with a closed list, so -c, --git-dir and --exec-path are refused. Those can
// change the configuration, the repository or the programs git uses, and with them what the
// subcommand does. The caller handles -C before it asks here.
bool IsGitGlobalSafe(std::string_view t) {
  return t == "--no-pager" || t == "-P" || t == "--version" || t == "--help" || t == "-v" || t == "--no-optional-locks" || t == "--literal-pathspecs" ||
         t == "--glob-pathspecs" || t == "--noglob-pathspecs" || t == "--icase-pathspecs" ||
         t == "--no-replace-objects" || t == "--no-lazy-fetch" || t == "--no-advice" || t == "-p" ||
         t == "--paginate";
}

}  // namespace

// ---- Entry points ----------------------------------------------------------

std::size_t ProgramIndex(const std::vector<ShellWord>& words, std::vector<std::string>* env_assignments) {
  // Shell words that may stand before a command: in then rm x the program is rm.
  static constexpr std::string_view kKeywords[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{"};
  std::size_t i = 0;
  // Includes the range check, so it can be asked after a wrapper that was the last word.
  auto is = [&](std::string_view s) { return i < words.size() && words[i].Text() == s && !words[i].unreadable; };
  while (i < words.size()) {
    const std::string& t = words[i].Text();
    // A name that cannot be read ends the search here, and ReadCommandArgs then lists the words
    // after it without definite roles.
    if (words[i].unreadable) return i;
    if (std::find(std::begin(kKeywords), std::end(kKeywords), t) != std::end(kKeywords)) {
      ++i;
      continue;
    }
    // env, nohup, builtin, nice, stdbuf and timeout are compared by base name, so /usr/bin/env is
    // stepped over like env. time, exec, command and sudo are compared as the whole word.
    std::string base(base::BaseName(t));
    if (base == "env") {
      ++i;
      while (i < words.size()) {
        const std::string& a = words[i].Text();
        if (a == "-i" || a == "-0" || a == "--ignore-environment" || a == "--null" || a == "-v" || a == "--debug") {
          ++i;
        } else if (a == "-u" || a == "--unset") {
          i += 2;
        } else if (a.rfind("--unset=", 0) == 0) {
          ++i;
        } else if (a == "--") {
          ++i;
          break;
        } else if (!a.empty() && a[0] == '-') {
          // A position past the end tells the caller that there is no program to judge. With -S
          // the words to run are inside one string, so the words that follow would be misread.
          return words.size() + 1;  // -C, -S and the like: not followed here
        } else if (a.find('=') != std::string::npos && a[0] != '=') {
          // A word is an assignment only if some text stands before the =. A caller that does not
          // need the assignments passes null.
          if (env_assignments) env_assignments->push_back(a);
          ++i;
        } else {
          break;
        }
      }
      // The outer loop continues with the words that follow, so wrappers may be nested: env a=1
      // nice -n 5 make goes through both branches and ends on make.
      continue;
    }
    if (base == "nohup" || base == "builtin") {
      ++i;
      continue;
    }
    if (t == "time") {
      ++i;
      if (is("-p")) ++i;
      continue;
    }
    if (t == "exec") {
      ++i;
      while (i < words.size() && !words[i].Text().empty() && words[i].Text()[0] == '-') {
        // -a takes the name the program is to see as its own, so two words are skipped.
        if (words[i].Text() == "-a") ++i;
        ++i;
      }
      continue;
    }
    if (t == "command") {
      // With -v or -V command only tells what a name stands for and does not run it, so command
      // itself is the program and is looked up in the table.
      if (i + 1 < words.size() && (words[i + 1].Text() == "-v" || words[i + 1].Text() == "-V")) return i;
      ++i;
      if (is("-p")) ++i;
      continue;
    }
    if (base == "nice") {
      ++i;
      // -n takes its number from the next word, while -n5, -5 and --adjustment=5 are single words.
      if (is("-n")) i += 2;
      else if (i < words.size() && words[i].Text().size() > 1 && words[i].Text()[0] == '-') ++i;
      continue;
    }
    if (base == "stdbuf") {
      ++i;
      while (i < words.size() && !words[i].Text().empty() && words[i].Text()[0] == '-') {
        const std::string& a = words[i].Text();
        // An option of two characters has its mode in the next word: -o L is two words and -oL is
        // one.
        i += a.size() == 2 ? 2 : 1;
      }
      continue;
    }
    if (base == "timeout") {
      ++i;
      while (i < words.size() && !words[i].Text().empty() && words[i].Text()[0] == '-') {
        const std::string& a = words[i].Text();
        // For timeout -k 5 10 make, -k and 5 are skipped here and 10 as the duration below, which
        // leaves make as the program.
        i += (a == "-s" || a == "-k" || a == "--signal" || a == "--kill-after") ? 2 : 1;
      }
      ++i;  // the duration
      continue;
    }
    if (t == "sudo") {
      // The options of sudo whose value is the next word. A long option with an attached value,
      // such as --user=bob, equals none of these and counts as one word.
      static constexpr std::string_view kValue[] = {"-C", "-D", "-g", "-h", "-p", "-r", "-t", "-u", "-U",
                                                    "--chdir", "--group", "--host", "--prompt", "--role",
                                                    "--type", "--user", "--other-user", "--close-from"};
      ++i;
      while (i < words.size()) {
        const std::string& a = words[i].Text();
        if (a == "--") {
          ++i;
          break;
        }
        if (a.empty() || a[0] != '-') break;
        i += std::find(std::begin(kValue), std::end(kValue), a) != std::end(kValue) ? 2 : 1;
      }
      continue;
    }
    return i;
  }
  // Reached when only wrappers were found or a skipped value ran past the end. The result may then
  // be larger than words.size(), so a caller has to test with >= and not for equality.
  return i;
}

CommandArgs ReadCommandArgs(const std::vector<ShellWord>& words, std::size_t program) {
  Parse x(words, program + 1);
  // Covers each position ProgramIndex can return without a program; the result stays as it was
  // constructed.
  if (program >= words.size()) return x.out;
  const ShellWord& pw = words[program];
  x.out.program = base::BaseName(pw.Text());
  // The fallback for words that cannot be given roles. It clears what was listed before, then adds
  // each word from the given position on as a path that may be used in any way.
  auto generic = [&](std::size_t from) {
    x.out.paths.clear();
    for (std::size_t i = from; i < words.size(); ++i) AddPath(x, words[i], ArgRole::kAny);
  };
  if (pw.unreadable) {
    generic(program + 1);
    return x.out;
  }
  std::string key = x.out.program;
  // The table lists openssl by its digest subcommands, so the key takes in the next word and
  // reading starts after that one.
  if (key == "openssl" && program + 1 < words.size()) {
    key = "openssl " + words[program + 1].Text();
    x.at = program + 2;
  }
  if (key == "git") {
    // Global options: only those that change nothing about what runs.
    std::size_t i = program + 1;
    bool safe = true;
    // 0 can mean that no -C was given, since the word git stands before any of its options.
    std::size_t chdir_at = 0;
    while (i < words.size() && !words[i].unreadable && !words[i].Text().empty() && words[i].Text()[0] == '-') {
      const std::string& t = words[i].Text();
      if (t == "-C") {
        // Remembered and not refused: it only moves the folder from which later paths count.
        chdir_at = i + 1;
        i += 2;
        continue;
      }
      if (!IsGitGlobalSafe(t)) {
        safe = false;
        x.out.bad_option = t;
        break;
      }
      ++i;
    }
    if (!safe) {
      // The program is known, but its options may alter what the subcommand does, so the words are
      // not read any further. ProgramClass tests this mark first and answers with kUnknown.
      x.out.known = true;
      x.out.unsafe_prefix = true;
      generic(program + 1);
      return x.out;
    }
    if (i >= words.size()) {  // git, git --version
      x.out.known = x.out.valid = true;
      x.out.cls = cls::kReadOnly;
      return x.out;
    }
    // Added before anything else so that the folder is at the front of the list, where it can be
    // kept if the roles have to be dropped.
    if (chdir_at && chdir_at < words.size()) AddPath(x, words[chdir_at], ArgRole::kCd);
    std::string sub = words[i].Text();
    std::size_t after = i + 1;
    // remote, stash, worktree and reflog read only in some forms.
    if (sub == "remote") {
      std::vector<std::string> rest;
      for (std::size_t k = after; k < words.size(); ++k) rest.push_back(words[k].Text());
      x.out.program = "git remote";
      x.out.known = true;
      // all_of holds for an empty list, so git remote without arguments counts as a listing too.
      bool verbose_only = std::all_of(rest.begin(), rest.end(), [](const std::string& r) {
        return r == "-v" || r == "--verbose";
      });
      if (verbose_only || (!rest.empty() && rest[0] == "get-url")) {
        x.out.valid = true;
        x.out.cls = cls::kReadOnly;
      } else if (!rest.empty() && rest[0] == "show") {
        // Without -n it asks every remote.
        x.out.valid = true;
        bool local = std::find(rest.begin(), rest.end(), "-n") != rest.end();
        x.out.cls = local ? cls::kReadOnly : cls::kNetworkRead;
      } else {
        // Forms such as add, remove and set-url change the repository's configuration.
        x.out.valid = false;
      }
      return x.out;
    }
    if (sub == "stash" || sub == "worktree" || sub == "reflog") {
      // Empty when nothing follows the subcommand. For stash that is the form that saves changes,
      // so it is not a reading one; for reflog it shows the log.
      std::string form = after < words.size() ? words[after].Text() : std::string();
      bool reading = (sub == "stash" && (form == "list" || form == "show")) ||
                     (sub == "worktree" && form == "list") ||
                     (sub == "reflog" && (form.empty() || form == "show" || form == "exists" ||
                                          (!form.empty() && form[0] == '-') || form == "list"));
      if (!reading) {
        x.out.program = "git " + sub;
        x.out.known = true;
        x.out.valid = false;
        generic(program + 1);
        return x.out;
      }
      // The form word is stepped over so that it is not taken for an operand. A reflog form that
      // starts with a dash is an option and is left for ReadWords.
      if (sub == "stash" || sub == "worktree" || (sub == "reflog" && !form.empty() && form[0] != '-')) ++after;
      // The reading forms borrow the options of another entry, and its name is then reported as
      // the program: git stash list is read like git log, git stash show like git show.
      key = sub == "stash" ? (form == "list" ? "git log" : "git show") : sub == "worktree" ? "git count-objects"
                                                                                          : "git reflog";
      // git worktree list is settled here, before any entry is looked up.
      if (sub == "worktree") {
        x.out.program = "git worktree";
        x.out.known = x.out.valid = true;
        x.out.cls = cls::kReadOnly;
        return x.out;
      }
    } else {
      key = "git " + sub;
    }
    x.at = after;
  }
  auto entry = EntryOf(key);
  // The name is not in the table, so known is not set and the words after the program are listed
  // as possible paths.
  if (!entry) {
    generic(program + 1);
    return x.out;
  }
  x.p = &EntryOptions(*entry);
  x.out.program = key;
  x.out.known = true;
  x.out.cls = x.p->entry->cls;
  // The table gives such programs roles but no class, as for rm and curl, and ProgramClass then
  // returns no class of its own.
  x.out.role_only = x.p->entry->cls.empty();
  // Holds until the reader, the sharing out of the operands or a hook finds something that does
  // not fit.
  x.out.valid = true;
  std::size_t keep = x.out.paths.size();  // git -C
  // These three programs have a grammar of their own, and their hooks read the words from x.at
  // directly. ReadWords would refuse a predicate like -name as a group of unknown letters.
  if (x.p->entry->hook == FindHook || x.p->entry->hook == TestHook || x.p->entry->hook == TarHook) {
    x.p->entry->hook(x);
  } else {
    if (!ReadWords(x)) {
      x.out.valid = false;
    } else {
      // The order is fixed: roles depend on the effects that ReadWords collected, and the hooks
      // change the paths and the class that come out of both.
      AssignOperands(x);
      if (x.p->entry->hook) x.p->entry->hook(x);
    }
  }
  // sort is read-only by its entry, and sort -o out in becomes a file write through this effect.
  if (Has(x, 'W')) x.out.cls = cls::kFileWrite;
  // Running another program outweighs the entry's class but not access to credentials. An empty
  // class stays empty, so find -exec and tar -I are still left to the rules.
  if (x.out.runs_program && !x.out.cls.empty() && x.out.cls != cls::kCredentialAccess) x.out.cls = cls::kBuildTest;
  if (!x.out.valid) {
    // The words are not understood: every one may be a path.
    std::vector<PathArg> head(x.out.paths.begin(), x.out.paths.begin() + static_cast<long>(keep));
    // This clears the list, which is why the first keep paths were copied before it. They go back
    // to the front, so git's -C folder is still listed ahead of the words it applies to.
    generic(program + 1);
    x.out.paths.insert(x.out.paths.begin(), head.begin(), head.end());
  }
  return x.out;
}

std::string_view ProgramClass(std::string_view segment, bool* precise) {
  *precise = false;
  auto segs = SplitLine(segment);
  // Several commands in one text have no single class, so no answer is given.
  if (segs.size() != 1) return {};
  static const ShellVars kNoVars;
  SimpleCommand sc = ReadSimpleCommand(segs[0].text, kNoVars, {}, {});
  // An empty result with precise still false means that the table has no judgement on this
  // command.
  if (sc.odd_syntax || sc.words.empty()) return {};
  std::size_t p = ProgramIndex(sc.words, nullptr);
  // Covers a command made of wrappers only as well as an env option that ProgramIndex does not
  // follow.
  if (p >= sc.words.size()) return {};
  CommandArgs a = ReadCommandArgs(sc.words, p);
  if (a.unsafe_prefix) {
    *precise = true;
    return cls::kUnknown;
  }
  // An unknown program and one with roles only both end without a judgement, in contrast to a
  // known program that is used in a way the table cannot explain.
  if (!a.known || a.role_only) return {};
  if (!a.valid) {
    *precise = true;
    // For date 0101 the program is known but the operand does not fit, so the answer is a definite
    // unknown and not an empty result.
    return cls::kUnknown;
  }
  // A hook may have emptied the class, as FindHook does for -delete.
  if (a.cls.empty()) return {};
  *precise = true;
  // ls src ends here as read-only, and sort -o out in as a file write.
  return a.cls;
}

}  // namespace vocab
