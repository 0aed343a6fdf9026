/*
 * Reads shell text into structures that can be judged without running it. SplitLine cuts a line
 * into segments and hands here-document bodies to the segment that opened them; ReadSimpleCommand
 * sorts one segment into assignments, redirections and words. For a word, Reader finds its end,
 * expands braces, then resolves quotes, tildes and variables, while Builder collects the pieces
 * and multiplies them into the possible forms. A part whose value the text does not tell, such as
 * a command substitution, makes the word unreadable, and syntax that is not followed is flagged as
 * odd.
 */
#include "vocab/shell_words.h"

#include <algorithm>
#include <deque>

namespace vocab {
namespace {

// Upper bound for the forms of one word, because brace lists and variables with several values
// multiply. Eight two-way lists in a word make 256 forms and still fit; a ninth would make 512 and
// the word becomes unreadable.
constexpr std::size_t kMaxForms = 256;

// The line feed is left out on purpose of this set: it separates commands, so callers that want to
// skip it test for it themselves.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsGlobChar(char c) { return c == '*' || c == '?' || c == '['; }

// The index just past the end of a construct that opens at `i` with `open`
// (one of "(" "{" "[") and closes with its partner, skipping quotes and
// nested constructs; npos when it does not close.
std::size_t SkipNested(std::string_view s, std::size_t i, char open, char close) {
  // The opener at `i` raises the depth to 1, and the scan ends when it is back at 0: "(a(b))" from
  // index 0 gives 6. Only the one bracket pair passed in is counted.
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    // The escaped character is jumped over, so "\)" does not close anything. A backslash at the
    // very end moves past the size and the result is npos.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\'') {
      auto e = s.find('\'', i + 1);
      if (e == std::string_view::npos) return e;
      i = e + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return std::string_view::npos;
      ++i;
      continue;
    }
    if (c == '`') {
      auto e = s.find('`', i + 1);
      if (e == std::string_view::npos) return e;
      i = e + 1;
      continue;
    }
    if (c == open) ++depth;
    if (c == close && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// A word of the text under construction: pieces of literal text, each
// quoted or not, and places where a variable with several values stands.
struct Builder {
  struct Piece {
    std::string text;
    bool quoted = false;
    // Not owned: it points into the caller's ShellVars or into the `keep` deque of Expand, so a
    // piece must not outlive that call.
    const std::vector<std::string>* values = nullptr;  // a variable's values
  };
  std::vector<Piece> pieces;
  bool unreadable = false;
  std::string unknown_part;

  void Lit(std::string_view s, bool quoted) {
    // Empty text adds no piece. A word such as '' therefore has none, and Forms still returns its
    // one empty form.
    if (s.empty()) return;
    // Neighbouring text of the same quoting is merged, but not into a piece that stands for a
    // variable.
    if (!pieces.empty() && pieces.back().values == nullptr && pieces.back().quoted == quoted) {
      pieces.back().text += s;
    } else {
      pieces.push_back({std::string(s), quoted, nullptr});
    }
  }
  void Var(const std::vector<std::string>* values, bool quoted) { pieces.push_back({{}, quoted, values}); }
  void Unknown(std::string_view what) {
    // Only the first unknown part is kept for the report; later ones just leave the flag set.
    if (!unreadable) unknown_part = std::string(what);
    unreadable = true;
  }

  // Builds the product of all pieces from left to right, starting with one empty form. Literal
  // text is added to every form; a variable copies every form once per value, so values "a" and
  // "b" followed by "/x" give "a/x" and "b/x".
  std::vector<WordForm> Forms() const {
    std::vector<WordForm> out(1);
    for (const auto& p : pieces) {
      if (p.values == nullptr) {
        for (auto& f : out) Append(&f, p.text, p.quoted);
        continue;
      }
      std::vector<WordForm> next;
      for (const auto& f : out) {
        for (const auto& v : *p.values) {
          // The empty result means "too many": Lookup hands out no empty value list, so it cannot
          // arise otherwise, and Expand turns it into an unreadable word.
          if (next.size() >= kMaxForms) return {};
          WordForm g = f;
          Append(&g, v, p.quoted);
          next.push_back(std::move(g));
        }
      }
      out = std::move(next);
    }
    return out;
  }

  // Extends the plain text and the match pattern together. A quoted '*' becomes "\*" in the
  // pattern and leaves `glob` alone; an unquoted one stays '*' and sets it. Each text character
  // has one pattern character, with at most one backslash before it, and FormTail relies on that.
  static void Append(WordForm* f, std::string_view s, bool quoted) {
    for (char c : s) {
      f->text += c;
      if (IsGlobChar(c) || c == '\\') {
        if (quoted || c == '\\') {
          f->pattern += '\\';
        } else {
          f->glob = true;
        }
      }
      f->pattern += c;
    }
  }
};

// A cursor over shell text. ReadSimpleCommand keeps one for the whole segment, and Word makes a
// short-lived one for each brace alternative. It holds only views and a reference, so the text and
// the variables must outlive it.
struct Reader {
  std::string_view s;
  const ShellVars& vars;
  std::string_view home, pwd;
  std::size_t i = 0;
  // Set on unclosed quotes and on parentheses inside a word; it is passed up from the inner
  // readers and ends in odd_syntax.
  bool odd = false;

  // A home or working folder given by the caller wins over the variable table. Those two have no
  // stored list, so it is written to `scratch`; other names return the table's own list. Null
  // means the value is unknown.
  const std::vector<std::string>* Lookup(std::string_view name, std::vector<std::string>* scratch) {
    if (name == "HOME" && !home.empty()) {
      *scratch = {std::string(home)};
      return scratch;
    }
    if (name == "PWD" && !pwd.empty()) {
      *scratch = {std::string(pwd)};
      return scratch;
    }
    auto it = vars.known.find(name);
    if (it != vars.known.end() && !it->second.empty()) return &it->second;
    return nullptr;
  }

  // One "$..." construct at s[i] == '$'. Numbers of special parameters
  // ($?, $$, $!, $#, arithmetic) only ever hold digits.
  void Dollar(Builder* b, bool quoted, std::deque<std::vector<std::string>>* keep) {
    // `start` stays on the '$' so that an unknown construct can be reported whole, while `i` is
    // moved past it in each branch.
    std::size_t start = i;
    ++i;
    if (i >= s.size()) {
      b->Lit("$", quoted);
      return;
    }
    char c = s[i];
    auto var = [&](std::string_view name) {
      // The new slot must be in a deque: growing it at the end leaves earlier elements in place,
      // and pieces already hold pointers to them. The caller must have moved `i` past the name,
      // because the unknown branch cuts its text up to there.
      keep->emplace_back();
      const auto* v = Lookup(name, &keep->back());
      if (v) {
        b->Var(v, quoted);
      } else {
        b->Unknown(s.substr(start, i - start));
      }
    };
    if (c == '(') {
      if (i + 1 < s.size() && s[i + 1] == '(') {
        std::size_t e = SkipNested(s, i, '(', ')');
        i = e == std::string_view::npos ? s.size() : e;
        b->Lit("0", quoted);
        return;
      }
      std::size_t e = SkipNested(s, i, '(', ')');
      i = e == std::string_view::npos ? s.size() : e;
      b->Unknown(s.substr(start, i - start));
      return;
    }
    if (c == '[') {
      std::size_t e = SkipNested(s, i, '[', ']');
      i = e == std::string_view::npos ? s.size() : e;
      b->Lit("0", quoted);
      return;
    }
    if (c == '{') {
      std::size_t e = SkipNested(s, i, '{', '}');
      i = e == std::string_view::npos ? s.size() : e;
      // SkipNested returns the index after '}', so the body ends at e - 1: for "${HOME}" with
      // start 0, e is 7 and the body is the four bytes from index 2.
      std::string_view body = s.substr(start + 2, (e == std::string_view::npos ? s.size() : e - 1) - (start + 2));
      // "${#name}" is a length and so a number. Forms with operators, such as "${x:-y}", reach the
      // last branch and are unknown.
      if (!body.empty() && body[0] == '#' && body.size() > 1 && IsShellName(body.substr(1))) {
        b->Lit("0", quoted);
      } else if (IsShellName(body)) {
        var(body);
      } else {
        b->Unknown(s.substr(start, i - start));
      }
      return;
    }
    if (c == '\'' && !quoted) {  // $'...': backslash escapes are not followed here
      std::size_t e = s.find('\'', i + 1);
      std::string_view body = s.substr(i + 1, (e == std::string_view::npos ? s.size() : e) - i - 1);
      i = e == std::string_view::npos ? s.size() : e + 1;
      if (body.find('\\') != std::string_view::npos) {
        b->Unknown(s.substr(start, i - start));
      } else {
        b->Lit(body, true);
      }
      return;
    }
    // One digit represents the number, so "file$$" reads as "file0". The text has the right shape,
    // not the real value.
    if (c == '?' || c == '$' || c == '!' || c == '#') {
      ++i;
      b->Lit("0", quoted);
      return;
    }
    // Positional parameters, "$@", "$*" and "$-" depend on how the shell was started, which the
    // text does not tell.
    if (IsDigit(c) || c == '@' || c == '*' || c == '-') {
      ++i;
      b->Unknown(s.substr(start, i - start));
      return;
    }
    if (IsNameStart(c)) {
      // The longest name counts: "$HOME_x" looks up HOME_x, not HOME.
      std::size_t e = i;
      while (e < s.size() && IsNameChar(s[e])) ++e;
      std::string_view name = s.substr(i, e - i);
      i = e;
      var(name);
      return;
    }
    // Before another character, as in "$/", the '$' is plain text; `i` already stands on that
    // character and the caller reads it next.
    b->Lit("$", quoted);
  }

  // A word from s[i] to the next unquoted blank or operator.
  ShellWord Word(bool assignment_value) {
    // WordEnd delimits the raw text, ExpandBraces splits it into alternatives, and Expand resolves
    // each one. With home "/h", "~/{a,b}.c" becomes "~/a.c" and "~/b.c", then the forms "/h/a.c"
    // and "/h/b.c". The cursor ends on the blank or operator behind the word.
    ShellWord w;
    std::size_t start = i;
    // Brace expansion runs on the raw text first.
    std::size_t end = WordEnd();
    w.raw = std::string(s.substr(start, end - start));
    bool ok = true;
    std::vector<std::string> alts = ExpandBraces(w.raw, kMaxForms, &ok);
    if (!ok) {
      w.unreadable = true;
      w.unknown_part = w.raw;
      i = end;
      return w;
    }
    for (const auto& alt : alts) {
      Reader sub{alt, vars, home, pwd};
      ShellWord one = sub.Expand(assignment_value);
      odd = odd || sub.odd;
      // A single unreadable alternative makes the whole word unreadable, and the forms found so
      // far are dropped so that nobody takes a partial list for a complete one.
      if (one.unreadable) {
        w.unreadable = true;
        w.unknown_part = one.unknown_part;
        w.forms.clear();
        break;
      }
      for (auto& f : one.forms) {
        // The bound holds for the sum over the alternatives too, as each may bring several forms
        // of its own.
        if (w.forms.size() >= kMaxForms) {
          w.unreadable = true;
          w.unknown_part = w.raw;
          w.forms.clear();
          break;
        }
        w.forms.push_back(std::move(f));
      }
      if (w.unreadable) break;
    }
    i = end;
    return w;
  }

  // Where the word at i ends: the first unquoted blank or operator
  // character outside substitutions.
  std::size_t WordEnd() {
    // Works on its own index and leaves `i` alone, so ReadSimpleCommand can look at a word before
    // it decides how to read it.
    std::size_t j = i;
    while (j < s.size()) {
      char c = s[j];
      if (IsBlank(c) || c == '\n' || c == '<' || c == '>' || c == ';' || c == '|' || c == '&') break;
      // The closing parenthesis is left to ReadSimpleCommand, which counts it.
      if (c == ')' ) break;
      if (c == '\\') {
        // With a backslash as last byte the result is one past the size. Callers cope, since
        // substr clamps the length and their loops test with '<'.
        j += 2;
        continue;
      }
      if (c == '\'') {
        auto e = s.find('\'', j + 1);
        if (e == std::string_view::npos) {
          odd = true;
          return s.size();
        }
        j = e + 1;
        continue;
      }
      if (c == '"') {
        ++j;
        while (j < s.size() && s[j] != '"') {
          if (s[j] == '\\') ++j;
          else if (s[j] == '$' && j + 1 < s.size() && s[j + 1] == '(') {
            // A substitution inside double quotes is jumped over as a unit, because it may hold
            // quotes of its own that do not end the outer string.
            std::size_t e = SkipNested(s, j + 1, '(', ')');
            if (e == std::string_view::npos) return s.size();
            j = e;
            continue;
          } else if (s[j] == '`') {
            auto e = s.find('`', j + 1);
            if (e == std::string_view::npos) return s.size();
            j = e;
          }
          ++j;
        }
        if (j >= s.size()) {
          odd = true;
          return s.size();
        }
        ++j;
        continue;
      }
      if (c == '`') {
        auto e = s.find('`', j + 1);
        if (e == std::string_view::npos) return s.size();
        j = e + 1;
        continue;
      }
      // Blanks and operators inside these constructs belong to the word: "$(ls -l)" is one word.
      if (c == '$' && j + 1 < s.size() && (s[j + 1] == '(' || s[j + 1] == '{' || s[j + 1] == '[')) {
        char open = s[j + 1], close = open == '(' ? ')' : open == '{' ? '}' : ']';
        std::size_t e = SkipNested(s, j + 1, open, close);
        if (e == std::string_view::npos) return s.size();
        j = e;
        continue;
      }
      if (c == '(') {
        // A parenthesis inside a word: extended globs or a function
        // definition; nothing the decision reads.
        odd = true;
        std::size_t e = SkipNested(s, j, '(', ')');
        if (e == std::string_view::npos) return s.size();
        j = e;
        continue;
      }
      ++j;
    }
    return j;
  }

  // Expands one brace alternative (the whole of s) into its forms.
  ShellWord Expand(bool assignment_value) {
    // Walks the text once, removing quotes. Characters that were quoted or escaped go in as
    // quoted, so they cannot act as wildcards later. `keep` has to live until the pieces have been
    // checked at the end.
    ShellWord w;
    w.raw = std::string(s);
    Builder b;
    std::deque<std::vector<std::string>> keep;  // values looked up, in place while the forms are built
    i = 0;
    // A leading tilde: "~" and "~/..." are the home folder; ~user, ~+ and
    // ~- are places the decision does not know.
    auto tilde = [&](std::size_t at) {
      // In an assignment value a ':' ends the user name as well. The cursor is left on the '/' or
      // ':', so with home "/h" the text "~/a" gives "/h" and the main loop adds "/a". The home
      // folder goes in as quoted text: its characters are no wildcards and its blanks do not split
      // the word.
      std::size_t e = at + 1;
      while (e < s.size() && s[e] != '/' && !(assignment_value && s[e] == ':')) ++e;
      std::string_view user = s.substr(at + 1, e - at - 1);
      if (user.empty() && !home.empty()) {
        b.Lit(home, true);
      } else if (user.empty()) {
        b.Unknown("~");
      } else {
        b.Unknown(s.substr(at, e - at));
      }
      i = e;
    };
    if (!s.empty() && s[0] == '~') tilde(0);
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\') {
        if (i + 1 < s.size()) b.Lit(s.substr(i + 1, 1), true);
        i += 2;
        continue;
      }
      if (c == '\'') {
        std::size_t e = s.find('\'', i + 1);
        if (e == std::string_view::npos) {
          odd = true;
          e = s.size();
        }
        b.Lit(s.substr(i + 1, e - i - 1), true);
        i = e == s.size() ? e : e + 1;
        continue;
      }
      // $"..." is read like an ordinary double-quoted string, so both openers share the loop and
      // differ only in their length.
      if (c == '"' || (c == '$' && i + 1 < s.size() && s[i + 1] == '"')) {
        i += c == '"' ? 1 : 2;
        while (i < s.size() && s[i] != '"') {
          char d = s[i];
          // Before any other character the backslash is ordinary text inside double quotes, so
          // "\d" falls through to the last branch and keeps both characters.
          if (d == '\\' && i + 1 < s.size() &&
              (s[i + 1] == '$' || s[i + 1] == '`' || s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '\n')) {
            b.Lit(s.substr(i + 1, 1), true);
            i += 2;
          } else if (d == '$') {
            Dollar(&b, true, &keep);
          } else if (d == '`') {
            std::size_t e = s.find('`', i + 1);
            std::size_t stop = e == std::string_view::npos ? s.size() : e + 1;
            b.Unknown(s.substr(i, stop - i));
            i = stop;
          } else {
            b.Lit(s.substr(i, 1), true);
            ++i;
          }
        }
        if (i >= s.size()) odd = true;
        ++i;
        continue;
      }
      if (c == '$') {
        Dollar(&b, false, &keep);
        continue;
      }
      if (c == '`') {
        std::size_t e = s.find('`', i + 1);
        std::size_t stop = e == std::string_view::npos ? s.size() : e + 1;
        b.Unknown(s.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (c == '(') {
        std::size_t e = SkipNested(s, i, '(', ')');
        std::size_t stop = e == std::string_view::npos ? s.size() : e;
        b.Unknown(s.substr(i, stop - i));
        i = stop;
        continue;
      }
      // A tilde also counts after an unquoted ':' in an assignment value: with home "/h",
      // "~/a:~/b" becomes "/h/a:/h/b".
      if (assignment_value && c == ':' && i + 1 < s.size() && s[i + 1] == '~') {
        b.Lit(":", false);
        tilde(i + 1);
        continue;
      }
      b.Lit(s.substr(i, 1), false);
      ++i;
    }
    // This check comes before Forms, since an unknown part has left no piece behind and the forms
    // would lack it without a sign.
    if (b.unreadable) {
      w.unreadable = true;
      w.unknown_part = b.unknown_part;
      return w;
    }
    w.forms = b.Forms();
    if (w.forms.empty()) {
      w.unreadable = true;
      w.unknown_part = w.raw;
    }
    // Word splitting of an unquoted value that holds blanks gives words the
    // decision does not follow.
    for (const auto& p : b.pieces) {
      // Quoted values are not split by the shell: with x holding "a b", "$x" in quotes stays one
      // readable word, while a bare $x makes the word unreadable.
      if (p.values == nullptr || p.quoted) continue;
      for (const auto& v : *p.values) {
        if (v.find_first_of(" \t\n") != std::string::npos) {
          w.unreadable = true;
          w.unknown_part = w.raw;
          w.forms.clear();
          return w;
        }
      }
    }
    return w;
  }
};

// The operator at s[i] when it is a redirection; its length in `len`.
bool RedirectAt(std::string_view s, std::size_t i, std::size_t* len, RedirectKind* kind, std::string* op) {
  // Leading digits are the descriptor and belong to the operator: in "2>>log" j is 1, the length
  // is 3 and the operator "2>>". Digits without '<' or '>' behind them are an ordinary word.
  std::size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j < s.size() && s[j] == '{' && j == i) {  // {varname}> descriptors
    return false;
  }
  if (j >= s.size()) return false;
  auto take = [&](std::size_t n, RedirectKind k) {
    *len = j + n - i;
    *kind = k;
    *op = std::string(s.substr(i, *len));
    return true;
  };
  // Past the end this gives a zero byte, so the comparisons below need no length checks.
  auto at = [&](std::size_t k) { return j + k < s.size() ? s[j + k] : '\0'; };
  char c = s[j];
  if (c == '&' && j == i) {
    if (at(1) == '>' && at(2) == '>') return take(3, RedirectKind::kWrite);
    if (at(1) == '>') return take(2, RedirectKind::kWrite);
    return false;
  }
  if (c == '<') {
    // The longer operators must be tested first, or "<<<" would be taken for "<<" and "<<" for
    // "<".
    if (at(1) == '<' && at(2) == '<') return take(3, RedirectKind::kHereString);
    if (at(1) == '<') return take(at(2) == '-' ? 3 : 2, RedirectKind::kHereDoc);
    if (at(1) == '>') return take(2, RedirectKind::kReadWrite);
    if (at(1) == '&') return take(2, RedirectKind::kDuplicate);
    if (at(1) == '(') return false;
    return take(1, RedirectKind::kRead);
  }
  if (c == '>') {
    // ">(" opens a process substitution, which ReadSimpleCommand handles as a word.
    if (at(1) == '(') return false;
    // Appending and overwriting share one kind; the operator text keeps them apart.
    if (at(1) == '>') return take(2, RedirectKind::kWrite);
    if (at(1) == '|') return take(2, RedirectKind::kWrite);
    if (at(1) == '&') return take(2, RedirectKind::kDuplicate);
    return take(1, RedirectKind::kWrite);
  }
  return false;
}

// Accepts "name=" and "name+=", and `eq` gets the index of the '='. For "FOO+=x" that is 4, so the
// name cut there still has its '+', which the caller removes. A quote or '$' before the '=' fails
// the name test.
bool IsAssignment(std::string_view raw, std::size_t* eq) {
  std::size_t e = raw.find('=');
  if (e == std::string_view::npos || e == 0) return false;
  std::string_view name = raw.substr(0, e);
  if (name.back() == '+') name.remove_suffix(1);
  if (!IsShellName(name)) return false;
  *eq = e;
  return true;
}

}  // namespace

// Drops the first `cut` characters of a form, counted in the text. A cut beyond the end leaves an
// empty text.
WordForm FormTail(const WordForm& f, std::size_t cut) {
  WordForm g;
  g.text = f.text.size() >= cut ? f.text.substr(cut) : std::string();
  // The pattern escapes glob characters: skip as many text characters.
  std::size_t t = 0, k = 0;
  while (k < f.pattern.size() && t < cut) {
    // An escape pair is one text character: with text "a*b" and pattern "a\*b", a cut of 2 skips
    // three pattern bytes and leaves "b" in both.
    if (f.pattern[k] == '\\') ++k;
    ++k;
    ++t;
  }
  g.pattern = f.pattern.substr(std::min(k, f.pattern.size()));
  g.glob = f.glob && g.pattern.find_first_of("*?[") != std::string::npos;
  return g;
}

// An empty list means the value is not known, so it removes the entry instead of storing a
// variable without values.
void ShellVars::Set(const std::string& name, std::vector<std::string> values) {
  if (values.empty()) {
    known.erase(name);
  } else {
    known[name] = std::move(values);
  }
}

void ShellVars::Forget(const std::string& name) { known.erase(name); }

bool IsShellName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsNameChar);
}

