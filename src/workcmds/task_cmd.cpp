/*
 * Runs the `task` command: lists tasks, queues a new one, follows or inspects one, and hands other
 * known words to the intervention table. RunTask chooses the path from the first word and settles
 * whether --json is allowed there before a request goes out. Watch, result and diff first resolve
 * the typed prefix to one task and then use its full id in requests or output. Status matches the
 * prefix itself over the full list, whose records carry the execution and recovery fields it
 * prints. Watch and status share the reading and decoding of progress items.
 */
#include "workcmds/task_cmd.h"

#include <algorithm>
#include <sstream>

#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "executor/terminal_plain.h"
#include "front/table_writer.h"
#include "front/usage.h"
#include "gateway/tasks.h"
#include "vocab/change_set.h"
#include "vocab/text_util.h"
#include "workcmds/task_actions.h"

namespace workcmds {
namespace {

using workforce::WfCommand;

// Each {cmd} is replaced by the program name in TaskUsage. In a raw string a backslash at the end
// of a line is kept, so the long example prints as a shell command with continuations.
constexpr char kUsageTemplate[] = R"({cmd} task —— 发任务、盯着跑、看结果

  task list [--json]              这个工作区里的任务
  task run  [--employee <名字>] [--depends-on <id[,id…]>] "你要它做的事"
                                  发一条新任务（会真的起 Runtime，消耗你自己的模型额度）
                                  --employee    交给他做（他没绑机器就没人接，会一直等）
                                  --depends-on  等这几条先做完；它们的交付会带给这一条
  task watch  <任务 id>            实时跟着看它在干什么
  task status <任务 id> [--json]   它现在到哪一步了
  task result <任务 id> [--json]   跑完了没有、结论是什么、动没动文件
  task diff   <任务 id>            这条任务**自己**改了哪些文件

对已经发出去的任务下手（同一条任务，不新建）：
  task cancel   <任务 id>          不做了（正在跑的那趟会在下一次心跳时停）
  task pause    <任务 id>          先停一下，进度不丢
  task resume   <任务 id>          接着做
  task retry    <任务 id>          失败了，同一条重跑（会再烧一次额度）
  task recover  <任务 id>          卡在「执行中」没人管，放回队列让别人接
  task followup <任务 id> "补充的话"  给它追加一句指令
  task choose   <任务 id> <选项>    它问了你一个选择题，这是你的答案
  task accept   <任务 id>          确认这份交付
  task archive   <任务 id>         收进历史
  task unarchive <任务 id>         从历史里拿回来
  task delete   <任务 id> --yes    删掉，列表里不再出现
  task clear-failed --yes          一次清掉所有失败的任务

例子：
  {cmd} task run "把 README 里的安装步骤读一遍，告诉我缺了什么"
  {cmd} task run --employee 研究员 "读这份 PDF，出一份带出处的要点报告"
  {cmd} task run --depends-on 9f3c1a2b,7d21e004 "把上面两位的交付汇总成一份结论"
  {cmd} task list

要一次把一个目标拆给几位员工并行、再由一位综合（服务端建出带依赖的几条任务）：
  {cmd} skill plan --goal "登录功能" --assign ai_developer="实现登录接口" \
      --assign ai_security_officer="审查鉴权面" --synthesis ai_developer="合成结论" --materialize
  {cmd} task result 9f3c1a2b

注意：task run 后面跟的**全部**都会被当成任务正文发出去。
      要看帮助请用 {cmd} task --help（不要写 {cmd} task run --help）。
)";

// The raw statuses that end a watch. A status missing here keeps TaskWatch polling until it is
// cancelled, so a new final status must be added.
bool IsSettled(std::string_view status) { return status == "done" || status == "failed" || status == "unsupported"; }

// An unset time becomes JSON null, so a reader does not mistake it for a real date.
base::Json TimeOrNull(const base::Time& t) {
  if (t.IsZero()) return nullptr;
  return base::FormatRFC3339Nano(t);
}

// The command's answer to a document written to standard output or not.
base::Error Printed(bool written) {
  if (!written) return base::Error::New("写不出 JSON（标准输出写失败）");
  return {};
}

base::Error PrintDocument(std::ostream& out, const base::Json& doc) {
  return Printed(base::WriteJsonIndentLineTo(out, doc));
}

base::Error NoJsonFor(std::string_view word) {
  return base::Error::New("task --json 只支持 list / result / status（" + base::Quote(word) + " 没有机器可读输出）");
}

// --- list ------------------------------------------------------------------

base::Error TaskList(const Cmd& c, bool json) {
  auto list = workforce::FetchCommands(c.ctx, c.client);
  if (!list.ok()) return list.error();
  // Sorted before the choice of output, so the document and the table have the same order.
  SortNewestFirst(list->commands);
  // Stands before the empty check: with --json an empty workspace must still give a document with
  // an empty list, not the hint for people.
  if (json) return Printed(WriteTaskListDocument(c.out, list->commands));
  if (list->commands.empty()) {
    c.out << "还没有任务。发一条：" << front::ProgName() << " task run \"把登录页按钮改成品牌蓝\"\n";
    return {};
  }
  return WriteTaskTable(c.out, list->commands);
}

// --- run -------------------------------------------------------------------

base::Error TaskRun(const Cmd& c, const front::Words& words) {
  std::string employee;
  bool with_employee = false;
  std::vector<std::string> depends;
  std::vector<std::string> text_words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A flag counts as one just when a value follows it. As the last word it falls through to the
    // text: `run fix --employee` queues "fix --employee". A repeated --employee keeps the last
    // name.
    if (w == "--employee" && i + 1 < words.size()) {
      employee = words[++i];
      with_employee = true;
      continue;
    }
    if (w == "--depends-on" && i + 1 < words.size()) {
      // Pieces are trimmed and blank ones dropped, so "a, ,b" gives a and b. Repeated flags add to
      // the same list, and the ids are sent as typed, without a lookup here.
      for (auto piece : vocab::text::Split(words[++i], ',')) {
        auto t = vocab::text::TrimSpace(piece);
        if (!t.empty()) depends.emplace_back(t);
      }
      continue;
    }
    // A help token among the text words prints the usage and queues nothing, even when text came
    // before it.
    if (workforce::IsHelpToken(w)) {
      c.out << TaskUsage();
      return {};
    }
    text_words.push_back(w);
  }
  std::string text(vocab::text::TrimSpace(vocab::text::Join(text_words, " ")));
  if (text.empty()) {
    return base::Error::New("用法: " + front::ProgName() + " task run [--employee <名字>] \"你要它做的事\"");
  }
  base::Json body = base::Json::object();
  body["text"] = text;
  if (with_employee) {
    // Resolved before the post, so an unknown name ends the command with nothing queued.
    auto emp = workforce::FindEmployee(c.ctx, c.client, employee);
    if (!emp.ok()) return emp.error();
    c.out << "· 交给 " << emp->Name << "（绑的机器：" << workforce::Dash(workforce::MachineLabel(emp->DeviceID))
          << "）\n";
    // DeviceAlive may be unset, and then there is no warning. This warning and the next one
    // inform; the task is posted all the same.
    if (!emp->DeviceID.empty() && emp->DeviceAlive.has_value() && !*emp->DeviceAlive) {
      c.out << "  ⚠ 那台机器的心跳已经过期 —— 这条任务会排到它回来为止。\n";
    }
    if (emp->DeviceID.empty()) {
      c.out << "  ⚠ 他还没绑机器 —— 这条任务会一直等着，没有别人会替他接。\n"
            << "    要让任意一台执行体来接，就**别加** --employee。\n";
    }
    body["employee_id"] = emp->ID;
  }
  // The key is left out when no dependency was given, rather than sent as an empty list.
  if (!depends.empty()) body["depends_on"] = depends;
  auto url = c.client.Url("/commands");
  if (!url.ok()) return url.error();
  base::Json answer;
  if (base::Error err = c.client.DoJson(Once(c), "POST", *url, &body, &answer)) return err;
  WfCommand created;
  if (base::Error err = workforce::FromJson(answer, &created)) return err;
  c.out << "已排队 " << workforce::ShortID(created.ID) << "\n";
  c.out << "盯着看：" << front::ProgName() << " task watch " << workforce::ShortID(created.ID) << "\n";
  return {};
}

