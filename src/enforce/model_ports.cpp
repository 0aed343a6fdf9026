/*
 * Collects port numbers by scanning free text for "://" rather than by parsing JSON, TOML or
 * command lines, so one scanner serves environment values, arguments and configuration files
 * alike. Each hit is cut down to its authority, split by PortOf, and ends in a std::set that
 * removes duplicates and sorts. ModelTrafficPorts drives this over its three sources, starting
 * from 443 and 53. RuntimeConfigFiles only builds candidate paths and opens nothing; the texts
 * reach ModelTrafficPorts through its caller.
 */
#include "enforce/model_ports.h"

#include <cctype>

#include "vocab/text_util.h"

namespace enforce {
namespace {

// The limit of five characters and the digits-only rule keep std::stol in AddPort from throwing,
// and refuse forms it would accept, such as "+80" or " 80". Five digits still reach 99999, so
// AddPort checks the range as well.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void AddPort(std::string_view digits, std::set<std::uint16_t>& out) {
  if (!AllDigits(digits)) return;
  const long v = std::stol(std::string(digits));
  if (v > 0 && v <= 65535) out.insert(static_cast<std::uint16_t>(v));
}

int SchemePort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme.rfind("socks", 0) == 0) return 1080;
  return 0;
}

// "host:port", "[v6]:port", "user@host:port": the port part, or empty.
std::string_view PortOf(std::string_view authority) {
  // Credentials go first: in "user:pw@host" the last colon would otherwise give "pw@host" as the
  // port, and the scheme's default would be lost.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') return {};
    return authority.substr(close + 2);
  }
  const auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
}

}  // namespace

void UrlPortsIn(std::string_view text, std::set<std::uint16_t>& out) {
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    std::size_t b = at;
    while (b > 0 && (std::isalnum(static_cast<unsigned char>(text[b - 1])) || text[b - 1] == '+' ||
                     text[b - 1] == '-' || text[b - 1] == '.')) {
      --b;
    }
    const std::string scheme = vocab::text::AsciiLower(text.substr(b, at - b));
    if (scheme.empty()) continue;
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n,;)}]>\\").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    // A bracketed IPv6 host holds ']' of its own.
    if (start < text.size() && text[start] == '[') {
      // Restarts the end at the closing bracket, because the first loop stops there. The set below
      // leaves out ']' for the same reason: with it, ":9229" in "[::1]:9229" would never be
      // reached.
      end = text.find(']', start);
      if (end == std::string_view::npos) continue;
      while (end < text.size() && std::string_view("/?#\"' \t\r\n,;)}>\\").find(text[end]) == std::string_view::npos) {
        ++end;
      }
    }
    const std::string_view port = PortOf(text.substr(start, end - start));
    if (!port.empty()) {
      AddPort(port, out);
    } else if (const int p = SchemePort(scheme); p != 0) {
      out.insert(static_cast<std::uint16_t>(p));
    }
  }
}

std::vector<std::string> RuntimeConfigFiles(const std::string& home, const std::vector<std::string>& env) {
  std::vector<std::string> out;
  // Trailing slashes go so that "/home/u/" gives "/home/u/.claude.json". A home of "/" or blanks
  // becomes empty and adds no home paths.
  const std::string h(vocab::text::TrimRightChars(vocab::text::TrimSpace(home), "/"));
  if (!h.empty()) {
    for (const char* f : {".claude/settings.json", ".claude.json", ".codex/config.toml", ".gemini/settings.json",
                          ".qwen/settings.json", ".config/opencode/opencode.json", ".config/opencode/opencode.jsonc",
                          ".config/opencode/config.json", ".config/mimocode/mimocode.json",
                          ".config/mimocode/mimocode.jsonc", ".pi/agent/models.json", ".pi/agent/settings.json",
                          ".omp/agent/models.json", ".omp/agent/settings.json", ".kimi/config.json",
                          ".kimi-code/config.toml", ".kimi-code/config.json", ".codebuddy/settings.json"}) {
      out.push_back(h + "/" + f);
    }
  }
  // Runtime homes moved by the environment.
  for (const auto& e : env) {
    const auto eq = e.find('=');
    // An empty value is skipped, as it would otherwise name files at the filesystem root. Folders
    // found here are added to the home paths and do not replace them.
    if (eq == std::string::npos || eq + 1 >= e.size()) continue;
    const std::string_view name(e.data(), eq);
    const std::string dir = e.substr(eq + 1);
    if (name == "CODEX_HOME" || name == "KIMI_CODE_HOME") {
      out.push_back(dir + "/config.toml");
      out.push_back(dir + "/config.json");
    } else if (name == "CLAUDE_CONFIG_DIR" || name == "QWEN_HOME") {
      out.push_back(dir + "/settings.json");
    }
  }
  return out;
}

std::vector<std::uint16_t> ModelTrafficPorts(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                             const std::vector<std::string>& config_texts) {
  std::set<std::uint16_t> ports = {kHttpsPort, kDnsPort};
  for (const auto& e : env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    // The name is folded to lower case because the skip list and the suffix tests below are
    // written in lower case.
    const std::string name = vocab::text::AsciiLower(std::string_view(e).substr(0, eq));
    const std::string_view value = std::string_view(e).substr(eq + 1);
    // The agent's own settings (its gateway) are no traffic of the Runtime's.
    if (name == "no_proxy" || name.rfind("marrowbay_", 0) == 0) continue;
    UrlPortsIn(value, ports);
    // OLLAMA_HOST=127.0.0.1:11434 and the like: a host and port, no scheme.
    if ((name.ends_with("_host") || name.ends_with("_addr")) && value.find("://") == std::string_view::npos) {
      AddPort(PortOf(vocab::text::TrimSpace(value)), ports);
    }
  }
  for (const auto& a : args) UrlPortsIn(a, ports);
  for (const auto& t : config_texts) UrlPortsIn(t, ports);
  return {ports.begin(), ports.end()};
}

}  // namespace enforce
