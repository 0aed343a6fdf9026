/*
 * Decides which Python can import a module, and fills a separate virtual environment when none
 * can. All paths derive from the system and the user's home, and an unknown home passes through
 * them as an empty string. A probe asks the environment's interpreter, then the host's, and goes
 * through the import memo. An install runs in fixed steps, each needing the one before: host
 * Python, environment, pip, package.
 */
#include "provision/python_env.h"

#include <filesystem>

#include "platform/file.h"
#include "provision/machine.h"
#include "provision/probe.h"
#include "provision/toolchain_roots.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

using std::chrono::seconds;

// An empty path, a failed lookup and a folder all give false; the empty path is what
// ManagedPythonExe returns without a home.
bool IsFile(const std::string& p) {
  if (p.empty()) return false;
  auto st = platform::StatPath(p);
  return st.ok() && st->kind != platform::EntryKind::kDir;
}

// Keeps the kind of the cause, so callers can still tell failures apart after the text is
// extended.
base::Error Wrapf(const std::string& text, const base::Error& cause) {
  return base::Error::New(text + cause.message(), cause.kind());
}

}  // namespace

// An empty root must stay empty, or the join would yield a path without its root. The separators
// follow the given system, not the one running.
std::string ManagedPythonEnvDirFor(platform::Os os, const std::string& home) {
  std::string root = ManagedToolchainsRootFor(os, home);
  if (root.empty()) return {};
  return JoinForOS(os, {root, "python-packages"});
}

std::string ManagedPythonBinDirFor(platform::Os os, const std::string& home) {
  std::string env = ManagedPythonEnvDirFor(os, home);
  if (env.empty()) return {};
  return JoinForOS(os, {env, os == platform::Os::kWindows ? "Scripts" : "bin"});
}

std::string ManagedPythonEnvDir() { return ManagedPythonEnvDirFor(M().Os(), UserHomeForToolchains()); }
std::string ManagedPythonBinDir() { return ManagedPythonBinDirFor(M().Os(), UserHomeForToolchains()); }

std::string ManagedPythonExe() {
  std::string bin = ManagedPythonBinDir();
  if (bin.empty()) return {};
  return JoinForOS(M().Os(), {bin, M().Os() == platform::Os::kWindows ? "python.exe" : "python"});
}

std::string HostPythonExe() {
  for (const char* name : {"python3", "python"}) {
    auto p = LookPath(name);
    // A result of blanks only counts as not found, and the next name is tried.
    if (p.ok() && !vocab::text::TrimSpace(*p).empty()) return *p;
  }
  return {};
}

namespace {

// The module name is pasted into the program text, so it must be a plain, possibly dotted, module
// name. A module without __version__ prints an empty line and still counts as imported.
VersionRun ImportModuleRun(const std::string& python, const std::string& module) {
  platform::CancelToken ctx;
  std::string prog = "import " + module + " as _m; print(getattr(_m,'__version__',''))";
  // Only standard output is the answer; warnings on standard error are not.
  CommandRun r = RunStdoutOnly(ctx, {python, "-c", prog}, seconds(60));
  VersionRun v;
  // Separates "no" from "no answer": a missing module makes Python exit with 1, which is answered
  // but not ok, while a timeout or a negative exit code is neither.
  v.answered = !r.timedOut && r.exitCode >= 0;
  v.ok = !r.err;
  if (r.err) v.said = r.err.message();
  else v.version = std::string(vocab::text::TrimSpace(r.output));
  return v;
}

// An import remembered for an unchanged interpreter, a failed one too when
// the interpreter answered (the module is not there); one stopped or not
// started is asked again.
base::Result<std::string> ImportedModule(const std::string& python, const std::string& module) {
  // The key holds both interpreter and module, so the same package in the environment and in the
  // host's Python is remembered apart.
  VersionRun r = ModuleProbeMemo().Get(
      ProbeMemoKey("import", python, {module}), python, [&] { return ImportModuleRun(python, module); },
      [](const VersionRun& v) { return v.answered; });
  if (!r.ok) return base::Error::New(r.said);
  return r.version;
}

}  // namespace

// Starts the interpreter on each call; it neither reads nor fills the memo.
base::Result<std::string> ImportModule(const std::string& python, const std::string& module) {
  VersionRun r = ImportModuleRun(python, module);
  if (!r.ok) return base::Error::New(r.said);
  return r.version;
}

