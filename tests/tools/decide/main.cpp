// decide: prints the class, the decision and the needs of command lines, as
// JSON, for a workspace, granted tiers, a working folder and a lookup
// environment.
//
//   vt_decide [flags] COMMAND...      one command line (the words joined)
//   vt_decide [flags] --cases FILE    a JSON list of cases ("-" reads stdin);
//                                     each case is a command string or an
//                                     object with "cmd" and any of the flag
//                                     names below as keys
// Flags: --workspace DIR, --grants t1,t2, --cwd DIR, --runtime-kind KIND,
//        --system-targets a,b, --system-paths p1,p2, --search-dirs d1,d2
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "vocab/command_decision.h"

namespace {

struct Setup {
  std::string workspace, cwd, runtime_kind;
  std::vector<std::string> grants, system_targets, system_paths, search_dirs;
};

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool SetField(Setup* s, const std::string& name, const std::string& value) {
  if (name == "workspace") s->workspace = value;
  else if (name == "cwd") s->cwd = value;
  else if (name == "runtime-kind") s->runtime_kind = value;
  else if (name == "grants") s->grants = SplitComma(value);
  else if (name == "system-targets") s->system_targets = SplitComma(value);
  else if (name == "system-paths") s->system_paths = SplitComma(value);
  else if (name == "search-dirs") s->search_dirs = SplitComma(value);
  else return false;
  return true;
}

base::Json Decide(const std::string& cmd, const Setup& s) {
  vocab::GrantedTiers granted;
  for (const auto& g : s.grants) granted[g] = true;
  vocab::CommandEnv env;
  env.workspace_root = s.workspace;
  env.runtime_kind = s.runtime_kind;
  env.search_dirs = s.search_dirs;
  vocab::Scope scope = vocab::NewScopeWith(s.workspace, "decide", s.system_targets, s.system_paths);
  vocab::Decision d = vocab::DecideRuntimeCommand(cmd, granted, env, scope, s.cwd);
  base::Json out = base::Json::object();
  out["command"] = cmd;
  out["class"] = d.command_class.str();
  out["verdict"] = d.verdict;
  out["capability"] = d.capability.str();
  out["tier"] = d.tier.str();
  out["subject"] = d.subject;
  out["why"] = d.why;
  out["scope_violation"] = d.scope_violation;
  // The tiers the user could grant to let it run: none when it is allowed
  // already or when no grant would do.
  base::Json needs = base::Json::array();
  if (d.verdict == vocab::verdict::kNeedGrant && !d.tier.empty()) needs.push_back(d.tier.str());
  out["needs"] = needs;
  return out;
}

int Usage(const char* msg) {
  std::fprintf(stderr, "decide: %s\nusage: vt_decide [--workspace DIR] [--grants t1,t2] [--cwd DIR] "
                       "[--runtime-kind K] [--system-targets a,b] [--system-paths p,q] [--search-dirs d,e] "
                       "(COMMAND... | --cases FILE)\n", msg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  std::string cases_file;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) words.emplace_back(argv[i]);
      break;
    }
    if (a.rfind("--", 0) == 0 && words.empty()) {
      std::string name = a.substr(2), value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return Usage(("flag --" + name + " needs a value").c_str());
      }
      if (name == "cases") {
        cases_file = value;
      } else if (!SetField(&setup, name, value)) {
        return Usage(("unknown flag --" + name).c_str());
      }
      continue;
    }
    words.push_back(a);
  }
  if (cases_file.empty()) {
    if (words.empty()) return Usage("no command given");
    std::string cmd;
    for (const auto& w : words) cmd += (cmd.empty() ? "" : " ") + w;
    std::cout << base::WriteJsonIndentLine(Decide(cmd, setup));
    return 0;
  }
  std::string text;
  if (cases_file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto r = platform::ReadFile(cases_file);
    if (!r.ok()) return Usage(("cannot read " + cases_file + ": " + r.error().message()).c_str());
    text = *r;
  }
  auto doc = base::ParseJson(text);
  if (!doc.ok() || !doc->is_array()) return Usage("the cases must be a JSON list");
  base::Json out = base::Json::array();
  for (const auto& c : *doc) {
    Setup s = setup;
    std::string cmd;
    if (c.is_string()) {
      cmd = c.get<std::string>();
    } else if (c.is_object() && c.contains("cmd") && c["cmd"].is_string()) {
      cmd = c["cmd"].get<std::string>();
      for (const auto& [k, v] : c.items()) {
        if (k == "cmd") continue;
        std::string value;
        if (v.is_string()) {
          value = v.get<std::string>();
        } else if (v.is_array()) {
          for (const auto& e : v) {
            if (e.is_string()) value += (value.empty() ? "" : ",") + e.get<std::string>();
          }
        }
        if (!SetField(&s, k, value)) return Usage(("unknown case key " + k).c_str());
      }
    } else {
      return Usage("a case is a command string or an object with \"cmd\"");
    }
    out.push_back(Decide(cmd, s));
  }
  std::cout << base::WriteJsonIndentLine(out);
  return 0;
}
