// Starting the fake Runtime programs from tests with plain fork/exec and
// pipes. Header-only; POSIX.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  return Child{pid, pin[1], pout[0], perr[0]};
}

// Writes stdinText, closes standard input, reads both outputs to their end
// (10 s without any output ends the wait) and reaps the child.
inline Result Finish(Child c, const std::string& stdinText = "") {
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
