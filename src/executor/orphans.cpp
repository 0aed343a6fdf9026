/*
 * Finds tasks the gateway still lists as claimed by this device although their executor is gone,
 * and puts them back in the queue. A task passes a chain of checks that leave it alone, on its
 * claim, its id, a kept result and a live claimer, before it is released. If the release fails, it
 * is reported as failed instead. The local claim record is dropped once the gateway accepts either
 * call.
 */
#include "executor/orphans.h"

#include <filesystem>

#include "executor/task_queue.h"
#include "gateway/tasks.h"
#include "platform/file.h"

namespace executor {
namespace {

// Tells the next run that no failure was reported, so it checks the files on disk first instead of
// hunting for a fault.
const char* const kOrphanModelText =
    "上一趟跑这条任务的执行体进程中途没了（机器重启 / 被杀 / 升级），由新起来的执行体把它放回队列。\n"
    "    **上一趟没有报告过失败** —— 没有任何证据说这条任务做不成，也没有人诊断过它。\n"
    "    盘上可能躺着上一趟写了一半的东西，而没有人记下那是什么：先核对现场再决定从哪一步接着做，不要从零重来，也不要去修一个还没被证明存在的问题。";

}  // namespace

bool IsGitRepo(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  // If no absolute path can be made, the search goes on with the path as given.
  if (ec) p = path;
  p = p.lexically_normal();
  // A trailing slash leaves an empty file name: "/a/b/" becomes "/a/b", so the climb starts at the
  // folder itself.
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  for (int i = 0; i < 64; ++i) {
    auto st = platform::StatPath((p / ".git").string(), platform::Follow::kNoLinks);
    // In linked worktrees and submodules .git is a file, so both kinds count; a symbolic link does
    // not.
    if (st.ok() && (st->kind == platform::EntryKind::kDir || st->kind == platform::EntryKind::kFile)) return true;
    fs::path parent = p.parent_path();
    // The root is its own parent and a relative path runs out empty, and either ends the climb.
    if (parent == p || parent.empty()) return false;
    p = parent;
  }
  return false;
}

std::string OrphanReason(const std::string& workdir) {
  std::string s = "执行体在执行期间退出了，这条命令没有人收尾。它没有跑完；做到哪一步以进度流为准，改动有没有落到磁盘上无从得知——";
  if (workdir.empty()) return s + "请到这台机器的工作目录里核对一下文件。";
  // The advice must work in that folder, so git status is suggested just for a repository.
  if (IsGitRepo(workdir)) return s + "要确认请在工作目录里 git status（" + workdir + "）。";
  return s + "这个工作目录不是 git 仓库，git status 用不了；要确认请看最近改动过的文件：ls -lt " + workdir + " | head";
}

void ReportOrphans(const platform::CancelToken& ctx, gateway::Client& c, Printer& out, const ClaimRegistry& claims,
                   const std::set<std::string>& results_kept) {
  const front::Config& cfg = c.config();
  // Records that cannot be read are passed over; the readable ones are checked.
  PendingQueue all = FetchAllTasks(ctx, c);
  if (all.error) {
    out.Line("  ⚠️ 没能检查上一趟遗留的命令（不影响执行）: " + Safe(all.error.message()));
    return;
  }
  bool others_known = false, others = false;
  for (const auto& t : all.tasks) {
    if (t.status != "claimed" || t.claimed_by != cfg.device) continue;
    if (!gateway::CheckTaskID(t.id).ok()) continue;
    // This task has already run, and releasing it would have it done a second time.
    if (results_kept.count(t.id)) {
      out.Line("  ⓘ 命令 " + ClipID(t.id) + " 上一趟已经跑完，只是结论还没送到 —— 不放回队列，结论留在本机，网关一答应就补送");
      continue;
    }
    ClaimRecord rec;
    Claimer who = claims.Judge(cfg.ws, t.id, &rec);
    if (who == Claimer::kAlive || who == Claimer::kThisProcess) {
      out.Line("  ⓘ 命令 " + ClipID(t.id) + " 由本设备另一个还在跑的执行体（pid " + std::to_string(rec.pid) +
               "）认领着，不动它");
      continue;
    }
    if (who == Claimer::kUnknown) {
      // Looked up at most once per pass, and not until a claimer is unknown.
      if (!others_known) {
        others = claims.OtherLiveExecutor(cfg.ws, cfg.device);
        others_known = true;
      }
      // With an unknown claimer, another live executor might own the task, so it stays; with none
      // running it counts as left behind.
      if (others) {
        out.Line("  ⓘ 命令 " + ClipID(t.id) +
                 " 由本设备认领着，但记不清是哪个执行体；本设备还有别的执行体在跑，可能就是它的 —— 不动它");
        continue;
      }
    }
    // A fresh token in place of ctx, so cancelling the caller does not cut off the release or the
    // report.
    platform::CancelToken detached;
    gateway::ReleaseRequest req;
    req.release_kind = "task_failure";
    req.reason = "executor_orphan_requeue";
    req.model_reason = kOrphanModelText;
    base::Error err = gateway::ReleaseWithModelReason(c, detached, t.id, req);
    if (!err) {
      // Dropped after the release succeeded; on failure the record stays for a later judgement.
      claims.Drop(cfg.ws, t.id);
      out.Line("  ↩︎ 上一趟遗留的命令 " + ClipID(t.id) + " 已放回队列 —— 同一条任务，接着做（上一趟的执行体中途退出了）");
      continue;
    }
    // A task that cannot be requeued is closed as failed, so it does not stay claimed with nobody
    // running it.
    out.Line("  ⚠️ 遗留命令 " + ClipID(t.id) + " 交还队列没成功，改按失败收尾: " + Safe(err.message()));
    gateway::ResultReport report;
    report.error = OrphanReason(cfg.path);
    report.verdict = "FAILED";
    base::Error rerr = gateway::ReportWithEvidence(c, detached, t.id, "failed", "", report, true);
    if (rerr) {
      out.Line("  ⚠️ 给遗留命令 " + ClipID(t.id) + " 收尾失败（不影响执行）: " + Safe(rerr.message()));
    } else {
      claims.Drop(cfg.ws, t.id);
      out.Line("  ↩︎ 上一趟遗留的命令 " + ClipID(t.id) + " 已收尾为失败（那次执行体中途退出了）");
    }
  }
}

}  // namespace executor
