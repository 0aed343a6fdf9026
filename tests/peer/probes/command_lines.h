// The command lines our adapters build for a run, and the options a
// program's help page defines, so that the two can be compared: against
// the real programs (probes_peer_test.cpp) and against help pages recorded
// from them (recorded_help_test.cpp).
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtimes/adapter.h"
#include "runtimes/spec_adapter.h"

namespace probes {

// The options a help page defines: on every line indented by at most six
// blanks whose first non-blank character is "-", the leading run of option
// names ("-c, --continue", "--tools, -t <tools>", "--allowedTools,
// --allowed-tools <tools...>"). Description lines are indented further, so
// an option they mention, even at the start of a wrapped line, does not count.
inline std::set<std::string> HelpFlags(const std::string& help) {
  std::set<std::string> flags;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(' ') > 6) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (w.size() < 2 || w[0] != '-') break;
      const bool more = w.back() == ',';
      w = w.substr(0, w.find_first_of(",<[="));
      if (w.size() > 1 && w != "--") flags.insert(w);
      if (!more) break;
    }
  }
  return flags;
}

// The option names of a command line, up to a "--" that ends options;
// "--name=value" counts as --name, a lone "-" (standard input) is no option.
inline std::vector<std::string> CommandFlags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    out.push_back(a.substr(0, a.find('=')));
  }
  return out;
}

inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// The permission arguments of a turn with the given tiers, the way the
// permission layer builds them (the combined form when the adapter offers a
// non-empty one, else the write form and the exec form), then the tool
// server's registration and the native deny arguments.
inline std::vector<std::string> RunArguments(const runtimes::RuntimeAdapter& a, bool write, bool exec,
                                             const std::string& mcpConfig) {
  std::vector<std::string> args;
  const auto* combined = runtimes::As<runtimes::CombinedPermCapable>(a);
  std::vector<std::string> both = combined ? combined->CombinedPermArgs(write, exec).args : std::vector<std::string>{};
  if (!both.empty()) {
    args = both;
  } else {
    args = a.WriteModeArgs(write).args;
    auto e = runtimes::ExecArgsFor(a, exec).args;
    args.insert(args.end(), e.begin(), e.end());
  }
  if (const auto* mcp = runtimes::As<runtimes::MCPCapable>(a)) {
    auto m = mcp->MCPArgs(mcpConfig, {"vantrel", {"tool-server"}});
    if (m.cleanup) m.cleanup();
    args.insert(args.end(), m.args.begin(), m.args.end());
  }
  if (const auto* deny = runtimes::As<runtimes::NativeToolDenyCapable>(a)) {
    auto d = deny->NativeToolDenyArgs({"WebFetch"});
    args.insert(args.end(), d.args.begin(), d.args.end());
  }
  return args;
}

// The argument lists a turn may hand this adapter: every tier granted, and
// the read-only arguments a table-driven kind declares.
inline std::vector<std::vector<std::string>> PermissionVariants(const runtimes::RuntimeAdapter& a,
                                                                const std::string& mcpConfig) {
  std::vector<std::vector<std::string>> v = {RunArguments(a, true, true, mcpConfig)};
  if (const auto* spec = dynamic_cast<const runtimes::SpecAdapter*>(&a)) {
    if (!spec->Spec().ReadArgs.empty() && spec->Spec().ReadArgs != v.front()) v.push_back(spec->Spec().ReadArgs);
  }
  return v;
}

// Every command line of a plain run the adapter builds: for each permission
// variant, a run read as a whole, a streamed run and a resumed one (the last
// two where the adapter offers them). The first is the plain run with every
// tier granted.
inline std::vector<std::vector<std::string>> RunCommandLines(const runtimes::RuntimeAdapter& a,
                                                             const std::string& bin, const std::string& dir,
                                                             const std::string& mcpConfig) {
  std::vector<std::vector<std::string>> out;
  platform::CancelToken ctx;
  for (const auto& perm : PermissionVariants(a, mcpConfig)) {
    for (int variant = 0; variant < 3; ++variant) {
      runtimes::RunSpec spec;
      spec.Bin = bin;
      spec.Dir = dir;
      spec.Text = "修一下登录页的按钮";
      spec.Extra = perm;
      if (variant == 1) {
        if (!a.SupportsStream()) continue;
        spec.Stream = true;
      }
      if (variant == 2) {
        if (!a.SupportsResume()) continue;
        spec.Resume = "0f6c2a52-5a40-4d7c-9d55-6a3c3b0e9b11";
      }
      out.push_back(a.Command(ctx, spec).args);
    }
  }
  return out;
}

// The options of `args` that the help page of `sub` does not define; the
// subcommand itself must lead the command line, else the whole line is
// answered as unlisted.
inline std::vector<std::string> UnlistedOptions(const std::vector<std::string>& args,
                                                const std::vector<std::string>& sub,
                                                const std::set<std::string>& listed) {
  if (args.size() < sub.size() || !std::equal(sub.begin(), sub.end(), args.begin())) {
    return {"(the command line does not start with `" + Joined(sub) + "`)"};
  }
  std::vector<std::string> rest(args.begin() + static_cast<long>(sub.size()), args.end());
  std::vector<std::string> missing;
  for (const auto& flag : CommandFlags(rest)) {
    if (!listed.count(flag)) missing.push_back(flag);
  }
  return missing;
}

}  // namespace probes
