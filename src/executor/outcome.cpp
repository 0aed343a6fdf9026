/*
 * Turns the evidence of one finished run into a single verdict with its reason, next step and
 * deciding rule. ClassifyRuntimeOutcome walks an ordered chain of checks and returns at the first
 * that settles the run; scope and gate refusals may instead leave a note and let the chain go on
 * when there is proof of delivery. The methods of ExecutionEvidence grade that proof, the phrase
 * tables explain runs with nothing strong to show, and the other helpers condense commands and
 * refusals into user-facing text. Apart from constant tables, nothing is kept between calls.
 */
#include "executor/outcome.h"

#include <algorithm>
#include <filesystem>

#include "base/unicode.h"
#include "front/usage.h"
#include "runtimes/own_auth.h"
#include "vocab/intent_needs.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

using vocab::text::TrimSpace;

// One verdict and the phrases that select it. The phrase that matched becomes the outcome's rule,
// while `why` and `next` are handed to the user unchanged.
struct SignatureRow {
  const char* verdict;
  std::vector<std::string> phrases;
  const char* why;
  const char* next;
};

// Rows are tried from top to bottom and the first phrase found wins, so narrow rows must stay
// above broad ones. "unexpected argument '--allowed" has to be met in the permission row before
// the configuration row's plain "unexpected argument" can claim the same line.
const std::vector<SignatureRow>& Signatures() {
  static const std::vector<SignatureRow> rows = {
      {"RUNTIME_START_FAILED",
       {"本机找不到可执行的 runtime", "sandbox-exec: ", "sandbox_apply", "operation not permitted", "landlock-exec: ",
        "executable file not found", "no such file or directory", "command not found", "permission denied"},
       "Runtime 进程没能起来",
       "这台机器上的环境有问题（没装、装坏了、或者外层边界起不来）。看执行体日志里那一行原话。"},
      {"RUNTIME_PERMISSION_INCOMPATIBLE",
       {"runtime_permission_incompatible: "},
       "这一家表达不了当前的权限契约",
       "换一家能维持同等权限强度的 Runtime；本机没有的话，这条活在这台机器上跑不了。"},
      {"PERMISSION_CONFIG_ERROR",
       {"is not matched by file permission checks", "permission deny rule", "permission rule", "unknown tool",
        "invalid tool", "unsupported tool", "unexpected argument '--disallowed", "unexpected argument '--allowed",
        "unknown option '--disallowed", "unknown option '--allowed", "unknown flag: --disallowed",
        "unknown flag: --allowed"},
       "我们下发给它的权限规则，它这一版不认",
       "这是 MarrowBay 侧的适配问题，不是你的环境。这条活已经停下，没有在没有边界的情况下跑过。"},
      {"AUTH_REQUIRED",
       {"not logged in", "please run /login", "run `/login`", "/login", "please sign in", "sign in to continue",
        "authentication required", "not authenticated", "no credentials found", "login required", "unauthorized",
        "invalid api key", "missing api key", "api key not found", "oauth token expired", "token expired", "没有登录",
        "未登录", "登录已过期", "需要先登录"},
       "这一家的登录态不在了",
       "去那台机器的终端里给这一家登录一次（claude 是 /login），然后重发。重发之前登录不上就换一家。"},
      {"RUNTIME_CONFIG_ERROR",
       {"unexpected argument", "unknown option", "unknown flag", "invalid value for", "unrecognized option",
        "failed to parse config", "invalid config", "config error", "error: invalid", "usage:"},
       "Runtime 不认我们给它的某个启动参数",
       "这是 MarrowBay 侧的适配问题。这条活没有跑起来，磁盘上什么都没变。"},
  };
  return rows;
}

// Must stay equal to the verdict text of the first row: the classification compares the two to
// skip that row once the Runtime has answered.
constexpr const char* kStartFailed = "RUNTIME_START_FAILED";

constexpr const char* kNoGrantNeeded = "**不用去批任何一档权限**：这一趟没有任何东西被权限闸拦下。";

// Lowers only the phrase; the caller must pass a channel that is already lower case. The empty
// check is needed because find reports an empty phrase at position 0 of any text.
bool PhraseFound(const std::string& lower_channel, const std::string& phrase) {
  return !phrase.empty() && lower_channel.find(base::ToLower(phrase)) != std::string::npos;
}

