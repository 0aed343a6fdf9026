/*
 * Builds the text placed ahead of the task when an interrupted run is resumed, and converts
 * checkpoints to and from JSON. The preamble tells the Runtime what the last run did, which files
 * it touched and how to continue, and it ends just before the user's own words. Both FromJson
 * functions fill a local object and move it out only when the reader holds no error, so a failed
 * parse leaves the caller's object as it was.
 */
#include "vocab/checkpoint.h"

#include <nlohmann/json.hpp>

#include "vocab/json_fields.h"

namespace vocab {

std::string Checkpoint::Preamble() const {
  // The attempt count alone gives no preamble: with attempt 4 but no steps and no files the result
  // is an empty string.
  if (Empty()) return {};
  std::string out = "【这条任务此前已经开始过，没有跑完就中断了";
  if (attempt > 0) out += "（已经自动恢复 " + std::to_string(attempt) + " 次）";
  out += "。下面是上一趟留下的记录，**不是你要做的事**，是现场情况。】\n\n";
  if (!steps.empty()) {
    if (truncated) {
      // With total_steps 30 and ten entries in steps, the text says the last 10 are listed and 20
      // are not, so total_steps has to count the listed steps too.
      long long listed = static_cast<long long>(steps.size());
      out += "上一趟一共做了 " + std::to_string(total_steps) + " 步，这里只列**最后 " + std::to_string(listed) +
             " 步**（中间还有 " + std::to_string(static_cast<long long>(total_steps) - listed) + " 步没列出来）：\n";
    } else {
      out += "上一趟做过这些：\n";
    }
    for (const auto& s : steps) out += "  · " + s.action + "\n";
  }
  if (!files.empty()) {
    out += "\n工作目录里这些文件**已经被上一趟改动过**（改到什么程度不知道，要你自己核对）：\n";
    for (const auto& f : files) out += "  · " + f + "\n";
  }
  out += "\n请**接着做**：\n";
  out += "  1. 先核对上面这些改动是不是完整、是不是做对了；\n";
  out += "  2. 已经做完并且做对的部分不要从头重做；\n";
  out += "  3. 半途而废的部分要收拾干净再往下走。\n";
  out += "\n下面是用户最初的原话，任务本身没有变：\n\n";
  return out;
}

bool Empty(const Checkpoint* c) { return !c || c->Empty(); }
std::string Preamble(const Checkpoint* c) { return c ? c->Preamble() : std::string(); }

base::Json ToJson(const CheckpointStep& s) {
  base::Json j = base::Json::object();
  j["kind"] = s.kind;
  j["action"] = s.action;
  j["at"] = jf::TimeJson(s.at);
  return j;
}

base::Json ToJson(const Checkpoint& c) {
  base::Json j = base::Json::object();
  j["task_id"] = c.task_id;
  j["attempt"] = c.attempt;
  // The runtime, steps, files and last_real_at keys are left out when empty; the remaining keys
  // are written even at zero or false.
  if (!c.last_runtime.empty()) j["last_runtime"] = c.last_runtime;
  if (!c.steps.empty()) {
    base::Json a = base::Json::array();
    for (const auto& s : c.steps) a.push_back(ToJson(s));
    j["steps"] = std::move(a);
  }
  if (!c.files.empty()) j["files"] = jf::StrList(c.files);
  j["truncated"] = c.truncated;
  j["total_steps"] = c.total_steps;
  if (c.last_real_at) j["last_real_at"] = jf::TimeJson(*c.last_real_at);
  return j;
}

base::Error FromJson(base::JsonView j, CheckpointStep* out) {
  CheckpointStep s;
  jf::Reader r(j, "CheckpointStep");
  r.Str("kind", &s.kind);
  r.Str("action", &s.action);
  r.Time("at", &s.at);
  if (r.error()) return r.error();
  *out = std::move(s);
  return {};
}

base::Error FromJson(base::JsonView j, Checkpoint* out) {
  Checkpoint c;
  jf::Reader r(j, "Checkpoint");
  r.Str("task_id", &c.task_id);
  r.Int("attempt", &c.attempt);
  r.Str("last_runtime", &c.last_runtime);
  // FromJson is overloaded, so the cast names the version that reads one step.
  r.List("steps", &c.steps, static_cast<base::Error (*)(base::JsonView, CheckpointStep*)>(&FromJson));
  r.StrList("files", &c.files);
  r.Bool("truncated", &c.truncated);
  r.Int("total_steps", &c.total_steps);
  r.OptTime("last_real_at", &c.last_real_at);
  if (r.error()) return r.error();
  *out = std::move(c);
  return {};
}

}  // namespace vocab
