// The interruptions of a run: the user's control word (pause, cancel,
// interrupt, or the task taken from this executor), the executor's stop,
// and a stalled Runtime. Each settles the task where it can; a hand-back
// that fails turns the run into a failure the turn reports.
#include "executor/handback.h"
#include "executor/memory.h"
#include "turn/turn_state.h"
#include "vocab/text_util.h"

namespace turn {
namespace {

constexpr std::string_view kStalledPrefix = "runtime_stalled: ";

// The user's control word. True when the turn ends here.
bool ObeyControlWord(TurnState& t, const std::string& word) {
  executor::Printer& out = t.out;
  const executor::Scan* start = t.art_before.stamps.get();
  if (word == "pause") {
    base::Error e =
        executor::HandBack(t.env, start, {"user_action", "用户暂停了这条任务", "", t.kind, std::nullopt, ""});
    if (!e) {
      out.Line("  ⏸ 用户暂停了这条任务，已停掉 Runtime 并交还队列 —— 等 resume");
      return true;
    }
    out.Line("  ⚠️ 暂停交还队列没成功: " + executor::Safe(e.message()));
    return false;
  }
  if (word == "cancel") {
    out.Line("  ⏹ 用户取消了这条任务，已停掉 Runtime");
    return true;
  }
  if (word == "interrupt") {
    base::Error e = executor::HandBack(t.env, start,
                                       {"user_action", "用户追加指令 / 手动恢复，这一趟先停下", "", t.kind,
                                        std::nullopt, "用户干预（follow-up / 手动恢复）"});
    if (!e) {
      out.Line("  ↻ 用户干预，已停掉当前趟并交还队列 —— 下一趟带新指令/checkpoint 续跑");
      return true;
    }
    out.Line("  ⚠️ 干预交还队列没成功: " + executor::Safe(e.message()));
    return false;
  }
  out.Line("  ↷ 这条命令已不在本执行体手上（被恢复/交还），停掉本趟");
  return true;
}

// The executor stops: the task goes back to the queue. True when it did.
bool ReleaseOnExecutorStop(TurnState& t) {
  base::Error e = executor::HandBackOnShutdown(t.env, t.kind, t.art_before.stamps.get(), t.usage);
  if (!e) return true;
  t.run.status = "failed";
  t.run.error = "执行体退出时没能把这条任务交还队列：" + e.message();
  return false;
}

// A stalled Runtime was stopped: the task goes back to the queue. True
// when it did.
bool HandBackStalled(TurnState& t) {
  executor::Printer& out = t.out;
  const std::string reason = t.run.error.substr(kStalledPrefix.size());
  out.Line("  ⏱ 这一趟的 " + t.name + " 卡住了（" + executor::Safe(reason) + "），已停掉并交还队列");
  const std::string model = "上一趟这条任务交给了 " + t.kind +
                            "，它**僵住**了（既没有进展、也没有在算、也没有在跟外面说话），执行体把它停掉并把任务放回队列。\n"
                            "    执行体判它僵住的依据：" +
                            std::string(vocab::text::TrimSpace(reason)) +
                            "\n    **这不是对这条任务的判决** —— 任务本身没有被证明做不成。\n"
                            "    它可能已经改过一部分现场：先核对盘上已经有什么，再决定从哪一步接着做；"
                            "上一趟卡在哪一步，就别用同样的方式再卡一次。";
  base::Error e =
      executor::HandBack(t.env, t.art_before.stamps.get(), {"task_failure", reason, model, t.kind, t.usage, reason});
  if (!e) {
    out.Line("     已放回队列 —— 本机任何一个合格的执行体都可以接着做，上一趟的进度会通过 checkpoint 交给它");
    return true;
  }
  out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + executor::Safe(e.message()));
  t.run.error = "Runtime 卡住了，已停掉：" + reason;
  return false;
}

}  // namespace

bool Interrupted(TurnState& t) {
  if (std::optional<std::string> word = t.control.Take()) {
    t.Flushed();
    t.SessionSaved();
    if (ObeyControlWord(t, *word)) return true;
  }
  if (t.env.ctx.Cancelled() && t.run.status != "done") {
    t.Flushed();
    t.SessionSaved();
    if (ReleaseOnExecutorStop(t)) return true;
  }
  if (t.run.error.rfind(kStalledPrefix, 0) == 0) {
    t.Flushed();
    t.SessionSaved();
    if (HandBackStalled(t)) return true;
  }
  return false;
}

}  // namespace turn