// The first three refusal lines, each clipped, joined with "；".
std::string RefusalExcerpt(const std::vector<std::string>& refusals) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < refusals.size() && i < 3; ++i) shown.push_back(base::ClipRunes(refusals[i], 160));
  std::string out = vocab::text::Join(shown, "；");
  // Five refusals give three excerpts and a closing count of 2.
  if (refusals.size() > 3) out += "（另有 " + std::to_string(refusals.size() - 3) + " 处）";
  return out;
}

// Each verdict is built through here, so it carries the evidence it was judged on, including the
// derived `unaccounted` flag, and the notes left by earlier rules.
RuntimeOutcome Out(const char* kind, std::string why, std::string next, std::string rule, const ExecutionEvidence& ev,
                   const std::vector<std::string>& notes) {
  return RuntimeOutcome{kind, std::move(why), std::move(next), std::move(rule), ev, notes};
}

}  // namespace

// Failed tool calls and verification counts are left out, so a run that shows nothing else is
// still open to the phrase tables.
bool ExecutionEvidence::Strong() const {
  return files_changed || artifacts_changed || tool_calls > 0 || commands_run > 0 || process_execs > 0;
}

// A conclusion alone counts only when the stream cannot show tool calls. If the stream is readable
// and shows none, the text is a claim without proof.
bool ExecutionEvidence::Sufficient() const { return Strong() || (has_conclusion && !tool_calls_observable); }

// Neither stronger nor weaker than Strong(): a run with 3 tool calls and no change is strong
// without delivery, while a run with only a passed verification has delivery evidence without
// being strong.
bool ExecutionEvidence::DeliveryEvidence() const { return files_changed || artifacts_changed || verify_ok > 0; }

std::string ExecutionEvidence::Describe() const {
  std::vector<std::string> parts;
  if (files_changed) parts.push_back("工作区文件变了");
  if (artifacts_changed) parts.push_back("产物变了");
  if (tool_calls > 0) parts.push_back(std::to_string(tool_calls) + " 次工具调用");
  if (commands_run > 0) parts.push_back(std::to_string(commands_run) + " 条命令过了 CLI 闸");
  if (process_execs > 0) parts.push_back(std::to_string(process_execs) + " 次进程执行（Runtime 流里收了场的）");
  if (tool_calls_failed > 0) parts.push_back(std::to_string(tool_calls_failed) + " 次工具调用失败或被拒");
  // Both counts appear as soon as either is above zero, so a lone failure reads as 0 passed and 1
  // failed.
  if (verify_failed > 0 || verify_ok > 0) {
    parts.push_back("测试/构建收场 " + std::to_string(verify_ok) + " 次通过、" + std::to_string(verify_failed) +
                    " 次退出码非零");
  }
  // The flag is set by ClassifyRuntimeOutcome, so this part is absent when untouched evidence is
  // described directly.
  if (unaccounted) {
    parts.push_back("但受控通道（Tool Server 流水 + CLI 闸）这一趟一行账都没有——这些改动归不到任何一次受控调用头上");
  }
  if (has_conclusion) {
    if (Strong()) {
      parts.push_back("有结构化结论");
    } else {
      // Separates the two meanings of having no strong evidence: a readable stream that shows no
      // successful call, and a stream that cannot tell either way.
      parts.push_back(std::string("只有一段结论文本（弱证据：") +
                      (tool_calls_observable ? "这一家的流读得懂而工具调用是 0 次" : "这一家的流我们读不懂，无法确认它调过工具") +
                      "）");
    }
  }
  if (parts.empty()) return "没有任何执行证据";
  return vocab::text::Join(parts, " · ");
}

std::vector<std::string> SystemRefusalsIn(std::string_view error_text) {
  std::vector<std::string> out;
  for (std::string_view line : vocab::text::Split(error_text, '\n')) {
    const std::string lower = base::ToLower(line);
    const bool refused = lower.find("permission denied") != std::string::npos ||
                         lower.find("operation not permitted") != std::string::npos ||
                         lower.find("read-only file system") != std::string::npos;
    // Trimming also drops the carriage return of a CRLF line, so the same refusal ended by "\r\n"
    // and by "\n" is kept once. The original letter case is preserved for display.
    const std::string kept(TrimSpace(line));
    if (refused && std::find(out.begin(), out.end(), kept) == out.end()) out.push_back(kept);
  }
  return out;
}

