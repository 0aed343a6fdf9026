/*
 * Changes one existing task by a single POST, driven by a constant table with one row for each
 * word, and clears failed tasks in bulk. RunTask finds the row and passes it to the runner, which
 * checks the words, resolves the id prefix to one task, asks for --yes where the row demands it
 * and then posts. The lookup comes before that question because the refusal quotes the task's
 * text. It also supplies the state named when the gateway answers with a conflict.
 */
#include "workcmds/task_actions.h"

#include <array>

#include "base/json_record.h"
#include "base/unicode.h"
#include "front/dispatch.h"
#include "front/usage.h"
#include "gateway/http_error.h"
#include "vocab/text_util.h"
#include "workforce/helpers.h"

namespace workcmds {
namespace {

// Fields are positional, in the order of TaskActionSpec. Keep the array size equal to the rows:
// too few rows would leave a null Word that the lookup compares against. NoteLine is dereferenced,
// so use "" for none, not null.
constexpr std::array<TaskActionSpec, 11> kTaskActions = {{
    {"cancel", false, "", "", false, "已取消 %s",
     "正在跑的那一趟会在执行体下一次心跳时停下来（服务端杀不了别人机器上的进程）。"},
    {"pause", false, "", "", false, "已暂停 %s", "暂停不丢进度：resume 之后同一条任务接着做，不是重头来。"},
    {"resume", false, "", "", false, "已恢复 %s", ""},
    {"retry", false, "", "", false, "已重新排队 %s",
     "同一条任务（id 不变）放回队列重跑，会真的起 Runtime、消耗你自己的模型额度。"},
    {"recover", false, "", "", false, "已触发恢复 %s",
     "把一条卡在「执行中」而没人管的任务放回队列，让任何一台合格的执行体接走。"},
    {"followup", true, "task followup <任务 id> \"你要补充的话\"", "text", false, "已追加指令给 %s",
     "追加的是**同一条任务**的新指令，不是新开一条 —— 执行体会带着它接着做。"},
    {"accept", false, "", "", false, "已确认交付 %s", ""},
    {"choose", true, "task choose <任务 id> <你选的那一项>", "value", false, "已选定，%s 继续往下做",
     "选择写回同一条任务并放回队列续跑，不新建任务。"},
    {"archive", false, "", "", false, "已归档 %s", ""},
    {"unarchive", false, "", "", false, "已取消归档 %s", ""},
    {"delete", false, "", "", true, "已删除 %s", "删掉之后列表里不会再出现它（连 --all 也不会）。"},
}};

// Replaces the first "%s" and leaves the rest alone, so a "%s" or "%d" inside a task's text is
// printed as it stands and is not read as a format.
std::string Format1(std::string_view format, std::string_view value) {
  std::string s(format);
  auto at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, value);
  return s;
}

// TextUsage already holds `task` and the word, so just the program name goes in front of it.
std::string UsageOf(const TaskActionSpec& a) {
  if (a.TakesText) return "用法: " + front::ProgName() + " " + a.TextUsage;
  return "用法: " + front::ProgName() + " task " + a.Word + " <任务 id>";
}

base::Error ExplainTaskActionError(const workforce::WfCommand& before, const base::Error& err,
                                   const gateway::HttpError& failed, const TaskActionSpec& a) {
  // Other failures pass through unchanged. For a conflict, the state shown is the one read before
  // the request, with the gateway's own answer next to it.
  if (!gateway::IsConflict(err)) return err;
  std::string body(vocab::text::TrimSpace(failed.body));
  return base::Error::New(std::string("这条任务此刻不能 ") + a.Word + " —— 它现在是「" +
                          workforce::DisplayStatus(before.Status, before.Error) + "」。\n服务端的说法：" + body +
                          "\n先用 " + front::ProgName() + " task status " + base::ClipRunes(before.ID, 8) +
                          " 看它到哪一步了");
}

}  // namespace

const TaskActionSpec* TaskActionFor(std::string_view word) {
  // The pointer returned refers to the constant table, so it stays valid for the whole run.
  for (const auto& a : kTaskActions) {
    if (word == a.Word) return &a;
  }
  return nullptr;
}