// --- watch -----------------------------------------------------------------

base::Error ReadProgress(const Cmd& c, const std::string& id, std::string_view query, std::vector<ProgressItem>* out) {
  // The query brings its own "?", so watch can page with it and status can pass an empty one.
  auto url = WsUrl(c.client, "/commands/", id, std::string("/progress") + std::string(query));
  if (!url.ok()) return url.error();
  base::Json answer;
  if (base::Error err = c.client.GetWithTransportRetry(c.ctx, "读取任务进展", *url, &answer, gateway::kListAnswerCap)) {
    return err;
  }
  return DecodeProgress(answer, out);
}

void PrintProgressItem(std::ostream& out, const ProgressItem& it) {
  // The placeholder is as wide as a formatted time, eight characters, which keeps the columns
  // aligned for items without a time.
  std::string at = it.at.IsZero() ? "--:--:--" : base::FormatLayout(it.at.Local(), "15:04:05");
  out << "  " << at << "  " << PadRunes(it.kind, 8) << " " << executor::PlainForTerminal(it.action) << " "
      << executor::PlainForTerminal(workforce::Dash(it.detail)) << "\n";
}

// The task's status now: the one record when the gateway gives it, which
// costs one task rather than the whole list each round.
base::Result<WfCommand> CurrentState(const Cmd& c, const std::string& id) {
  auto url = WsUrl(c.client, "/commands/", id);
  if (!url.ok()) return url.error();
  base::Json answer;
  if (base::Error err = c.client.GetWithTransportRetry(c.ctx, "读取任务当前状态", *url, &answer)) return err;
  WfCommand now;
  if (base::Error err = workforce::FromJson(answer, &now)) return err;
  return now;
}