// Takes the first group that expands, puts each option between the text before and after it, and
// calls itself on the result, so nested and later groups follow. "a{b,c{d,e}}f" gives "abf" and
// "ac{d,e}f", the latter then "acdf" and "acef". Text without such a group comes back as the only
// element.
std::vector<std::string> ExpandBraces(std::string_view raw, std::size_t limit, bool* ok) {
  *ok = true;
  // Find the first unquoted "{" that opens a list or a sequence.
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\'') {
      auto e = raw.find('\'', i + 1);
      if (e == std::string_view::npos) break;
      i = e + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < raw.size() && raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    // The brace of "${name}" belongs to a variable and is no list, so it is skipped here and left
    // to Dollar.
    if (c == '$' && i + 1 < raw.size() && (raw[i + 1] == '{' || raw[i + 1] == '(')) {
      std::size_t e = SkipNested(raw, i + 1, raw[i + 1], raw[i + 1] == '{' ? '}' : ')');
      if (e == std::string_view::npos) break;
      i = e;
      continue;
    }
    if (c != '{') {
      ++i;
      continue;
    }
    std::size_t close = SkipNested(raw, i, '{', '}');
    if (close == std::string_view::npos) break;
    // `close` is the index after '}', hence the 2: "{a,b}" at index 0 has close 5 and a body of
    // three bytes.
    std::string_view body = raw.substr(i + 1, close - i - 2);
    // Top-level commas of the body.
    std::vector<std::string_view> parts;
    std::size_t from = 0, k = 0;
    int depth = 0;
    while (k < body.size()) {
      char d = body[k];
      if (d == '\\') {
        k += 2;
        continue;
      }
      if (d == '\'' || d == '"') {
        auto e = body.find(d, k + 1);
        if (e == std::string_view::npos) break;
        k = e + 1;
        continue;
      }
      if (d == '{') ++depth;
      if (d == '}') --depth;
      // Only commas at depth 0 separate, so "b,c{d,e}" has the parts "b" and "c{d,e}"; the inner
      // list waits for the next call.
      if (d == ',' && depth == 0) {
        parts.push_back(body.substr(from, k - from));
        from = k + 1;
      }
      ++k;
    }
    std::string_view prefix = raw.substr(0, i), suffix = raw.substr(close);
    std::vector<std::string> mids;
    if (!parts.empty()) {
      // The part after the last comma counts even when it is empty: "{a,}" gives "a" and an empty
      // option.
      parts.push_back(body.substr(from));
      for (auto p : parts) mids.emplace_back(p);
    } else {
      // {a..z} and {1..9}: letters or numbers, never a "." or "/".
      auto dots = body.find("..");
      bool seq = dots != std::string_view::npos && dots > 0 && dots + 2 < body.size();
      if (seq) {
        std::string_view a = body.substr(0, dots), z = body.substr(dots + 2);
        // A step is cut off, so "{1..9..2}" is handled like "{1..9}".
        if (auto d2 = z.find(".."); d2 != std::string_view::npos) z = z.substr(0, d2);
        auto alnum = [](std::string_view t) {
          if (t.empty()) return false;
          if (t.size() == 1) return IsNameChar(t[0]) && t[0] != '_';
          std::size_t s0 = t[0] == '-' || t[0] == '+' ? 1 : 0;
          return s0 < t.size() && std::all_of(t.begin() + s0, t.end(), IsDigit);
        };
        seq = alnum(a) && alnum(z);
        // The two ends represent the sequence: "{1..9}" yields "1" and "9".
        if (seq) mids = {std::string(a), std::string(z)};
      }
      if (!seq) {
        // Not an expansion: keep the braces and look further on.
        std::vector<std::string> rest = ExpandBraces(suffix, limit, ok);
        std::vector<std::string> out;
        // The text up to and including the group is kept as it is and set before each result of
        // the rest: "{x}{a,b}" gives "{x}a" and "{x}b".
        for (auto& r : rest) out.push_back(std::string(raw.substr(0, close)) + r);
        return out;
      }
    }
    std::vector<std::string> out;
    for (const auto& m : mids) {
      std::string joined = std::string(prefix) + m + std::string(suffix);
      for (auto& e : ExpandBraces(joined, limit, ok)) {
        if (!*ok || out.size() >= limit) {
          *ok = false;
          return {};
        }
        out.push_back(std::move(e));
      }
    }
    return out;
  }
  return {std::string(raw)};
}

