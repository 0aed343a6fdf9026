/*
 * Decides whether a task whose round failed stays with its Runtime or moves to another. Two fixed
 * tables sort the failure class into hopeless and recoverable. DecideRuntimeSwitch combines that
 * with a streak, as SwitchStreak counts it, and a recovery flag, as LoopCanRecover computes it. A
 * decision to stay may carry a backoff, which WaitTransientBackoff can sit out.
 */
#include "selection/switch_policy.h"

#include <map>

#include "base/duration.h"
#include "selection/rank.h"

namespace selection {
namespace {

// std::less<> lets find and contains take a string_view without building a string first.
const std::map<std::string, std::string, std::less<>>& NoRecovery() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"runtime_spawn_failed", "进程压根没起来"},
      {"auth_required", "没登录 / 登录态失效，续不下去"},
      {"workspace_trust", "这家不肯在这个目录里干活"},
      {"quota_exhausted", "额度用尽，这个周期续不下去"},
      {"process_failure_structural",
       "非零退出，且 stderr 命中结构性拒跑模式表（这台机器上这家每一趟都会这样拒，不是抖一下；原话见上一行 ✗）"},
  };
  return m;
}

const std::map<std::string, std::string, std::less<>>& Recoverable() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"process_failure", "非零退出"},
      {"rate_limit", "被限流"},
      {"provider_unavailable", "上游暂时不可用"},
  };
  return m;
}

}  // namespace

std::string SwitchClassExplanation(std::string_view cls) {
  if (auto it = NoRecovery().find(cls); it != NoRecovery().end()) return it->second;
  if (auto it = Recoverable().find(cls); it != Recoverable().end()) return it->second;
  return "";
}

bool NoRecoveryClass(std::string_view cls) { return NoRecovery().contains(cls); }

int SwitchStreak::Note(std::string_view cls) {
  if (cls.empty()) {
    // A round without a class breaks the streak: rate_limit, empty, rate_limit counts 1, 0, 1.
    lastClass.clear();
    streak = 0;
    return 0;
  }
  if (cls == lastClass) {
    ++streak;
  } else {
    lastClass = std::string(cls);
    streak = 1;
  }
  return streak;
}

bool LoopCanRecover(const LoopBudget* loop) {
  if (!loop || !loop->state) return false;
  const vocab::LoopState& s = *loop->state;
  // A spin or turn cap of 0 or less switches its check off, while a recovery cap of 0 forbids
  // recovery altogether. With the default turn cap, 51 turns pass and 52 do not.
  if (loop->spinCap > 0 && s.spin_rounds >= loop->spinCap) return false;
  if (loop->turnCap > 0 && s.turns >= loop->turnCap) return false;
  return loop->recoveryCap > 0 && s.content_recoveries < loop->recoveryCap;
}

SwitchDecision DecideRuntimeSwitch(std::string_view cls, int streak, bool progressed, bool canRecover) {
  const int n = streak < 1 ? 1 : streak;
  const std::string c(cls);
  // Comes before the budget and streak checks, so neither can keep a task on a Runtime that has no
  // way back.
  if (auto it = NoRecovery().find(cls); it != NoRecovery().end()) {
    return {false, c + "：" + it->second + " —— 这家在这条任务上没有恢复的路，换家", {}};
  }
  auto it = Recoverable().find(cls);
  if (it == Recoverable().end()) return {false, c + "：认不出的换家原因，按既有的换家路处置", {}};
  const std::string& why = it->second;
  if (!canRecover) {
    return {false,
            c + "：" + why + "，但主循环接不住再一轮（没有主循环 / 恢复预算用尽 / 在打转）—— " +
                "原地留下只会落成终态失败，换家",
            {}};
  }
  if (streak < 2) {
    // A first crash without any progress counts as a failure to start, so it doesn't earn the one
    // resume.
    if (cls == "process_failure" && !progressed) {
      return {false, "process_failure：第一轮就崩、一步推进都没有（没有工具调用、没改文件）—— 视同起不来，换家", {}};
    }
    SwitchDecision d{true, why + "（第 " + std::to_string(n) + " 次），同一家接着上一轮会话恢复；" + "再撞一次才换家", {}};
    // Only rate_limit and provider_unavailable get the pause; a plain process failure resumes at
    // once.
    if (cls != "process_failure") {
      d.backoff = kTransientBackoff;
      d.reason += "（先退避 " + RoundedSeconds(d.backoff) + " 再起）";
    }
    return d;
  }
  return {false,
          c + "：" + why + "，连续第 " + std::to_string(n) + " 次撞同一类原因 —— 同一家已经给过恢复机会，实在完成不了，换家",
          {}};
}

bool WaitTransientBackoff(const platform::CancelToken& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return true;
  if (ctx.Cancelled()) return false;
  // Rounding up keeps a tiny pause from becoming zero: 1ns waits 1ms. WaitFor is true on
  // cancellation, hence the negation.
  return !ctx.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(d));
}

}  // namespace selection