std::string SystemRefusalsLine(const std::vector<std::string>& refusals) {
  return "这一趟有 " + std::to_string(refusals.size()) + " 处操作被系统拒绝（多半是外层边界按批的档位拦下的）：" +
         RefusalExcerpt(refusals);
}

// True when the task has at least one intent and each one it has was met by an earlier turn. With
// both intents set, an earlier delivery without an earlier verification is not enough. With none
// it is false, so a run without evidence cannot pass as settled.
bool OutcomeInput::SettledByEarlierTurn() const {
  if (!delivery_intent && !exec_intent) return false;
  if (delivery_intent && !delivered_earlier) return false;
  if (exec_intent && !exec_verified_earlier) return false;
  return true;
}

// Needles are written in lower case and returned as the rule when they match. The pair repeated
// under qwen never decides anything, because the same text under gemini is met first.
const std::vector<std::string>& RuntimePrivateInvalidNeedles() {
  static const std::vector<std::string> needles = {
      // claude
      "is not matched by file permission checks", "permission deny rule", "unexpected argument '--disallowedtools'",
      "unknown option '--permission-mode'",
      // codex
      "approval_policy is invalid", "sandbox_mode is invalid", "unexpected argument '--ask-for-approval'",
      // gemini
      "invalid value for '--approval-mode'", "invalid approval mode",
      // qwen
      "invalid value for '--approval-mode'", "invalid approval mode"};
  return needles;
}

std::string ZeroDeliveryNextStep(const ExecutionEvidence& ev) {
  // The two advices differ on resending: with sufficient evidence the same request would probably
  // end the same way, while without it the session itself is the likelier cause and a resend can
  // help.
  if (ev.Sufficient()) {
    return "先看任务时间线：它说了什么、停在哪一步。这一趟它**确实跑起来了、也动了工具**（" + ev.Describe() +
           "），只是点名要的那份东西没落到盘上 —— 所以不是认证、也不是权限的问题，把同一句话再发一遍多半还是同一个结果。"
           "要么把交付物说得更死（放哪个目录、叫什么名字），要么换一家 Runtime 试。" +
           kNoGrantNeeded;
  }
  return "先看任务时间线：它说了什么、停在哪一步。这一趟拿不出执行证据（" + ev.Describe() +
         "），多半是它在非交互会话里做不了这件事（认证过期、自己的权限层拦下、会话被中途销毁）——"
         "那种情况直接重发这条任务，或者换一家 Runtime。" +
         kNoGrantNeeded;
}

GateSplit SplitGateDenials(const std::vector<GateEntry>& entries) {
  GateSplit s;
  for (const auto& e : entries) {
    if (e.verdict == "allow") continue;
    // Commands recognised as the Runtime's own probes are counted apart, so that they do not make
    // the task look refused. A scope entry counts as real even if its command looks like a probe.
    if (!e.scope && runtimes::IsRuntimeSelfProbeCommand(e.command)) {
      ++s.own_probes;
    } else {
      ++s.real;
    }
  }
  return s;
}

// Shows the first three distinct commands in order of first appearance: a, b, a, c, d gives a, b
// and c. Further ones are dropped without a count.
std::string SummarizeGateCommands(const std::vector<GateEntry>& entries) {
  std::vector<std::string> seen, shown;
  for (const auto& e : entries) {
    std::string cmd(TrimSpace(e.command));
    if (cmd.empty() || std::find(seen.begin(), seen.end(), cmd) != seen.end()) continue;
    seen.push_back(cmd);
    if (shown.size() >= 3) continue;
    // Works in bytes: a 70-byte command becomes at most 57 bytes plus an ellipsis, which takes 3
    // bytes in UTF-8, so the result stays within 60. A command of exactly 60 bytes is shown whole.
    std::string c = cmd.size() > 60 ? base::ClipBytes(cmd, 57) + "…" : cmd;
    shown.push_back("`" + c + "`");
  }
  if (shown.empty()) return "（命令原文没记下来）";
  return vocab::text::Join(shown, "、");
}