base::Error TaskWatch(const Cmd& c, const std::string& prefix) {
  auto task = workforce::FindCommand(c.ctx, c.client, prefix);
  if (!task.ok()) return task.error();
  c.out << workforce::ShortID(task->ID) << "  " << task->Text << "\n";
  // Items are told apart by their numbers when every item has one and they
  // rise along the list: the
  // request then asks only for the items past the last one shown (a gateway
  // that ignores `after` sends them all, and those already shown are
  // skipped). Without numbers, by their count, as the list grows at its end.
  std::size_t shown = 0;
  int64_t last_seq = 0;
  WfCommand now = *task;
  // Ending the watch is not a failure: the task runs on, so this returns an empty error. Read
  // errors caused by the cancellation are routed here too.
  auto stopped = [&c] {
    c.out << "\n（不再盯着了。任务还在跑，它不受这里影响。）";
    c.out.flush();
    return base::Error();
  };
  for (;;) {
    std::vector<ProgressItem> items;
    std::string query = "?limit=200";
    // Left out until a number has been shown, so the first request asks without a lower bound.
    if (last_seq > 0) query += "&after=" + std::to_string(last_seq);
    if (base::Error err = ReadProgress(c, task->ID, query, &items)) {
      return c.ctx.Cancelled() ? stopped() : err;
    }
    // An empty list counts as numbered. One missing number, or one that does not rise, turns the
    // whole round to counting.
    bool numbered = true;
    for (std::size_t i = 0; i < items.size() && numbered; ++i) {
      numbered = items[i].seq > 0 && (i == 0 || items[i - 1].seq < items[i].seq);
    }
    // Once items have been shown by count, numbers are not used while that count is above zero,
    // since last_seq is still 0 and the items on screen would be printed again.
    if (numbered && (last_seq > 0 || shown == 0)) {
      for (const auto& it : items) {
        // Having shown 5, 6 and 7, the next request asks for items after 7. If the answer still
        // holds 5 to 8, just 8 is printed.
        if (it.seq <= last_seq) continue;
        PrintProgressItem(c.out, it);
        last_seq = it.seq;
      }
    } else {
      // A shorter list prints nothing and lowers the count to its new length. With 5 shown, a list
      // of 3 prints nothing, and a later list of 4 prints its fourth item.
      if (items.size() < shown) shown = items.size();
      for (std::size_t i = shown; i < items.size(); ++i) PrintProgressItem(c.out, items[i]);
      shown = items.size();
    }
    c.out.flush();
    auto state = CurrentState(c, task->ID);
    if (!state.ok()) return c.ctx.Cancelled() ? stopped() : state.error();
    now = *state;
    // Checked before the wait, so a task that was already settled prints its progress and its
    // ending without a pause.
    if (IsSettled(now.Status)) break;
    // Wakes early on cancellation and then reports true, so stopping does not have to wait out the
    // two seconds.
    if (c.ctx.WaitFor(std::chrono::seconds(2))) return stopped();
  }
  std::ostringstream end;
  end << "\n收场：" << now.Status << "\n";
  if (now.Summary.empty()) {
    end << "小结：这趟没有留下小结。\n";
  } else {
    end << "小结：" << now.Summary << "\n";
  }
  if (!now.Error.empty()) end << "原因：" << now.Error << "\n";
  // The summary and the error come from the run, so the whole ending goes through the terminal
  // filter in one piece.
  c.out << executor::PlainForTerminal(end.str());
  return {};
}

