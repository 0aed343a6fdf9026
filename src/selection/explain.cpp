#include "selection/explain.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "selection/kinds.h"
#include "vocab/perm.h"
#include "vocab/text_util.h"

namespace selection {

namespace {

using vocab::text::Join;

bool SameKind(std::string_view a, std::string_view b) { return FoldKind(a) == FoldKind(b); }

}  // namespace

std::string LocalStamp(const base::Time& t) { return base::FormatLayout(t.Local(), "01-02 15:04"); }

std::string LocalClock(const base::Time& t) { return base::FormatLayout(t.Local(), "15:04"); }

std::string RecoveryInPlainWords(std::string_view c) {
  if (c == "trust_changed") return "把这个工作区标成受信任之后就会重新参与";
  if (c == "version_changed") return "升级之后就会重新参与";
  if (c == "network_recovered") return "网络恢复之后就会重新参与";
  if (c == "runtime_installed") return "装上它之后就会重新参与";
  if (c == "credentials_changed") return "登录（或配一把 Key）之后就会重新参与";
  if (c == "permission_version_changed") return "在手机上批一次这一档权限之后就会重新参与";
  if (c.empty()) return "";
  return "要等「" + std::string(c) + "」发生";
}

std::string ExclusionClassInPlainWords(std::string_view klass) {
  std::string_view k = vocab::text::TrimSpace(klass);
  if (k.empty() || k == "unknown") return "原因没记下来";
  return std::string(klass);
}

std::string SkipString(const SkipReason& s) {
  std::string out = s.Kind + "：" + s.Detail;
  if (s.RetryAfter) {
    const std::string stamp = LocalStamp(*s.RetryAfter);
    if (s.Detail.find(stamp) == std::string::npos) out += "（" + stamp + " 之后再试）";
  }
  return out;
}

std::string SelfHealingShape(const LocalVerdict& v) {
  int timed = 0, untimed = 0;
  for (const auto& s : v.skips) (s.RetryAfter ? timed : untimed)++;
  std::string out = std::to_string(timed) + " 家在冷却里，到点会自己再试";
  if (untimed > 0) {
    out += "；另外 " + std::to_string(untimed) + " 家光等是等不来的 —— 下一步在你这边（看下面每一家各自那句）";
  }
  return out;
}

std::string VerdictWhy(const LocalVerdict& v) {
  if (!v.pick.empty()) return "本机 " + v.pick + " 现在能接";
  if (!v.authBlocked.empty()) return "只有 " + v.authBlocked + " 装着（鉴权没过），让它跑到失败也比无人接手有用";
  if (v.pinnedOnly) {
    return "这条任务只允许跑在 " + Join(v.candidates, " / ") + " 上，让路等于没人会接 —— 照常尝试";
  }
  std::vector<std::string> lines;
  for (const auto& s : v.skips) lines.push_back(SkipString(s));
  if (v.SelfHealing()) return "本机眼下没有一家能接（" + SelfHealingShape(v) + "）：" + Join(lines, "；");
  return "本机没有一家能接，且不会自己好起来：" + Join(lines, "；");
}

std::string DescribeVerdict(const std::string& taskID, const LocalVerdict& v) {
  static std::mutex mu;
  static auto* printed = new std::unordered_map<std::string, std::string>();
  std::string why = VerdictWhy(v);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = printed->find(taskID);
    if (it != printed->end() && it->second == why) return "";
    (*printed)[taskID] = why;
  }
  return "  ↷ " + taskID.substr(0, 8) + " 让路：" + why;
}

std::string BlockedDetail(const LocalVerdict& v) {
  if (v.ranking.Skipped.empty()) return "本机没有一家能接这条任务，而且说不出为什么 —— 这本身是个 bug，请把这句话报上来";
  std::vector<std::string> lines;
  for (const auto& s : v.ranking.Skipped) {
    std::string line = s.RuntimeID + "：" + s.Detail;
    if (s.RetryAfter) {
      line += "（" + LocalStamp(*s.RetryAfter) + " 之后自动重排）";
    } else if (!s.RecoveryCondition.empty()) {
      const std::string phrase = "（" + RecoveryInPlainWords(s.RecoveryCondition) + "）";
      if (line.find(phrase) == std::string::npos) line += phrase;
    }
    lines.push_back(std::move(line));
  }
  std::string out = "这条任务在本机一家都跑不了 —— " + Join(lines, "；");
  out += v.SelfHealing() ? "。这几条里有能自己好起来的，到点会自动重排，不用你动手。"
                         : "。装上其中一家、或者改这个员工的 eligible_runtimes。";
  return out;
}

