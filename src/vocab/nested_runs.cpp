/*
 * Reads one shell command line and collects two things: the texts the line would hand on to be run
 * as commands or code, and hazards met on the way, such as elevation or code that cannot be seen.
 * A fresh reader splits the line into segments and walks the words of each past keywords,
 * elevation programs and wrappers until it reaches the program that really runs, then judges the
 * remaining words by that program's own rules. Nested texts are recorded with a label of their
 * origin, not descended into. Segments must be read from left to right, because variable values
 * learned in one are used to read the next.
 */
#include "vocab/nested_runs.h"

#include <algorithm>
#include <initializer_list>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "vocab/credentials.h"
#include "vocab/program_args.h"
#include "vocab/scope.h"
#include "vocab/shell_functions.h"
#include "vocab/shell_segments.h"
#include "vocab/shell_words.h"

namespace vocab {
namespace {

// Compared as whole, case-sensitive names with the folder part already cut off, so "/usr/bin/sudo"
// matches only after it has been reduced to "sudo".
constexpr std::string_view kElevation[] = {"sudo", "sudoedit", "doas", "pkexec", "su",     "run0",  "ksu",
                                           "calife", "runuser", "sg",  "newgrp", "please", "pleaseedit"};
// Membership decides two things: which programs have their options read by Shell, and whether
// RunText takes a text as a command line or as code of some other language. A name added here
// changes both.
constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "yash", "fish", "csh", "tcsh"};
// Programs whose output, piped into a shell, is what they fetched.
constexpr std::string_view kFetchers[] = {"curl", "wget", "nc", "ncat", "netcat", "socat", "ssh", "fetch", "aria2c",
                                          "http", "https", "xh", "lynx", "links", "w3m", "telnet", "openssl", "git"};
// Programs that mention program names as data: an elevation program named
// among their words is not run.
constexpr std::string_view kNameData[] = {
    "echo", "printf", "grep",  "egrep", "fgrep",    "rg",        "ag",      "ack",     "which", "whereis",
    "type", "man",    "info",  "apropos", "whatis", "help",      "ls",      "stat",    "file",  "getent",
    "id",   "groups", "dpkg",  "dpkg-query", "apt", "apt-get",   "apt-cache", "aptitude", "dnf", "yum",
    "brew", "pacman", "snap",  "rpm",   "git",      "cat",       "head",    "tail",    "less",  "more",
    "wc",   "test",   "[",     "locate", "find",    "hash",      "command", "true",    "false", ":"};
// Stepped over so that the word behind them is taken as the program: in "if sudo true" the walk
// goes on to "sudo". "for" is not among them; it passes as a program name, and Segment then
// forgets its loop variable.
constexpr std::string_view kKeywords[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}", "time"};

// N is deduced from the array, so the sets above carry no separate length. The match is exact and
// linear.
template <std::size_t N>
bool In(const std::string_view (&set)[N], std::string_view w) {
  return std::find(std::begin(set), std::end(set), w) != std::end(set);
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A Windows program name compared without case and without ".exe".
std::string WindowsName(std::string_view base) {
  std::string n = AsciiLower(base);
  // The size test leaves a bare ".exe" alone, since cutting it would give an empty name. "CMD.EXE"
  // becomes "cmd.exe" and then "cmd".
  if (n.size() > 4 && n.substr(n.size() - 4) == ".exe") n.resize(n.size() - 4);
  return n;
}

// "python3.12" -> "python", "perl5.36" -> "perl": the family of an
// interpreter name.
std::string Family(std::string_view base) {
  // Cuts digits and dots from the end only, so digits inside a name stay. A name made of nothing
  // else ends empty and matches no family.
  std::string_view b = base;
  while (!b.empty() && ((b.back() >= '0' && b.back() <= '9') || b.back() == '.')) b.remove_suffix(1);
  return std::string(b);
}

// One segment with its words already read. It holds a reference and a pointer into the vector
// built by Line, so a Step must not outlive that call.
struct Step {
  const LineSegment& seg;
  SimpleCommand cmd;
  const LineSegment* upstream;  // the step piping into this one
};

// Holds the state for one line. The walk is Line, Segment, Program, then a method for the kind of
// program; these methods report through Nested and Find, which are the only places that write to
// the result.
class Reader {
 public:
  Reader(std::string_view home, std::string_view pwd, LineRuns* out) : home_(home), pwd_(pwd), out_(out) {}

  void Line(std::string_view line) {
    const std::vector<LineSegment> segs = SplitLine(line);
    // ReadSimpleCommand gets vars_ as the earlier segments left it. In "A=ls; $A" the second
    // segment can be resolved only because the first was handled before it, so neither the order
    // nor the read inside the loop can be moved.
    for (std::size_t k = 0; k < segs.size(); ++k) {
      const LineSegment& seg = segs[k];
      // Searched for each segment whatever its program is, so a substitution in a here-document is
      // recorded even when the program only takes the body as data.
      for (const auto& body : seg.here_docs) Substitutions(body);
      // Set only behind a pipe. In "echo ls | sh" the step for "sh" points to the "echo" segment,
      // while behind ";" or "&&" there is no upstream, because no output flows across.
      const LineSegment* up = (seg.before == "|" || seg.before == "|&") && k > 0 ? &segs[k - 1] : nullptr;
      Step st{seg, ReadSimpleCommand(seg.text, vars_, home_, ""), up};
      Segment(st);
    }
    // Works on the whole line, so a substitution is recorded no matter which step, program or
    // argument it stands in, including steps that Segment left early.
    Substitutions(line);
  }

 private:
  // A view, so the caller's text must live as long as the Reader. pwd_ is a copy and has no such
  // tie; it may be empty, which means the working folder is unknown.
  std::string_view home_;
  std::string pwd_;
  LineRuns* out_;
  ShellVars vars_;

  // Blank texts are dropped here, so callers may pass an option value or a joined tail without
  // testing it first. `how` tells where the text came from, for example "sh -c" or "eval".
  void Nested(std::string text, std::string how) {
    std::string_view t = TrimBlank(text);
    if (!t.empty()) out_->nested.push_back({std::string(t), std::move(how)});
  }
  // The finding carries the text of the whole step; `what` narrows it to the word or program that
  // caused it.
  void Find(StepHazard h, const Step& st, std::string what) {
    out_->findings.push_back({h, st.seg.text, std::move(what)});
  }

  // Bodies of $(...), `...`, <(...) and >(...) anywhere in the text (single
  // quotes keep them from running).
  void Substitutions(std::string_view text) {
    for (auto& body : CommandSubstitutions(text)) Nested(std::move(body), "$(…)");
  }

  // Uses the words as resolved, not as written; RawPayload is the counterpart for the written
  // form. A `from` at or past the end gives an empty string, so callers need not check that words
  // follow.
  static std::string Join(const std::vector<ShellWord>& w, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < w.size(); ++i) {
      if (i > from) out += ' ';
      out += w[i].Text();
    }
    return out;
  }

  // The value of an option in its attached ("--opt=V", "-oV") or separate
  // ("--opt V", "-o V") form, for each occurrence.
  static std::vector<std::string> OptionValues(const std::vector<ShellWord>& w, std::size_t from,
                                               std::initializer_list<std::string_view> names) {
    // For the name "-c", both "-c x" and "-cx" give "x"; for "--command", both "--command x" and
    // "--command=x" do. A longer name with a single dash, such as "-ex", is matched in its
    // separate form only. An option standing last with no value adds nothing.
    std::vector<std::string> out;
    for (std::size_t i = from; i < w.size(); ++i) {
      const std::string& t = w[i].Text();
      for (std::string_view n : names) {
        if (t == n && i + 1 < w.size()) {
          out.push_back(w[i + 1].Text());
        } else if (StartsWith(t, n) && t.size() > n.size()) {
          std::string_view rest = std::string_view(t).substr(n.size());
          if (StartsWith(n, "--")) {
            if (rest.front() == '=') out.emplace_back(rest.substr(1));
          } else if (n.size() == 2) {
            out.emplace_back(rest);
          }
        }
      }
    }
    return out;
  }

  void Assignments(const SimpleCommand& c) {
    // A value is remembered only when it is readable and has exactly one form. Otherwise the name
    // is forgotten, so that a later use is not resolved with the older value, which no longer
    // holds.
    for (const auto& [name, value] : c.assignments) {
      if (!value.unreadable && value.forms.size() == 1) {
        vars_.Set(name, {value.forms.front().text});
      } else {
        vars_.Forget(name);
      }
    }
  }

  void Segment(const Step& st) {
    const auto& w = st.cmd.words;
    // A step of assignments alone changes the shell's own variables. In "A=1 make" the assignment
    // belongs to that one command, so it is not stored for later steps.
    if (w.empty()) {
      Assignments(st.cmd);
      return;
    }
    FunctionBody(st);
    std::size_t i = 0;
    std::string program;
    bool elevated = false;
    // Each turn peels one layer. For "sudo -u bob nice -n 5 sh -c ls", i goes from 0 to 3 past the
    // elevation program and its options, from 3 to 6 past "nice -n 5", and stops at "sh". The
    // words from 7 on are left for Program.
    while (i < w.size()) {
      // Tested at each position the walk reaches, so a program hidden behind a wrapper is caught
      // as well. Once the program is unknown, the words after it cannot be given a meaning, and
      // the step ends with this one finding.
      if (OpaqueWord(w[i])) {
        Find(StepHazard::kOpaqueProgram, st, w[i].raw);
        return;
      }
      const std::string& t = w[i].Text();
      const std::string base(BaseAfterSlash(t));
      // Compares the full word, not its last path part. Plain "time" is skipped here, while
      // "/usr/bin/time" is a program file and goes on to Wrapper, which knows it under its base
      // name.
      if (In(kKeywords, t)) {
        ++i;
        continue;
      }
      bool elevation = false;
      // A word may have several possible forms, and one that names an elevation program is enough.
      // Links are followed too, so "./tool" counts when it leads to a file named "sudo".
      for (const auto& f : w[i].forms) {
        elevation = elevation || IsElevationProgram(BaseAfterSlash(f.text)) ||
                    IsElevationProgram(BaseAfterSlash(RealProgram(f.text)));
      }
      if (elevation) {
        Find(StepHazard::kElevation, st, base);
        elevated = true;
        // These two take the command as an option value, which is recorded as a text of its own,
        // and the walk ends. The other elevation programs have the command standing after their
        // options, so for them the walk goes on.
        if (base == "su" || base == "runuser") {
          for (auto& v : OptionValues(w, i + 1, {"-c", "--command", "--session-command"})) Nested(v, base + " -c");
          return;
        }
        // Options listed here swallow the next word. Without "-u" in the list, "bob" in "sudo -u
        // bob ls" would be taken for the program.
        i = SkipOptions(w, i + 1, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "--user", "--group",
                                   "--chdir", "--host", "--prompt", "--role", "--type", "--other-user"});
        continue;
      }
      // Three outcomes: kStop means the command was recorded or reported and nothing is left to
      // do, an unchanged index means this word is the program itself, and another index is where
      // the wrapped command starts.
      std::size_t next = Wrapper(st, i, base);
      if (next == kStop) return;
      if (next != i) {
        i = next;
        continue;
      }
      program = base;
      break;
    }
    // The words ran out before a program was found, as in "sudo -i"; the elevation finding already
    // made stays.
    if (i >= w.size()) return;
    // The names are forgotten rather than set, so a value kept from an earlier plain assignment
    // cannot stand in for the new one. The test eq > 0 passes over a word that starts with "=" and
    // so has no name.
    if (program == "export" || program == "declare" || program == "typeset" || program == "local" ||
        program == "readonly") {
      for (std::size_t k = i + 1; k < w.size(); ++k) {
        const std::string& a = w[k].Text();
        auto eq = a.find('=');
        if (eq != std::string::npos && eq > 0) vars_.Forget(a.substr(0, eq));
      }
    }
    // The loop variable takes a new value on each turn, so in "for f in a b" an earlier value of
    // "f" must not be used for the loop body.
    if (program == "for" && i + 1 < w.size()) vars_.Forget(w[i + 1].Text());
    // The input decides these values. Options such as "-r" are passed to Forget as well, which
    // does no harm because no shell variable can have such a name.
    if (program == "read") {
      for (std::size_t k = i + 1; k < w.size(); ++k) vars_.Forget(w[k].Text());
    }
    // Skipped after an elevation finding, so one step is not reported a second time for its
    // arguments, and skipped for programs that take names as data: "grep sudo notes" gives no
    // finding here.
    if (!elevated && !In(kNameData, program)) MentionedElevation(st, i + 1);
    Program(st, i, program);
  }

