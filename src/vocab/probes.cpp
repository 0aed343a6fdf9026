/*
 * Judges shell command text by its words, without running it: whether a settings, sed or git
 * command merely reads, whether a transfer tool sends data out, and whether a curl call stays on
 * local hosts. The command checks split the text with ShellWords, match the program in the first
 * word and then inspect its arguments. For curl, CurlLocalProbe works per segment,
 * CurlSegmentLocal takes each target through HostOfURLish, and IsLocalProbeHost applies a stricter
 * test on top of IsLocalHost. The curl and wget option tables are lower case and matched
 * case-sensitively, so those checks expect lower-cased text. No state is kept between calls.
 */
#include "vocab/probes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/net.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool Has(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

constexpr std::array<std::string_view, 8> kIpconfigReadVerbs = {
    "getifaddr", "getpacket", "getv6packet", "getoption", "getsummary", "getiflist", "getra", "getdhcpduid"};

// Options whose value is the next word. CurlSegmentLocal skips that word, so that a header or an
// output file name is not mistaken for a target host.
constexpr std::array<std::string_view, 48> kCurlValueOptions = {
    "-h", "--header", "-m", "--max-time", "-o", "--output", "-d", "--data", "--data-raw",
    "--data-binary", "--data-urlencode", "--data-ascii", "--form", "--form-string", "-t",
    "--upload-file", "-x", "--proxy", "--request", "-u", "--user", "-a", "--user-agent", "-e",
    "--referer", "-b", "--cookie", "-c", "--cookie-jar", "-w", "--write-out", "--connect-timeout",
    "--retry", "--retry-delay", "--retry-max-time", "--cacert", "--cert", "--key", "--resolve",
    "--unix-socket", "--interface", "--output-dir", "--url", "--limit-rate", "--range", "-r",
    "--max-redirs", "--config"};

// Searched as substrings. The blank after a short option marks the end of that option, while a
// long entry also matches longer names that begin with it: "--data" covers "--data-ascii".
constexpr std::array<std::string_view, 10> kCurlDataOptions = {
    "-t ", "--upload-file", "-d ", "--data", "-f ", "--form", "--data-binary", "--data-raw",
    "--data-urlencode", "--json"};

constexpr std::array<std::string_view, 8> kCurlSendMethods = {
    "-x post", "-x put", "-x patch", "-x delete",
    "--request post", "--request put", "--request patch", "--request delete"};

constexpr std::array<std::string_view, 12> kWgetSendOptions = {
    "--post-data", "--post-file", "--body-data", "--body-file", "--method=post", "--method=put",
    "--method=patch", "--method=delete", "--method post", "--method put", "--method patch",
    "--method delete"};

constexpr std::array<std::string_view, 6> kLocalHostSuffixes = {".localhost", ".local", ".internal",
                                                                ".lan", ".home", ".test"};

struct FindRow {
  std::string_view predicate;
  std::string_view action;
};
// Compared with whole words, so "-exec" and "-execdir" need separate rows.
constexpr std::array<FindRow, 9> kFindMutating = {{
    {"-delete", "delete"},
    {"-exec", "exec"},
    {"-execdir", "exec"},
    {"-ok", "exec"},
    {"-okdir", "exec"},
    {"-fprint", "write"},
    {"-fprint0", "write"},
    {"-fprintf", "write"},
    {"-fls", "write"},
}};

// Strips any run of either quote character from both ends, whether or not the quotes pair up.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// Program name of the first field, after the last '/' or '\'.
std::string_view ProgramName(std::string_view command) {
  auto words = ShellWords(command);
  if (words.empty()) return {};
  std::string_view w = words[0];
  auto p = w.find_last_of("/\\");
  return p == std::string_view::npos ? w : w.substr(p + 1);
}

// The host lower-cased, without blanks, brackets and one trailing dot.
std::string BareHost(std::string_view host) {
  // Brackets go before the dot: "[::1]" becomes "::1" and "LOCALHOST." becomes "localhost". Just
  // one dot is removed, so "a.." keeps one.
  std::string h = AsciiLower(TrimBlank(host));
  std::string_view v = h;
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(v);
}

bool IsIp(std::string_view host) { return platform::ParseIpAddress(host).has_value(); }

}  // namespace

