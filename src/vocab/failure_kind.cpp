/*
 * Turns the text of a failed task into a kind and a piece of advice for the user, by looking for
 * known phrases. The table is searched from top to bottom and the first phrase found decides, so
 * both the order of rows and the wording of the phrases are part of the behaviour.
 */
#include "vocab/failure_kind.h"


#include "base/unicode.h"
#include "vocab/text_util.h"

namespace vocab {
namespace {

struct Row {
  std::string_view kind;
  // Fill from the front without gaps, because the search stops at the first empty needle. A row
  // may use all eight, as "quota" does.
  std::string_view needles[8];  // the unused ones empty
  std::string_view next;
};

// Put the more telling row first: a text with both a cancel phrase and "usage limit" is reported
// as cancelled. The colon and blank ending some needles must be present in the text too.
constexpr Row kRows[] = {
    {"cancelled", {"Cancelled by you.", "用户取消了这条任务"},
     "You cancelled this one yourself. Send it again if you still need it."},
    {"timeout", {"上限，已中止"}, "This job simply needs longer. The cap is gone now — just send it again."},
    {"quota",
     {"额度用完了", "额度用尽了", "额度用尽", "额度已用尽", "usage limit", "insufficient_quota", "credit balance is too low",
      "hit your usage limit"},
     "Resending will not help — the same provider returns the same 403. Wait for the quota to reset, or switch runtime."},
    {"perm_gate_unavailable", {"perm_gate_unavailable: "},
     "Nothing was denied by you — MarrowBay's own permission gate never got installed on that machine, so every "
     "side-effecting call was refused. Granting permissions or switching runtime will not help. Check the executor on "
     "that machine (the gate only recognises the released vantrel / vtrl binary), then send it again."},
    {"approval_denied", {"你拒绝了这次授权"},
     "It never started — it was waiting for your approval and you declined. To run it: send it again and approve, or "
     "turn on the matching permission on that machine."},
    {"exec_denied", {"执行在本会话被拒绝", "非交互模式无法授权", "permission denied for tool"},
     "Turn on the \"Run scripts / commands\" permission, then send it again."},
    {"orphan", {"执行体在执行期间退出了"},
     "It did not finish, so half-written changes may still be on disk. Check how far the working directory got, then "
     "decide whether to carry on."},
    {"runtime_spawn_failed", {"runtime_spawn_failed: "},
     "The runtime process could not start at all — this is an environment issue (PATH, binary missing, command line "
     "too long on Windows), not a permission problem. Check the executor log for the exact error."},
    {"queued_timeout", {"queued_timeout: "},
     "Nothing ever picked it up. Check that `vantrel run` is actually running on the machine that should do this "
     "work, then send it again."},
    {"no_runtime", {"本机找不到可执行的 Runtime", "runtime_unavailable: "},
     "No runtime on this machine can take this job. Install one, or change the runtimes this employee is allowed to "
     "use."},
    {"runtime", {"Runtime 退出异常"},
     "The runtime reported its own error. Read what it said to decide the next step; usually you can just send it "
     "again."},
};

}  // namespace

FailureKind ClassifyFailure(std::string_view text) {
  // Blank text gives a default FailureKind, the same answer as text that no row knows.
  if (text::TrimSpace(text).empty()) return {};
  std::string lower = base::ToLower(text);
  for (const Row& row : kRows) {
    for (std::string_view needle : row.needles) {
      if (needle.empty()) break;
      // Compares the text as it is, then both sides in lower case, so "Usage Limit reached" still
      // finds "usage limit".
      if (text::Contains(text, needle) || text::Contains(lower, base::ToLower(needle))) {
        return FailureKind{std::string(row.kind), std::string(row.next)};
      }
    }
  }
  return {};
}

}  // namespace vocab