EnvStatus ProbeModule(const std::string& name, const ModuleProbeConfig& config) {
  EnvStatus s;
  s.Name = name;
  // A missing interpreter or a failed import here is not reported; the probe goes on to the host's
  // Python.
  if (std::string venv = ManagedPythonExe(); IsFile(venv)) {
    if (auto v = ImportedModule(venv, config.Module); v.ok()) {
      s.Installed = s.Satisfied = true;
      s.State = kEnvAvailableManagedRuntime;
      s.Source = kSourceManagedRuntime;
      s.Version = *v;
      s.BinaryPath = venv;
      s.Why = "由 MarrowBay 自管 venv 满足：" + ManagedPythonEnvDir();
      return s;
    }
  }
  std::string host = HostPythonExe();
  if (host.empty()) {
    s.State = kBlockedEnvironment;
    s.Why = "机器上没有 python3 —— 先补 Base 的 python，再谈这个包";
    return s;
  }
  // Set before the import, so a module that still has to be installed also reports the host as its
  // source.
  s.Source = kSourceHost;
  if (auto v = ImportedModule(host, config.Module); v.ok()) {
    s.Installed = s.Satisfied = true;
    s.State = kEnvReady;
    s.Version = *v;
    s.BinaryPath = host;
    s.Why = "系统 Python 里已经有了 —— 不重复装";
    return s;
  }
  s.State = kEnvBootstrappableUserspace;
  s.Why = host + " 里 import " + config.Module + " 失败 —— 装进自管 venv 即可（不动系统 Python）";
  return s;
}

base::Error EnsureVenvPip(const std::string& python) {
  platform::CancelToken ctx;
  if (!RunCaptured(ctx, {python, "-m", "pip", "--version"}, seconds(60)).err) return {};
  // One budget of 180 seconds for both runs below: if ensurepip takes 170, the check after it gets
  // 10.
  const auto deadline = std::chrono::steady_clock::now() + seconds(180);
  auto left = [&] {
    // Past the deadline this gives 1 ms, so the limit is never zero or negative.
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  CommandRun r = RunCaptured(ctx, {python, "-m", "ensurepip", "--upgrade"}, left());
  if (!r.err) r = RunCaptured(ctx, {python, "-m", "pip", "--version"}, left());
  if (!r.err) return {};
  // Two steps up from the interpreter: <venv>/bin/python gives <venv>, the folder the message says
  // to delete.
  std::filesystem::path venv = std::filesystem::path(python).parent_path().parent_path();
  return base::Error::New("自管 venv 里没有 pip，ensurepip 也补不上（" + python +
                          "）—— 多半是系统没装 python3-venv：Debian/Ubuntu 上 `apt-get install -y python3-venv "
                          "python3-pip`，然后删掉 " + venv.string() + " 让执行体重建 venv");
}

// Remembered imports are not forgotten here; that is left to ForgetToolProbes.
base::Error InstallModule(const ModuleProbeConfig& config, const InstallOutput& output) {
  std::string host = HostPythonExe();
  if (host.empty()) {
    return base::Error::New("机器上没有 python3，装不了 " + config.PipPackage + " —— 先补 Base 的 python");
  }
  std::string venv = ManagedPythonEnvDir();
  if (venv.empty()) return base::Error::New("算不出自管 venv 目录（拿不到用户目录）");
  platform::CancelToken ctx;
  std::string py = ManagedPythonExe();
  // An existing interpreter means the environment is reused; without one it is created, even if
  // its folder is already there.
  if (!IsFile(py)) {
    CommandRun r = RunToInstallOutput(ctx, {host, "-m", "venv", venv}, seconds(300), output);
    if (r.err) return Wrapf("建自管 venv 失败（" + host + " -m venv " + venv + "）：", r.err);
  }
  if (auto e = EnsureVenvPip(py)) return e;
  // Running pip through the environment's own interpreter is what puts the package there.
  CommandRun r =
      RunToInstallOutput(ctx, {py, "-m", "pip", "install", "--disable-pip-version-check", config.PipPackage}, seconds(900),
                         output);
  if (r.err) return Wrapf("装 " + config.PipPackage + " 进自管 venv 失败：", r.err);
  return {};
}

}  // namespace provision
