// Finding an installed Runtime executable and proving, without spending
// any model quota, that it answers its version command.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "platform/cancel.h"
#include "platform/os.h"
#include "runtimes/adapter.h"
#include "runtimes/probe_wrap.h"

namespace runtimes {

// The result of one probe. Kind is left empty by ProbeRuntime; callers
// that know the registry row fill it.
struct RuntimeHealth {
  std::string Kind;
  std::string Adapter;
  std::string Bin;
  std::string Path;
  bool Installed = false;
  std::string Version;
  std::string RawVersion;
  bool Healthy = false;
  std::string Err;
  long long ElapsedMS = 0;
  std::string UnlinkedPath;
  std::string StartFault;
};
nlohmann::ordered_json RuntimeHealthToJson(const RuntimeHealth& h);

// Resolves `executable` the way `os` resolves a command: through the
// folders of `pathList` (and the suffixes of `pathext` on Windows) for a
// bare name, directly for a path. Not found: "本机找不到可执行的 Runtime"
// (kind "runtime_not_found"); not executable: "外层沙箱挡住了 Runtime 的
// 可执行文件" (kind "runtime_blocked"). The path found is made absolute
// when it can be.
base::Result<std::string> DetectRuntimeIn(std::string_view executable, std::string_view pathList,
                                          platform::Os os, std::string_view pathext = {});
// The same with this process's PATH (and PATHEXT) on the host system.
base::Result<std::string> DetectRuntime(std::string_view executable);

// How long the version command may run. Some programs parse a large script
// at every start (Qwen Code 0.15 spends 3.5 s of processor time on its
// version): seconds on an idle machine and a multiple of that on a busy
// one, where a shorter limit reports a sound program as one that does not
// answer.
inline constexpr std::chrono::seconds kVersionProbeLimit{30};

// detect + version: runs the adapter's version arguments once, within
// kVersionProbeLimit (less when `ctx` ends sooner), in the Runtime child
// environment, started through `wrap` (probe_wrap.h). Never fails; every
// problem lands in Err. A clean version run
// is remembered for the program's path and arguments while the program file
// keeps its size and modification time (at most an hour): version_memo.h.
RuntimeHealth ProbeRuntime(const platform::CancelToken& ctx, const RuntimeAdapter& adapter,
                           std::string_view executable, const ProbeWrap& wrap);
// The same within another limit.
RuntimeHealth ProbeRuntimeWithin(const platform::CancelToken& ctx, const RuntimeAdapter& adapter,
                                 std::string_view executable, std::chrono::milliseconds limit,
                                 const ProbeWrap& wrap);

}  // namespace runtimes