  // The largest size_t value, which cannot be the index of a word, so it cannot be mistaken for a
  // position.
  static constexpr std::size_t kStop = static_cast<std::size_t>(-1);

  // A program word whose program the text does not name: an expansion
  // whose value is unknown, a glob, ANSI-C quoting with escapes ($'\x73udo').
  static bool OpaqueWord(const ShellWord& w) {
    if (w.unreadable) return true;
    for (const auto& f : w.forms) {
      if (!f.glob) continue;
      // A bracket counts only when a "]" follows it, so the test command "[" is not taken for a
      // glob. "*" and "?" count wherever they stand in the form.
      auto open = f.text.find('[');
      bool bracket = open != std::string::npos && f.text.find(']', open + 1) != std::string::npos;
      if (bracket || f.text.find_first_of("*?") != std::string::npos) return true;
    }
    // Looks at the word as written: $'ls' passes, but a backslash anywhere after the opening $'
    // makes the word opaque, even if a text for it is known.
    auto ansi = w.raw.find("$'");
    return ansi != std::string::npos && w.raw.find('\\', ansi) != std::string::npos;
  }

  // The file a program path leads to, links followed ("" when none).
  std::string RealProgram(const std::string& word) const {
    // A name without a slash is looked up through PATH, which is not known here, so nothing is
    // returned for it. A relative path needs the working folder: with "/w", "./x" becomes "/w/./x"
    // before links are resolved. The index abs[0] is valid because the word holds at least the
    // slash.
    if (word.find('/') == std::string::npos) return {};
    std::string abs = word;
    if (abs[0] != '/') {
      if (pwd_.empty()) return {};
      abs = pwd_ + "/" + abs;
    }
    return ResolveRealPath(abs, true);
  }

  // Returns the index of the first word that is no option; "--" ends the options and is skipped
  // itself, and a lone "-" counts as an operand. When an option that takes a value stands last,
  // the result is one past the size, so callers must compare with < or >= and not with ==.
  static std::size_t SkipOptions(const std::vector<ShellWord>& w, std::size_t i,
                                 std::initializer_list<std::string_view> value_options) {
    while (i < w.size()) {
      const std::string& a = w[i].Text();
      if (a == "--") return i + 1;
      if (a.size() < 2 || a[0] != '-') return i;
      bool takes = std::find(value_options.begin(), value_options.end(), a) != value_options.end();
      i += takes ? 2 : 1;
    }
    return i;
  }

