/*
 * Works out, for each Runtime and each permission tier, who enforces it: the outer boundary, the
 * Runtime's own switch, or nobody. OuterBoundaryFor turns the probe answers into one record for
 * the machine, ComputeParityWith applies that record to the registry rows, and the results are
 * rendered as JSON, as a text table or as recovery advice. Both steps take their inputs as
 * parameters, while HostParity supplies the real host's probes and registry. For computes its
 * table once and keeps it, whereas Compute, Outer and Recovery probe afresh on each call.
 */
#include "enforce/parity.h"

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "enforce/os_boundary.h"
#include "runtimes/enforcement_class.h"
#include "runtimes/lookup.h"
#include "runtimes/registry.h"
#include "selection/kinds.h"
#include "vocab/text_util.h"

namespace enforce {
namespace {

constexpr std::string_view kNetRuling =
    "内核层分不开「Runtime 连自身 Provider」与「任务任意上网」，而前者是 Runtime 的命脉不能断（2026-09-09 裁定）——"
    "所以这一档如实记成没人管，web/push 在能力层 fail closed";
constexpr std::string_view kRuntimeSwitch =
    "Runtime 自己有可验证的强制开关（buildPermArgs 实跑确认落到了参数上）—— ⚠️ 这一层**不算可证明的 enforcement**：它取决于 "
    "Runtime 肯不肯合作，而 2026-09-09 三平台实测证明它会自己起进程绕过去";

std::string Proven(const std::string& why) { return "MarrowBay 外层边界（" + why + "）—— allow/deny 两向都有实测判据"; }

// Counts code points, not bytes, so the three-byte "—" takes one column and gets ten spaces.
std::string Pad(const std::string& s) {
  const size_t n = base::RuneCount(s);
  return n >= 11 ? s : s + std::string(11 - n, ' ');
}

std::string ByText(const std::string& by) { return by == "none" ? "—" : by; }

}  // namespace

// This order is relied on elsewhere: the headings in RenderParityMatrix are written out in the
// same sequence, and the lists of missing tiers follow it.
const std::vector<std::string>& SandboxTiers() {
  static const std::vector<std::string> v = {"read", "write", "exec", "web", "push", "danger"};
  return v;
}

base::Json ToJson(const RuntimeParity& p) {
  base::Json o = base::Json::object();
  o["kind"] = p.Kind;
  o["display"] = p.Display;
  if (!p.Bin.empty()) o["bin"] = p.Bin;
  base::Json tiers = base::Json::object();
  for (const auto& [tier, v] : p.Tiers) tiers[tier] = base::Json{{"by", v.By}, {"why", v.Why}};
  o["tiers"] = tiers;
  o["tool_channel"] = p.ToolChannel;
  o["status"] = p.Status;
  if (!p.Reason.empty()) o["reason"] = p.Reason;
  return o;
}

base::Json ToJson(const std::vector<RuntimeParity>& table) {
  base::Json a = base::Json::array();
  for (const auto& p : table) a.push_back(ToJson(p));
  return a;
}

// The gate self-check runs only where its answer is used: on Linux without a working boundary, and
// on systems other than Linux and macOS. Net is not assigned on any path; only NetWhy is filled
// in, with the ruling text or, on Linux without a boundary, the host's reason.
OuterBoundary OuterBoundaryFor(platform::Os os, const ProbeAnswer& host, const std::function<ProbeAnswer()>& gate,
                               const std::function<ProbeAnswer()>& landlockNet) {
  auto askGate = [&] { return gate ? gate() : ProbeAnswer{false, "没有 CLI 权限闸的自检"}; };
  OuterBoundary o;
  o.Active = host.ok;
  o.ActiveWhy = host.why;
  o.NetWhy = std::string(kNetRuling);
  switch (os) {
    case platform::Os::kLinux:
      if (host.ok) {
        o.ExecGate = true;
        o.ExecGateWhy = host.why;
        o.KernelExec = true;
        if (landlockNet) (void)landlockNet();  // asked, but the network stays unenforced
      } else {
        // Without the boundary, the command-line gate may still set ExecGate, but KernelExec is
        // not set here, and ExecOuterVerdict needs both.
        const ProbeAnswer g = askGate();
        o.ExecGate = g.ok;
        o.ExecGateWhy = g.why;
        o.NetWhy = host.why;
      }
      break;
    case platform::Os::kDarwin:
      o.ExecGate = host.ok;
      o.ExecGateWhy = host.why;
      o.KernelExec = true;
      break;
    default: {
      const ProbeAnswer g = askGate();
      o.ExecGate = g.ok;
      o.ExecGateWhy = g.why;
      break;
    }
  }
  return o;
}

std::map<std::string, bool> NativeTierSupport(const runtimes::RuntimeAdapter& adapter) {
  std::map<std::string, bool> m;
  // Every tier gets an entry, but only write and exec can turn true, so a Runtime's own switch is
  // not credited for the other four.
  for (const auto& t : SandboxTiers()) m[t] = false;
  m["write"] = runtimes::PermWireFor(adapter, "write").present;
  m["exec"] = runtimes::PermWireFor(adapter, "exec").present;
  return m;
}

// Tells whether the entry point can run under a boundary that controls process creation. A file
// that cannot be opened gives false, and one without "#!" gives true. For scripts the first line
// decides: "#!/usr/bin/env bash" matches " bash" and is refused, while "#!/usr/bin/env node"
// passes. Only the first 128 bytes are read.
bool ExecOuterApplicable(const std::string& bin) {
  std::ifstream in(bin, std::ios::binary);
  if (!in) return false;
  char buf[128];
  in.read(buf, sizeof buf);
  const std::string head(buf, static_cast<size_t>(in.gcount()));
  if (!head.starts_with("#!")) return true;
  const std::string first = vocab::text::AsciiLower(head.substr(0, head.find('\n')));
  for (const char* shell : {"/sh", "/bash", "/zsh", "/dash", " sh", " bash", " zsh"}) {
    if (first.find(shell) != std::string::npos) return false;
  }
  return true;
}

// The checks go from the machine to the Runtime, so the reason names the broadest obstacle first.
// ExecOuterApplicable comes last because it needs a path to open.
TierVerdict ExecOuterVerdict(const std::string& bin, const OuterBoundary& outer) {
  if (!outer.ExecGate) return {"none", "原生没有这一档，而这台机器上没有管得住进程创建的外层边界：" + outer.ExecGateWhy};
  if (!outer.KernelExec) {
    return {"none", "这台机器上没有内核级的进程创建边界；CLI 权限闸（" + outer.ExecGateWhy + "）" +
                        "只拦得住经 PATH 解析的命令名 —— 绝对路径调用绕得过去（2026-09-09 三平台实测）"};
  }
  if (bin.empty()) {
    return {"none", "原生表达不了 exec，而这台机器上找不到它的可执行文件，没法确认外层那道闸适不适用（不装就不下结论）"};
  }
  if (!ExecOuterApplicable(bin)) {
    return {"none",
            "原生表达不了 exec，且它的入口是 shell 包装脚本 —— 外层的 process-exec 那道闸会把 Runtime 自己挡死，放行 shell "
            "又等于没收"};
  }
  return {"marrowbay", Proven(outer.ExecGateWhy)};
}

std::vector<RuntimeParity> ComputeParityWith(const std::vector<runtimes::RuntimeDescriptor>& rows,
                                             const ParityInputs& in) {
  std::vector<RuntimeParity> out;
  for (const auto& row : rows) {
    // Stays empty when the row has no factory or the adapter fails to build; native[tier] below
    // then yields false, so the row is still reported.
    std::map<std::string, bool> native;
    if (row.New) {
      auto a = row.New();
      if (a.ok() && *a) native = NativeTierSupport(**a);
    }
    RuntimeParity p;
    p.Kind = row.Kind;
    p.Display = row.Display;
    p.Bin = in.findBin ? in.findBin(row) : "";
    const OuterBoundary& o = in.outer;
    std::vector<std::string> missing;
    for (const auto& tier : SandboxTiers()) {
      TierVerdict v;
      if (tier == "exec") {
        v = ExecOuterVerdict(p.Bin, o);
      } else if (tier == "web" || tier == "push") {
        v = o.Net ? TierVerdict{"marrowbay", Proven(o.NetWhy)}
                  : TierVerdict{"none", "这台机器上没有管得住网络的外层边界：" + o.NetWhy};
      } else {
        v = o.Active ? TierVerdict{"marrowbay", Proven(o.ActiveWhy)}
                     : TierVerdict{"none", "这台机器上没有外层边界：" + o.ActiveWhy};
      }
      // The native switch only replaces a "none", and the tier still counts as missing on the next
      // line. With an active boundary, a usable binary and Net false, read, write, exec and danger
      // are "marrowbay", and the row ends NOT_READY with "web / push" missing.
      if (v.By == "none" && native[tier]) v = {"runtime", std::string(kRuntimeSwitch)};
      if (v.By != "marrowbay") missing.push_back(tier);
      p.Tiers[tier] = std::move(v);
    }
    p.ToolChannel = in.toolChannelSupported && in.toolChannelSupported(p.Kind);
    if (missing.empty()) {
      p.Status = "SUPPORTED";
    } else {
      p.Status = "NOT_READY";
      p.Reason = "缺档：" + vocab::text::Join(missing, " / ");
    }
    out.push_back(std::move(p));
  }
  // Sorts by Kind for a fixed output order; the stable sort keeps rows of equal Kind in registry
  // order.
  std::stable_sort(out.begin(), out.end(), [](const RuntimeParity& a, const RuntimeParity& b) { return a.Kind < b.Kind; });
  return out;
}

HostParity::HostParity(ParityProbes probes) : probes_(std::move(probes)) {}

OuterBoundary HostParity::Outer() const {
  // The child environment is empty because no run exists yet, so only the process environment can
  // set the switch.
  const auto [active, why] = OsBoundaryActive({}, vocab::ProcessGetenv);
  auto gate = probes_.execGateInstallable ? probes_.execGateInstallable : [] {
    return ProbeAnswer{false, "这个程序没有接上 CLI 权限闸的自检，找不到垫片要链接的程序"};
  };
  auto net = probes_.landlockNet ? probes_.landlockNet : [] {
    return ProbeAnswer{false, "这个程序没有接上 Landlock 的网络探针"};
  };
  return OuterBoundaryFor(platform::HostOs(), {active, why}, gate, net);
}

std::vector<RuntimeParity> HostParity::Compute() const {
  ParityInputs in;
  in.outer = Outer();
  in.findBin = [](const runtimes::RuntimeDescriptor& row) {
    const std::string bin = runtimes::ProbeBinOf(row);
    if (bin.empty()) return std::string();
    auto found = runtimes::DetectRuntime(bin);
    return found.ok() ? *found : std::string();
  };
  in.toolChannelSupported = probes_.toolChannelSupported;
  return ComputeParityWith(*runtimes::RuntimeRegistry(), in);
}

std::optional<RuntimeParity> HostParity::For(std::string_view kind) const {
  // Concurrent first callers wait for a single computation, and later changes to the host do not
  // reach this table. If Compute throws, std::call_once leaves the flag unset and the next call
  // tries again.
  std::call_once(once_, [this] {
    for (auto& p : Compute()) table_.emplace(p.Kind, std::move(p));
  });
  auto it = table_.find(selection::FoldKind(kind));
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::string HostParity::Recovery(const RuntimeParity& record) const { return ParityRecoveryWith(record, Outer()); }

// Returns one piece of advice, the first that applies: install the Runtime, then get a boundary,
// then deal with the particular tiers that are missing. The order matters, since without a
// boundary the later advice about single tiers would mislead.
std::string ParityRecoveryWith(const RuntimeParity& r, const OuterBoundary& o) {
  if (r.Bin.empty()) return "这台机器上装上 " + r.Kind + " 之后重新探测";
  if (!o.Active) return "这台机器上还没有外层授权边界：" + o.ActiveWhy;
  std::vector<std::string> missing;
  for (const auto& tier : SandboxTiers()) {
    auto it = r.Tiers.find(tier);
    if (it == r.Tiers.end() || it->second.By != "marrowbay") missing.push_back(tier);
  }
  // The emptiness test is needed because std::all_of is true for an empty range, and a record with
  // nothing missing would pass as a network-only gap.
  const bool onlyNet = !missing.empty() && std::all_of(missing.begin(), missing.end(), [](const std::string& t) {
    return t == "web" || t == "push";
  });
  if (!o.Net && onlyNet) {
    return "这台机器的内核管不住网络（" + o.NetWhy + "），要么升级到 6.7+ 的内核（Landlock ABI ≥ 4），要么这一家自己补上原生的网络开关";
  }
  if (!o.ExecGate && missing == std::vector<std::string>{"exec"}) {
    return "这台机器上没有管得住进程创建的外层边界（" + o.ExecGateWhy +
           "），要么它自己补上原生的 exec 开关，要么等 MarrowBay 在这个平台上把 CLI 权限闸做出来";
  }
  return "这一家的缺档要么由它自己补上原生开关，要么等外层边界支持它的入口形态";
}

std::string RenderParityMatrix(const std::vector<RuntimeParity>& records) {
  std::string out = Pad("RUNTIME");
  for (const char* head : {"READ", "WRITE", "EXEC", "WEB", "PUSH", "DANGER"}) out += Pad(head);
  out += "STATUS\n";
  for (const auto& r : records) {
    out += Pad(r.Kind);
    for (const auto& t : SandboxTiers()) {
      auto it = r.Tiers.find(t);
      // A tier absent from the record prints the same "—" as one that nobody enforces.
      out += Pad(it == r.Tiers.end() ? "—" : ByText(it->second.By));
    }
    out += r.Status;
    if (!r.Reason.empty()) out += "  (" + r.Reason + ")";
    out += "\n";
  }
  return out;
}

}  // namespace enforce