// --- result ----------------------------------------------------------------

base::Json ResultDocument(const WfCommand& t) {
  // The machine form of `result`. An unclaimed task has "" as its machine, while an unset
  // completion time is null.
  base::Json j = base::Json::object();
  j["schema"] = 1;
  j["id"] = t.ID;
  j["text"] = t.Text;
  j["status"] = workforce::DisplayStatus(t.Status, t.Error);
  j["machine"] = t.ClaimedBy.empty() ? std::string() : workforce::MachineLabel(t.ClaimedBy);
  j["completed_at"] = TimeOrNull(t.CompletedAt);
  j["summary"] = t.Summary;
  j["error_text"] = t.Error;
  // Three states: true, false, and null when the machine did not report. Turning null into false
  // would claim that no file was changed.
  j["files_touched"] = t.FilesTouched ? base::Json(*t.FilesTouched) : base::Json(nullptr);
  // The key is present just when something was blocked, so a reader must accept its absence.
  if (!t.BlockedActions.empty()) {
    base::Json list = base::Json::array();
    for (const auto& a : t.BlockedActions) list.push_back(vocab::ToJson(a));
    j["blocked_actions"] = std::move(list);
  }
  return j;
}

// `typed` is the prefix as the user gave it, reused in the suggested diff command so that it can
// be copied as shown.
std::string ResultHuman(const WfCommand& t, const std::string& typed) {
  std::ostringstream o;
  const std::string prog = front::ProgName();
  o << t.Text << "\n";
  o << "  状态    " << workforce::DisplayStatus(t.Status, t.Error) << "\n";
  o << "  机器    " << workforce::Dash(t.ClaimedBy.empty() ? "" : workforce::MachineLabel(t.ClaimedBy)) << "\n";
  o << "  完成于  " << workforce::Stamp(t.CompletedAt) << "\n";
  o << "  小结    " << (t.Summary.empty() ? std::string("这趟没有留下小结。") : t.Summary) << "\n";
  for (const auto& a : t.BlockedActions) {
    std::string mark;
    if (a.required_intent) mark += "（★ 这正是这条任务点名要的）";
    if (a.scope_violation) mark += "（越界）";
    o << "  ⛔︎ 被拦    " << a.action << mark << "\n     " << a.why << "\n";
  }
  if (!t.Error.empty()) o << "  原因    " << t.Error << "\n";
  // The unset case must come first, since the next branch dereferences the optional. It is worded
  // as "not known" to keep it apart from a reported "no change".
  if (!t.FilesTouched) {
    o << "  改动    不知道 —— 跑它的那台机器没有回报。\n"
      << "          这**不代表没改**。自己确认一眼：" << prog << " task diff " << typed << "\n";
  } else if (*t.FilesTouched) {
    o << "  改动    改了你的文件。看改了什么：" << prog << " task diff " << typed << "\n";
  } else {
    o << "  改动    没有改动 —— 它报告说一个文件都没动。\n";
  }
  return o.str();
}