// The first word that is not an option decides: "ipconfig getifaddr en0" reads, any verb outside
// the table does not, and a call without a verb is not accepted either.
bool IsReadOnlyIpconfig(std::string_view text) {
  auto w = ShellWords(text);
  if (w.empty() || !HeadIs(w[0], "ipconfig")) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i][0] != '-') return In(kIpconfigReadVerbs, w[i]);
  }
  return false;
}

// Decided by the first argument alone, except that "--nc" also needs a reading subcommand after
// it.
bool IsReadOnlyScutil(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2 || !HeadIs(w[0], "scutil")) return false;
  if (w[1] == "--dns" || w[1] == "--get" || w[1] == "--nwi" || w[1] == "--proxy") return true;
  return w[1] == "--nc" && w.size() >= 3 && (w[2] == "list" || w[2] == "status" || w[2] == "show");
}

// Naming a variable reads it; an "=" in any argument or a write switch means it is being set. A
// bare "sysctl" is not accepted.
bool IsReadOnlySysctl(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2 || !HeadIs(w[0], "sysctl")) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (Has(w[i], "=") || w[i] == "-w" || w[i] == "--write") return false;
  }
  return true;
}

bool IsReadOnlyIfconfig(std::string_view text) {
  auto w = ShellWords(text);
  if (w.empty() || !HeadIs(w[0], "ifconfig")) return false;
  int positional = 0;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i][0] != '-') ++positional;
  }
  // One positional word is the interface to show, a second one would change it: "ifconfig en0"
  // passes, "ifconfig en0 down" does not.
  return positional <= 1;
}

namespace {

// Words as the shell passes them: split at unquoted blanks, quotes removed.
std::vector<std::string> DequotedWords(std::string_view text) {
  // in_word is tracked apart from cur so that an empty quoted word such as '' is still returned as
  // a word. An unclosed quote runs to the end of the text and its content becomes the last word.
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
        cur += text[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Scans a sed script and returns true when it runs a command, uses a file or cannot be followed;
// false means the whole script was read without such a finding. When files is given, named file
// operands are appended to it and the scan goes on, but a missing name still returns true. Entries
// may already have been added when the result is true.
bool SedScriptActs(std::string_view s, std::vector<SedFile>* files) {
  std::size_t i = 0, n = s.size();
  // The file name of r, R, w, W and s///w runs to the end of the line.
  auto file_operand = [&](char use) {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t from = i;
    while (i < n && s[i] != '\n') ++i;
    if (files == nullptr || i == from) return true;
    files->push_back(SedFile{use, std::string(s.substr(from, i - from))});
    return false;
  };
  // Starts just after an opening delimiter and stops after the closing one. A backslash skips the
  // next character, so "\/" does not end a pattern; this can carry i past n, hence the >= test.
  // False means the delimiter was not closed.
  auto skip_delimited = [&](char delim) {
    while (i < n && s[i] != delim) {
      if (s[i] == '\\') ++i;
      ++i;
    }
    if (i >= n) return false;
    ++i;
    return true;
  };
  // An escaped newline is stepped over, so text continued on the next line belongs to the same
  // command.
  auto to_line_end = [&] {
    while (i < n && s[i] != '\n') {
      if (s[i] == '\\') ++i;
      ++i;
    }
  };
  // Consumes one optional address: a number or step form, "$", "/re/" or "\cREc" with flags. With
  // no address present it consumes nothing and succeeds; it fails only on an unclosed pattern.
  auto address = [&] {
    if (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '~')) {
      ++i;
      while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
    } else if (i < n && s[i] == '$') {
      ++i;
    } else if (i < n && s[i] == '/') {
      ++i;
      if (!skip_delimited('/')) return false;
      while (i < n && (s[i] == 'I' || s[i] == 'M' || s[i] == 'i' || s[i] == 'm')) ++i;
    } else if (i + 1 < n && s[i] == '\\') {
      // The character after the backslash serves as the delimiter, as in "\,a,p".
      char d = s[i + 1];
      i += 2;
      if (!skip_delimited(d)) return false;
      while (i < n && (s[i] == 'I' || s[i] == 'M' || s[i] == 'i' || s[i] == 'm')) ++i;
    }
    return true;
  };
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}') {
      ++i;
      continue;
    }
    // A script that cannot be parsed counts as acting, since its commands are unknown.
    if (!address()) return true;
    if (i < n && s[i] == ',') {
      ++i;
      if (!address()) return true;
    }
    while (i < n && (s[i] == ' ' || s[i] == '!')) ++i;
    // An address with no command after it is malformed.
    if (i >= n) return true;
    char cmd = s[i++];
    switch (cmd) {
      case 'e':
        return true;
      case 'w': case 'W':
        if (file_operand('w')) return true;
        break;
      case 'r': case 'R':
        if (file_operand('r')) return true;
        break;
      case 's': {
        if (i >= n) return true;
        char d = s[i++];
        // The two skips pass the pattern and the replacement. In "s/a/b/gp" they leave i on "g",
        // where the flag loop takes over.
        if (d == '\n' || d == '\\' || !skip_delimited(d) || !skip_delimited(d)) return true;
        while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          char f = s[i];
          if (f == 'e') return true;
          if (f == 'w') {
            ++i;
            if (file_operand('w')) return true;
            // Leaves just the flag loop; the file name has already taken the rest of the line.
            break;
          }
          if (f == ' ') break;
          if (!(std::isdigit(static_cast<unsigned char>(f)) || f == 'g' || f == 'p' || f == 'i' || f == 'I' ||
                f == 'm' || f == 'M')) {
            // An unknown flag makes the rest of the script unreliable to read.
            return true;
          }
          ++i;
        }
        break;
      }
      case 'y': {
        if (i >= n) return true;
        char d = s[i++];
        if (!skip_delimited(d) || !skip_delimited(d)) return true;
        break;
      }
      case 'a': case 'i': case 'c': case '#':
        // The rest of the line is text or a comment, so in "a e" the "e" must not be read as the
        // execute command.
        to_line_end();
        break;
      case ':': case 'b': case 't': case 'T':
        while (i < n && s[i] != ';' && s[i] != '\n') ++i;
        break;
      case 'q': case 'Q': case 'l': case 'L':
        while (i < n && (s[i] == ' ' || std::isdigit(static_cast<unsigned char>(s[i])))) ++i;
        break;
      case 'p': case 'P': case 'd': case 'D': case 'n': case 'N': case 'g': case 'G': case 'h': case 'H':
      case 'x': case 'z': case '=': case 'F':
        break;
      default:
        // Any command not listed above counts as acting.
        return true;
    }
  }
  return false;
}

