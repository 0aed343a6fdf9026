// Admin routes the executor's tests use to play the user's part while a task
// runs: change a task record in place (a control word, a new execution id, a
// status), as the phone or another executor would.
#include "tests/fakes/gateway/gateway_state.h"

namespace fakes::internal {
namespace {

Reply PatchTask(Call& c) {
  Json* task = State::Task(*c.ws, c.Param("id"));
  if (!task) return Fail(404, "任务不存在：" + c.Param("id"));
  if (!c.json.is_object()) return Fail(400, "请求体应是要改的字段");
  for (const auto& [key, value] : c.json.items()) {
    if (key == "id") return Fail(400, "id 不能改");
    if (value.is_null()) {
      task->erase(key);
    } else {
      (*task)[key] = value;
    }
  }
  return Ok(*task);
}

}  // namespace

std::vector<Route> ExecutorRoutes() {
  return {
      {"POST", "/__fake/workspaces/{ws}/tasks/{id}/patch", Access::kAdmin, Body::kJson, PatchTask},
  };
}

}  // namespace fakes::internal