base::Error TaskResult(const Cmd& c, const std::string& prefix, bool json) {
  auto task = workforce::FindCommand(c.ctx, c.client, prefix);
  if (!task.ok()) return task.error();
  if (json) return PrintDocument(c.out, ResultDocument(*task));
  c.out << executor::PlainForTerminal(ResultHuman(*task, prefix));
  return {};
}

// --- status ----------------------------------------------------------------

// The task the text names in the full list: the one whose id is the text,
// else the only one whose id begins with it.
base::Result<vocab::CommandPayload> PickFull(std::vector<vocab::CommandPayload>& list, const std::string& prefix) {
  // Holds pointers into the caller's list, so nothing is copied until one task is chosen.
  std::vector<vocab::CommandPayload*> hits;
  for (auto& t : list) {
    // An exact id returns at once, even when longer ids were already collected. With "t-1", "t-10"
    // and "t-1" listed in the order "t-10", "t-1", the second one wins without being called
    // ambiguous.
    if (t.id == prefix) return t;
    if (t.id.starts_with(prefix)) hits.push_back(&t);
  }
  if (hits.empty()) return base::Error::New("找不到任务 " + prefix);
  if (hits.size() == 1) return *hits.front();
  std::vector<std::string> ids;
  // Twelve characters are shown, more than the eight of a short id, so the user can see where the
  // candidates part.
  for (const auto* t : hits) ids.push_back(base::ClipRunes(t->id, 12));
  return base::Error::New(base::Quote(prefix) + " 这个前缀对上了 " + std::to_string(hits.size()) +
                          " 条：" + vocab::text::Join(ids, " ") + "（多给几位）");
}

// What both forms of `status` are built from. With progress_known false the two times mean nothing
// was read; with it true, a zero time means that no such item was seen.
struct StatusReport {
  vocab::CommandPayload task;
  std::string status;
  bool progress_known = false;
  base::Time last_heartbeat;
  base::Time last_progress;
};

base::Json StatusDocument(const StatusReport& r) {
  base::Json j = base::Json::object();
  j["schema"] = 1;
  j["id"] = r.task.id;
  j["status"] = r.status;
  j["device"] = r.task.claimed_by;
  j["runtime"] = r.task.ran_runtime;
  j["execution_id"] = r.task.execution_id;
  j["recoveries"] = r.task.recoveries;
  // Tells the two reasons for a null time apart: progress could not be read, or it was read and
  // held no item of that sort.
  j["progress_known"] = r.progress_known;
  j["last_heartbeat"] = TimeOrNull(r.last_heartbeat);
  j["last_progress"] = TimeOrNull(r.last_progress);
  j["failure_kind"] = r.task.failure_kind;
  j["failure_next_step"] = r.task.failure_next_step;
  return j;
}

void PrintStatusHuman(std::ostream& out, const StatusReport& r) {
  const auto& t = r.task;
  out << "任务 " << workforce::ShortID(t.id) << "\n";
  out << "  状态        " << r.status << "\n";
  // Empty fields lose their line here, while the JSON document keeps the key with an empty value.
  if (!t.claimed_by.empty()) out << "  执行设备    " << t.claimed_by << "\n";
  if (!t.ran_runtime.empty()) out << "  Runtime     " << t.ran_runtime << "\n";
  if (!t.execution_id.empty()) out << "  执行身份    " << base::ClipRunes(t.execution_id, 8) << "\n";
  if (t.recoveries > 0) out << "  自动恢复    " << t.recoveries << " 次\n";
  if (r.progress_known) {
    // Taken once, so both ages are measured from the same moment.
    base::Time now = base::Time::Now();
    out << "  最近心跳    " << workforce::AgoOrNever(r.last_heartbeat, now) << "\n";
    out << "  最近进展    " << workforce::AgoOrNever(r.last_progress, now) << "\n";
  }
  if (!t.failure_kind.empty()) {
    out << "  失败类别    " << t.failure_kind << "\n";
    out << "  下一步      " << t.failure_next_step << "\n";
  }
}

