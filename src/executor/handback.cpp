#include "executor/handback.h"

#include "executor/memory.h"
#include "gateway/tasks.h"

namespace executor {

std::string ExecutorShutdownModelText() {
  return "上一趟这条任务被**执行体自己的退出**打断了（进程在收尾，不是任务出错）。\n"
         "    **这不是一次失败** —— 没有任何证据说这条任务做不成。\n"
         "    上一趟可能已经改过一部分现场：先核对盘上已经有什么，再决定从哪一步接着做。";
}

base::Error HandBackOnShutdown(WorkspaceMemory& memory, gateway::Client& c, Printer& out, const vocab::CommandPayload& task,
                               const std::string& kind, const std::string& changes_json) {
  out.Line("  ⏏ 执行体正在退出（前端/执行环境离开），这一趟先停下 —— 任务不算失败");
  SaveWorkspaceCheckpoint(memory, c.config(), out, task.id, "executor_shutdown", changes_json);
  platform::CancelToken detached;
  gateway::ReleaseRequest req;
  req.release_kind = "task_failure";
  req.reason = "executor_shutdown";
  req.ran_runtime = kind;
  req.model_reason = ExecutorShutdownModelText();
  if (!changes_json.empty()) req.changes_raw = changes_json;
  base::Error err = gateway::ReleaseWithModelReason(c, detached, task.id, req);
  if (err) {
    out.Line("  ⚠️ 交还队列没成功，只好按失败收场: " + Safe(err.message()));
  } else {
    out.Line("     已放回队列 —— 执行体回来（或换一台）之后接着做**同一条**任务，上一趟的进度通过 checkpoint 交给它");
  }
  return err;
}

}  // namespace executor
