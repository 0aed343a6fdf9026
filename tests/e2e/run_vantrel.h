// Running the built vantrel program in an empty environment, for the
// end-to-end tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/direct_start.h"

namespace e2e {

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a shell command line to its end, its streams left as they are; the
// exit code, -1 when it was ended by a signal or could not be started.
inline int RunShell(const std::string& cmd) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", cmd};
  spec.in = spec.out = spec.err = platform::Stdio::Inherit();
  auto child = platform::StartDirect(spec);
  if (!child.ok()) return -1;
  auto status = (*child)->Wait();
  return status.ok() ? status->code : -1;
}

// `word` quoted for /bin/sh.
inline std::string ShellWord(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The sanitizers' settings of the test's own environment (ASAN_OPTIONS and
// its kin, as NAME=value), for a program started with an environment built
// by hand: without them a sanitizer-built program runs with the runtime's
// defaults, the leak check at every exit among them, which the end-to-end
// and peer tests turn off.
inline std::vector<std::string> SanitizerEnv() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

// `env` with the sanitizers' settings added.
inline std::vector<std::string> WithSanitizerEnv(std::vector<std::string> env) {
  for (auto& e : SanitizerEnv()) env.push_back(std::move(e));
  return env;
}

// The start of a shell command line that runs a program with only PATH,
// HOME=<dir>, the configuration root <dir>/state and the sanitizers'
// settings in its environment ("env -i ... "; the caller adds its own
// NAME=value words and the program).
inline std::string EmptyEnvCommand(const std::string& dir) {
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + dir + " MARROWBAY_CONFIG_DIR=" + dir + "/state ";
  for (const auto& e : SanitizerEnv()) cmd += ShellWord(e) + " ";
  return cmd;
}

// Runs `vantrel <args>` with only PATH, HOME=<dir>, the configuration root
// <dir>/state, the sanitizers' settings and the `env` assignments ("NAME=value ...") in its
// environment; both streams pass through files in `dir`. A run that hangs
// is killed after two minutes (exit code 137), so that a test fails rather
// than blocks.
inline Outcome RunVantrel(const std::string& dir, const std::string& env, const std::string& args) {
  const std::string cmd = EmptyEnvCommand(dir) + env + " timeout -s KILL 120 " VANTREL_BIN " " + args + " >" + dir + "/out 2>" + dir + "/err";
  Outcome o;
  o.code = RunShell(cmd);
  o.out = ReadFile(dir + "/out");
  o.err = ReadFile(dir + "/err");
  return o;
}

}  // namespace e2e
