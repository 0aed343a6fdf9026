/*
 * Composes a turn's prompt by plain concatenation of frames. A frame with nothing to say is empty
 * and a filled one ends in a blank line, so ComposePrompt adds no separators of its own. For a
 * retry, TaskMetaFrame takes the failure wording from LastFailureForModelFrame, which looks for a
 * matching exclusion row before it reports the failure as the task's own. The code keeps no state
 * between calls.
 */
#include "turn/prompt.h"

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace turn {
namespace {

using vocab::text::TrimSpace;

// CheckpointSystemFrame cuts the preamble here, so this must match the preamble's wording byte for
// byte; otherwise the text after it stays in the system text.
constexpr std::string_view kPointer = "下面是用户最初的原话，任务本身没有变：\n\n";

std::string RecoveryInPlainWords(const std::string& cond) {
  if (cond == "trust_changed") return "把这个工作区标成受信任之后就会重新参与";
  if (cond == "version_changed") return "升级之后就会重新参与";
  if (cond == "network_recovered") return "网络恢复之后就会重新参与";
  if (cond == "runtime_installed") return "装上它之后就会重新参与";
  if (cond == "credentials_changed") return "登录（或配一把 Key）之后就会重新参与";
  if (cond == "permission_version_changed") return "在手机上批一次这一档权限之后就会重新参与";
  // An unlisted condition is quoted as it stands, so the sentence it is put in still reads.
  return "要等「" + cond + "」发生";
}

}  // namespace

std::vector<std::string> FollowUpsOf(const vocab::CommandPayload& task) {
  std::vector<std::string> out;
  for (const auto& f : task.follow_ups) {
    // Blank entries are dropped here for both UserTurn and the count in TaskMetaFrame, which keeps
    // the two in step; kept entries stay untrimmed.
    if (!TrimSpace(f).empty()) out.push_back(f);
  }
  return out;
}

std::string UserTurn(const vocab::CommandPayload& task) {
  std::string out = task.GoalText();
  for (const auto& f : FollowUpsOf(task)) out += "\n\n" + f;
  return out;
}

std::string LastFailureSentToModel(const vocab::CommandPayload& task) {
  std::string m(TrimSpace(task.last_failure_for_model));
  if (!m.empty()) return m;
  return std::string(TrimSpace(task.last_failure));
}

// The result points into task.runtime_exclusions, so it holds only while that list is left
// unchanged. The first row for the runtime decides: if its reason differs, later rows for the same
// runtime are not tried.
const vocab::RuntimeExclusion* ReleaseExclusionBehind(const std::string& trimmed_failure,
                                                      const vocab::CommandPayload& task) {
  std::string ran(TrimSpace(task.ran_runtime));
  if (ran.empty()) return nullptr;
  for (const auto& row : task.runtime_exclusions) {
    if (base::EqualFold(row.runtime, ran)) {
      if (TrimSpace(row.why) == trimmed_failure) return &row;
      return nullptr;
    }
  }
  return nullptr;
}

std::string ExclusionInPlainWordsForModel(const vocab::RuntimeExclusion& row) {
  if (row.klass.empty() || row.klass == "unknown") return {};
  std::string s = "上一趟跑在 " + row.runtime + " 上，队列把它这一次的排除类别记成 " + row.klass;
  // A retry time wins over the recovery condition, so the model is told one of them at most.
  if (row.retry_after) {
    s += "，" + base::FormatLayout(row.retry_after->Local(), "01-02 15:04") + " 之后它才会重新可选";
  } else if (!TrimSpace(row.recovery_condition).empty()) {
    s += "，" + RecoveryInPlainWords(row.recovery_condition);
  }
  return s + "。换句话说，没成的是**那一家**，不是这条任务。";
}

std::string LastFailureForModelFrame(const vocab::CommandPayload& task) {
  std::string for_model(TrimSpace(task.last_failure_for_model));
  if (!for_model.empty()) return "  上一趟为什么没能收场：\n    " + for_model + "\n";
  std::string failure(TrimSpace(task.last_failure));
  if (failure.empty()) return "  上一趟为什么没收场，队列里**没有记录**（是没查到，不是没有原因）。\n";
  if (const vocab::RuntimeExclusion* row = ReleaseExclusionBehind(failure, task)) {
    std::string s =
        "  上一趟被交还队列时记下的原因（⚠️ 这一句是队列给那一家 Runtime 做**排除分类**的输入，不是写给你的说明 —— 别照着它去修东西）：\n    " +
        failure + "\n";
    std::string plain = ExclusionInPlainWordsForModel(*row);
    if (!plain.empty()) s += "    队列另外记下的事实：" + plain + "\n";
    return s + "    没有人给你留下「上一趟到底卡在哪一步」的说明：先核对现场，再决定从哪一步接着做。\n";
  }
  return "  上一趟被判失败时落库的原因：\n    " + failure + "\n";
}

std::string TaskMetaFrame(const vocab::CommandPayload& task) {
  std::size_t n = FollowUpsOf(task).size();
  if (task.attempts <= 0 && n == 0) return {};
  std::string s = "【这条任务的元数据 —— 由 MarrowBay 编排层提供】\n";
  std::string id(TrimSpace(task.id));
  if (!id.empty()) s += "  任务 id：" + id + "\n";
  if (task.attempts > 0) {
    // attempts counts the runs before this one, so 2 is shown as the 3rd.
    s += "  这一趟是第 " + std::to_string(static_cast<long long>(task.attempts) + 1) +
         " 次尝试。前面几趟没有干净收场，任务被放回队列重跑；用户消息里那段原话因此会在这条对话里再出现一次。\n";
    s += LastFailureForModelFrame(task);
    s += "  所以这一趟不是重答一遍：\n";
    s += "    1. 先核对现场（读文件 / 跑命令），确认上一趟到底做完了哪些、还差哪些；\n";
    s += "    2. 已经做完并且做对的部分不要重做，还差的部分做完；\n";
    s += "    3. 如果核对下来这条任务确实已经全部做完，把核对过程和依据说出来 —— 那才是这一趟的交付。\n";
  }
  if (n > 0) s += "  用户在同一条任务上追加了 " + std::to_string(n) + " 条后续指令，按顺序排在用户消息里原话之后。\n";
  return s + "\n";
}

std::string CheckpointSystemFrame(const std::string& preamble) {
  if (TrimSpace(preamble).empty()) return {};
  std::string p = preamble;
  // The text after the pointer goes because UserTurn already sends the user's words. Trailing
  // newlines go too, so that one blank line stands before the closing sentence.
  std::size_t at = p.find(kPointer);
  if (at != std::string::npos) p.resize(at);
  while (!p.empty() && p.back() == '\n') p.pop_back();
  return p + "\n\n用户的原话在**用户消息**里，任务本身没有变。\n\n";
}

ComposedPrompt ComposePrompt(const std::string& checkpoint_preamble, const std::string& employee_preamble,
                             const std::string& upstream_frame, const vocab::CommandPayload& task) {
  ComposedPrompt p;
  p.user_turn = UserTurn(task);
  p.system_text = employee_preamble + upstream_frame + TaskMetaFrame(task) + CheckpointSystemFrame(checkpoint_preamble);
  return p;
}

}  // namespace turn