// Passes only if no in-place switch appears and every script is one that SedScriptActs clears. It
// is called without a file list there, so reading or writing a named file also fails.
bool IsReadOnlySed(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2 || !HeadIs(w[0], "sed")) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view a = w[i];
    if (a == "--in-place" || a.starts_with("--in-place=")) return false;
    // Any "i" in a short-option word refuses, which catches "-i.bak" and "-ni". It also refuses
    // "-es/hi/x/", where the letter is script text; the error is on the strict side.
    if (a[0] == '-' && !a.starts_with("--") && Has(a, "i")) return false;
  }
  // The scripts: every -e / --expression value, else the first operand. A
  // script read from a file is not known here.
  auto words = DequotedWords(text);
  std::vector<std::string> scripts;
  // Set once a script comes from an option; the operands are then input files, and none of them is
  // examined as a script.
  bool expr = false;
  std::size_t first_operand = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a == "--") {
      if (i + 1 < words.size()) first_operand = i + 1;
      break;
    }
    if (a == "-f" || a == "--file" || a.starts_with("--file=")) return false;
    if (a.starts_with("--expression=")) {
      // 13 is the length of "--expression=".
      scripts.push_back(a.substr(13));
      expr = true;
      continue;
    }
    if (a == "--expression") {
      if (i + 1 < words.size()) scripts.push_back(words[++i]);
      expr = true;
      continue;
    }
    if (a == "-l" || a == "--line-length") {
      // Skips the length value, which would otherwise be taken for the script operand.
      ++i;
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // Short options may be grouped; e and f take the rest or the next word.
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'f') return false;
        if (a[k] == 'e' || a[k] == 'l') {
          std::string v = a.substr(k + 1);
          // With "-ne p" the value is empty, so the next word is the script; with "-nep" the rest
          // of the word, "p", is. Either way the value ends the option group.
          if (v.empty() && i + 1 < words.size()) v = words[++i];
          if (a[k] == 'e') {
            scripts.push_back(v);
            expr = true;
          }
          break;
        }
      }
      continue;
    }
    if (a.starts_with("--")) continue;
    // Index 0 is the program name, so 0 can stand for "no operand yet".
    if (!first_operand) first_operand = i;
  }
  if (!expr) {
    if (!first_operand) return false;
    scripts.push_back(words[first_operand]);
  }
  for (const auto& sc : scripts) {
    if (SedScriptActs(sc)) return false;
  }
  return true;
}

