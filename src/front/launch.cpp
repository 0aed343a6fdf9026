// Starting a program that outlives this one (the browser for `open`).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/quote.h"
#include "front/console.h"

extern char** environ;

namespace front {

base::Error LaunchDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("没有要启动的程序", "invalid");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own session: a Ctrl-C in this terminal does not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error::FromErrno(rc, "exec: " + base::Quote(argv[0]));
  // Reap it if it ends quickly (openers usually hand over and exit); a
  // slower one is left to the system when this short-lived command ends.
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) break;
    ::usleep(10000);
  }
  return {};
}

}  // namespace front
