/*
 * Reads a task list from the gateway and splits its records into usable tasks and rejected ones.
 * Both fetch functions go through Fetch, which builds the URL, reads the answer and passes the
 * body to DecodePending. A failure of the whole read lands in `error`, a failure of one record in
 * `rejected`, so callers look at `error` first. TaskTextRefusal is a separate size check on a task
 * already decoded.
 */
#include "executor/task_queue.h"

#include <cstdio>

#include "executor/printer.h"
#include "gateway/http_error.h"

namespace executor {

PendingQueue DecodePending(const base::Json& answer) {
  PendingQueue q;
  if (!answer.is_object()) {
    q.error = base::Error::New("待办队列的回答不是 JSON 对象（是 " + std::string(answer.type_name()) + "）",
                               std::string(gateway::kJsonKind));
    return q;
  }
  auto it = answer.find("commands");
  // A missing or null list counts as an empty queue, not as an error.
  if (it == answer.end() || it->is_null()) return q;
  if (!it->is_array()) {
    q.error = base::Error::New("待办队列的 commands 不是列表（是 " + std::string(it->type_name()) + "）",
                               std::string(gateway::kJsonKind));
    return q;
  }
  for (const auto& rec : *it) {
    // Taken before the full decode, so that a record with other malformed fields can still be
    // named in its rejection.
    std::string id;
    if (rec.is_object()) {
      auto idv = rec.find("id");
      if (idv != rec.end() && idv->is_string()) id = idv->get<std::string>();
    }
    vocab::CommandPayload t;
    if (!rec.is_object()) {
      q.rejected.push_back({id, "记录不是 JSON 对象"});
      continue;
    }
    if (base::Error err = vocab::FromJson(rec, &t)) {
      q.rejected.push_back({id, "记录读不懂：" + err.message()});
      continue;
    }
    if (t.id.empty()) {
      q.rejected.push_back({id, "记录没有 id"});
      continue;
    }
    if (base::Error err = gateway::CheckTaskID(t.id)) {
      q.rejected.push_back({t.id, err.message()});
      continue;
    }
    q.tasks.push_back(std::move(t));
  }
  return q;
}

namespace {

PendingQueue Fetch(const platform::CancelToken& ctx, gateway::Client& c, std::string_view path,
                   std::string_view label) {
  PendingQueue q;
  auto url = c.Url(path);
  if (!url.ok()) {
    q.error = url.error();
    return q;
  }
  base::Json answer;
  if (base::Error err = c.GetWithTransportRetry(ctx, label, *url, &answer)) {
    q.error = err;
    return q;
  }
  return DecodePending(answer);
}

}  // namespace

PendingQueue FetchPending(const platform::CancelToken& ctx, gateway::Client& c) {
  return Fetch(ctx, c, "/commands?status=pending", "读取待办任务队列");
}

PendingQueue FetchAllTasks(const platform::CancelToken& ctx, gateway::Client& c) {
  return Fetch(ctx, c, "/commands", "读取任务清单");
}

std::string TaskTextRefusal(const vocab::CommandPayload& task) {
  // Follow-ups count towards the same limit as the text, and a total of exactly the limit is
  // accepted.
  std::size_t n = task.text.size();
  for (const auto& f : task.follow_ups) n += f.size();
  if (n <= kMaxTaskTextBytes) return {};
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(n) / (1024.0 * 1024.0));
  return "task_too_large: 任务正文有 " + std::string(mb) + " MB，超过本机执行体接受的 " +
         std::to_string(kMaxTaskTextBytes >> 20) +
         " MB 上限（没有哪一家 Runtime 的上下文装得下）—— 把大段材料放进工作区的文件里，任务里只写要做什么、看哪个文件";
}

}  // namespace executor