base::Error TaskStatus(const Cmd& c, const std::string& prefix, bool json) {
  auto list = gateway::AllCommands(c.client, c.ctx, gateway::ReadBound::kProgress);
  if (list.error) return list.error;
  auto task = PickFull(list.tasks, prefix);
  if (!task.ok()) return task.error();
  StatusReport r;
  r.task = std::move(*task);
  r.status = workforce::DisplayStatus(r.task.status, r.task.error);
  std::vector<ProgressItem> items;
  // A failed read does not fail the command: the task's own fields are still shown and
  // progress_known stays false. An error object tests true on failure, so the negation means
  // success.
  if (!ReadProgress(c, r.task.id, "", &items)) {
    r.progress_known = true;
    for (const auto& it : items) {
      if (it.at.IsZero()) continue;
      // An item with a time counts as a heartbeat, but one of kind "alive" does not count as
      // progress. With a step at 10:00 and "alive" at 10:05, the heartbeat is 10:05 and the
      // progress 10:00. The latest time wins, whatever the order of the list.
      if (r.last_heartbeat.Before(it.at)) r.last_heartbeat = it.at;
      if (it.kind != "alive" && r.last_progress.Before(it.at)) r.last_progress = it.at;
    }
  }
  if (json) return PrintDocument(c.out, StatusDocument(r));
  PrintStatusHuman(c.out, r);
  return {};
}

// --- diff ------------------------------------------------------------------

void PrintChanges(std::ostream& out, const vocab::ChangeSet& cs, std::string_view state) {
  // Comes first: when the reason for a missing change set is given, the counts below would say
  // nothing true, so the reason is all that is printed.
  if (!cs.unavailable.empty()) {
    out << cs.unavailable << "\n";
    return;
  }
  // "none" means the changes were computed and there were none, which differs from having no
  // summary at all; TaskDiff prints that other case.
  if (state == "none") {
    out << "这趟算过了：一个文件都没改。\n";
    return;
  }
  if (!cs.reconciliation.empty()) out << "⚠️  " << cs.reconciliation << "\n\n";
  out << "+" << cs.added << "  −" << cs.deleted << "\n\n";
  // The file list is optional, and an unset one is treated as empty. The totals above come from
  // their own fields and are not summed from it.
  for (const auto& f : cs.files.value_or(std::vector<vocab::FileChange>{})) {
    out << f.path << "  (+" << f.added << " −" << f.deleted << ")\n";
    if (!f.hunk.empty()) {
      for (auto line : vocab::text::Split(f.hunk, '\n')) out << "   " << line << "\n";
    }
    out << "\n";
  }
  if (cs.truncated) out << "（只显示了一部分改动。）\n";
  if (cs.external_count > 0) {
    out << "工作区另有非当前任务的改动：" << cs.external_count << " 个";
    if (!cs.external_paths.empty()) {
      // At most two paths are named as examples, while the number before them is external_count.
      // The min keeps the end iterator inside a list of one.
      std::vector<std::string> some(cs.external_paths.begin(),
                                    cs.external_paths.begin() + std::min<std::size_t>(2, cs.external_paths.size()));
      out << "（如 " << vocab::text::Join(some, "、") << "）";
    }
    out << "\n（它们不在上面那份清单里 —— 那是刻意的：这条任务没碰过它们。）\n";
  }
  if (!cs.attribution_note.empty()) out << "⚠️  " << cs.attribution_note << "\n";
}

