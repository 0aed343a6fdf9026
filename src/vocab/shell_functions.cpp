#include "vocab/shell_functions.h"

#include <map>

#include "base/quote.h"
#include "vocab/shell_segments.h"
#include "vocab/shell_words.h"

namespace vocab {
namespace {

bool ShellNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ShellNameChar(char c) { return ShellNameStart(c) || (c >= '0' && c <= '9'); }
bool ShellBlank(char c) { return c == ' ' || c == '\t'; }

void SkipShellBlanks(std::string_view s, std::size_t* i) {
  while (*i < s.size() && ShellBlank(s[*i])) ++(*i);
}

// A value written where the shell would split it at blanks or expand it as
// a glob: its words cannot be told here.
bool SplitsOrGlobsUnquoted(std::string_view v) { return v.find_first_of(" \t\n*?[") != std::string_view::npos; }

// A value inside double quotes, with the characters the shell would read
// escaped.
std::string EscapedInDoubleQuotes(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The value of one parameter: a positional one, "@", "*" or "#".
struct PositionalParam {
  char name = 0;  // '1'..'9', '@', '*', '#'
  std::size_t length = 0;  // of the construct, from the '$' on
};

// The parameter whose construct starts at `s[i]` == '$'. None when it is
// no parameter this reading places (another variable, text); `unsupported`
// when it is one it cannot (a default, $0, a length).
std::optional<PositionalParam> PositionalAt(std::string_view s, std::size_t i, bool* unsupported) {
  if (i + 1 >= s.size()) return std::nullopt;
  const char c = s[i + 1];
  if ((c >= '1' && c <= '9') || c == '@' || c == '*' || c == '#') return PositionalParam{c, 2};
  if (c == '0') {
    *unsupported = true;
    return std::nullopt;
  }
  if (c != '{') return std::nullopt;
  if (i + 3 < s.size() && s[i + 3] == '}') {
    const char n = s[i + 2];
    if ((n >= '1' && n <= '9') || n == '@' || n == '*' || n == '#') return PositionalParam{n, 4};
  }
  // ${NAME} of another variable is left to the reader; any other use of a
  // positional parameter inside braces is not followed.
  if (i + 2 < s.size() && !ShellNameStart(s[i + 2])) *unsupported = true;
  return std::nullopt;
}

// The text with the positional parameters replaced by `args`. None when a
// parameter cannot be placed.
std::optional<std::string> PlacePositionals(std::string_view s, const std::vector<std::string>& args) {
  auto value = [&](char n) { return static_cast<std::size_t>(n - '0') <= args.size() ? args[n - '1'] : std::string(); };
  std::string out;
  bool dq = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!dq && c == '\'') {
      std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i, end + 1 - i));
      i = end + 1;
      continue;
    }
    if (c == '\\') {
      out.append(s.substr(i, std::min<std::size_t>(2, s.size() - i)));
      i += 2;
      continue;
    }
    if (!dq && s.substr(i, 4) == "\"$@\"") {
      // "$@": the arguments as words of their own, none without any.
      std::string words;
      for (const auto& a : args) words += (words.empty() ? "" : " ") + base::ShellWord(a);
      out += words;
      i += 4;
      continue;
    }
    if (c == '"') {
      dq = !dq;
      out += c;
      ++i;
      continue;
    }
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    bool unsupported = false;
    std::optional<PositionalParam> p = PositionalAt(s, i, &unsupported);
    if (unsupported) return std::nullopt;
    if (!p) {
      out += c;
      ++i;
      continue;
    }
    std::vector<std::string> values;
    if (p->name == '#') {
      values.push_back(std::to_string(args.size()));
    } else if (p->name == '@' || p->name == '*') {
      values = args;
    } else {
      values.push_back(value(p->name));
    }
    std::string placed;
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (dq) {
        placed += (k == 0 ? "" : (p->name == '@' ? "\" \"" : " ")) + EscapedInDoubleQuotes(values[k]);
      } else {
        if (values[k].empty()) continue;  // an unquoted empty value is no word
        if (SplitsOrGlobsUnquoted(values[k])) return std::nullopt;
        placed += (placed.empty() ? "" : " ") + base::ShellWord(values[k]);
      }
    }
    out += placed;
    i += p->length;
  }
  if (dq) return std::nullopt;
  return out;
}