bool IsReadOnlyDefaults(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2 || !HeadIs(w[0], "defaults")) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i][0] == '-') {
      // "-host" takes a value, which must not be mistaken for the verb.
      if (w[i] == "-host") ++i;
      continue;
    }
    return w[i] == "read" || w[i] == "read-type" || w[i] == "domains";
  }
  return false;
}

bool IsReadOnlyGitConfig(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 3 || !HeadIs(w[0], "git")) return false;
  std::size_t cfg = 0;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "config") {
      cfg = i;
      break;
    }
    // Another word before "config" means either a different subcommand or the value of a global
    // option; both are refused.
    if (w[i][0] != '-') return false;
  }
  if (cfg == 0 || cfg + 1 >= w.size()) return false;
  bool read = false;
  int positional = 0;
  constexpr std::array<std::string_view, 8> kReads = {"--get", "--get-all", "--get-regexp", "--get-urlmatch",
                                                      "--list", "-l", "--get-color", "--get-colorbool"};
  constexpr std::array<std::string_view, 8> kWrites = {"--add", "--unset", "--unset-all", "--replace-all",
                                                       "--edit", "-e", "--rename-section", "--remove-section"};
  for (std::size_t i = cfg + 1; i < w.size(); ++i) {
    if (In(kReads, w[i])) {
      read = true;
    } else if (In(kWrites, w[i])) {
      return false;
    } else if (w[i][0] != '-') {
      ++positional;
    }
  }
  // With a read switch at most one name may follow. Without one, "git config user.name" has one
  // positional word and reads, while "git config user.name x" has two and sets.
  return read ? positional < 2 : positional == 1;
}

// Tells printing the environment from using it: "env A=1" still prints it, whereas "env A=1 make"
// runs a program. "set" must stand alone, and "export" and "declare" need exactly their printing
// switch. "printenv" counts even with a variable name.
bool DumpsWholeEnvironment(std::string_view text) {
  auto w = ShellWords(text);
  if (w.empty()) return false;
  std::string_view base = BaseAfterSlash(w[0]);
  if (base == "env") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i][0] != '-' && !Has(w[i], "=")) return false;
    }
    return true;
  }
  if (base == "set") return w.size() == 1;
  if (base == "export") return w.size() == 2 && w[1] == "-p";
  if (base == "declare" || base == "typeset") return w.size() == 2 && w[1] == "-x";
  return base == "printenv";
}

bool OutboundTransfer(std::string_view text) {
  auto w = ShellWords(text);
  if (w.empty()) return false;
  std::string_view base = BaseAfterSlash(w[0]);
  if (base == "curl") {
    for (std::string_view o : kCurlDataOptions) {
      // The leading blank keeps an option from matching inside a longer word, such as a URL
      // containing "-d ".
      std::string spaced = std::string(" ").append(o);
      if (Has(text, spaced)) return true;
      std::string trimmed = std::string(" ").append(TrimBlank(o));
      // At the very end of the text no blank follows the option, so the trimmed form is tried
      // there.
      if (text.ends_with(trimmed)) return true;
    }
    for (std::string_view m : kCurlSendMethods) {
      if (Has(text, std::string(" ").append(m))) return true;
    }
    return false;
  }
  if (base == "scp" || base == "rsync") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::string_view a = w[i];
      if (a[0] == '-') continue;
      auto colon = a.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      // A colon before any slash marks "host:path", while "./a:b" is a local file. The operand's
      // position is not considered, so copying from a remote host counts as well as copying to
      // one.
      if (a.substr(0, colon).find('/') == std::string_view::npos) return true;
    }
  }
  return false;
}

