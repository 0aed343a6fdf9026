// Starting the fake Runtime programs from tests with plain fork/exec and
// pipes. Header-only; POSIX.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace fakert {

using Env = std::map<std::string, std::string>;

// The folder of the fake programs.
inline std::string Dir() { return VT_FAKE_RUNTIMES_DIR; }
// The path of one fake program ("claude", "codex", ...).
inline std::string Path(const std::string& program) { return Dir() + "/" + program; }

// A started process with its three pipes (our ends).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

struct Result {
  std::string out;
  std::string err;
  int code = -1;  // exit code, or -1 when ended by a signal
};

// Starts exe with args. The environment is ours without any VT_FAKE_*
// variable (so a test never inherits a scenario), with env laid over it.
// The working folder is cwd when not empty.
inline Child Start(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                   const std::string& cwd = "") {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key.rfind("VT_FAKE_", 0) == 0 || env.count(key) != 0) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvs = {exe};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvs) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(pout, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(perr, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // posix_spawn rather than fork: copying a large (sanitised) test process
  // for every start costs as much as the fake itself.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The test ignores SIGPIPE (see Finish); the child gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  if (rc != 0) {
    close(pin[1]);
    close(pout[0]);
    close(perr[0]);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  return Child{pid, pin[1], pout[0], perr[0]};
}

// Writes stdinText, closes standard input, reads both outputs to their end
// (10 s without any output ends the wait) and reaps the child. SIGPIPE is
// ignored in the calling process from then on, so that a child that ends
// without reading its input cannot kill the test.
inline Result Finish(Child c, const std::string& stdinText = "") {
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < stdinText.size()) {
    ssize_t n = write(c.in, stdinText.data() + off, stdinText.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(c.in);
  Result r;
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(c.pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs one fake program to its end.
inline Result Run(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                  const std::string& stdinText = "", const std::string& cwd = "") {
  return Finish(Start(Path(program), args, env, cwd), stdinText);
}

}  // namespace fakert
