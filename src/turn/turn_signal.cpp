/*
 * Builds the instruction texts added to a turn's system prompt and splits the protocol lines back
 * out of the answer. Each With function appends its frame only if its marker is not there yet, so
 * repeating a call adds nothing. The order matters: the planning frame itself mentions the turn
 * marker, so WithTurnSignalProtocol has to run before WithPlanningFrame, or it would take its own
 * frame as present and skip it.
 */
#include "turn/turn_signal.h"

#include "base/unicode.h"
#include "vocab/intent_needs.h"
#include "vocab/text_util.h"

namespace turn {
namespace {

// Both the heading and the marker by which WithPlanningFrame recognises a prompt that already has
// the frame.
constexpr std::string_view kPlanningHead = "【拆解与分工 —— MarrowBay 编排层给第一轮的一段方法】";

// A marker entry: the explanation starts at the 32nd character, continuation
// lines are indented 29 blanks.
std::string Entry(const std::string& marker, const std::vector<std::string>& lines) {
  std::string head = "    " + marker;
  std::size_t w = base::RuneCount(head);
  // The ANSWER marker with its indent is 26 characters wide and gets 5 blanks; a head of 31 or
  // more still gets one. At least one line must be passed.
  std::string s = head + std::string(w < 31 ? 31 - w : 1, ' ') + lines[0] + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) s += std::string(29, ' ') + lines[i] + "\n";
  return s;
}

}  // namespace

std::string TurnSignalFrame() {
  std::string s = "【回合信号 —— MarrowBay 编排层要的一行】\n";
  s += "  你这一轮的最后，请**单独起一行**写下面二选一，说明你交出去的是什么：\n";
  s += Entry("MARROWBAY_TURN: ANSWER", {"这一轮的活 / 答复已经完整交付，用户不需要再补充什么。"});
  s += Entry("MARROWBAY_TURN: QUESTION", {"你想问用户一件事，但没人回答时你也能按自己写明的假设",
                                          "继续做下去；系统会让你带着这些假设接着干。"});
  s += Entry("MARROWBAY_TURN: BLOCKED", {"在任何合理假设下继续都可能产生不同的业务结果（选错就要",
                                         "返工，或者伤到真实数据）。只有这个值会真的停下来等人，",
                                         "不要仅仅因为「更想问一下」就用它。"});
  s += "  这一行只给编排层读：它不改变回答的正文，也不影响成败的判定。\n";
  s += "  漏写不算失败；但那样系统只能凭有没有改文件去猜你是答完了还是在提问，\n";
  s += "  而这种猜法会把一份完整的答复标成「待用户回应」。\n";
  return s;
}

std::string PlanningFrame() {
  std::string s(kPlanningHead);
  s += "\n";
  s += "  开工之前先盘点：工作区里已经有什么（文件、数据、之前的产物），最终交付需要哪些事实，\n";
  s += "  还缺哪些前置产物；然后判断一个人一趟能不能做完。能做完，它就是一个节点，由你自己做 ——\n";
  s += "  不要为了看起来像团队协作而拆分：拆分的代价由用户承担（上下文反复交接、出错面成倍增加）。\n";
  s += "  只有两种情况值得拆：最终交付缺一份只有别的岗位才做得出的前置产物；或者有几块活真正互不依赖、\n";
  s += "  可以并行。这时用 marrowbay_plan_workflow 一次给出全部派单：\n";
  s += "    · 缺的前置产物先派，其余派单用 after 依赖它；\n";
  s += "    · 每个维度一条并行派单；最后一条派单的 kind 是 synthesis，等其余派单都做完后把交付合成最终结论；\n";
  s += "    · 派单正文写清这一单要做什么、要写出的产物文件名，不要引用你自己的上下文（接单的人看不到）。\n";
  s += "  复杂的业务、产品或投资判断，建议再加一条反方派单专门去证伪结论 —— 要不要加由你按缺口判断。\n";
  s += "  拆完之后这一轮的结论写「已拆解为 N 条任务，最终交付由综合节点给出」，用 MARROWBAY_TURN: ANSWER 收尾，\n";
  s += "  不用等子任务做完。\n";
  s += "  不拆、自己把活做完完全正确，永远不会被判失败；每一条假设都要显式标成 ASSUMPTION。\n";
  return s;
}

std::string WithTurnSignalProtocol(const std::string& system_text) {
  if (system_text.find("MARROWBAY_TURN:") != std::string::npos) return system_text;
  std::string frames = TurnSignalFrame() + "\n" + vocab::PlanProtocolFrame();
  if (vocab::text::TrimSpace(system_text).empty()) return frames;
  return system_text + "\n" + frames;
}

// Wanted only on a first turn (a null loop counts as one) of a task without parent or acceptance
// test. Two needs in the text settle it; otherwise the hired count is asked, and a missing
// callback means no.
bool PlanningFrameWanted(const executor::LoopContext* loop, const std::function<int()>& hired_count,
                         const vocab::CommandPayload& task) {
  if (loop && loop->last.turns != 0) return false;
  if (!task.ParentTaskID().empty()) return false;
  if (!vocab::text::TrimSpace(task.acceptance_test_id).empty()) return false;
  if (vocab::RequiredIntentNeeds(task.text).size() >= 2) return true;
  return hired_count && hired_count() >= 2;
}

std::string WithPlanningFrame(const std::string& system_text) {
  if (system_text.find(kPlanningHead) != std::string::npos) return system_text;
  if (vocab::text::TrimSpace(system_text).empty()) return PlanningFrame();
  return system_text + "\n" + PlanningFrame();
}

vocab::TurnSplit TakeTurnIntent(std::string_view answer) { return vocab::SplitTurnIntent(answer); }
vocab::PlanSplit TakePlan(std::string_view answer) { return vocab::SplitPlanLine(answer); }

}  // namespace turn