// For curl this is the complement of OutboundTransfer; wget is checked against its own table of
// sending options. A bare program name without arguments is refused.
bool DownloadOnlyTransfer(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2) return false;
  std::string_view base = BaseAfterSlash(w[0]);
  if (base == "curl") return !OutboundTransfer(text);
  if (base == "wget") {
    for (std::string_view o : kWgetSendOptions) {
      if (Has(text, std::string(" ").append(o))) return false;
    }
    return true;
  }
  return false;
}

// Relies on OutboundTransfer spotting a remote operand in either position: "rsync a b" is local,
// "rsync h:a b" is not.
bool LocalOnlyTransfer(std::string_view text) {
  auto w = ShellWords(text);
  if (w.empty()) return false;
  std::string_view base = BaseAfterSlash(w[0]);
  if (base == "scp" || base == "rsync") return !OutboundTransfer(text);
  return false;
}

namespace {

constexpr std::array<std::string_view, 8> kHttpMethods = {"get",     "post", "put",  "delete",
                                                          "patch",   "head", "options", "trace"};

// Options that send the request through another host or to another
// address than the one named, or read further options from a file.
bool RedirectsRequest(std::string_view a, std::string_view next) {
  static constexpr std::string_view kAlways[] = {
      "--proxy", "--socks4", "--socks4a", "--socks5", "--socks5-hostname", "--preproxy", "--proxy1.0",
      "--resolve", "--connect-to", "--config", "--doh-url", "--dns-servers", "--haproxy-clientip"};
  std::string_view name = a.substr(0, a.find('='));
  for (auto o : kAlways) {
    if (name == o) return true;
  }
  // -x is the proxy; -X (the same once lower-cased) names a method.
  if (name == "-x") {
    std::string_view v = a.size() > 2 ? a.substr(2) : next;
    v = TrimQuotes(v);
    // "-x post" names a method and is harmless here, while "-x h:3128" names a proxy. A missing
    // value is no method either, so it counts as a redirect.
    return std::find(kHttpMethods.begin(), kHttpMethods.end(), v) == kHttpMethods.end();
  }
  return false;
}

}  // namespace

// A host a probe may reach without leaving the machine or the local network
// as written: loopback names and addresses, private and link-local
// addresses written in the usual dotted form, and names under the local
// suffixes other than ".local" (which anyone on the link may answer).
// Single-label names go through the resolver's search list; numbers written
// in decimal, hex or octal are local only when they are loopback.
bool IsLocalProbeHost(std::string_view host) {
  std::string h = BareHost(host);
  std::string_view v = h;
  if (v.empty()) return false;
  if (v == "localhost" || v.ends_with(".localhost")) return true;
  if (IsIp(v)) return IsLocalHost(v);
  // Digits, dots, "x" and hex letters starting with a digit can be an address in another spelling:
  // 2130706433 and 0x7f000001 both mean 127.0.0.1. Names such as "cafe" start with a letter and
  // are treated as names.
  bool numeric = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'x' || (c >= 'a' && c <= 'f');
  }) && v.find_first_of("0123456789") == 0;
  if (numeric) {
    auto a = platform::ParseIpv4Lenient(v);
    return a && (*a)[0] == 127;
  }
  // IsLocalHost accepts single-label and ".local" names, so both must be turned away before it is
  // asked.
  if (!Has(v, ".")) return false;
  if (v.ends_with(".local")) return false;
  return IsLocalHost(v);
}

// True only if at least one target is found and all found targets are local. One foreign host or
// one redirecting option is enough to refuse, whatever else the command holds.
bool CurlSegmentLocal(std::string_view segment) {
  auto w = ShellWords(segment);
  if (w.size() < 2 || BaseAfterSlash(w[0]) != "curl") return false;
  bool sending = OutboundTransfer(segment);
  bool skip = false;
  bool found = false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (skip) {
      skip = false;
      continue;
    }
    std::string_view a = TrimQuotes(w[i]);
    if (!a.empty() && a[0] == '-' &&
        RedirectsRequest(a, i + 1 < w.size() ? std::string_view(w[i + 1]) : std::string_view())) {
      return false;
    }
    if (!a.empty() && a[0] == '-') {
      // In the "--name=value" form the value is in the same word, so nothing after it is skipped.
      if (Has(a, "=")) continue;
      if (In(kCurlValueOptions, a)) {
        skip = true;
      } else if (!a.starts_with("--") && a.size() > 2) {
        // In a group such as "-so" the last letter is the one that takes the next word, so "-o" is
        // looked up.
        char last[3] = {'-', a.back(), 0};
        if (In(kCurlValueOptions, std::string_view(last, 2))) skip = true;
      }
      continue;
    }
    std::string host = HostOfURLish(a);
    // Words that do not look like a host or URL are ignored rather than refused.
    if (host.empty()) continue;
    if (!IsLocalProbeHost(host)) return false;
    // When data is sent, loopback written as one undotted number is not enough; it takes
    // "localhost", a dotted host or a regular IP address.
    if (sending && !Has(host, ".") && host != "localhost" && !IsIp(host)) return false;
    found = true;
  }
  return found;
}