// "NAME() {" or "function NAME {" at the start of a step: the name, and
// where the body's first command starts. `unsupported` when the step defines
// a function in another form.
struct FunctionDefinition {
  std::string name;
  std::size_t body = 0;
};
std::optional<FunctionDefinition> FunctionDefinitionAt(std::string_view s, bool* unsupported) {
  std::size_t i = 0;
  bool keyword = false;
  if (s.substr(0, 9) == "function " || s.substr(0, 9) == "function\t") {
    keyword = true;
    i = 9;
    SkipShellBlanks(s, &i);
  }
  const std::size_t name_at = i;
  if (i >= s.size() || !ShellNameStart(s[i])) {
    if (keyword) *unsupported = true;
    return std::nullopt;
  }
  while (i < s.size() && ShellNameChar(s[i])) ++i;
  FunctionDefinition d{std::string(s.substr(name_at, i - name_at)), 0};
  SkipShellBlanks(s, &i);
  bool parens = false;
  if (i < s.size() && s[i] == '(') {
    std::size_t j = i + 1;
    SkipShellBlanks(s, &j);
    if (j >= s.size() || s[j] != ')') {
      *unsupported = true;
      return std::nullopt;
    }
    parens = true;
    i = j + 1;
    SkipShellBlanks(s, &i);
  }
  if (!parens && !keyword) return std::nullopt;
  if (i >= s.size() || s[i] != '{' || (i + 1 < s.size() && !ShellBlank(s[i + 1]))) {
    *unsupported = true;
    return std::nullopt;
  }
  d.body = i + 1;
  return d;
}

// The operator joining a step to the one before it, written back.
std::string StepJoiner(const std::string& before) {
  return before == "\n" || before == ";" ? "; " : " " + before + " ";
}

constexpr int kMaxFunctionDepth = 4;

std::optional<std::string> ExpandFunctions(std::string_view text, const std::vector<std::string>& args,
                                  std::map<std::string, std::string>& functions, int depth);

// A step that calls a function: its body with the call's arguments, as a
// group. None when the call's words are not literal.
std::optional<std::string> ExpandCall(const std::string& step, const std::vector<std::string>& args,
                                std::map<std::string, std::string>& functions, int depth) {
  std::optional<std::string> placed = PlacePositionals(step, args);
  if (!placed) return std::nullopt;
  SimpleCommand cmd = ReadSimpleCommand(*placed, ShellVars{}, "", "");
  if (cmd.odd_syntax || !cmd.assignments.empty() || !cmd.redirects.empty() || cmd.opens || cmd.closes) {
    return std::nullopt;
  }
  std::vector<std::string> call_args;
  for (std::size_t k = 1; k < cmd.words.size(); ++k) {
    const ShellWord& w = cmd.words[k];
    if (w.unreadable || w.forms.size() != 1 || w.forms.front().glob) return std::nullopt;
    call_args.push_back(w.forms.front().text);
  }
  const std::string body = functions.at(cmd.words.front().Text());
  std::optional<std::string> inner = ExpandFunctions(body, call_args, functions, depth + 1);
  if (!inner) return std::nullopt;
  return "{ " + *inner + "; }";
}

std::optional<std::string> ExpandFunctions(std::string_view text, const std::vector<std::string>& args,
                                  std::map<std::string, std::string>& functions, int depth) {
  if (depth > kMaxFunctionDepth) return std::nullopt;
  const std::vector<LineSegment> segs = SplitLine(text);
  std::string out;
  bool after_definition = false;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    const LineSegment& seg = segs[k];
    if (!seg.here_docs.empty()) return std::nullopt;
    bool unsupported = false;
    std::optional<FunctionDefinition> def = FunctionDefinitionAt(seg.text, &unsupported);
    if (unsupported) return std::nullopt;
    if (def) {
      // The body runs to the "}" that closes it, a step of its own.
      std::string body(TrimBlank(std::string_view(seg.text).substr(def->body)));
      int open = 1;
      std::size_t j = k + 1;
      for (; j < segs.size(); ++j) {
        const std::string& t = segs[j].text;
        if (!segs[j].here_docs.empty()) return std::nullopt;
        bool nested = false;
        if (FunctionDefinitionAt(t, &nested) || nested) return std::nullopt;
        if (t == "}" && --open == 0) break;
        if (t == "{" || t.rfind("{ ", 0) == 0) ++open;
        body += (body.empty() ? "" : StepJoiner(segs[j].before)) + t;
      }
      if (j >= segs.size()) return std::nullopt;
      functions[def->name] = body;
      k = j;
      after_definition = true;
      continue;
    }
    // A definition hands nothing down a pipe.
    if (after_definition && (seg.before == "|" || seg.before == "|&")) return std::nullopt;
    after_definition = false;
    const std::vector<std::string_view> words = ShellWords(seg.text);
    std::optional<std::string> step;
    if (!words.empty() && functions.count(std::string(words.front()))) {
      step = ExpandCall(seg.text, args, functions, depth);
    } else {
      step = PlacePositionals(seg.text, args);
    }
    if (!step) return std::nullopt;
    const std::string_view trimmed = TrimBlank(*step);
    if (trimmed.empty()) continue;
    out += (out.empty() ? "" : StepJoiner(seg.before)) + std::string(trimmed);
  }
  return out;
}

}  // namespace

std::optional<std::string> ShellLineWithArgs(std::string_view text, const std::vector<std::string>& args) {
  std::map<std::string, std::string> functions;
  return ExpandFunctions(std::string(text) + " \"$@\"", args, functions, 0);
}

}  // namespace vocab
