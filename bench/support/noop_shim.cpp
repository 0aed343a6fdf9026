// The floor of any command shim: it only hands itself over to the program
// of its own name in the folder VT_NOOP_REAL_DIR, as the exec guard's
// program does once it has judged a command (the same platform call: on
// POSIX the program replaces this one, on Windows it is started and waited
// for). Linked statically, as that program is.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/arguments.h"
#include "platform/exec.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  const char* dir = std::getenv("VT_NOOP_REAL_DIR");
  const std::string& self = args[0];
  const std::size_t slash = self.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
  const base::Error err = platform::ExecReplace(std::string(dir ? dir : "/usr/bin") + "/" + name, args);
  std::fprintf(stderr, "noop_shim: %s\n", err.message().c_str());
  return 127;
}