// Each pass of the loop takes one item at the cursor, and the order of the tests matters:
// redirections come before words so that "2>err" is not read as a word "2". "FOO=1 ls 2>err" gives
// the assignment FOO, the word "ls" and a "2>" redirection to "err".
SimpleCommand ReadSimpleCommand(std::string_view segment, const ShellVars& vars, std::string_view home,
                                std::string_view pwd) {
  SimpleCommand out;
  Reader r{segment, vars, home, pwd};
  bool seen_program = false;
  while (r.i < segment.size()) {
    char c = segment[r.i];
    if (IsBlank(c) || c == '\n') {
      ++r.i;
      continue;
    }
    // Parentheses open a subshell only before the first word. "((" is not counted as two of them;
    // it goes on to WordEnd, which marks it as odd.
    if (c == '(' && !(r.i + 1 < segment.size() && segment[r.i + 1] == '(') && !seen_program &&
        out.words.empty()) {
      ++out.opens;
      ++r.i;
      continue;
    }
    if (c == ')') {
      ++out.closes;
      ++r.i;
      continue;
    }
    if (out.closes > 0) out.odd_syntax = true;  // words after ")"
    std::size_t len = 0;
    RedirectKind kind{};
    std::string op;
    if (RedirectAt(segment, r.i, &len, &kind, &op)) {
      r.i += len;
      while (r.i < segment.size() && IsBlank(segment[r.i])) ++r.i;
      ShellRedirect red;
      red.op = op;
      red.kind = kind;
      if (kind == RedirectKind::kDuplicate) {
        // >&2, <&0, >&-: descriptors; ">&word" names a file.
        std::size_t e = r.i;
        while (e < segment.size() && (IsDigit(segment[e]) || segment[e] == '-')) ++e;
        // The descriptor must be the whole word: "2>&1" duplicates onto 1, but ">&2x" writes a
        // file named "2x".
        bool fd = e > r.i && (e >= segment.size() || IsBlank(segment[e]) || segment[e] == ')');
        if (!fd) red.kind = op.back() == '&' && op.find('<') != std::string::npos ? RedirectKind::kRead
                                                                                   : RedirectKind::kWrite;
        if (fd) {
          red.target.raw = std::string(segment.substr(r.i, e - r.i));
          red.target.forms = {WordForm{red.target.raw, red.target.raw, false}};
          r.i = e;
          out.redirects.push_back(std::move(red));
          continue;
        }
      }
      // An operator where the target should stand: the redirection is not recorded, and the cursor
      // stays so that the next pass reads that operator.
      if (r.i < segment.size() && (segment[r.i] == '<' || segment[r.i] == '>' || segment[r.i] == '|' ||
                                   segment[r.i] == ';' || segment[r.i] == '&')) {
        out.odd_syntax = true;
        continue;
      }
      // At the end of the segment the word is empty, so the redirection is still listed, with one
      // empty form as its target.
      red.target = r.Word(false);
      out.redirects.push_back(std::move(red));
      continue;
    }
    if ((c == '<' || c == '>') && r.i + 1 < segment.size() && segment[r.i + 1] == '(') {
      // A process substitution: the program gets a /dev/fd path; the
      // command inside is judged on its own.
      std::size_t e = SkipNested(segment, r.i + 1, '(', ')');
      r.i = e == std::string_view::npos ? segment.size() : e;
      ShellWord w;
      w.raw = "/dev/fd/63";
      w.forms = {WordForm{w.raw, w.raw, false}};
      out.words.push_back(std::move(w));
      seen_program = true;
      continue;
    }
    if (c == '<' || c == '>' || c == '|' || c == ';' || c == '&') {
      out.odd_syntax = true;
      // The step is needed for the loop to end: WordEnd would stop at this very character and
      // return an empty word again and again.
      ++r.i;
      continue;
    }
    std::size_t eq = 0;
    std::size_t end = r.WordEnd();
    std::string_view raw = segment.substr(r.i, end - r.i);
    // Assignments count only before the program word; in "make CC=x" the second word is an
    // argument.
    if (!seen_program && IsAssignment(raw, &eq)) {
      std::string name(raw.substr(0, eq));
      if (!name.empty() && name.back() == '+') name.pop_back();
      // The cursor moves behind the '=', and Word reads the value with the tilde rules for
      // assignments. In "FOO= cmd" the value ends at once at the blank and is empty.
      r.i += eq + 1;
      ShellWord value = r.Word(true);
      out.assignments.emplace_back(std::move(name), std::move(value));
      continue;
    }
    out.words.push_back(r.Word(false));
    seen_program = true;
  }
  out.odd_syntax = out.odd_syntax || r.odd;
  return out;
}