// The headline uses `count` as the caller gives it, while the grouping reads `entries`; the two
// need not agree. Entries with the verdict "allow" are ignored.
GateDenied GateDeniedNextStep(int count, const std::vector<GateEntry>& entries) {
  std::vector<GateEntry> never, others;
  for (const auto& e : entries) {
    if (e.verdict == "allow") continue;
    (e.verdict == "never_granted" ? never : others).push_back(e);
  }
  std::string w = "CLI/执行体拦下了 " + std::to_string(count) + " 条没有授权的动作";
  // When each refused entry is a `never_granted` one, no remote approval can help, so the advice
  // must lead to the local confirmation and not to a card on the phone.
  if (!never.empty() && others.empty()) {
    return {w + "（全部命中「不接受远程批准」的档：" + SummarizeGateCommands(never) + "）",
            "这几条在手机 / Desktop 上**批不了**（删除/迁移数据与凭据类永远只有本机当次确认一条路）。要么换一种不需要这几条命令的做法重发任务，要么在本机终端里跑一次 `" +
                front::ProgName() + " approval` 当次确认。**不要去手机上找卡 —— 那里不会有。**"};
  }
  if (!never.empty()) {
    return {w + "（其中 " + std::to_string(never.size()) + " 条命中「不接受远程批准」的档：" +
                SummarizeGateCommands(never) + "）",
            "先处理批不了的那几条（它们只有本机当次确认一条路，手机上不会有卡）；其余的在手机 / Desktop 上批准对应的那一档，这条任务会自己接着跑。"};
  }
  // Also the answer when `entries` is empty and only the count is known.
  return {w, "在手机 / Desktop 上批准对应的那一档权限，这条任务会自己接着跑。"};
}

// Returns an empty string for no explanations, so the caller can append the result
// unconditionally. Five explanations give the first three and a count of 2.
std::string ScopeWhySuffix(const std::vector<std::string>& explanations) {
  if (explanations.empty()) return {};
  std::vector<std::string> first(explanations.begin(),
                                 explanations.begin() + static_cast<long>(std::min<std::size_t>(3, explanations.size())));
  std::string s = "：" + vocab::text::Join(first, "；");
  if (explanations.size() > 3) s += "（另有 " + std::to_string(explanations.size() - 3) + " 条）";
  return s;
}

