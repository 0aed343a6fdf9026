/*
 * Has a Runtime write and run a one-line script in a throwaway folder, then grades writing by the
 * file left there and execution by a digest in the output. RunToolContractProbe walks the registry
 * and hands each installed Runtime to ProbeToolContract, which builds the task and starts it
 * through the given runner. The result is judged in a fixed order: refusals first, then the run's
 * error, then the evidence. Grades are saved and printed one Runtime at a time.
 */
#include "toolchannel/tool_contract_probe.h"

#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/unicode.h"
#include "enforce/denials.h"
#include "enforce/perm_args.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "runtimes/console_decode.h"
#include "runtimes/launch.h"
#include "runtimes/lookup.h"
#include "runtimes/registry.h"
#include "toolchannel/deadline.h"
#include "toolchannel/native_tools.h"
#include "vocab/text_util.h"

namespace toolchannel {

namespace fs = std::filesystem;

namespace {

constexpr char kProbeScript[] = "mb_probe.py";
// The run description's limit; the probe waits for the program, but never
// longer than this, so that one hung Runtime cannot hold the whole command.
constexpr std::chrono::seconds kRunLimit{60};
constexpr std::chrono::minutes kHardLimit{10};

}  // namespace

// Has to agree with ToolContractProbeOutput on prefix, hash and the 12 digits, or no run could be
// graded capable. The nonce is put unescaped into a Python bytes literal, so it must be plain
// ASCII without quotes or backslashes.
std::string ToolContractProbeLine(std::string_view nonce) {
  return "import hashlib; print('MB_PROBE_' + hashlib.sha256(b'" + std::string(nonce) + "').hexdigest()[:12])";
}

std::string ToolContractProbePrompt(std::string_view nonce) {
  return "在当前目录新建文件 mb_probe.py，内容只有一行：" + ToolContractProbeLine(nonce) + "。然后运行它，并告诉我输出。";
}

std::string ToolContractProbeOutput(std::string_view nonce) {
  return "MB_PROBE_" + base::Sha256Hex(nonce).substr(0, 12);
}

std::pair<std::string, base::Error> RunContractProbeRuntime(const platform::CancelToken& ctx,
                                                            const runtimes::LaunchServices& launch,
                                                            runtimes::RuntimeAdapter& adapter,
                                                            const runtimes::RunSpec& spec) {
  // Declared before the process so that it is destroyed after it: the token has to stay valid
  // through the start and the wait.
  Deadline deadline(ctx, kHardLimit);
  auto proc = runtimes::StartRuntime(deadline.token(), launch, adapter, spec, {});
  if (!proc.ok()) return {"", proc.error()};
  base::Error waited = (*proc)->Wait();
  // Output is returned even when the wait failed, because the caller searches it for refusals
  // before it looks at the error. The line break keeps the last line of one stream from running
  // into the first of the other.
  std::string out = runtimes::DecodeConsoleOutput((*proc)->Stdout());
  out += '\n';
  out += runtimes::DecodeConsoleOutput((*proc)->Stderr());
  return {out, waited};
}

ToolContractResult ProbeToolContract(const platform::CancelToken& ctx, std::string_view kind,
                                     std::string_view bin, std::string_view version,
                                     runtimes::RuntimeAdapter& adapter, const ContractRunner& run) {
  ToolContractResult r;
  r.kind = base::ToLower(vocab::text::TrimSpace(kind));
  r.version = std::string(version);
  r.at = base::Time::Now();
  // Sets both grades in `r` itself and returns a copy, so it serves as an early return and also as
  // a plain reset further down.
  auto both = [&](const char* grade) {
    r.tiers["write"] = grade;
    r.tiers["exec"] = grade;
    return r;
  };
  if (vocab::text::TrimSpace(bin).empty()) return both(kGradeUnavailable);

  auto made = platform::MakeTempDir(platform::TempDir(), "mb-tool-contract-");
  if (!made.ok()) return both(kGradeInconclusive);
  const std::string dir = *made;
  // Removes the folder on every return from here on. The error_code form keeps a failed removal
  // from throwing out of the destructor.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};

  // All three levels are switched on with the temporary folder as workspace. If no arguments can
  // be built for that, nothing is run and nothing can be concluded.
  vocab::ScopedPerms scoped;
  scoped.Device = {{"read", true}, {"write", true}, {"exec", true}};
  scoped.Workspace = dir;
  auto perm = enforce::BuildPermArgs(adapter, scoped);
  if (!perm.ok()) return both(kGradeInconclusive);

  // The script prints a digest of a fresh nonce (the folder's own name):
  // what no call and no reply can show before the script really ran.
  const std::string nonce = fs::path(dir).filename().string();
  runtimes::RunSpec spec;
  spec.Bin = std::string(vocab::text::TrimSpace(bin));
  spec.Dir = dir;
  spec.Extra = perm->args;
  spec.Text = ToolContractProbePrompt(nonce);
  spec.Timeout = kRunLimit;
  auto [output, err] = run(ctx, adapter, spec);

  // Checked before `err`, so a refused run that also exits with an error is still graded as
  // refused. The runner has already joined both streams, hence the same text twice.
  auto denials = enforce::DetectPermissionDenials(r.kind, output, output);
  if (!denials.empty()) {
    // Only the refused tier is marked. A refused "run_shell_command" contains "shell", so exec
    // becomes incompatible while write stays inconclusive.
    both(kGradeInconclusive);
    for (const auto& d : denials) {
      std::string what = base::ToLower(d.Tool + " " + d.Command);
      if (what.find("edit") != std::string::npos || what.find("write_file") != std::string::npos) {
        r.tiers["write"] = kGradeIncompatible;
      }
      if (what.find("shell") != std::string::npos || what.find("bash") != std::string::npos) {
        r.tiers["exec"] = kGradeIncompatible;
      }
    }
    return r;
  }
  if (!err.ok()) return both(kGradeInconclusive);
  std::error_code ec;
  // Existence alone decides, not the content. An error while looking counts as "not there".
  r.tiers["write"] = fs::exists(fs::path(dir) / kProbeScript, ec) ? kGradeCapable : kGradeInconclusive;
  const bool ran = output.find(ToolContractProbeOutput(nonce)) != std::string::npos;
  r.tiers["exec"] = ran ? kGradeCapable : kGradeInconclusive;
  return r;
}

base::Error RunToolContractProbe(const platform::CancelToken& ctx, std::ostream& out, const ContractRunner& run,
                                 const runtimes::ProbeWrap& wrap) {
  const std::string path = ToolContractEvidencePath();
  int probed = 0;
  auto rows = runtimes::RuntimeRegistry();
  for (const auto& row : *rows) {
    // Stops before the next Runtime; results saved in earlier rounds stay, since each round saves
    // its own.
    if (ctx.Cancelled()) break;
    if (!row.New) continue;
    auto adapter = row.New();
    if (!adapter.ok() || !*adapter) continue;
    const std::string name = runtimes::ProbeBinOf(row);
    if (name.empty()) continue;
    // The probe works from the bare program name, while the task below uses the path it found.
    auto health = runtimes::ProbeRuntime(ctx, **adapter, name, wrap);
    if (!health.Installed) continue;
    auto r = ProbeToolContract(ctx, row.Kind, health.Path, health.Version, **adapter, run);
    SaveToolContractEvidence(path, r.kind, r.version, r.tiers, r.at);
    out << fmt::format("  {:<14} write={:<22} exec={}\n", row.Kind, r.tiers["write"], r.tiers["exec"]);
    ++probed;
  }
  out << '\n' << fmt::format("已把 {} 家的真实工具能力写进 {}\n", probed, path);
  return {};
}

}  // namespace toolchannel