// Copies the text into `cur` and closes a segment at each separator, storing with it the separator
// that came before. "a && b; c" gives "a" with an empty one, "b" with "&&" and "c" with ";".
// Quotes and substitutions are copied whole, so separators inside them do not split.
std::vector<LineSegment> SplitLine(std::string_view s) {
  std::vector<LineSegment> out;
  std::string cur, before;
  struct HereDoc {
    std::string delim;
    bool strip_tabs;
    std::size_t segment;  // the index the step that opened it gets in `out`
  };
  std::vector<HereDoc> pending;
  // Ends the current segment; `next` is the separator just met, which is remembered for the
  // segment after it.
  auto flush = [&](std::string next) {
    std::size_t a = 0, b = cur.size();
    while (a < b && (IsBlank(cur[a]) || cur[a] == '\n')) ++a;
    while (b > a && (IsBlank(cur[b - 1]) || cur[b - 1] == '\n')) --b;
    if (b > a) {
      LineSegment seg;
      seg.text = cur.substr(a, b - a);
      seg.before = before;
      out.push_back(std::move(seg));
      before = std::move(next);
    } else if (before.empty() || before == "\n" || before == ";") {
      // With no text between two separators, a stronger one is kept: in "a &&", line feed, "b" the
      // line feed does not replace "&&", and b is still seen as conditional.
      before = std::move(next);
    }
    cur.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      cur += s.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t e = i + 1;
      while (e < s.size() && s[e] != c) e += (c != '\'' && s[e] == '\\') ? 2 : 1;
      e = std::min(e + 1, s.size());
      cur += s.substr(i, e - i);
      i = e;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{')) {
      std::size_t e = SkipNested(s, i + 1, s[i + 1], s[i + 1] == '(' ? ')' : '}');
      if (e == std::string_view::npos) e = s.size();
      cur += s.substr(i, e - i);
      i = e;
      continue;
    }
    if ((c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == '(') {
      std::size_t e = SkipNested(s, i + 1, '(', ')');
      if (e == std::string_view::npos) e = s.size();
      cur += s.substr(i, e - i);
      i = e;
      continue;
    }
    if (c == '<' && i + 1 < s.size() && s[i + 1] == '<' && !(i + 2 < s.size() && s[i + 2] == '<')) {
      // A here-document: its delimiter word, quoted or not.
      std::size_t j = i + 2;
      bool strip = j < s.size() && s[j] == '-';
      if (strip) ++j;
      while (j < s.size() && IsBlank(s[j])) ++j;
      std::string delim;
      while (j < s.size() && !IsBlank(s[j]) && s[j] != '\n' && s[j] != ';' && s[j] != '|' && s[j] != '&' &&
             s[j] != '<' && s[j] != '>' && s[j] != ')') {
        // Quotes around the delimiter are removed, since the closing line carries the bare word:
        // <<'EOF' ends at a line EOF.
        if (s[j] == '\'' || s[j] == '"') {
          char q = s[j];
          std::size_t e = s.find(q, j + 1);
          if (e == std::string_view::npos) e = s.size();
          delim += s.substr(j + 1, e - j - 1);
          j = std::min(e + 1, s.size());
          continue;
        }
        if (s[j] == '\\' && j + 1 < s.size()) ++j;
        delim += s[j++];
      }
      // The operator and its delimiter stay in the segment text, so ReadSimpleCommand still sees
      // the redirection.
      cur += s.substr(i, j - i);
      i = j;
      if (!delim.empty()) pending.push_back({delim, strip, out.size()});
      continue;
    }
    if (c == '\n') {
      // The segment must be in `out` before the bodies are read, because they are attached to it
      // by index.
      flush("\n");
      ++i;
      // Bodies of here-documents opened on that line.
      for (const auto& h : pending) {
        std::string body;
        while (i < s.size()) {
          std::size_t e = s.find('\n', i);
          std::string_view line = s.substr(i, (e == std::string_view::npos ? s.size() : e) - i);
          i = e == std::string_view::npos ? s.size() : e + 1;
          if (h.strip_tabs) {
            while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
          }
          // The whole line has to equal the delimiter, after tabs are stripped for "<<-". Without
          // such a line the body runs to the end of the text. Body lines are consumed here and so
          // do not become segments.
          if (line == h.delim) break;
          body.append(line);
          body += '\n';
        }
        if (h.segment < out.size()) out[h.segment].here_docs.push_back(std::move(body));
      }
      pending.clear();
      continue;
    }
    if (c == ';') {
      flush(i + 1 < s.size() && s[i + 1] == ';' ? ";;" : ";");
      i += (i + 1 < s.size() && s[i + 1] == ';') ? 2 : 1;
      continue;
    }
    if (c == '|') {
      if (i > 0 && s[i - 1] == '>') {  // ">|" writes a file
        cur += c;
        ++i;
        continue;
      }
      bool two = i + 1 < s.size() && s[i + 1] == '|';
      bool amp = !two && i + 1 < s.size() && s[i + 1] == '&';
      flush(two ? "||" : amp ? "|&" : "|");
      i += (two || amp) ? 2 : 1;
      continue;
    }
    if (c == '&') {
      if (i + 1 < s.size() && s[i + 1] == '&') {
        flush("&&");
        i += 2;
        continue;
      }
      // The '&' in "&>", ">&" and "<&" is part of a redirection: "2>&1" must not end the segment.
      bool redir = (i + 1 < s.size() && s[i + 1] == '>') || (i > 0 && (s[i - 1] == '>' || s[i - 1] == '<'));
      if (redir) {
        cur += c;
        ++i;
        continue;
      }
      flush("&");
      ++i;
      continue;
    }
    cur += c;
    ++i;
  }
  // The last segment has no separator behind it and would be lost without this call.
  flush("");
  return out;
}

// Rebuilds the line from its segments, leaving out the bodies that SplitLine set aside. A line
// without "<<" comes back byte for byte; otherwise the blanks around separators are evened out, so
// "a;b <<E" with its body becomes "a ; b <<E".
std::string WithoutHereDocBodies(std::string_view line) {
  if (line.find("<<") == std::string_view::npos) return std::string(line);
  std::string out;
  for (const auto& seg : SplitLine(line)) {
    if (!out.empty()) out += seg.before.empty() ? " " : (seg.before == "\n" ? "\n" : " " + seg.before + " ");
    out += seg.text;
  }
  return out;
}

}  // namespace vocab
