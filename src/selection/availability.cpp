#include "selection/availability.h"

#include "runtimes/lookup.h"
#include "runtimes/registry.h"
#include "selection/readiness.h"
#include "vocab/text_util.h"

namespace selection {

namespace {

std::string KnownKindsLine() {
  std::string out;
  for (const auto& d : *runtimes::RuntimeRegistry()) {
    if (!out.empty()) out += " / ";
    out += d.Kind;
  }
  return out;
}

// The kind "generic" has no registry row: it is the user's own program (the
// configured Runtime command) run through the generic adapter. Nothing is
// asked of the program (it declares no version command and no login).
Availability ProbeGeneric(const platform::CancelToken& ctx, const runtimes::ProbeWrap& wrap,
                          std::string_view program) {
  Availability a;
  a.Kind = "generic";
  if (vocab::text::TrimSpace(program).empty()) {
    a.Hard = true;
    a.Why = "generic 跑的是用 --runtime 指定的那个可执行文件，而这里没有指定";
    return a;
  }
  auto adapter = runtimes::NewAdapterForKind("generic");
  if (!adapter.ok() || !*adapter) {
    a.Hard = true;
    a.Bin = std::string(program);
    a.Why = "generic 适配器建不起来：" + (adapter.ok() ? std::string("空适配器") : adapter.error().message());
    return a;
  }
  const runtimes::RuntimeHealth h = runtimes::ProbeRuntime(ctx, **adapter, program, wrap);
  if (!h.Installed) {
    a.Hard = true;
    a.Bin = std::string(program);
    a.Why = "NOT_INSTALLED：找不到用 --runtime 指定的可执行文件（" + h.Err + "）";
    return a;
  }
  a.Bin = h.Path;
  a.New = [] { return runtimes::NewAdapterForKind("generic"); };
  a.Why = "用 --runtime 指定的可执行文件 " + h.Path + "（generic 适配器，版本与登录不问）";
  return a;
}

}  // namespace

Availability ProbeAvailability(const platform::CancelToken& ctx, const runtimes::ProbeWrap& wrap,
                               std::string_view kind, std::string_view program) {
  if (vocab::text::AsciiLower(vocab::text::TrimSpace(kind)) == "generic") return ProbeGeneric(ctx, wrap, program);
  Availability a;
  auto row = runtimes::LookupDescriptorByKind(kind);
  if (!row) {
    a.Kind = std::string(kind);
    a.Hard = true;
    a.Why = "注册表里没有叫这个名字的 Runtime（已知的是 " + KnownKindsLine() + "）";
    return a;
  }
  a.Kind = row->Kind;
  std::string bin = program.empty() ? runtimes::ProbeBinOf(*row) : std::string(program);
  if (bin.empty()) {
    a.Hard = true;
    a.Why = "这一条不对应某一个确定的可执行文件（协议条目），起不了进程";
    return a;
  }
  if (!row->New) {
    a.Hard = true;
    a.Bin = bin;
    a.Why = "这一家在这个构建里没有适配器，起不了";
    return a;
  }
  auto adapter = row->New();
  if (!adapter.ok() || !*adapter) {
    a.Hard = true;
    a.Bin = bin;
    a.Why = "这一家的适配器建不起来：" + (adapter.ok() ? std::string("空适配器") : adapter.error().message());
    return a;
  }
  ReadinessFacts f;
  f.UserSupplied = row->UserSupplied;
  f.Protocol = false;
  f.Health = runtimes::ProbeRuntime(ctx, **adapter, bin, wrap);
  runtimes::ProbeEnv probeEnv;
  probeEnv.wrap = wrap;
  f.Auth = runtimes::ProbeAuth(ctx, f.Health.Path, f.Health.Installed, row->Auth, probeEnv);
  const ReadinessVerdict r = RuntimeReadinessOf(f);
  if (r.State == "NOT_INSTALLED" || r.State == "INSTALLED_NOT_STARTABLE") {
    a.Hard = true;
    a.Bin = bin;
    a.Why = r.State + "：" + r.Why;
    return a;
  }
  a.Bin = f.Health.Path;
  a.New = row->New;
  const std::string version = f.Health.Version.empty() ? "（版本问不出）" : f.Health.Version;
  if (r.State == "STARTABLE_NOT_AUTHENTICATED") {
    a.Soft = true;
    a.Why = "装着 " + version + "，但 " + r.Why;
  } else {
    a.Why = "装着 " + version;
  }
  return a;
}

}  // namespace selection