base::Error TaskDiff(const Cmd& c, const std::string& prefix) {
  auto task = workforce::FindCommand(c.ctx, c.client, prefix);
  if (!task.ok()) return task.error();
  auto url = WsUrl(c.client, "/commands/", task->ID, "/changes");
  if (!url.ok()) return url.error();
  base::Json answer;
  if (base::Error err =
          c.client.GetWithTransportRetry(c.ctx, "读取任务改动摘要", *url, &answer, gateway::kListAnswerCap)) {
    return err;
  }
  std::string state;
  bool has_changes = false;
  base::Json changes;
  {
    base::JsonIn in(answer, "changesAnswer");
    in.Str("changes_state", &state);
    in.Bool("has_changes", &has_changes);
    // Kept undecoded until the state is known, so a null or missing value does not reach the
    // change-set decoder.
    in.Raw("changes", &changes);
    if (base::Error err = in.error()) return err;
  }
  // A summary counts as present when the state is not "unknown", the value is an object, and
  // either a state is named or has_changes is set. An empty state with has_changes true passes; an
  // empty state without it does not.
  bool present = state != "unknown" && (!state.empty() || has_changes) && changes.is_object();
  if (!present) {
    c.out << "这趟没有改动摘要。（「没有摘要」和「没改过东西」是两件事。）\n";
    return {};
  }
  vocab::ChangeSet cs;
  if (base::Error err = vocab::FromJson(changes, &cs)) return err;
  PrintChanges(c.out, cs, state);
  return {};
}

// The id of `result` / `status`: the first word left once every --json is
// dropped.
base::Result<std::string> IdAfterJson(const front::Words& rest, const std::string& word) {
  front::Words ids;
  for (const auto& w : rest) {
    if (w != "--json") ids.push_back(w);
  }
  std::string usage = "用法: " + front::ProgName() + " task " + word + " <任务 id> [--json]";
  if (ids.empty()) return base::Error::New(usage);
  // The first word left is the id, so `--json 9f3c` and `9f3c --json` mean the same. Words after
  // it are ignored.
  if (base::Error err = NeedPrefix(ids[0], usage)) return err;
  return ids[0];
}

}  // namespace

std::string TaskUsage() {
  std::string s = kUsageTemplate;
  const std::string prog = front::ProgName();
  // The search goes on behind the inserted name, so a program name that itself contains {cmd}
  // cannot make this loop forever. 5 is the length of the marker.
  for (std::size_t at = s.find("{cmd}"); at != std::string::npos; at = s.find("{cmd}", at + prog.size())) {
    s.replace(at, 5, prog);
  }
  return s;
}

void SortNewestFirst(std::vector<WfCommand>& tasks) {
  // Newest first, with tasks of unset time at the end. Two unset times compare false both ways,
  // which std::stable_sort needs from its comparator, and ties keep the order they arrived in.
  std::stable_sort(tasks.begin(), tasks.end(), [](const WfCommand& a, const WfCommand& b) {
    if (a.IssuedAt.IsZero()) return false;
    if (b.IssuedAt.IsZero()) return true;
    return b.IssuedAt.Before(a.IssuedAt);
  });
}

bool WriteTaskListDocument(std::ostream& out, const std::vector<WfCommand>& tasks) {
  // Text is handed to the stream once 64 KiB have gathered, so a long list is not held as one
  // string. The size is checked after a whole task, so a piece can be larger than that.
  constexpr std::size_t kPiece = 1 << 16;
  std::string buf = tasks.empty() ? "{\n  \"tasks\": []" : "{\n  \"tasks\": [";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const WfCommand& t = tasks[i];
    // The comma belongs to the start of an item, not to its end, so none is left hanging after the
    // last one.
    buf += i == 0 ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
    base::AppendJsonString(buf, t.ID);
    buf += ",\n      \"status\": ";
    base::AppendJsonString(buf, workforce::DisplayStatus(t.Status, t.Error));
    buf += ",\n      \"machine\": ";
    base::AppendJsonString(buf, workforce::MachineLabel(t.ClaimedBy));
    buf += ",\n      \"issued_at\": ";
    if (t.IssuedAt.IsZero()) {
      buf += "null";
    } else {
      base::AppendJsonString(buf, base::FormatRFC3339Nano(t.IssuedAt));
    }
    buf += ",\n      \"text\": ";
    base::AppendJsonString(buf, t.Text);
    buf += "\n    }";
    if (buf.size() >= kPiece) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  // Has to match the opening chosen above: an empty list was already closed there with "[]".
  buf += tasks.empty() ? "\n}\n" : "\n  ]\n}\n";
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.flush();
  // A failed write leaves the stream in a failed state, so this one check covers the earlier
  // pieces too. The flush before it brings out errors that buffering would hide.
  return static_cast<bool>(out);
}

