// Starting the fake Runtime programs from tests as direct children with
// pipes. Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/direct_start.h"
#include "platform/process.h"
#include "platform/std_streams.h"

namespace fakert {

using Env = std::map<std::string, std::string>;

// The folder of the fake programs.
inline std::string Dir() { return VT_FAKE_RUNTIMES_DIR; }
// The path of one fake program ("claude", "codex", ...).
inline std::string Path(const std::string& program) { return Dir() + "/" + program; }

// A started process with its three pipes (our ends).
struct Child {
  std::unique_ptr<platform::DirectProcess> process;
  platform::Pid pid = -1;
  std::unique_ptr<platform::PipeEnd> in, out, err;
};

struct Result {
  std::string out;
  std::string err;
  int code = -1;  // exit code, or -1 when ended by a signal
};

// Starts exe with args. The environment is ours without any VT_FAKE_*
// variable (so a test never inherits a scenario), with env laid over it.
// The working folder is cwd when not empty. A direct start rather than one
// with a keeper: a start costs about what the fake itself costs.
inline Child Start(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                   const std::string& cwd = "") {
  std::vector<std::string> envs;
  for (const std::string& kv : platform::Environ()) {
    std::string key = kv.substr(0, kv.find('='));
    if (key.rfind("VT_FAKE_", 0) == 0 || env.count(key) != 0) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  platform::ProcessSpec spec;
  spec.program = exe;
  spec.args = args;
  spec.env = std::move(envs);
  spec.dir = cwd;
  spec.in = platform::Stdio::Pipe();
  spec.out = platform::Stdio::Pipe();
  spec.err = platform::Stdio::Pipe();
  auto started = platform::StartDirect(spec);
  if (!started.ok()) throw std::runtime_error("cannot start " + exe + ": " + started.error().message());
  Child c;
  c.process = std::move(*started);
  c.pid = c.process->pid();
  c.in = c.process->TakeStdin();
  c.out = c.process->TakeStdout();
  c.err = c.process->TakeStderr();
  return c;
}

// Writes stdinText, closes standard input, reads both outputs to their end
// (10 s without any output ends the wait) and reaps the child. A child that
// ends without reading its input fails the write, never the test.
inline Result Finish(Child c, const std::string& stdinText = "") {
  platform::IgnoreBrokenPipe();
  (void)c.in->Write(stdinText);
  c.in->Close();
  Result r;
  std::vector<platform::PipeEnd*> open = {c.out.get(), c.err.get()};
  std::vector<std::string*> sinks = {&r.out, &r.err};
  char buf[65536];
  while (!open.empty()) {
    auto ready = platform::WaitReadableAny(open, std::chrono::seconds(10));
    if (!ready.ok() || std::find(ready->begin(), ready->end(), true) == ready->end()) break;
    for (std::size_t i = ready->size(); i-- > 0;) {
      if (!(*ready)[i]) continue;
      auto n = open[i]->Read(buf, sizeof buf);
      if (n.ok() && *n > 0) {
        sinks[i]->append(buf, *n);
      } else {
        open[i]->Close();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        sinks.erase(sinks.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  c.out.reset();
  c.err.reset();
  auto status = c.process->Wait();
  r.code = status.ok() ? status->code : -1;
  return r;
}

// Runs one fake program to its end.
inline Result Run(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                  const std::string& stdinText = "", const std::string& cwd = "") {
  return Finish(Start(Path(program), args, env, cwd), stdinText);
}

}  // namespace fakert
