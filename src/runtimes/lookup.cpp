/*
 * Turns a command name into a program path, then runs that program's version command to fill a
 * RuntimeHealth. Detection comes first and ends the probe when it fails. After that the path,
 * arguments and environment form a key into two memos shared by the process, and a child process
 * is started when neither has an answer. The trimmed output is checked for a module load fault and
 * parsed by the adapter.
 */
#include "runtimes/lookup.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file_memo.h"
#include "base/text.h"
#include "platform/agent_path.h"
#include "platform/process.h"
#include "runtimes/child_env.h"
#include "runtimes/install_checks.h"
#include "runtimes/version_memo.h"

namespace runtimes {
namespace {

// A slash marks a path on both kinds of system. A backslash does so on Windows alone, since
// elsewhere it is an ordinary character in a file name.
bool HoldsSeparator(std::string_view s, platform::Os os) {
  if (s.find('/') != std::string_view::npos) return true;
  return os == platform::Os::kWindows && s.find('\\') != std::string_view::npos;
}

// An unset variable and an empty one give the same empty string.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// Built at the first call and shared by all callers. ProbeRuntimeWithin lets in clean runs only.
base::FileMemo<ProbeRun>& VersionRunMemo() {
  static base::FileMemo<ProbeRun> memo(std::chrono::hours(1));
  return memo;
}

// Holds runs that hit their time limit, for two minutes instead of an hour, so that a slow start
// is not taken as lasting.
base::FileMemo<ProbeRun>& SlowVersionRunMemo() {
  static base::FileMemo<ProbeRun> memo(std::chrono::minutes(2));
  return memo;
}

base::FileMemo<ProbeRun>& StatusRunMemo() {
  static base::FileMemo<ProbeRun> memo(std::chrono::seconds(20));
  return memo;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys.
// Empty optional strings are left out, while the flags and elapsed_ms are written even when false
// or zero.
nlohmann::ordered_json RuntimeHealthToJson(const RuntimeHealth& h) {
  nlohmann::ordered_json j;
  j["kind"] = h.Kind;
  j["adapter"] = h.Adapter;
  j["bin"] = h.Bin;
  if (!h.Path.empty()) j["path"] = h.Path;
  j["installed"] = h.Installed;
  if (!h.Version.empty()) j["version"] = h.Version;
  if (!h.RawVersion.empty()) j["raw_version"] = h.RawVersion;
  j["healthy"] = h.Healthy;
  if (!h.Err.empty()) j["error"] = h.Err;
  j["elapsed_ms"] = h.ElapsedMS;
  if (!h.UnlinkedPath.empty()) j["unlinked_path"] = h.UnlinkedPath;
  if (!h.StartFault.empty()) j["start_fault"] = h.StartFault;
  return j;
}

base::Result<std::string> DetectRuntimeIn(std::string_view executable, std::string_view pathList,
                                          platform::Os os, std::string_view pathext) {
  std::string_view name = base::Trim(executable);
  if (name.empty()) return base::Error::New("本机找不到可执行的 Runtime", "runtime_not_found");
  auto found = platform::LookPath(name, pathList, os, pathext);
  if (!found.ok()) {
    base::Error err = found.error();
    if (HoldsSeparator(name, os)) {
      // A path that exists but cannot be run is a refusal, not an absence.
      std::error_code ec;
      auto st = std::filesystem::status(std::string(name), ec);
      // A folder or a missing file keeps the error of LookPath. Only a regular file is turned into
      // EACCES.
      if (!ec && std::filesystem::is_regular_file(st)) {
        err = base::Error::FromErrno(EACCES, "exec: \"" + std::string(name) + "\": permission denied");
      }
    }
    return ClassifyExecError(err);
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(*found, ec);
  if (ec) return *found;
  // Normalizing works on the text alone: /a/./claude becomes /a/claude, and a symbolic link keeps
  // its own path.
  return abs.lexically_normal().string();
}

base::Result<std::string> DetectRuntime(std::string_view executable) {
  return DetectRuntimeIn(executable, platform::WithAgentPathPrefixes(EnvOr("PATH")), platform::HostOs(), EnvOr("PATHEXT"));
}

RuntimeHealth ProbeRuntime(const platform::CancelToken& ctx, const RuntimeAdapter& adapter,
                           std::string_view executable, const ProbeWrap& wrap) {
  return ProbeRuntimeWithin(ctx, adapter, executable, kVersionProbeLimit, wrap);
}

RuntimeHealth ProbeRuntimeWithin(const platform::CancelToken& ctx, const RuntimeAdapter& adapter,
                                 std::string_view executable, std::chrono::milliseconds limit,
                                 const ProbeWrap& wrap) {
  const auto start = std::chrono::steady_clock::now();
  // On a memo hit this measures the lookup, not the run that first gave the answer.
  auto elapsed = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  RuntimeHealth h;
  h.Adapter = adapter.Name();
  h.Bin = std::string(executable);

  auto path = DetectRuntime(executable);
  if (!path.ok()) {
    h.Err = path.error().message();
    std::string u = LookupUnlinkedInstall(base::Trim(executable));
    if (!u.empty()) {
      h.Err += "（其实它装着，只是没进 PATH：" + u + "；把它链进 PATH，或用 --runtime-bin 指定这个路径）";
      h.UnlinkedPath = u;
    }
    h.ElapsedMS = elapsed();
    return h;
  }
  h.Path = *path;
  h.Installed = true;
  h.StartFault = StaticStartupFault(h.Path);

  const std::vector<std::string> args = adapter.VersionArgs();
  if (args.empty()) {
    h.Err = "这家 Runtime 没有声明版本命令，版本未知（不猜）";
    h.ElapsedMS = elapsed();
    return h;
  }

  // The version of an unchanged program run the same way is asked once per
  // process; only a clean run is kept (a failed or stopped one is asked
  // again next time), apart from a run that ran out of time, which is kept
  // for a short while: a program that starts slowly on a busy machine is
  // slow for every caller of the same start.
  const std::vector<std::string> env = [&adapter] {
    std::vector<std::string> e = RuntimeProcEnv();
    for (const std::string& extra : adapter.VersionEnv()) {
      // The name keeps its '=', so A=1 replaces A=0 but leaves AB=2 alone. Entries must have the
      // form NAME=value.
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(e, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
      e.push_back(extra);
    }
    return e;
  }();
  // \1 opens each list and \0 precedes each word, so the arguments {a, b} and {ab} give different
  // keys.
  std::string key = h.Path;
  for (const auto* words : {&args, &env}) {
    key += '\1';
    for (const auto& w : *words) {
      key += '\0';
      key += w;
    }
  }
  ProbeRun run = VersionRunMemo().Get(
      key, h.Path,
      [&] {
        // A timed-out run handed up from here is refused by the outer memo's test, so it never
        // gets the one-hour life. A cancelled run also has timedOut set and is kept by neither.
        return SlowVersionRunMemo().Get(
            key, h.Path, [&] { return RunProbeCommand(ctx, wrap, h.Path, args, limit, env); },
            [&](const ProbeRun& r) { return r.startError.empty() && r.timedOut && !ctx.Cancelled(); });
      },
      [](const ProbeRun& r) { return r.startError.empty() && !r.timedOut && r.exitCode == 0; });
  h.RawVersion = std::string(base::Trim(run.output));
  // The fault found by the static check wins over one read from the output.
  if (h.StartFault.empty()) h.StartFault = ModuleLoadFault(h.RawVersion);

  const bool failed = !run.startError.empty() || run.timedOut || run.exitCode != 0;
  // A failed run that printed something is still parsed: exit 3 after "2.1.3 (Claude Code)" counts
  // as healthy.
  if (failed && h.RawVersion.empty()) {
    if (!run.startError.empty()) {
      h.Err = run.startError;
    } else if (run.timedOut) {
      h.Err = ctx.Cancelled() ? ctx.Err().message() : "版本命令 " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                  " 秒内没有结束";
    } else {
      h.Err = "exit status " + std::to_string(run.exitCode);
    }
  } else {
    h.Version = adapter.ParseVersion(h.RawVersion);
    h.Healthy = !h.Version.empty();
    if (h.Version.empty() && h.Err.empty()) h.Err = "版本命令跑通了但解析不出版本号（原始输出见 raw_version）";
  }
  h.ElapsedMS = elapsed();
  return h;
}

}  // namespace runtimes
