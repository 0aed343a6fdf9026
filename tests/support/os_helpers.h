// Helpers the unit tests share for what they ask of the system: a variable
// of the environment set for a while, a fresh temporary folder, the pid of
// a process that has ended and a process that runs for as long as a test
// needs it. Everything goes through the platform layer.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/std_streams.h"

namespace vt_test {

// Sets (or, with no value, removes) a variable of the environment until
// the end of the scope, then puts back what was there. Tests run on one
// thread.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Put(value);
  }
  ~ScopedEnv() { Put(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Put(const std::optional<std::string>& value) {
    if (value) {
      (void)platform::SetEnvBeforeThreads(name_, *value);
    } else {
      (void)platform::UnsetEnvBeforeThreads(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Sets or removes a variable for the rest of the test program.
inline void SetEnv(const std::string& name, const std::string& value) {
  (void)platform::SetEnvBeforeThreads(name, value);
}
inline void UnsetEnv(const std::string& name) { (void)platform::UnsetEnvBeforeThreads(name); }

// A new empty folder in the system's temporary folder, named PREFIX and a
// random part; empty when none could be made.
inline std::string MakeTempFolder(const std::string& prefix) {
  auto dir = platform::MakeTempDir(platform::TempDir(), prefix);
  return dir.ok() ? *dir : std::string();
}

// A program that ends at once (`quick`) or runs for about a minute, for
// tests that need a process of their own.
inline platform::ProcessSpec SmallProgram(bool quick) {
  platform::ProcessSpec spec;
  if (platform::HostOs() == platform::Os::kWindows) {
    spec.program = "cmd.exe";
    spec.args = quick ? std::vector<std::string>{"/c", "exit 0"}
                      : std::vector<std::string>{"/c", "ping -n 60 127.0.0.1 >nul"};
  } else {
    spec.program = quick ? "true" : "sleep";
    if (!quick) spec.args = {"60"};
  }
  return spec;
}

// The pid of a child that has ended and been waited for; -1 when none
// could be started.
inline platform::Pid EndedPid() {
  auto proc = platform::StartProcess(SmallProgram(true));
  if (!proc.ok()) return -1;
  const platform::Pid pid = (*proc)->pid();
  (void)(*proc)->Wait();
  return pid;
}

// A process that runs until the object is dropped (its tree is stopped
// then); pid() is -1 when it could not be started.
class RunningProcess {
 public:
  RunningProcess() {
    auto proc = platform::StartProcess(SmallProgram(false));
    if (proc.ok()) proc_ = std::move(*proc);
  }
  platform::Pid pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  std::unique_ptr<platform::Process> proc_;
};

}  // namespace vt_test
