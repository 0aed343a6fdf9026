/*
 * Builds the prompt text that hands a task the results of the tasks it depends on. The records
 * come through a reader function, so the text can be made without a gateway; the second overload
 * supplies a reader that asks the gateway under the turn's cancel token.
 */
#include "turn/upstream.h"

#include "base/unicode.h"
#include "gateway/tasks.h"
#include "vocab/text_clip.h"
#include "vocab/text_util.h"

namespace turn {

std::string UpstreamFrame(const vocab::CommandPayload& task, const TaskReader& read) {
  if (task.depends_on.empty()) return {};
  using vocab::OneLine;
  using vocab::text::TrimSpace;
  std::string s = "【这条任务依赖的上游已经跑完了 —— 下面是它们的交付】\n";
  s += "  这些活**已经做过了，不要重做**。产物就在这个工作区的磁盘上，\n";
  s += "  需要用就自己去读那几个文件；对不上的地方以文件里的内容为准。\n\n";
  int failures = 0, i = 0;
  for (const auto& id : task.depends_on) {
    // Counted before the read, so numbers follow the dependency order even past a failure: with
    // the second of three unreadable, the entries are still 1, 2 and 3.
    ++i;
    std::string n = std::to_string(i);
    std::string shortid = base::ClipBytes(id, 8);
    auto rec = read(id);
    if (!rec.ok()) {
      ++failures;
      s += "  " + n + ") 任务 " + shortid + " —— **这一条我没能读到**（" + rec.error().message() + "）。\n";
      // One unreadable record costs only its own details; the rest are still listed.
      continue;
    }
    const vocab::CommandPayload& t = *rec;
    s += "  " + n + ") 任务 " + shortid + " · 状态 " + t.status + "\n";
    if (!TrimSpace(t.text).empty()) s += "     它接到的是：" + OneLine(t.text, 200) + "\n";
    if (!TrimSpace(t.summary).empty()) s += "     它自己报的结论：" + OneLine(t.summary, 400) + "\n";
    if (t.result_summary) {
      const vocab::ResultSummary& r = *t.result_summary;
      if (!TrimSpace(r.did).empty()) s += "     它做了：" + OneLine(r.did, 300) + "\n";
      if (!r.changes.empty()) s += "     它产出/改动的文件：" + vocab::text::Join(r.changes, " · ") + "\n";
      if (!TrimSpace(r.blocker).empty()) s += "     \u26a0 它被挡住过：" + OneLine(r.blocker, 300) + "\n";
    }
    // Any status but "done" gets the warning, whatever summary the task gave of itself.
    if (t.status != "done") s += "     \u26a0 它**没有**以 done 收场 —— 别把它的产出当成完整的。\n";
  }
  if (failures > 0) {
    s += "\n  \u26a0 上面有 " + std::to_string(failures) + " 条上游读不到。**「读不到」不等于「它没做」** ——\n";
    s += "    如果你要用的东西正好来自那几条，先说出来，不要凭空补一个。\n";
  }
  return s + "\n";
}

std::string UpstreamFrame(const platform::CancelToken& ctx, gateway::Client& client,
                          const vocab::CommandPayload& task) {
  return UpstreamFrame(task, [&](const std::string& id) { return gateway::CommandState(client, ctx, id); });
}

}  // namespace turn
