#include "executor/lost_claim.h"

#include <chrono>

#include "gateway/tasks.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

// Another executor here that won the claim records it right after its
// answer: the time it is given to do so.
constexpr int kRecordLooks = 10;
constexpr std::chrono::milliseconds kRecordPause{100};

}  // namespace

LostClaim JudgeLostClaim(const vocab::CommandPayload& rec, const std::string& device, Claimer claimer,
                         bool other_executor) {
  if (vocab::text::TrimSpace(rec.status) != "claimed" || rec.claimed_by != device || device.empty()) {
    return LostClaim::kNotOurs;
  }
  // Recorded by this process (it runs the task already) or by another
  // executor that still runs.
  if (claimer == Claimer::kThisProcess || claimer == Claimer::kAlive) return LostClaim::kNotOurs;
  return other_executor ? LostClaim::kUnsure : LostClaim::kOurs;
}

bool AdoptLostClaim(const platform::CancelToken& ctx, gateway::Client& client, Printer& out,
                    const ClaimRegistry& claims, const std::string& task_id) {
  const front::Config& cfg = client.config();
  auto rec = gateway::CommandState(client, ctx, task_id);
  if (!rec.ok()) return false;
  const bool others = claims.OtherLiveExecutor(cfg.ws, cfg.device);
  LostClaim v = JudgeLostClaim(*rec, cfg.device, claims.Judge(cfg.ws, task_id), others);
  for (int i = 0; v == LostClaim::kUnsure && i < kRecordLooks && !ctx.WaitFor(kRecordPause); ++i) {
    v = JudgeLostClaim(*rec, cfg.device, claims.Judge(cfg.ws, task_id), others);
  }
  if (v == LostClaim::kUnsure) {
    out.Line("  ↷ " + ClipID(task_id) +
             " 服务端记着它由本设备认领，而这台机器上还有别的执行体在服务这个工作区 —— 分不清是谁的认领，留给它");
    return false;
  }
  if (v != LostClaim::kOurs) return false;
  client.RememberExecution(task_id, rec->execution_id);
  out.Line("  ↻ " + ClipID(task_id) +
           " 认领的答复在路上丢了，而服务端记下的认领正是本设备的、这里也没有别的执行体在跑它 —— 就是这一次认领，接着跑");
  return true;
}

}  // namespace executor