base::Error RunTaskAction(const Cmd& c, const front::Words& words, const TaskActionSpec& a) {
  // --yes is dropped first so that it may stand anywhere, even before the id, and does not end up
  // in the text. The check for it further down reads the original words.
  front::Words rest = front::DropFlag(words, "--yes");
  if (rest.empty()) return base::Error::New(UsageOf(a));
  std::string text;
  if (a.TakesText) {
    // All words after the id are joined, so `followup 9f3c add tests` sends "add tests" without
    // quotes. Blank text is refused before any request.
    text = vocab::text::TrimSpace(vocab::text::Join(std::vector<std::string>(rest.begin() + 1, rest.end()), " "));
    if (text.empty()) return base::Error::New(UsageOf(a));
  }
  const std::string& prefix = rest[0];
  if (base::Error err = NeedPrefix(prefix, UsageOf(a))) return err;
  auto task = workforce::FindCommand(c.ctx, c.client, prefix);
  if (!task.ok()) return task.error();
  if (a.NeedsYes && !HasWord(words, "--yes")) {
    return base::Error::New(std::string("这一步不可逆。确认要 ") + a.Word + " 「" + workforce::Ellipsis(task->Text, 40) +
                            "」的话，加上 --yes：\n  " + front::ProgName() + " task " + a.Word + " " + prefix +
                            " --yes");
  }
  // Built from the full id found, not from the prefix typed.
  auto url = WsUrl(c.client, "/commands/", task->ID, std::string("/") + a.Word);
  if (!url.ok()) return url.error();
  base::Json body = nullptr;
  if (a.TakesText) body = base::Json{{a.TextKey, text}};
  std::string answer;
  gateway::HttpError failed;
  if (base::Error err = c.client.Do(Once(c), "POST", *url, &body, &answer, &failed)) {
    return ExplainTaskActionError(*task, err, failed, a);
  }
  c.out << Format1(a.DoneFormat, workforce::Ellipsis(workforce::Dash(task->Text), 44)) << "\n";
  if (*a.NoteLine != '\0') c.out << a.NoteLine << "\n";
  // The step is done whatever the answer holds; the status line needs a
  // task record in it.
  auto parsed = base::ParseJson(answer);
  workforce::WfCommand after;
  if (!parsed.ok() || workforce::FromJson(*parsed, &after)) return {};
  if (!vocab::text::TrimSpace(after.Status).empty()) {
    c.out << "现在的状态：" << workforce::DisplayStatus(after.Status, after.Error) << "\n";
  }
  return {};
}

base::Error RunTaskClearFailed(const Cmd& c, const front::Words& words) {
  auto list = workforce::FetchCommands(c.ctx, c.client);
  if (!list.ok()) return list.error();
  int failed = 0;
  // Counts the raw status, not the display status.
  for (const auto& t : list->commands) failed += t.Status == "failed" ? 1 : 0;
  if (failed == 0) {
    c.out << "没有失败的任务要清。\n";
    return {};
  }
  if (!HasWord(words, "--yes")) {
    return base::Error::New("这一步不可逆，会清掉 " + std::to_string(failed) + " 条失败的任务。确认的话加上 --yes：\n  " +
                            front::ProgName() + " task clear-failed --yes");
  }
  auto url = c.client.Url("/commands/clear-failed");
  if (!url.ok()) return url.error();
  // The body is an empty object: no ids are sent, so the gateway picks the tasks. The number
  // printed at the end is therefore its answer, not the count made above.
  base::Json body = base::Json::object();
  base::Json answer;
  if (base::Error err = c.client.DoJson(Once(c), "POST", *url, &body, &answer)) return err;
  int64_t cleared = 0;
  base::JsonIn in(answer, "clearFailed");
  in.Int("cleared", &cleared);
  if (base::Error err = in.error()) return err;
  c.out << "已清掉 " << cleared << " 条失败的任务。\n";
  return {};
}

}  // namespace workcmds
