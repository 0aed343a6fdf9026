// Running the built vantrel program in an empty environment, for the
// end-to-end tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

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

// Runs `vantrel <args>` with only PATH, HOME=<dir>, the configuration root
// <dir>/state and the `env` assignments ("NAME=value ...") in its
// environment; both streams pass through files in `dir`. A run that hangs
// is killed after two minutes (exit code 137), so that a test fails rather
// than blocks.
inline Outcome RunVantrel(const std::string& dir, const std::string& env, const std::string& args) {
  const std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + dir + " MARROWBAY_CONFIG_DIR=" + dir + "/state " + env +
                          " timeout -s KILL 120 " VANTREL_BIN " " + args + " >" + dir + "/out 2>" + dir + "/err";
  Outcome o;
  o.code = RunShell(cmd);
  o.out = ReadFile(dir + "/out");
  o.err = ReadFile(dir + "/err");
  return o;
}

}  // namespace e2e