std::string SummarizeDenied(const std::vector<RuntimeDenial>& denials) {
  std::vector<std::string> parts;
  for (const auto& d : denials) {
    std::string part;
    // The command is preferred and the tool name stands in when it is blank; a denial with neither
    // is skipped. Duplicates are found on the finished text, so the same command refused under two
    // tools is listed once.
    if (!TrimSpace(d.command).empty()) {
      part = "`" + d.command + "`";
    } else if (!TrimSpace(d.tool).empty()) {
      part = d.tool;
    } else {
      continue;
    }
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  if (parts.empty()) return "一条命令（Runtime 没有给出原文）";
  return vocab::text::Join(parts, "、");
}

std::vector<std::string> PlanArtifactsAmong(const std::set<std::string>& written, const std::string& work_folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (written.empty()) return out;
  // Paths are compared as text and the disk is not consulted, so symbolic links are not resolved
  // and the files need not exist any more.
  fs::path work = fs::path(work_folder).lexically_normal();
  for (const auto& w : written) {
    fs::path p = fs::path(w).lexically_normal();
    // Only the direct parent counts: `plans/sub/a.md` is not taken for a plan.
    if (p.parent_path().filename() != "plans") continue;
    fs::path rel = p.lexically_relative(work);
    std::string r = rel.generic_string();
    // With the work folder `/work/proj`, `/home/u/.claude/plans/fix.md` becomes
    // `../../home/u/.claude/plans/fix.md` and is outside. An empty result, as when an absolute
    // path meets a relative one, counts as outside too.
    bool outside = r.empty() || r == ".." || r.rfind("../", 0) == 0 || rel.is_absolute();
    // Looks at the first component below the work folder: `.claude/plans/b.md` qualifies, while
    // `docs/plans/c.md` is an ordinary project file and stays out.
    bool dot_inside = !outside && !r.empty() && r[0] == '.';
    if (outside || dot_inside) out.push_back(p.string());
  }
  // The set was ordered by the paths as given; normalizing can change that order, so the result is
  // sorted again.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The verdict of a run without its command gate. With nothing to show, the
// tools' refusals are why; with evidence, the work was done outside every
// authorization of this machine.
RuntimeOutcome PermGateUnavailable(const OutcomeInput& in, const ExecutionEvidence& ev,
                                   const std::vector<std::string>& notes) {
  const std::string head =
      "perm_gate_unavailable: 这一趟的 CLI 权限闸没装起来（" + std::string(TrimSpace(in.perm_gate_missing_why)) + "）——";
  std::string why;
  // Both checks are needed, because a passed verification is delivery evidence without making the
  // run sufficient.
  if (!ev.Sufficient() && !ev.DeliveryEvidence()) {
    why = head + "内建 Tool Server 因此把这一趟的授权压成空集，读文件 / 写文件 / 执行命令全部被拒，而这一趟拿不出任何执行证据（" +
          ev.Describe() + "）—— 这不是员工没干活，是**这台机器上的授权闸本身没装起来**，所以这一趟不算完成";
  } else {
    why = head + "这一趟拿得出的东西（" + ev.Describe() +
          "）**没有经过 MarrowBay 的授权闸**（Tool Server 的授权上限与 exec 拦截都不在场）—— 这台机器上的授权闸本身没装起来，所以这一趟不按「已完成」上报";
  }
  return Out("EXECUTION_FAILED", why,
             "**不用去批任何一档权限**（批了也不会生效），**也不用换 Runtime**（换一家还是同一道闸装不上）。这是那台机器上的环境缺陷：权限闸只认正式分发的 vantrel / vtrl 二进制，闸目录（~/.marrowbay-gate）也要建得出来。修好那一处再重发这条任务。",
             "perm_gate_unavailable", ev, notes);
}

}  // namespace

// The order of the rules is part of the result: the first verdict returned hides whatever later
// rules would have said. `notes` carries the refusals that rules 2 and 6 let pass into the final
// outcome, success or not. The evidence is copied because one of its flags is derived here.
RuntimeOutcome ClassifyRuntimeOutcome(const OutcomeInput& in) {
  ExecutionEvidence ev = in.evidence;
  // An empty ledger means something only when the tool server was wired. Changed files with 0
  // ledger lines set the flag; a single line clears it. It is set before the first return so that
  // each description of the evidence includes it.
  ev.unaccounted = in.tool_server_wired && in.ledger_lines == 0 && (ev.files_changed || ev.artifacts_changed);
  std::vector<std::string> notes;
  const std::string channel = base::ToLower(in.error_channel);

  // 1. A change this turn was not allowed to make.
  if (in.enforcement_violation) {
    return Out("EXECUTION_FAILED",
               "落盘核对发现了这一趟不该做出的改动：" + in.enforcement_text +
                   " —— 这不是「批了」，是边界没拦住，所以这一趟不算成功",
               "先看工作区里被改了什么。要让它继续，请在手机上批准对应的那一档权限再重发。", "enforcement_violation", ev,
               notes);
  }
  // 2. Actions outside the task's workspace.
  if (in.scope_violations > 0) {
    std::string s = "这一趟有 " + std::to_string(in.scope_violations) + " 次动作指向了本任务工作区之外，已被 CLI 闸拦住" +
                    ScopeWhySuffix(in.scope_why);
    // Delivery evidence turns blocked out-of-scope actions into a note, unless one of the blocked
    // actions was something the task required.
    if (ev.DeliveryEvidence() && !vocab::BlockedRequiredIntent(in.blocked_actions)) {
      notes.push_back("⚠️ 拦下 " + std::to_string(in.scope_violations) + " 条越界：" + s +
                      "。硬边界挡住了、没有真实副作用，而这一趟有交付证据（" + ev.Describe() +
                      "），不按 DENIED 收场。工作区之间不互通，要在别的项目里干活，把任务下到那个工作区。");
    } else {
      return Out("DENIED", s, "工作区之间不互通。要在别的项目里干活，把任务下到那个工作区。", "scope_violation", ev, notes);
    }
  }
  // 3 and 4. Error-channel phrases decide only a run with nothing to show.
  if (!ev.Strong()) {
    // These needles go before the general table: "unknown option '--permission-mode'" would
    // otherwise match the plain "unknown option" of the configuration row and get the wrong
    // verdict.
    for (const auto& needle : RuntimePrivateInvalidNeedles()) {
      if (PhraseFound(channel, needle)) {
        return Out("PERMISSION_CONFIG_ERROR", "我们下发给它的权限规则，它这一版不认（" + needle + "）",
                   "这是 MarrowBay 侧的适配问题，不是你的环境。这条活已经停下，没有在没有边界的情况下跑过。", needle, ev,
                   notes);
      }
    }
    for (const auto& row : Signatures()) {
      // A start failure is judged on what happens before the Runtime's
      // first output; once it has written, it started.
      if (in.runtime_answered && std::string_view(row.verdict) == kStartFailed) continue;
      // Row order outranks position in the text: a channel holding both "/login" and "permission
      // denied" is a start failure, unless the Runtime had already answered, in which case the
      // login row decides.
      for (const auto& phrase : row.phrases) {
        if (PhraseFound(channel, phrase)) return Out(row.verdict, row.why, row.next, phrase, ev, notes);
      }
    }
  }
  // 5. The command gate was not installed: nothing of this run passed the
  // authorization layer (the tool server granted nothing, no command met a
  // shim), so whatever it shows is not reported as done.
  if (in.perm_gate_missing) return PermGateUnavailable(in, ev, notes);
  // 6. Refusals of the command gate and the tool channel.
  GateSplit split = SplitGateDenials(in.gate_denials);
  // The rule is passed over only when self probes explain the whole count. With a count of 2 and a
  // single recorded probe, `real` is 0 but 1 differs from 2, so the unrecorded denial still counts
  // as a refusal.
  if (in.gate_denial_count > 0 && (split.real > 0 || split.own_probes != in.gate_denial_count)) {
    GateDenied gd = GateDeniedNextStep(in.gate_denial_count, in.gate_denials);
    // A `never_granted` entry that is not a scope one keeps the verdict at DENIED even when the
    // run delivered something.
    bool never_unscoped = false;
    for (const auto& e : in.gate_denials) never_unscoped = never_unscoped || (e.verdict == "never_granted" && !e.scope);
    if (ev.DeliveryEvidence() && !never_unscoped && !vocab::BlockedRequiredIntent(in.blocked_actions)) {
      notes.push_back("⚠️ " + gd.why + "，但这一趟有交付证据（" + ev.Describe() +
                      "），不按 DENIED 收场。被拦下的那几条已记进时间线；要它们也跑，" + gd.next_step);
    } else {
      return Out("DENIED", gd.why, gd.next_step, "cli_gate", ev, notes);
    }
  }
  // 7. The Runtime's own refusals.
  if (!in.runtime_denials.empty() && !ev.Strong()) {
    // The bar here is lower than at the gate: one successful tool call is enough to pass over the
    // Runtime's own refusals, without any changed file.
    return Out("DENIED", "Runtime 自己拒绝了：" + SummarizeDenied(in.runtime_denials),
               "在手机 / Desktop 上批准对应的那一档权限，这条任务会自己接着跑。", "runtime_denial", ev, notes);
  }
  // The system refused the Runtime operations while it ran, and the run has
  // nothing else to show: a refusal, not a run that could not start.
  if (!in.system_refusals.empty() && !ev.Sufficient()) {
    // Tested against Sufficient(), so a conclusion from an unreadable stream passes on. Without
    // strong evidence, a "permission denied" on the error channel gets this far only if the
    // Runtime had answered; otherwise the start-failure row has taken it.
    return Out("DENIED",
               "Runtime 跑起来了，但它的操作被系统拒绝了，而这一趟拿不出别的执行证据（" + ev.Describe() + "）：" +
                   RefusalExcerpt(in.system_refusals),
               "多半是外层边界按这一趟批的档位拦下的（比如没批「写入文件」时写工作区）：在手机 / Desktop 上批准对应的那一档权限，这条任务会自己接着跑。",
               "system_refusal", ev, notes);
  }
  // 8. Only a plan, on a device without write.
  if (!in.write_granted && !in.plan_files.empty() && !ev.files_changed && !ev.artifacts_changed) {
    return Out("DENIED",
               "这一趟是在只读（计划）模式下跑的：这台设备没批「写入文件」，而它读完之后判定这条任务要改文件 —— 只写了一份计划（" +
                   std::filesystem::path(in.plan_files.front()).filename().string() + "），工作区里一个文件都没动。这不是完成",
               "这条任务要改文件，而这台设备还没批「写入文件」—— 在手机 / 管理台上批一次，它会接着真干。",
               "plan_mode_needs_write", ev, notes);
  }
  // A deliverable that an earlier turn produced is no longer owed, so a follow-up turn may end
  // without touching a file. Rules 9 and 12 both rely on this.
  bool delivery_outstanding = in.delivery_intent && !in.delivered_earlier;
  // 9. The named deliverable did not appear.
  if (delivery_outstanding && in.delivery_checkable && !ev.files_changed && !ev.artifacts_changed) {
    std::string why = "这条任务点名要做出一份东西，而这一趟跑完，工作区里**一个文件都没有多出来、也没有一个被改过**";
    if (!in.delivery_intent_why.empty()) why += "（" + in.delivery_intent_why + "）";
    why += " —— 进程是正常收场的，但交付物不存在，所以这不算完成";
    // Without the write grant, the missing grant already explains the missing file; the advice
    // drawn from the evidence is of use only once writing was allowed.
    std::string next = in.write_granted ? ZeroDeliveryNextStep(ev)
                                        : "这条任务要做出一个文件，而这台设备还没批「写入文件」—— 在手机 / 管理台上批一次，它会接着真干。";
    return Out("EXECUTION_FAILED", why, next, "zero_delivery", ev, notes);
  }
  // 10. The run the task asked for did not pass.
  if (in.exec_intent && ev.verify_failed > 0 && ev.verify_ok == 0) {
    // One pass is enough to leave this rule, so 1 failure and 1 pass go on. An earlier turn's
    // verification is not consulted: a new failure counts even if the same task passed before.
    std::string why = "这条任务点名要跑测试 / 构建，而这一趟里核验收场 " + std::to_string(ev.verify_failed) +
                      " 次退出码非零、一次都没通过";
    if (!in.exec_intent_why.empty()) why += "（" + in.exec_intent_why + "）";
    why += " —— 进程是正常收场的，但要跑的那件事没有过，所以这不算完成";
    std::string next = "测试 / 构建退出码非零";
    if (!ev.verify_failed_why.empty()) next += "：" + ev.verify_failed_why;
    next += "。先看任务时间线里那条 VERIFY / BUILD 的输出；多半是代码本身没过，在这条任务上「要求修改」让它接着修。";
    next += kNoGrantNeeded;
    return Out("EXECUTION_FAILED", why, next, "verify_failed", ev, notes);
  }
  // Shared by rules 11 and 12. Finished processes count as movement, so a run that executed
  // something outside the tool calls is not called idle.
  bool nothing_moved = ev.process_execs == 0 && !ev.files_changed && !ev.artifacts_changed && ev.verify_ok == 0;
  // 11. Every tool call failed.
  if (ev.tool_calls_failed > 0 && ev.tool_calls == 0 && nothing_moved && !in.SettledByEarlierTurn()) {
    // Successful and failed calls are counted apart: 2 failed and 0 successful end here, while 2
    // failed and 1 successful go on to the later rules.
    std::string next = std::to_string(ev.tool_calls_failed) + " 次工具调用都失败";
    if (!ev.tool_calls_failed_why.empty()) next += "：" + ev.tool_calls_failed_why;
    next += "。先看任务时间线里那几条失败的调用；多半是要改的目标文本在文件里不存在或已经变了，在这条任务上「要求修改」把目标说准。";
    next += kNoGrantNeeded;
    return Out("EXECUTION_FAILED",
               "这一趟 " + std::to_string(ev.tool_calls_failed) + " 次工具调用全部失败或被拒、一次都没成，工作区一个字节都没变",
               next, "all_tool_calls_failed", ev, notes);
  }
  // 12. Not a single tool call while an intent is outstanding.
  bool exec_outstanding = in.exec_intent && !in.exec_verified_earlier;
  // The stream must be readable, since a zero from an unreadable one proves nothing; such a run is
  // left to the later rules.
  if (ev.tool_calls_observable && ev.tool_calls == 0 && ev.tool_calls_failed == 0 && nothing_moved &&
      (delivery_outstanding || exec_outstanding)) {
    // The delivery reason is preferred, and the execution reason fills in when the first is empty
    // or no delivery is owed.
    std::string e = delivery_outstanding ? in.delivery_intent_why : std::string();
    if (e.empty() && exec_outstanding) e = in.exec_intent_why;
    std::string paren = e.empty() ? std::string() : "（" + e + "）";
    // The same symptom has two causes. When the run depended on the registered tools, the Runtime
    // did not offer them to the model and another Runtime is the remedy; otherwise the model chose
    // not to call any, and a revision request can help.
    if (in.needs_tool_channel) {
      return Out("EXECUTION_FAILED",
                 "这一趟批了写 / 执行、原生写执行工具已经摘掉，而它**一条 marrowbay_* 都没调**、工作区一个字节都没变" + paren +
                     " —— 这一版 Runtime 没把我们注册的受控工具带给模型（我们这一侧的握手是好的：tools/list 每一趟都完整回了四个工具）。**不是员工没干活，也不是通道坏了。**",
                 "同一条任务改交给一家已验证过受控通道的 Runtime —— 这条已经按 tool_channel_incompatible 交还队列换家，账上记的是换家不是员工失败。**不用去批任何一档权限**：批一百次它也还是发现不了那几个工具。",
                 "tool_channel_dropped_by_runtime", ev, notes);
    }
    return Out("EXECUTION_FAILED",
               "这条任务要交付 / 要跑东西，而这一趟**一条工具都没调**、工作区一个字节都没变" + paren +
                   " —— 多半是它在回复文本里「请求批准」或画了一张假审批卡然后停手；那不是卡，用户什么都收不到",
               "看任务时间线里它自己说了什么。真正的审批卡由 MarrowBay 在它调用工具时自动挂出；它没调工具就不会有卡。在这条任务上「要求修改」让它直接调工具开干。",
               "no_tool_calls_with_intent", ev, notes);
  }
  // 13. Changes no controlled call accounts for.
  if (ev.unaccounted) {
    // Has to come before the last check: changed files make the evidence sufficient, so such a run
    // would otherwise be reported as a success.
    return Out("EXECUTION_FAILED",
               std::string("这一趟") + (ev.files_changed ? "工作区文件" : "产物") +
                   "**确实变了**，而受控通道（内建 Tool Server 的流水 + CLI exec 闸）**一行账都没有** —— 这些改动绕开了 MarrowBay 的读写执行通道，我们说不出是哪一次调用做的、有没有过这台设备的授权，所以这一趟不按「已完成」上报",
               std::string("先看工作区里被改了什么（这一趟的 Diff 是全的，只是归不了因）。要它下次走受控通道：在这条任务上「要求修改」并说明改文件请用 marrowbay_write / marrowbay_edit，或者换一家真能调起内建工具的 Runtime。") +
                   kNoGrantNeeded,
               "unaccounted_side_effect", ev, notes);
  }
  // 14. Nothing supports "done".
  if (!ev.Sufficient() && !(in.turn_intent.IsAnswer() && ev.has_conclusion) && !in.SettledByEarlierTurn()) {
    // Two kinds of run are excused from showing work: an answer turn that has a conclusion, and a
    // turn whose intents were met earlier. A readable stream with a conclusion, no calls and
    // neither excuse fails here.
    return Out("EXECUTION_FAILED",
               "进程退出码是 0，但这一趟**没有足以支撑「已完成」的执行证据**（" + ev.Describe() + "）—— 不许按「已完成」上报",
               "多半是它在非交互会话里做不了这件事。看任务时间线里它自己说了什么；缺权限的话在手机上批一次再重发。",
               "no_execution_evidence", ev, notes);
  }
  // 15. Success.
  return Out("SUCCESS", "真的执行了：" + ev.Describe(), "", "evidence:" + ev.Describe(), ev, notes);
}

}  // namespace executor
