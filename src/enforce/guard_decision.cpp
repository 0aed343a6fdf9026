#include "enforce/guard_decision.h"

#include <algorithm>

#include "base/quote.h"
#include "base/text.h"
#include "enforce/path_search.h"
#include "runtimes/own_auth.h"
#include "vocab/needs.h"
#include "vocab/shell_invocation.h"
#include "vocab/shell_words.h"

namespace enforce {

// --- what the guard judges --------------------------------------------------

GuardedText GuardedCommandText(std::string_view name, const std::vector<std::string>& args) {
  GuardedText g;
  g.text = std::string(name);
  for (const auto& a : args) g.text += " " + base::ShellWord(a);
  g.text = std::string(base::Trim(g.text));
  if (!vocab::IsGuardedShell(name)) {
    std::vector<std::string> w{std::string(name)};
    w.insert(w.end(), args.begin(), args.end());
    g.words = std::move(w);
    return g;
  }
  const vocab::ShellInvocation how = vocab::ReadShellInvocation(name, args);
  if (how.kind == vocab::ShellInvocation::kUnreadable) return g;  // the whole line is judged
  if (!how.HasText(args.size())) {
    // A script or standard input: its commands meet the shims themselves.
    g.judged = false;
    return g;
  }
  g.text = std::string(base::Trim(args[how.at]));
  g.words = SimpleCommandWords(g.text);
  return g;
}

// --- the decision ----------------------------------------------------------

vocab::CommandEnv GuardCommandEnv(const GateContext& ctx, std::string_view path_list, platform::Os os) {
  vocab::CommandEnv env;
  env.runtime_kind = ctx.runtime_kind;
  env.os = os;
  env.search_dirs = GuardSearchDirs(path_list, ctx.shim_dir, ctx.scope_root, os);
  return env.WithLookupCache();
}

vocab::Decision DecideGuarded(const GateContext& ctx, std::string_view command, const vocab::GrantedTiers& granted,
                              const vocab::CommandEnv& env, const vocab::Scope& scope, std::string_view work_dir,
                              const vocab::AliasResolver& aliases) {
  vocab::Decision d = vocab::DecideRuntimeCommand(command, granted, env, scope, work_dir, aliases);
  if (!ctx.confined || !d.Allowed() || d.tier.str() != vocab::tier::kExec) return d;
  vocab::CapabilityNeed exec;
  exec.perm = d.tier;
  exec.klass = d.command_class;
  exec.evidence = std::string(command);
  if (vocab::WriteEntailedByExec({exec}, granted).empty()) return d;
  d.verdict = std::string(vocab::verdict::kNeedGrant);
  d.tier = vocab::PermKey(std::string(vocab::tier::kWrite));
  d.capability = vocab::ClassCapability(vocab::cls::kFileWrite);
  d.why = "跑 `" + std::string(command) + "` 的产物要落盘，而这一趟没批「" + d.tier.Label() +
          "」—— 外层边界不让它往工作目录里写，批了「" + d.tier.Label() + "」才跑";
  return d;
}

// --- the Runtime's own login -----------------------------------------------

std::optional<std::vector<std::string>> SimpleCommandWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
      continue;
    }
    if (c == '"') {
      auto end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view inside = text.substr(i + 1, end - i - 1);
      if (inside.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
      cur.append(inside);
      in_word = true;
      i = end;
      continue;
    }
    if (std::string_view(";&|<>()`$\\\n\r*?[]{}~#!").find(c) != std::string_view::npos) return std::nullopt;
    cur += c;
    in_word = true;
  }
  if (in_word) words.push_back(std::move(cur));
  if (words.empty() || words[0].find('=') != std::string::npos) return std::nullopt;
  return words;
}

bool IsOwnAuthSimpleCommand(std::string_view kind, const std::vector<std::string>& argv) {
  auto split = [](std::string_view s) {
    std::vector<std::string> out;
    for (auto w : vocab::ShellWords(s)) out.emplace_back(w);
    return out;
  };
  for (const auto& safe : runtimes::RuntimeOwnAuthSafeCommands(kind)) {
    if (argv == split(safe)) return true;
  }
  const auto services = runtimes::RuntimeOwnKeychainServices(kind);
  for (const auto& prefix : runtimes::RuntimeOwnAuthCommands(kind)) {
    auto pw = split(prefix);
    if (argv.size() <= pw.size() || !std::equal(pw.begin(), pw.end(), argv.begin())) continue;
    // The value of the prefix's last option, then only -s SERVICE and -w.
    if (argv[pw.size()].empty() || argv[pw.size()][0] == '-') return false;
    bool service = false;
    for (std::size_t i = pw.size() + 1; i < argv.size(); ++i) {
      if (argv[i] == "-w") continue;
      if ((argv[i] == "-s" || argv[i] == "-a") && i + 1 < argv.size()) {
        if (argv[i] == "-s") {
          std::string v = base::AsciiLower(argv[i + 1]);
          for (const auto& svc : services) service = service || v.find(base::AsciiLower(svc)) != std::string::npos;
        }
        ++i;
        continue;
      }
      return false;
    }
    return service;
  }
  return false;
}

bool IsSysopsHead(std::string_view head) {
  static const char* const kHeads[] = {"nginx",    "certbot", "ufw",     "pfctl",     "iptables",
                                       "crontab",  "useradd", "systemctl", "launchctl", "brew"};
  for (const char* h : kHeads) {
    if (head == h) return true;
  }
  return false;
}

}  // namespace enforce
