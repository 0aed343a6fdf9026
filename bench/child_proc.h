// Starting and stopping the helper programs of a benchmark (a fake gateway,
// the agent, a reference loop) as child processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct Proc {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output, when piped
};

// Runs argv[0] (a path) with exactly `env`; its standard output is piped to
// `out` or, like its standard error, sent to /dev/null.
inline Proc Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipe_out) {
  int fds[2] = {-1, -1};
  if (pipe_out && ::pipe(fds) != 0) std::abort();
  Proc p;
  p.pid = ::fork();
  if (p.pid == 0) {
    if (pipe_out) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(argv[0].c_str(), a.data(), e.data());
    ::_exit(127);
  }
  if (pipe_out) {
    ::close(fds[1]);
    p.out = ::fdopen(fds[0], "r");
  }
  return p;
}

// Sends `sig` and waits for the child; its wait status (-1 when none ran).
inline int Stop(Proc& p, int sig = SIGTERM) {
  if (p.pid <= 0) return -1;
  int status = 0;
  ::kill(p.pid, sig);
  ::waitpid(p.pid, &status, 0);
  if (p.out) ::fclose(p.out);
  p = Proc{};
  return status;
}

}  // namespace bench