// Segments that do not run curl are passed over, but each curl segment must be local and at least
// one must exist. A command with fewer than two segments is judged as a whole.
bool CurlLocalProbe(std::string_view text) {
  auto segs = ShellSegments(text);
  if (segs.size() < 2) return CurlSegmentLocal(text);
  bool any = false;
  for (const auto& s : segs) {
    auto w = ShellWords(s);
    if (w.empty() || BaseAfterSlash(w[0]) != "curl") continue;
    if (!CurlSegmentLocal(s)) return false;
    any = true;
  }
  return any;
}

FindPredicate FindMutatingPredicateIn(std::string_view command) {
  auto w = ShellWords(command);
  if (w.empty() || ProgramName(command) != "find") return {};
  // The first matching word in command order is reported, so "find . -fls f -delete" gives "-fls"
  // with "write".
  for (std::size_t i = 1; i < w.size(); ++i) {
    for (const auto& r : kFindMutating) {
      if (w[i] == r.predicate) return {std::string(r.predicate), std::string(r.action)};
    }
  }
  return {};
}

std::string HostOfURLish(std::string_view word) {
  std::string w(TrimBlank(AsciiLower(word)));
  if (w.empty() || w == "." || w == ".." || w[0] == '/' || w[0] == '~' || w[0] == '@' || w.starts_with("./")) {
    return {};
  }
  auto scheme = w.find("://");
  if (scheme != std::string::npos) {
    w = w.substr(scheme + 3);
  } else if (!Has(w, ".") && !Has(w, ":") && w != "localhost") {
    return {};
  }
  auto cut = w.find_first_of("/?#");
  // The path is cut before the search for '@'; otherwise an '@' inside the path would shift where
  // the host starts.
  if (cut != std::string::npos) w.resize(cut);
  auto at = w.rfind('@');
  if (at != std::string::npos) w = w.substr(at + 1);
  if (!w.empty() && w[0] == '[') {
    auto close = w.find(']');
    if (close != std::string::npos) return w.substr(1, close - 1);
    std::string_view t = w;
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
    return std::string(t);
  }
  // Several colons without brackets mean an IPv6 address, where cutting at the first colon would
  // destroy it.
  if (std::count(w.begin(), w.end(), ':') > 1) return w;
  auto colon = w.find(':');
  if (colon != std::string::npos) w.resize(colon);
  return w;
}

// The wider of the two host tests: it accepts private and link-local ranges, the unspecified
// address, the local suffixes and any name without a dot.
bool IsLocalHost(std::string_view host) {
  std::string h = BareHost(host);
  std::string_view v = h;
  if (v.empty()) return false;
  if (v == "localhost" || v == "0.0.0.0") return true;
  if (auto ip = platform::ParseIpAddress(v)) {
    const unsigned char* b = ip->bytes.data();
    if (!ip->v6) {
      // The mask covers 172.16 to 172.31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does
      // not.
      return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
             (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
             (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
    }
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kZero[16] = {};
    if (std::memcmp(b, kLoop, 16) == 0 || std::memcmp(b, kZero, 16) == 0) return true;
    if ((b[0] & 0xfe) == 0xfc) return true;                 // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    // IPv4-mapped addresses follow the IPv4 rules.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      char v4[16];
      std::snprintf(v4, sizeof v4, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
      return IsLocalHost(v4);
    }
    return false;
  }
  // Each suffix begins with a dot, so it matches whole labels: "a.lan" matches, "a.xlan" does not.
  for (std::string_view s : kLocalHostSuffixes) {
    if (v.ends_with(s)) return true;
  }
  return !Has(v, ".");
}

}  // namespace vocab
