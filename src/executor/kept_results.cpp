/*
 * Posts results kept in the workspace to the gateway again and reports which tasks still have one
 * waiting. Each pass first compares the checkpoint folder's write time with the last one seen, and
 * reads the kept results only if it differs or a pause is on record. The pause map is shared
 * between passes and rebuilt by each pass that reads the folder.
 */
#include "executor/kept_results.h"

#include <algorithm>
#include <filesystem>

#include "base/duration.h"
#include "executor/delivery.h"
#include "executor/memory.h"
#include "gateway/tasks.h"
#include "vocab/text_clip.h"

namespace executor {

KeptResultSender::KeptResultSender(gateway::Client& c, Printer& out) : c_(c), out_(out) {}

bool KeptResultSender::FolderChanged() {
  const std::string root = MemoryFolder(c_.config().path);
  if (root.empty()) return false;
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(std::filesystem::path(root) / "checkpoints", ec);
  std::optional<std::filesystem::file_time_type> now;
  if (!ec) now = stamp;
  // A missing or unreadable folder counts as no stamp, so its appearing or vanishing is also a
  // change.
  const bool changed = !looked_ || now != seen_;
  looked_ = true;
  seen_ = now;
  return changed;
}

std::set<std::string> KeptResultSender::SendDue(const platform::CancelToken& ctx) {
  std::set<std::string> still;
  // Nothing kept and nothing new: the folder is not read again.
  if (!FolderChanged() && pauses_.empty()) return still;
  const Clock::time_point now = Clock::now();
  // Only results found in this pass are carried over, so the pause of a settled or vanished one is
  // dropped.
  std::map<std::string, Pause> pauses;
  for (KeptResult& kept : KeptResults(c_.config().path)) {
    Pause pause = pauses_.count(kept.task_id) ? pauses_[kept.task_id] : Pause{};
    // On cancellation even an untried result gets an entry, with zero failures; that keeps pauses_
    // non-empty, so the next call reads the folder although its stamp is unchanged.
    if (ctx.Cancelled() || (pause.failures > 0 && now < pause.until)) {
      pauses[kept.task_id] = pause;
      still.insert(kept.task_id);
      continue;
    }
    const std::string id = ClipID(kept.task_id);
    base::Error err = gateway::PostResultBody(c_, ctx, kept.task_id, kept.body);
    if (!err) {
      SettleKeptResult(c_.config().path, kept, true);
      out_.Line("  ✓ 命令 " + id + " 上一趟没送到的结论补送到了 —— 它不用再跑一遍");
      continue;
    }
    if (ResultRefusedForGood(err)) {
      SettleKeptResult(c_.config().path, kept, false);
      out_.Line("  ⚠️ 命令 " + id + " 留在本机的结论补送被服务端拒收（" + Safe(vocab::OneLine(err.message(), 300)) +
                "）—— 不再补送；结论还留在工作区的 checkpoint 里，给这条任务的下一趟读");
      continue;
    }
    pause.failures++;
    // Failures 1, 2 and 3 give 5, 10 and 20 s; the seventh would give 320 s and is cut to 300.
    // Capping the shift at 10 keeps the multiplication from overflowing however long the failures
    // go on.
    auto wait = std::min<std::chrono::seconds>(kFirstPause * (1 << std::min(pause.failures - 1, 10)), kLongestPause);
    pause.until = now + wait;
    pauses[kept.task_id] = pause;
    still.insert(kept.task_id);
    out_.Line("  ↻ 命令 " + id + " 留在本机的结论补送没成功（" + Safe(vocab::OneLine(err.message(), 300)) + "），" +
              base::FormatDuration(wait) + " 后再送");
  }
  pauses_ = std::move(pauses);
  return still;
}

}  // namespace executor
