// Running the built vantrel program in an empty environment, for the
// end-to-end tests.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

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

// Runs `vantrel <args>` with only PATH, HOME=<dir>, the configuration root
// <dir>/state and the `env` assignments ("NAME=value ...") in its
// environment; both streams pass through files in `dir`. A run that hangs
// is killed after two minutes (exit code 137), so that a test fails rather
// than blocks.
inline Outcome RunVantrel(const std::string& dir, const std::string& env, const std::string& args) {
  const std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + dir + " MARROWBAY_CONFIG_DIR=" + dir + "/state " + env +
                          " timeout -s KILL 120 " VANTREL_BIN " " + args + " >" + dir + "/out 2>" + dir + "/err";
  const int status = std::system(cmd.c_str());
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(dir + "/out");
  o.err = ReadFile(dir + "/err");
  return o;
}

}  // namespace e2e