base::Error WriteTaskTable(std::ostream& out, const std::vector<WfCommand>& tasks) {
  front::CjkTabWriter tw(out, 2);
  tw << "ID\tSTATUS\tMACHINE\tCREATED\tTASK\n";
  for (const auto& t : tasks) {
    tw << workforce::ShortID(t.ID) << "\t" << workforce::DisplayStatus(t.Status, t.Error) << "\t"
       << workforce::Dash(workforce::MachineLabel(t.ClaimedBy)) << "\t" << workforce::Stamp(t.IssuedAt) << "\t"
       << workforce::Ellipsis(t.Text, 44) << "\n";
  }
  return tw.Flush();
}

// Used by both watch and status. Field errors gather in the reader and are returned once at the
// end, so the caller must check the result before using the items.
base::Error DecodeProgress(const base::Json& answer, std::vector<ProgressItem>* out) {
  base::JsonIn in(answer, "progressAnswer");
  in.List("progress", "progressItem", out, [](base::JsonIn& r, ProgressItem* it) {
    r.Int("seq", &it->seq);
    r.Str("kind", &it->kind);
    r.Str("action", &it->action);
    r.Str("detail", &it->detail);
    r.Time("at", &it->at);
  });
  return in.error();
}

base::Error RunTask(const Cmd& c, const front::Words& words) {
  const std::string first = ArgAt(words, 0);
  if (workforce::IsHelpToken(first)) {
    c.out << TaskUsage();
    return {};
  }
  const bool json = HasWord(words, "--json");
  front::Words rest = words.empty() ? front::Words{} : front::Words(words.begin() + 1, words.end());
  // `task` without a word is the same as `task list`.
  if (first.empty() || first == "list") return TaskList(c, json);
  const std::string prog = front::ProgName();
  if (first == "run" || first == "watch" || first == "diff") {
    // Refused before anything is sent. For `run` this means that a separate --json word in the
    // text stops the command rather than being queued with it.
    if (json) return NoJsonFor(first);
    if (first == "run") return TaskRun(c, rest);
    std::string usage = "用法: " + prog + " task " + first + " <任务 id>";
    std::string id = ArgAt(rest, 0);
    if (base::Error err = NeedPrefix(id, usage)) return err;
    return first == "watch" ? TaskWatch(c, id) : TaskDiff(c, id);
  }
  if (first == "result" || first == "status") {
    auto id = IdAfterJson(rest, first);
    if (!id.ok()) return id.error();
    return first == "result" ? TaskResult(c, *id, json) : TaskStatus(c, *id, json);
  }
  // Handled before the table lookup, because it names no single task and has no row there.
  if (first == "clear-failed") return RunTaskClearFailed(c, rest);
  const TaskActionSpec* action = TaskActionFor(first);
  // Tested before --json, so a mistyped word gets the list of valid ones even when --json is
  // present.
  if (action == nullptr) {
    return base::Error::New("未知的 task 子命令 " + base::Quote(first) +
                            "（list / run / watch / result / diff / status / cancel / pause / resume / retry / "
                            "recover / followup / accept / choose / archive / unarchive / delete / clear-failed）");
  }
  if (json) return NoJsonFor(first);
  return RunTaskAction(c, rest, *action);
}

}  // namespace workcmds