std::optional<std::string> PermissionIncompatible(const LocalVerdict& v) {
  if (!v.pick.empty() || !v.authBlocked.empty() || v.ranking.Primary() || v.noted.empty()) return std::nullopt;
  std::set<std::string> noted;
  for (const auto& k : v.noted) noted.insert(vocab::text::AsciiLower(k));
  std::vector<std::string> lines;
  for (const auto& s : v.ranking.Skipped) {
    if (s.FailureClass == "permission_incompatible" && noted.contains(vocab::text::AsciiLower(s.RuntimeID))) {
      lines.push_back(s.RuntimeID + "：" + s.Detail);
    }
  }
  if (lines.empty()) return std::nullopt;
  std::string tiers = "这条任务要的权限档";
  if (!v.required.empty()) {
    std::vector<std::string> labels;
    for (const auto& t : v.required) labels.push_back(t.Label());
    tiers += "（" + Join(labels, "、") + "）";
  }
  return tiers + "，本机没有一家 Runtime 落地得了：" + Join(lines, "；") +
         "。**没有降级换家**：换一家表达不了同样几档的 Runtime，" + "等于用户批的和实际受的约束脱钩。要么装上一家落得全的，" +
         "要么收回这几档权限再发一次。";
}

std::string ToolChannelSwitchStageOf(std::string_view why) {
  if (why.find("tool_channel_incompatible") == std::string_view::npos) return "";
  for (std::string_view stage : {"run", "registration", "runtime", "exec_gate_unavailable"}) {
    if (why.find("（" + std::string(stage) + " 级探针）") != std::string_view::npos) return std::string(stage);
  }
  return "";
}

std::string ToolChannelExclusionFacts(std::string_view kind, const vocab::CommandPayload& task,
                                      const vocab::RuntimeExclusion& row) {
  int runs = 0;
  for (const auto& u : task.attempt_usage) runs += SameKind(u.runtime, kind) ? 1 : 0;
  const std::string runNote = runs > 0 ? "这条任务的账上记着它跑过 " + std::to_string(runs) + " 趟" : "";
  const std::string stage = ToolChannelSwitchStageOf(row.why);
  if (stage == "run") {
    std::string out = "它在这条任务上真跑过";
    if (!runNote.empty()) out += "（" + runNote + "）";
    return out + "，最近那一趟需要受控工具、却一条 marrowbay_* 都没调，" + "判成受控工具通道在这条任务上证不出来，暂时不再派给它";
  }
  if (!stage.empty()) {
    std::string out = "派活前的受控通道探针（" + stage + " 级）没证出来，暂时不派给它 —— 它装着、起得来";
    return out + (runNote.empty() ? "，账上没有它在这条任务上跑过的记录" : "；" + runNote);
  }
  std::string out = "受控工具通道在这条任务上证不出来，暂时不派给它";
  if (!runNote.empty()) out += " —— " + runNote;
  return out;
}

std::string ExcludedWhy(std::string_view kind, const vocab::CommandPayload& task) {
  for (const auto& row : task.runtime_exclusions) {
    if (!SameKind(row.runtime, kind)) continue;
    const std::string recovery(vocab::text::TrimSpace(row.recovery_condition));
    if (row.klass == "tool_channel_incompatible") {
      std::string out = ToolChannelExclusionFacts(kind, task, row);
      if (!recovery.empty()) out += "（" + RecoveryInPlainWords(recovery) + "）";
      return out;
    }
    if (row.retry_after) {
      return "这条任务上在它那儿丢过（" + ExclusionClassInPlainWords(row.klass) + "），" + LocalStamp(*row.retry_after) +
             " 之后可以再试";
    }
    if (!row.recovery_condition.empty()) {
      return "这条任务上在它那儿丢过（" + ExclusionClassInPlainWords(row.klass) + "），" + "要等「" +
             row.recovery_condition + "」发生才会重新可选";
    }
  }
  return "这条任务上已经在它那儿丢过一次";
}

}  // namespace selection