  // A program that runs the command written after it (and its options):
  // the index of that command's word; `i` when the word is no such program;
  // kStop when it hands its command on in another way (recorded here).
  std::size_t Wrapper(const Step& st, std::size_t i, const std::string& base) {
    const auto& w = st.cmd.words;
    const std::string& t = w[i].Text();
    if (base == "env") {
      // env splits the -S string into words and puts the remaining words behind them. For env -S
      // "sh -c" ls, the split text is "sh -c" and rest is 3, so "sh -c ls" is recorded.
      for (std::size_t k = i + 1; k < w.size(); ++k) {
        const std::string& a = w[k].Text();
        std::size_t rest = k + 1;
        std::string split;
        if ((a == "-S" || a == "--split-string") && k + 1 < w.size()) {
          split = w[k + 1].Text();
          rest = k + 2;
        } else if (StartsWith(a, "--split-string=")) {
          // 15 is the length of "--split-string=", so the text starts right after the equals sign.
          split = a.substr(15);
        } else if (StartsWith(a, "-S")) {
          split = a.substr(2);
        } else {
          continue;
        }
        Nested(split + " " + Join(w, rest), "env -S");
        return kStop;
      }
      // Without -S, the command follows the options and the NAME=VALUE words. In "env A=1 B=2
      // make" k moves from 1 to 3. A word that begins with "=" has no name and ends the run of
      // assignments.
      std::size_t k = SkipOptions(w, i + 1, {"-u", "--unset", "-C", "--chdir"});
      while (k < w.size() && w[k].Text().find('=') != std::string::npos && w[k].Text()[0] != '=') ++k;
      return k;
    }
    // Shell builtins are compared by the full word, since a path such as "/x/command" would be a
    // program file. With -v or -V the name is only looked up, so "command" itself is returned as
    // the program; being in kNameData, it keeps "command -v sudo" from being reported.
    if (t == "command") {
      if (i + 1 < w.size() && (w[i + 1].Text() == "-v" || w[i + 1].Text() == "-V")) return i;
      return SkipOptions(w, i + 1, {});
    }
    if (base == "nohup" || t == "builtin" || base == "unbuffer" || base == "chronic" || base == "setsid" ||
        base == "busybox" || base == "toybox" || base == "catchsegv" || base == "nocache") {
      return SkipOptions(w, i + 1, {});
    }
    if (t == "exec") return SkipOptions(w, i + 1, {"-a"});
    if (base == "nice") return SkipOptions(w, i + 1, {"-n", "--adjustment"});
    if (base == "ionice") return SkipOptions(w, i + 1, {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata"});
    if (base == "stdbuf") return SkipOptions(w, i + 1, {"-i", "-o", "-e"});
    if (base == "timeout" || base == "gtimeout") {
      // In "timeout -k 5 10 make" the options end at index 3, which is "10", and one more step
      // gives "make" at 4. The size test keeps the index from moving further when the duration is
      // absent.
      std::size_t k = SkipOptions(w, i + 1, {"-s", "-k", "--signal", "--kill-after"});
      return k < w.size() ? k + 1 : k;  // the duration
    }
    if (base == "taskset") {
      std::size_t k = SkipOptions(w, i + 1, {});
      return k < w.size() ? k + 1 : k;  // the mask or list
    }
    if (base == "chroot" || base == "flock") {
      // With -c the command is a string for a shell, not separate words. The loop returns on its
      // first value, so one text is recorded and the words are not walked any further.
      for (auto& c : OptionValues(w, i + 1, {"-c", "--command"})) {
        Nested(c, base + " -c");
        return kStop;
      }
      std::size_t k = SkipOptions(w, i + 1, {"-w", "--timeout", "-E", "--conflict-exit-code", "--userspec",
                                             "--groups"});
      return k < w.size() ? k + 1 : k;  // the folder or lock file
    }
    if (base == "xargs") {
      std::size_t k = SkipOptions(w, i + 1, {"-a", "-d", "-E", "-e", "-I", "-i", "-L", "-l", "-n", "-P", "-s",
                                             "--arg-file", "--delimiter", "--max-args", "--max-procs",
                                             "--max-chars", "--replace", "--max-lines", "--eof"});
      // The program named by the input (xargs -I% % ...) is unknown here.
      std::vector<std::string> repl = OptionValues(w, i + 1, {"-I", "--replace"});
      // Both options given bare stand for the placeholder "{}". The loop ends at k, before the
      // program word, so a "-i" that belongs to the program, as in "xargs ls -i", is not read as
      // an option of xargs.
      for (std::size_t j = i + 1; j < k; ++j) {
        if (w[j].Text() == "-i" || w[j].Text() == "--replace") repl.emplace_back("{}");
      }
      if (k < w.size()) {
        // In "xargs -I% % x" the option is one word, k is 2 and the word there holds "%", so the
        // input picks the program. A placeholder inside a longer word, such as "./%", counts too,
        // while one among the later arguments leaves the program known.
        for (const auto& r : repl) {
          if (!r.empty() && w[k].Text().find(r) != std::string::npos) {
            Find(StepHazard::kOpaqueProgram, st, "xargs " + w[k].raw);
            return kStop;
          }
        }
      }
      return k;
    }
    // One list of value-taking options serves this whole group. A program added here shares it, so
    // check that none of the listed options stands without a value for the new program.
    if (base == "parallel" || base == "strace" || base == "ltrace" || base == "valgrind" || base == "time" ||
        base == "firejail" || base == "proot" || base == "fakeroot" || base == "unshare" ||
        base == "nsenter" || base == "systemd-run" || base == "torify" || base == "proxychains" ||
        base == "proxychains4") {
      return SkipOptions(w, i + 1, {"-o", "-e", "-p", "-s", "-u", "-t", "-j", "--jobs", "-S", "-E"});
    }
    if (base == "watch") {
      // watch joins its words and gives them to a shell, so they are recorded as one text: "watch
      // -n 2 ls -l" yields "ls -l" from index 3.
      Nested(Join(w, SkipOptions(w, i + 1, {"-n", "--interval", "-d", "-q", "--equexit"})), "watch");
      return kStop;
    }
    if (base == "script") {
      // The plain words of script name an output file, not a command. Without -c nothing is
      // recorded, and the walk still stops so that the file name is not taken for a program.
      for (auto& c : OptionValues(w, i + 1, {"-c", "--command"})) Nested(c, "script -c");
      return kStop;
    }
    return i;
  }

  // "f() { ...": the body of a function defined in the step.
  void FunctionBody(const Step& st) {
    // For "function f() { ls" the keyword's 9 characters go first, then "f" is the name and "{ ls"
    // the body, and stripping the opening brace leaves "ls". The body is recorded where the
    // function is defined, whether or not it is called later.
    std::string_view s = TrimBlank(st.seg.text);
    if (StartsWith(s, "function ")) s.remove_prefix(9);
    std::size_t open = s.find("()");
    if (open == std::string_view::npos) return;
    std::string_view name = TrimBlank(s.substr(0, open));
    auto name_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == ':' || c == '.';
    };
    // Keeps ordinary steps out that merely contain "()". In "echo a()" the part before it is "echo
    // a", and the blank is not a name character.
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return;
    std::string_view body = TrimBlank(s.substr(open + 2));
    while (!body.empty() && (body.front() == '{' || body.front() == '(')) body = TrimBlank(body.substr(1));
    Nested(std::string(body), "function");
  }

  // Any word of a step naming an elevation program, behind whatever
  // construct the step uses (case patterns, groups, functions).
  void MentionedElevation(const Step& st, std::size_t from) {
    const auto& w = st.cmd.words;
    // Starts behind the program word, which Segment has judged already. Opening braces and
    // parentheses are removed first, so "(sudo" is compared as "sudo". The first hit ends the
    // search, which gives at most one finding per step.
    for (std::size_t k = from; k < w.size(); ++k) {
      for (const auto& f : w[k].forms) {
        std::string_view b = BaseAfterSlash(f.text);
        while (!b.empty() && (b.front() == '{' || b.front() == '(')) b.remove_prefix(1);
        if (IsElevationProgram(b)) {
          Find(StepHazard::kElevation, st, std::string(b));
          return;
        }
      }
    }
  }

  void Program(const Step& st, std::size_t i, const std::string& program) {
    const auto& w = st.cmd.words;
    // The family lets "python3.12" take the same branch as "python". Names tested against
    // `program` instead must match exactly, without a version suffix.
    const std::string family = Family(program);
    if (program == "eval") {
      Nested(Join(w, i + 1), "eval");
    } else if (program == "trap") {
      // In "trap 'rm x' EXIT" the first word is the command to run later. With -p or -l trap only
      // prints, so there is nothing to record.
      if (i + 1 < w.size() && w[i + 1].Text() != "-p" && w[i + 1].Text() != "-l") Nested(w[i + 1].Text(), "trap");
    } else if (program == "alias") {
      // The value is recorded at the definition: "alias ll='ls -l'" yields "ls -l". A word without
      // "=" only asks for an existing alias.
      for (std::size_t k = i + 1; k < w.size(); ++k) {
        const std::string& a = w[k].Text();
        auto eq = a.find('=');
        if (eq != std::string::npos) Nested(a.substr(eq + 1), "alias");
      }
    } else if (program == "find") {
      FindExec(w, i + 1);
    } else if (program == "source" || program == ".") {
      if (i + 1 < w.size()) ScriptOperand(st, w[i + 1], program);
    } else if (In(kShells, program)) {
      Shell(st, i, program);
    } else if (WindowsName(program) == "cmd") {
      CmdShell(st, i);
    } else if (WindowsName(program) == "pwsh" || WindowsName(program) == "powershell") {
      PowerShell(st, i, program);
    } else if (family == "python" || family == "pypy" || family == "perl" || family == "ruby" || family == "node" ||
               family == "nodejs" || family == "php" || family == "lua" || family == "luajit" ||
               program == "Rscript" || program == "osascript" || program == "bun" || program == "deno" ||
               family == "tclsh" || program == "jshell") {
      Interpreter(st, i, program, family);
    } else if (program == "awk" || program == "gawk" || program == "mawk" || program == "nawk" ||
               program == "busybox-awk") {
      Awk(st, i);
    } else if (program == "sed" || program == "gsed") {
      Sed(st, i);
    } else if (program == "vi" || program == "vim" || program == "nvim" || program == "ex" || program == "view" ||
               program == "gvim" || program == "rvim") {
      for (auto& c : OptionValues(w, i + 1, {"-c", "--cmd"})) EditorCommand(c);
      // A "+" argument is an editor command as well: "+!ls" is passed on as "!ls", from which
      // EditorCommand takes "ls".
      for (std::size_t k = i + 1; k < w.size(); ++k) {
        if (StartsWith(w[k].Text(), "+")) EditorCommand(w[k].Text().substr(1));
      }
    } else if (program == "git") {
      Git(st, i);
    } else {
      OptionCommands(w, i, program);
    }
    // Stands outside the chain, so it runs whichever branch was taken and adds to what that branch
    // recorded.
    ToolSettings(st, i, program);
  }

  // A tool's own command that changes the user's settings of that tool,
  // kept outside the workspace ("npm config set registry ...", "go env -w",
  // "code --install-extension"): the settings of another program, written
  // as surely as "echo ... > ~/.npmrc" would. The forms that change only
  // the project's settings stay open.
  void ToolSettings(const Step& st, std::size_t i, const std::string& program) {
    const auto& w = st.cmd.words;
    std::vector<std::string> words;  // the subcommand words, options left out
    bool project = false;
    for (std::size_t k = i + 1; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      // Takes the following word as well, so that it does not end up among the subcommand words.
      // "npm config set --location project registry X" therefore leaves config, set, registry, X
      // and marks the change as one for the project.
      if (a == "--location" || a == "-L") {
        project = project || (k + 1 < w.size() && w[k + 1].Text() == "project");
        ++k;
      } else if (a == "--location=project" || a == "--site" || a == "--local") {
        project = true;
      } else if (!a.empty() && a[0] != '-') {
        words.push_back(a);
      }
    }
    // Gives an empty view past the end, so the tests below need no size checks. The views point
    // into `words`, which must not change from here on.
    auto at = [&](std::size_t n) -> std::string_view { return n < words.size() ? words[n] : std::string_view(); };
    // Looks at the second subcommand word only, such as "set" in "npm config set".
    auto starts = [&](std::initializer_list<std::string_view> verbs) {
      return std::find(verbs.begin(), verbs.end(), at(1)) != verbs.end();
    };
    std::string what;
    if ((program == "npm" || program == "pnpm") && !project &&
        ((at(0) == "config" && starts({"set", "delete", "rm", "edit", "fix"})) || at(0) == "set")) {
      what = program == "npm" ? "npm 的用户设置（~/.npmrc）" : "pnpm 的用户设置";
    } else if (program == "yarn" && at(0) == "config" && starts({"set", "delete", "unset"})) {
      what = "yarn 的用户设置（~/.yarnrc）";
    } else if ((program == "pip" || program == "pip3") && !project && at(0) == "config" &&
               starts({"set", "unset", "edit"})) {
      what = program + " 的用户设置（pip.conf）";
    } else if (program == "go" && at(0) == "env" && HasWord(w, i + 1, {"-w", "-u"})) {
      // The flags are searched in the full word list because `words` leaves options out. Plain "go
      // env" only prints and does not get here.
      what = "go 的用户设置（go env 文件）";
    } else if (program == "aws" && at(0) == "configure" && (words.size() == 1 || starts({"set", "import", "sso"}))) {
      // "aws configure" alone has one word and prompts for the values to store. "aws configure
      // list" has a second word that is not among the verbs and is passed over.
      what = "aws 的用户设置与凭据（~/.aws）";
    } else if (program == "poetry" && !project && at(0) == "config" && words.size() >= 2 &&
               (words.size() >= 3 || HasWord(w, i + 1, {"--unset"}))) {
      // Reached with a key and a value, or with a key and --unset. "poetry config KEY" has just
      // two words and only shows the value, so it is left out.
      what = "poetry 的用户设置";
    } else if ((program == "gh" || program == "glab") &&
               ((at(0) == "alias" && starts({"set", "delete", "import"})) ||
                (at(0) == "extension" && starts({"install", "upgrade", "remove"})) ||
                (at(0) == "config" && at(1) == "set"))) {
      what = program + " 的用户设置（别名、扩展）";
    } else if ((program == "code" || program == "code-insiders" || program == "codium" || program == "cursor" ||
                program == "windsurf") &&
               HasWord(w, i + 1, {"--install-extension", "--uninstall-extension"})) {
      what = program + " 的扩展";
    }
    if (!what.empty()) Find(StepHazard::kToolSettings, st, what);
  }

  static bool HasWord(const std::vector<ShellWord>& w, std::size_t from, std::initializer_list<std::string_view> any) {
    for (std::size_t k = from; k < w.size(); ++k) {
      if (std::find(any.begin(), any.end(), w[k].Text()) != any.end()) return true;
    }
    return false;
  }

  void EditorCommand(const std::string& c) {
    // All after the first "!" is taken as the command, which covers both "!ls" and a filter such
    // as "%!sort". For system() and call the command sits inside a string, so the literals are
    // recorded instead.
    auto bang = c.find('!');
    if (bang != std::string::npos) Nested(c.substr(bang + 1), "vim !");
    if (c.find("system(") != std::string::npos || c.find("call ") != std::string::npos) InlineCode(c);
  }

  void FindExec(const std::vector<ShellWord>& w, std::size_t from) {
    for (std::size_t k = from; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      std::string cmd;
      // Moves the outer index along to the terminator, so the arguments of the command are not
      // scanned as find options, and a later -exec in the same step is still found. For "-exec rm
      // {} ;" the text is "rm {}".
      for (++k; k < w.size() && w[k].Text() != ";" && w[k].Text() != "+"; ++k) {
        if (!cmd.empty()) cmd += ' ';
        cmd += w[k].Text();
      }
      // The placeholder is replaced by a command substitution, so that the program position shows
      // a run-time value and not a literal name "{}".
      if (cmd.rfind("{}", 0) == 0) cmd = "$(find) " + cmd.substr(2);  // the found file is the program
      Nested(cmd, "find -exec");
    }
  }

  // Code that a shell or an interpreter reads from a file named on its
  // command line: a process substitution's output is the code.
  void ScriptOperand(const Step& st, const ShellWord& word, const std::string& runner) {
    // An ordinary readable path leaves no entry here. Only an operand that cannot be read,
    // standard input and a descriptor path lead to one.
    if (word.unreadable) {
      Find(StepHazard::kUnseenCode, st, runner + " " + word.raw);
      return;
    }
    const std::string& t = word.Text();
    if (t == "-" || t == "/dev/stdin") {
      StandardInput(st, runner);
      return;
    }
    // The descriptor path does not say which substitution it belongs to, so each body found in the
    // step is treated as a possible source of the code.
    if (StartsWith(t, "/dev/fd/")) {
      for (const auto& body : CommandSubstitutions(st.seg.text)) CodeProducer(st, body, runner);
    }
  }

  // Text that `runner` runs as code: a shell's is a command line; an
  // interpreter's is code of its language, whose literals are judged.
  void RunText(const Step& st, const std::string& text, const std::string& runner, std::string how) {
    if (In(kShells, runner) || runner == "source" || runner == ".") {
      Nested(text, std::move(how));
      return;
    }
    // Both checks run on the same text and may each add a finding. InlineCode also records the
    // string literals, and does so even when neither check finds anything.
    std::string credential = InlineCode(text);
    if (!credential.empty()) Find(StepHazard::kCredential, st, credential);
    if (SpawnsPrograms(text)) Find(StepHazard::kUnseenCode, st, runner + " " + Clip(text));
  }

  // What `producer` prints is run by `runner` as code.
  void CodeProducer(const Step& st, std::string_view producer, const std::string& runner) {
    auto segs = SplitLine(producer);
    if (segs.empty()) return;
    // The last segment is the one taken to produce the output, so its program decides how the text
    // is judged. If that program cannot be told, the code counts as unseen.
    const LineSegment& last = segs.back();
    SimpleCommand c = ReadSimpleCommand(last.text, vars_, home_, "");
    std::size_t p = ProgramIndex(c.words, nullptr);
    if (p >= c.words.size() || c.words[p].unreadable) {
      Find(StepHazard::kUnseenCode, st, runner);
      return;
    }
    const std::string prog(BaseAfterSlash(c.words[p].Text()));
    // Looks at all segments, not just the last, and comes before the echo and cat cases. In "curl
    // u | cat" the last program is harmless to read, yet the text is fetched, so "curl" is what
    // gets reported.
    for (const auto& s : segs) {
      SimpleCommand sc = ReadSimpleCommand(s.text, vars_, home_, "");
      std::size_t q = ProgramIndex(sc.words, nullptr);
      if (q < sc.words.size() && In(kFetchers, BaseAfterSlash(sc.words[q].Text()))) {
        Find(StepHazard::kRemoteCode, st, std::string(BaseAfterSlash(sc.words[q].Text())) + " → " + runner);
        return;
      }
    }
    if (prog == "echo" || prog == "printf") {
      // The arguments are the code: "echo ls | sh" records "ls" under the label "sh ← echo".
      RunText(st, Join(c.words, p + 1), runner, runner + " ← " + prog);
    } else if (prog == "cat" && !last.here_docs.empty()) {
      for (const auto& b : last.here_docs) RunText(st, b, runner, runner + " ← here-doc");
    } else if (prog == "cat" && p + 1 < c.words.size()) {
      // A file of the workspace run as a script: judged as the script is.
    } else {
      // The output of any other program is made at run time and cannot be read from the line.
      Find(StepHazard::kUnseenCode, st, prog + " → " + runner);
    }
  }

  void StandardInput(const Step& st, const std::string& runner) {
    // Here-documents, here-strings and the pipe are all examined, not just the one that would win
    // in the shell. Other redirect kinds are passed over.
    for (const auto& b : st.seg.here_docs) RunText(st, b, runner, runner + " ← here-doc");
    for (const auto& r : st.cmd.redirects) {
      if (r.kind != RedirectKind::kHereString) continue;
      if (r.target.unreadable) {
        Find(StepHazard::kUnseenCode, st, runner + " <<< " + r.target.raw);
      } else {
        RunText(st, r.target.Text(), runner, runner + " ← here-string");
      }
    }
    // Only the step directly before the pipe is handed on. In "curl u | tee f | sh" that is "tee
    // f", so the finding is unseen code, "tee → sh".
    if (st.upstream) CodeProducer(st, st.upstream->text, runner);
  }

  void Shell(const Step& st, std::size_t i, const std::string& shell) {
    const auto& w = st.cmd.words;
    bool dash_c = false;
    std::size_t k = i + 1;
    // The walk goes on after -c, because the command is the first word behind all the options. For
    // "bash -lc 'ls -l' x" the cluster sets dash_c, k stops at 2 and "ls -l" is recorded; "x" is
    // only an argument to it.
    for (; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      if (a == "--") {
        ++k;
        break;
      }
      // These take a separate value. Without the extra step, "pipefail" in "bash -o pipefail -c
      // ls" would end the options and be taken for a script file.
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O" || a == "--rcfile" || a == "--init-file") {
        ++k;
        continue;
      }
      if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
        // The second character must not be a dash, since a long option such as "--norc" contains a
        // "c" too and takes no command.
        if (a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos) dash_c = true;
        continue;
      }
      break;
    }
    if (dash_c) {
      if (k >= w.size()) return;
      if (w[k].unreadable) {
        Find(StepHazard::kUnseenCode, st, shell + " -c " + w[k].raw);
      } else {
        Nested(w[k].Text(), shell + " -c");
      }
      return;
    }
    // Without -c the first operand is the script, and with no operand at all the shell reads its
    // commands from standard input.
    if (k < w.size()) {
      ScriptOperand(st, w[k], shell);
      return;
    }
    StandardInput(st, shell);
  }

  void Interpreter(const Step& st, std::size_t i, const std::string& program, const std::string& family) {
    const auto& w = st.cmd.words;
    // Stays empty for programs without such an option here, such as deno and tclsh; they go on to
    // the subcommand, script or standard input cases below the loop.
    std::vector<std::string_view> code_options;
    if (family == "python" || family == "pypy") code_options = {"-c"};
    if (family == "perl" || family == "ruby") code_options = {"-e", "-E"};
    if (family == "node" || family == "nodejs" || program == "bun") code_options = {"-e", "--eval", "-p", "--print"};
    if (family == "php") code_options = {"-r"};
    if (family == "lua" || family == "luajit" || program == "Rscript" || program == "osascript") code_options = {"-e"};
    bool found = false;
    std::size_t k = i + 1;
    for (; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      if (a.size() < 2 || a[0] != '-') break;
      bool code = std::find(code_options.begin(), code_options.end(), a) != code_options.end();
      // Short clusters such as perl -ne, ruby -pe, python -Bc.
      if (!code && a[1] != '-' && (family == "perl" || family == "ruby" || family == "python")) {
        char last = a.back();
        code = (family == "python" && last == 'c') || ((family == "perl" || family == "ruby") &&
                                                       (last == 'e' || last == 'E'));
      }
      if (code) {
        found = true;
        if (k + 1 < w.size()) Code(st, w[k + 1], program);
        ++k;
        // perl and ruby accept several -e pieces, so their scan continues. For the others, what
        // follows the code is passed to it as arguments, and reading on would mistake those for
        // options.
        if (family != "perl" && family != "ruby") return;
        continue;
      }
      // Steps over the value of these options, so it is not taken for the script. PHP's "-r" does
      // not get here, because it was already matched as code above.
      if (a == "-m" || a == "-W" || a == "-X" || a == "-r" || a == "--require" || a == "-I") ++k;
    }
    // Once code was given on the command line, the remaining words are data for it and not a
    // script file.
    if (found) return;
    // deno takes inline code through a subcommand and not an option, so the code is the word after
    // "eval".
    if (program == "deno" && k < w.size() && w[k].Text() == "eval" && k + 1 < w.size()) {
      Code(st, w[k + 1], program);
      return;
    }
    if (k < w.size()) {
      ScriptOperand(st, w[k], program);
      return;
    }
    StandardInput(st, program);
  }

  // The words after `from` as written, joined by one blank, with one pair
  // of double quotes around the whole removed (as cmd and PowerShell take
  // a quoted command).
  static std::string RawPayload(const std::vector<ShellWord>& w, std::size_t from) {
    std::string out;
    for (std::size_t k = from; k < w.size(); ++k) {
      if (k > from) out += ' ';
      out += w[k].raw;
    }
    std::string_view t = TrimBlank(out);
    // The size test keeps a single quote character from being counted as both the opening and the
    // closing one.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return std::string(t);
  }

  // cmd runs the text after /c or /k (switches such as /s, /q, /d, /v:on
  // may stand before it) as a line of its own.
  void CmdShell(const Step& st, std::size_t i) {
    const auto& w = st.cmd.words;
    // Switches are compared in lower case, and the first word that is not a switch ends the
    // search. For cmd /s /c "dir x" the recorded text is "dir x", labelled "cmd /c".
    for (std::size_t k = i + 1; k < w.size(); ++k) {
      std::string a = AsciiLower(w[k].raw);
      if (a == "/c" || a == "/k" || a == "/r") {
        if (k + 1 < w.size()) Nested(RawPayload(w, k + 1), "cmd " + a);
        return;
      }
      if (a.size() < 2 || a[0] != '/') break;
    }
    // Without /c or /k cmd reads its commands from standard input.
    StandardInput(st, "cmd");
  }

  // PowerShell runs the text after -Command (or its short forms) as a line
  // of its own; an encoded command cannot be read.
  void PowerShell(const Step& st, std::size_t i, const std::string& program) {
    const auto& w = st.cmd.words;
    std::size_t k = i + 1;
    for (; k < w.size(); ++k) {
      // Parameters are compared in lower case and may begin with "-" or "/". In "pwsh -NoProfile
      // -ep Bypass -c ls" the first is passed over, "ep" skips its value, and "c" records "ls".
      std::string a = AsciiLower(w[k].raw);
      if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) break;
      a = a.substr(1);
      if (a == "e" || a == "ec" || StartsWith(a, "enc")) {
        Find(StepHazard::kUnseenCode, st, program + " " + w[k].raw);
        return;
      }
      // Accepts any beginning of "command" from two letters on, such as "com". All remaining words
      // belong to the command, so the payload runs to the end and the scan stops.
      if (a == "c" || (a.size() >= 2 && StartsWith("command", a))) {
        if (k + 1 < w.size()) Nested(RawPayload(w, k + 1), program + " -Command");
        return;
      }
      if (a == "f" || a == "file") {
        if (k + 1 < w.size()) ScriptOperand(st, w[k + 1], program);
        return;
      }
      static constexpr std::string_view kValued[] = {"executionpolicy", "ex", "ep", "windowstyle", "w",
                                                     "workingdirectory", "wd", "outputformat", "o",
                                                     "inputformat", "if", "configurationname", "psconsolefile",
                                                     "settingsfile", "version", "v"};
      // The value must be stepped over. Otherwise "Bypass" after -ExecutionPolicy would end the
      // options and be recorded as the command.
      if (In(kValued, a)) ++k;
    }
    // Words after the options are a command too (PowerShell's -Command is
    // the default).
    if (k < w.size()) {
      Nested(RawPayload(w, k), program);
      return;
    }
    StandardInput(st, program);
  }

  void Code(const Step& st, const ShellWord& word, const std::string& program) {
    // Differs from RunText in taking a word that may be unreadable; such a word is reported as
    // written and nothing is read from it.
    if (word.unreadable) {
      Find(StepHazard::kUnseenCode, st, program + " " + word.raw);
      return;
    }
    std::string credential = InlineCode(word.Text());
    if (!credential.empty()) Find(StepHazard::kCredential, st, credential);
    if (SpawnsPrograms(word.Text())) Find(StepHazard::kUnseenCode, st, program + " " + Clip(word.Text()));
  }

  static std::string Clip(const std::string& s) {
    if (s.size() <= 60) return s;
    // If a three-byte character occupies bytes 59 to 61, byte 60 is a continuation byte and the
    // cut moves back to 59, so the character is dropped whole. s[cut] is in range because the size
    // is above 60 here.
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // a whole UTF-8 character
    return s.substr(0, cut) + "…";
  }

  // The string literals of inline code are judged as command lines (they
  // are what the code hands to system(), exec and the like); a credential
  // file named anywhere in it is returned.
  std::string InlineCode(std::string_view code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
      char q = code[i];
      if (q != '"' && q != '\'' && q != '`') continue;
      std::string lit;
      std::size_t j = i + 1;
      // A backslash takes the next character with it, so an escaped quote does not end the
      // literal. "\n" becomes a real line feed, and other escapes keep just the character. A
      // literal that is not closed runs to the end of the code.
      for (; j < code.size() && code[j] != q; ++j) {
        if (code[j] == '\\' && j + 1 < code.size()) {
          ++j;
          if (code[j] == 'n') {
            lit += '\n';
            continue;
          }
        }
        lit += code[j];
      }
      Nested(lit, "inline code");
      // Leaves i on the closing quote, and the loop's own step moves past it. Otherwise that quote
      // would open a new literal out of the text between two strings.
      i = j;
    }
    // Searches the whole code and not only its literals, in lower case. The first matching path is
    // returned, and an empty string means that none was found.
    std::string lower = AsciiLower(code);
    for (const auto& tail : CredentialPathTails()) {
      if (ContainsPathTail(lower, tail)) return tail;
    }
    return {};
  }

  // Inline code that starts programs of its own: what it starts may be put
  // together at run time, past what its literals show.
  static bool SpawnsPrograms(std::string_view code) {
    // Entries must be in lower case, because the code is lowered before the search: "execsync" is
    // what finds execSync. They are plain substrings apart from "qx", which is short enough to
    // occur inside other words and must stand alone.
    static constexpr std::string_view kApis[] = {
        "system(",     "popen(",       "subprocess",   "os.exec",      "os.spawn",    "pty.spawn",
        "child_process", "execsync",   "spawnsync",    "execfile",     "shell_exec",  "passthru",
        "proc_open",   "pcntl_exec",   "runtime.getruntime", "processbuilder", "io.popen", "os.execute",
        "exec(",       "qx",           "open3",        "%x(",          "%x{",          "deno.command",
        "bun.spawn",   "do shell script", "| getline",  "|getline"};
    std::string lower = AsciiLower(code);
    for (std::string_view api : kApis) {
      if (api == "qx" ? ContainsWholeWord(lower, "qx") : lower.find(api) != std::string::npos) return true;
    }
    // Backticks run a command in Perl, Ruby and PHP. The test does not know the language, so a
    // JavaScript template string counts as well.
    return code.find('`') != std::string_view::npos;
  }

  void Awk(const Step& st, std::size_t i) {
    const auto& w = st.cmd.words;
    std::size_t k = i + 1;
    for (; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      // With -f the program comes from a file and the bare words are input, so there is no inline
      // code to judge.
      if (a == "-f" || a == "--file" || StartsWith(a, "--file=")) return;  // a program file
      // An attached value such as "-F:" is a single word and needs no extra step; only the
      // separate form skips one.
      if (a == "-F" || a == "-v" || a == "--assign" || a == "--field-separator") {
        ++k;
        continue;
      }
      if (a.size() < 2 || a[0] != '-') break;
    }
    if (k < w.size()) Code(st, w[k], "awk");
  }

  // GNU sed runs commands with its `e` command and the `e` flag of `s`.
  void Sed(const Step& st, std::size_t i) {
    const auto& w = st.cmd.words;
    std::vector<const ShellWord*> scripts;
    bool explicit_script = false;
    // The first bare word is the script only while no -e or -f has been met; after one of them the
    // bare words are input files. The pointers refer to the step's own words, which do not change
    // here.
    for (std::size_t k = i + 1; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      if ((a == "-e" || a == "--expression") && k + 1 < w.size()) {
        scripts.push_back(&w[++k]);
        explicit_script = true;
      } else if (a == "-f" || a == "--file") {
        ++k;
        explicit_script = true;
      } else if (!explicit_script && scripts.empty() && (a.empty() || a[0] != '-')) {
        scripts.push_back(&w[k]);
      }
    }
    for (const ShellWord* s : scripts) {
      if (s->unreadable) continue;
      if (SedRunsCommand(s->Text())) Find(StepHazard::kUnseenCode, st, "sed e");
    }
  }

  static bool SedRunsCommand(std::string_view script) {
    std::size_t i = 0;
    auto skip_blank = [&] {
      while (i < script.size() && (script[i] == ' ' || script[i] == '\t')) ++i;
    };
    // Steps over up to two addresses separated by a comma, each a /pattern/ or a run of digits,
    // "$", "~" and "+", and then over "!". For "1,3p" it stops at "p". The index can pass the end
    // after an open pattern, which is why each later read tests it first.
    auto skip_address = [&] {
      for (int part = 0; part < 2; ++part) {
        skip_blank();
        if (i < script.size() && script[i] == '/') {
          for (++i; i < script.size() && script[i] != '/'; ++i) {
            if (script[i] == '\\') ++i;
          }
          ++i;
        } else {
          while (i < script.size() && ((script[i] >= '0' && script[i] <= '9') || script[i] == '$' ||
                                       script[i] == '~' || script[i] == '+')) {
            ++i;
          }
        }
        skip_blank();
        if (part == 0 && i < script.size() && script[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      if (i < script.size() && script[i] == '!') ++i;
    };
    // Each turn reads an address, a command letter and the rest of that command. For "1,3s/a/b/e"
    // the address ends before "s", both parts are skipped and the flag "e" is found. In "s/e/x/"
    // the "e" lies inside a part and does not count.
    while (i < script.size()) {
      skip_blank();
      skip_address();
      skip_blank();
      if (i >= script.size()) break;
      char c = script[i++];
      if (c == 'e') return true;
      if (c == 's' || c == 'y') {
        if (i >= script.size()) break;
        // Whatever follows "s" or "y" is the delimiter, so "s|a|b|e" is read the same way. A
        // backslash protects the next character, which keeps an escaped delimiter from ending a
        // part.
        char d = script[i++];
        for (int part = 0; part < 2 && i < script.size(); ++part) {
          for (; i < script.size() && script[i] != d; ++i) {
            if (script[i] == '\\') ++i;
          }
          ++i;
        }
        while (i < script.size() && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
          if (c == 's' && script[i] == 'e') return true;
          // After the "w" flag comes a file name, and an "e" in that name is no flag.
          if (c == 's' && script[i] == 'w') break;
          ++i;
        }
      }
      // The rest of the command up to its end.
      while (i < script.size() && script[i] != ';' && script[i] != '\n') {
        if (script[i] == '{' || script[i] == '}') break;
        ++i;
      }
      if (i < script.size()) ++i;
    }
    return false;
  }

  void Git(const Step& st, std::size_t i) {
    const auto& w = st.cmd.words;
    // Worked out before the loop, so a -c value is judged with the final folder even when -C
    // stands after it on the line.
    GitPlace place = GitPlaceOf(st, i);
    std::size_t k = i + 1;
    for (; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      if (a == "-c" && k + 1 < w.size()) {
        ConfigValue(st, w[++k].Text(), "git -c", place);
        continue;
      }
      if (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" || a == "--exec-path") {
        ++k;
        continue;
      }
      if (a.empty() || a[0] != '-') break;
    }
    // From here on only "git config" matters. Settings given through -c have been judged above and
    // concern this one run.
    if (k >= w.size() || w[k].Text() != "config") return;
    // git config [options] NAME VALUE: a value that names a program runs
    // later, outside this decision (the user's next git command).
    std::vector<std::string> positional;
    bool reads = false, global = false;
    for (std::size_t j = k + 1; j < w.size(); ++j) {
      const std::string& a = w[j].Text();
      if (a == "--get" || a == "--get-all" || a == "--get-regexp" || a == "--list" || a == "-l" ||
          a == "--get-urlmatch" || a == "--show-origin" || StartsWith(a, "--get-color")) {
        reads = true;
      } else if (a == "--global" || a == "--system" || a == "--file" || a == "-f" || StartsWith(a, "--file=")) {
        // Naming a file is treated like --global or --system: the change is reported whatever the
        // key is. The separate forms also skip the file name, which would otherwise be counted as
        // the key.
        global = true;
        if (a == "--file" || a == "-f") ++j;
      } else if (a == "--add" || a == "--replace-all" || a == "--type" || a == "--bool" || a == "--int" ||
                 a == "--path" || a == "--unset" || a == "--unset-all" || a == "--local" || a == "--worktree") {
        if (a == "--type") ++j;
      } else if (!a.empty() && a[0] != '-') {
        positional.push_back(a);
      }
    }
    // With a single positional word git only prints the value. "git config core.pager less" is
    // reported for its key, "git config --global user.name X" for its place, and "git config
    // user.name X" not at all.
    if (reads || positional.size() < 2) return;
    if (global || ProgramValuedKey(positional[0])) {
      Find(StepHazard::kPlantedConfig, st, positional[0]);
    }
  }

  // Where a git step works: the folder (-C taken into account; "" when
  // unknown) and the repository folder named on the line, if any.
  struct GitPlace {
    std::string dir, git_dir;
    std::vector<std::string> alternates;  // GIT_ALTERNATE_OBJECT_DIRECTORIES
  };
  GitPlace GitPlaceOf(const Step& st, std::size_t i) const {
    GitPlace p;
    p.dir = pwd_;
    // An absolute path stands on its own, and a relative one is put behind the base. When the base
    // is unknown the result is empty, not a path that looks absolute.
    auto at = [](const std::string& base, const std::string& path) {
      if (!path.empty() && path[0] == '/') return path;
      return base.empty() ? std::string() : base + "/" + path;
    };
    for (const auto& [name, value] : st.cmd.assignments) {
      if (value.unreadable) continue;
      if (name == "GIT_DIR") p.git_dir = at(p.dir, value.Text());
      if (name == "GIT_ALTERNATE_OBJECT_DIRECTORIES") p.alternates.push_back(value.Text());
    }
    const auto& w = st.cmd.words;
    for (std::size_t k = i + 1; k < w.size(); ++k) {
      const std::string& a = w[k].Text();
      if (a == "-C" && k + 1 < w.size()) {
        // Repeated -C options add up: from "/w", "-C a -C b" gives "/w/a/b". A later relative
        // --git-dir is then taken from that folder and replaces a GIT_DIR set in front of the
        // command.
        p.dir = at(p.dir, w[++k].Text());
      } else if (a == "--git-dir" && k + 1 < w.size()) {
        p.git_dir = at(p.dir, w[++k].Text());
      } else if (StartsWith(a, "--git-dir=")) {
        p.git_dir = at(p.dir, a.substr(10));
      } else if (a == "-c" || a == "--work-tree" || a == "--namespace" || a == "--exec-path") {
        ++k;
      } else if (a.empty() || a[0] != '-') {
        break;
      }
    }
    return p;
  }

  // The repository folder (the one holding objects/) that a git step in
  // `p` uses; "" when none is found.
  static std::string RepositoryOf(const GitPlace& p) {
    std::string git_dir = p.git_dir;
    // Climbs from the working folder towards the root until a ".git" is found: "/w/a", then "/w",
    // then an empty text that ends the loop. A repository named on the line skips the climb.
    for (std::string d = p.dir; git_dir.empty() && !d.empty();) {
      const std::string dot = d + "/.git";
      if (platform::IsFolder(dot, platform::Follow::kNoLinks)) {
        git_dir = dot;
      } else if (auto f = platform::ReadStateFile(dot, 4096); f.ok() && StartsWith(*f, "gitdir:")) {
        // 7 is the length of "gitdir:". A relative target is taken from the folder that holds the
        // ".git" file, and an empty one leaves git_dir empty, so the climb goes on.
        std::string target(TrimBlank(std::string_view(*f).substr(7)));
        git_dir = target.empty() || target[0] == '/' ? target : d + "/" + target;
      }
      const auto slash = d.find_last_of('/');
      d = slash == std::string::npos || slash == 0 ? std::string() : d.substr(0, slash);
    }
    if (git_dir.empty()) return {};
    // A linked work tree shares the objects of its common folder.
    if (auto common = platform::ReadStateFile(git_dir + "/commondir", 4096); common.ok()) {
      // A relative entry starts from the work tree's own git folder: "../.." in
      // "/r/.git/worktrees/x" leads back to "/r/.git" once the path is resolved.
      std::string c(TrimBlank(*common));
      if (!c.empty()) git_dir = c[0] == '/' ? c : git_dir + "/" + c;
    }
    return ResolveRealPath(git_dir, true);
  }

  // The repositories whose refs git hands core.alternateRefsCommand, as it
  // names them (each alternate object folder without its "/objects").
  // Without any, the repository itself stands for the alternates it may
  // be given: the command is judged for what it does with such a folder.
  static std::vector<std::string> AlternateRepositories(const GitPlace& p) {
    const std::string repo = RepositoryOf(p);
    std::vector<std::string> objects = p.alternates;
    if (!repo.empty()) {
      if (auto list = platform::ReadStateFile(repo + "/objects/info/alternates", 64 * 1024); list.ok()) {
        std::size_t from = 0;
        // Reads one entry per line. A last line without a line feed is still read, since nl is
        // then set to the size. Relative entries are taken from the objects folder, and blank
        // lines and those starting with "#" are skipped.
        while (from < list->size()) {
          std::size_t nl = list->find('\n', from);
          if (nl == std::string::npos) nl = list->size();
          std::string line(TrimBlank(std::string_view(*list).substr(from, nl - from)));
          from = nl + 1;
          if (line.empty() || line[0] == '#') continue;
          objects.push_back(line[0] == '/' ? line : repo + "/objects/" + line);
        }
      }
    }
    std::vector<std::string> out;
    for (const auto& o : objects) {
      std::string real = ResolveRealPath(o, true);
      // A folder that cannot be resolved is kept as written, so it is still judged by its name.
      if (real.empty()) real = o;
      constexpr std::string_view kObjects = "/objects";
      if (real.size() <= kObjects.size() || real.compare(real.size() - kObjects.size(), kObjects.size(), kObjects) != 0) {
        continue;  // git passes no other
      }
      // "/srv/a/objects" has 14 characters; taking off 8 leaves "/srv/a". The length test above
      // rules out an empty result, and the search below drops duplicates that come from two
      // spellings of one folder.
      real.resize(real.size() - kObjects.size());
      if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
    }
    if (out.empty()) {
      // If no repository was found but the folder is known, its ".git" path is used. With neither
      // known the list stays empty, and ConfigValue falls back to the bare value.
      std::string stand_in = repo.empty() && !p.dir.empty() ? p.dir + "/.git" : repo;
      if (!stand_in.empty()) out.push_back(stand_in);
    }
    return out;
  }

  // "key=value" of git -c: a program-valued key's value is a command. Git
  // runs core.alternateRefsCommand through the shell with the alternate's
  // folder as its argument: that line is what is judged.
  void ConfigValue(const Step& st, const std::string& kv, const std::string& how, const GitPlace& place) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) return;
    // Splits at the first "=", so the value may contain more of them. Only the key is lowered, as
    // commands and paths depend on case.
    std::string key = AsciiLower(kv.substr(0, eq)), value = kv.substr(eq + 1);
    if (!ProgramValuedKey(key)) return;
    // A leading "!" marks a shell command in git aliases and is not part of it: "alias.x=!ls"
    // yields "ls".
    if (!value.empty() && value[0] == '!') value.erase(0, 1);
    (void)st;
    if (key == "core.alternaterefscommand" && !TrimBlank(value).empty()) {
      const std::vector<std::string> alternates = AlternateRepositories(place);
      std::vector<std::string> lines;
      for (const auto& alt : alternates) {
        std::optional<std::string> line = ShellLineWithArgs(value, {alt});
        if (!line) break;
        lines.push_back(std::move(*line));
      }
      // All or nothing: if a line could not be built for even one alternate, the counts differ,
      // the partial list is dropped and the plain value is recorded below.
      if (!alternates.empty() && lines.size() == alternates.size()) {
        for (auto& l : lines) Nested(std::move(l), how + " core.alternateRefsCommand");
        return;
      }
    }
    Nested(value, how);
  }

  static bool ProgramValuedKey(std::string_view key_in) {
    std::string key = AsciiLower(key_in);
    static constexpr std::string_view kKeys[] = {
        "core.pager",     "core.editor",      "core.sshcommand",  "core.fsmonitor",  "core.askpass",
        "core.gitproxy",  "core.hookspath",   "credential.helper", "diff.external", "sequence.editor",
        "gpg.program",    "gpg.ssh.program",  "gpg.x509.program", "uploadpack.packobjectshook",
        "sendemail.sendmailcmd", "sendemail.smtpserver", "web.browser", "merge.tool", "diff.tool",
        "remote.origin.uploadpack", "remote.origin.receivepack", "protocol.allow", "include.path"};
    // Tried from narrow to broad: exact keys, then whole sections by prefix, then fragments
    // anywhere in the key. "filter.x.clean" matches by its section, "core.alternaterefscommand" by
    // the fragment "command", and "user.name" by none.
    if (In(kKeys, key)) return true;
    for (std::string_view p : {"alias.", "pager.", "filter.", "difftool.", "mergetool.", "includeif.",
                               "browser.", "man.", "remote.", "url."}) {
      if (StartsWith(key, p)) return true;
    }
    return key.find(".cmd") != std::string::npos || key.find("command") != std::string::npos ||
           key.find("program") != std::string::npos || key.find("hook") != std::string::npos;
  }

  // Options of well-known programs whose value the program runs as a
  // command.
  void OptionCommands(const std::vector<ShellWord>& w, std::size_t i, const std::string& program) {
    // The branches only collect; the loop at the end records the values under the program's name.
    // A program without a branch leaves the list empty.
    std::vector<std::string> runs;
    auto add = [&](std::initializer_list<std::string_view> names) {
      for (auto& v : OptionValues(w, i + 1, names)) runs.push_back(std::move(v));
    };
    if (program == "tar" || program == "gtar" || program == "bsdtar") {
      add({"--to-command", "-I", "--use-compress-program", "-F", "--info-script", "--new-volume-script",
           "--rsh-command"});
      for (auto& v : OptionValues(w, i + 1, {"--checkpoint-action"})) {
        // Only the exec action runs something: "exec=ls" loses 5 characters and leaves "ls", while
        // an action such as "dot" is ignored.
        if (StartsWith(v, "exec=")) runs.push_back(v.substr(5));
        else if (v == "exec") runs.push_back({});
      }
    } else if (program == "zip") {
      add({"-TT", "--unzip-command"});
    } else if (program == "rsync") {
      add({"-e", "--rsh", "--rsync-path"});
    } else if (program == "ssh" || program == "scp" || program == "sftp") {
      add({"-S"});
      for (auto& v : OptionValues(w, i + 1, {"-o"})) {
        // The lowered copy serves to find the key, and the command is cut from the original so its
        // case survives. "ProxyCommand=nc h 22" loses the 12 characters of the key and then the
        // "=", which leaves "nc h 22".
        std::string lower = AsciiLower(v);
        for (std::string_view key : {"proxycommand", "localcommand", "knownhostscommand", "remotecommand"}) {
          if (!StartsWith(lower, key)) continue;
          std::string_view rest = std::string_view(v).substr(key.size());
          while (!rest.empty() && (rest.front() == '=' || rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
          }
          runs.emplace_back(rest);
        }
      }
    } else if (program == "man") {
      add({"-P", "--pager", "--html", "-H"});
    } else if (program == "less") {
      for (std::size_t k = i + 1; k < w.size(); ++k) {
        if (StartsWith(w[k].Text(), "+!")) runs.push_back(w[k].Text().substr(2));
      }
    } else if (program == "gdb") {
      for (auto& v : OptionValues(w, i + 1, {"-ex", "--eval-command", "-iex"})) {
        // Cuts 6 characters for "shell " and 1 for "!", so both "shell ls" and "!ls" leave "ls".
        // Other gdb commands are passed over.
        if (StartsWith(v, "shell ") || StartsWith(v, "!")) runs.push_back(v.substr(v[0] == '!' ? 1 : 6));
      }
    }
    for (auto& r : runs) {
      if (TrimBlank(r).empty()) continue;
      Nested(std::move(r), program);
    }
  }
};

}  // namespace

// Expects a name without its folder; a full path does not match.
bool IsElevationProgram(std::string_view base) { return In(kElevation, base); }

// The Reader lives for this one call, so a variable set on one line is unknown when the next is
// read. With an empty `pwd`, relative program paths are not resolved and a git step's folder is
// unknown unless the line gives an absolute one.
LineRuns ReadLineRuns(std::string_view line, std::string_view home, std::string_view pwd) {
  LineRuns out;
  Reader r(home, pwd, &out);
  r.Line(line);
  return out;
}

}  // namespace vocab
