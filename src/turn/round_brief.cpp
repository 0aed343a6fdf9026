/*
 * Turns what the last round of the main loop left behind into a brief for the model and one-line
 * notices about what was carried over. Free text has its protocol markers stripped and its
 * whitespace collapsed before it is clipped, so the limits are spent on text that is really sent.
 * Two clippers share the work: LoopRoundHead keeps the start of a text, ClipRunesKeepEnd keeps the
 * end. Lengths are counted in characters, not bytes.
 */
#include "turn/round_brief.h"

#include "base/unicode.h"
#include "runtimes/progress_phrases.h"
#include "vocab/text_util.h"
#include "vocab/turn_marker.h"

namespace turn {
namespace {

using vocab::text::TrimSpace;

// Signed, so that a limit minus the length of a note can go below zero and be tested, where an
// unsigned value would wrap.
long Len(std::string_view s) { return static_cast<long>(base::RuneCount(s)); }

// The last n characters.
std::string Tail(std::string_view s, long n) {
  long total = Len(s);
  if (n >= total) return std::string(s);
  long skip = total - n;
  std::size_t i = 0;
  for (long k = 0; k < skip && i < s.size(); ++k) {
    base::DecodedRune d = base::DecodeRune(s, i);
    // A size of zero still moves on by one byte, so the loop makes progress on every pass.
    i += d.size == 0 ? 1 : d.size;
  }
  return std::string(s.substr(i));
}

}  // namespace

std::string CollapseSpace(std::string_view text) { return vocab::text::Join(vocab::text::Fields(text), " "); }

// The note counts against the limit. For 1000 characters and a limit of 200 it is measured as 12,
// so 188 are kept and it reports 812 left out. A limit of zero or less means no clipping.
std::string ClipRunesKeepEnd(std::string_view text, long n) {
  std::string t(TrimSpace(text));
  long total = Len(t);
  if (n <= 0 || total <= n) return t;
  long L = Len("…（省略 " + std::to_string(total) + " 字）");
  // No room for the note: the bare end of the text is worth more than a cut note.
  if (n - L <= 0) return Tail(t, n);
  std::string out = "…（省略 " + std::to_string(total - n + L) + " 字）" + Tail(t, n - L);
  if (Len(out) > n) out = Tail(out, n);
  return out;
}

std::string LoopRoundHead(std::string_view text, long n) {
  std::string s(TrimSpace(text));
  long c = Len(s);
  if (n <= 0 || c <= n) return s;
  long L = Len("…（后面 " + std::to_string(c - n) + " 字省略）");
  if (n - L <= 0) return base::ClipRunes(s, static_cast<std::size_t>(n));
  long keep = n - L;
  return base::ClipRunes(s, static_cast<std::size_t>(keep)) + "…（后面 " + std::to_string(c - keep) + " 字省略）";
}

std::string FlattenBriefField(std::string_view text, long n) {
  return ClipRunesKeepEnd(CollapseSpace(vocab::StripProtocolMarkers(text)), n);
}

std::string LoopRoundVerdict(const executor::LastTurn& last) {
  std::string v(TrimSpace(last.verdict));
  std::string e = CollapseSpace(vocab::StripProtocolMarkers(last.error));
  if (v.empty() && e.empty()) return {};
  if (e.empty()) return v;
  if (v.empty()) return LoopRoundHead(e, 420);
  // The verdict is put in front only when the error does not contain it already, so "FAILED" with
  // "FAILED: x" stays "FAILED: x".
  if (e.find(v) == std::string::npos) return LoopRoundHead(v + "：" + e, 420);
  return LoopRoundHead(e, 420);
}

std::string LoopRoundBrief(const vocab::LoopState* state, const executor::LastTurn& last) {
  int t = last.turns;
  // turns counts finished rounds; before the first one there is nothing to carry over.
  if (t < 1) return {};
  std::string r = std::to_string(static_cast<long long>(t) + 1);
  std::string s = "【续轮简报 —— MarrowBay 主循环第 " + r + " 轮】\n";
  s += "  这一轮是 MarrowBay 主循环自动发起的第 " + r + " 轮，**不是用户重发**：\n";
  s += "  用户轮次里那句话与上一轮相同，是因为目标没变，不是有人重复提交了同一条消息。\n";
  std::string verdict = LoopRoundVerdict(last);
  // This field and the ones below are left out when empty, so the model never sees a label without
  // a value.
  if (!verdict.empty()) s += "  上一轮的裁决：" + verdict + "\n";
  std::string reason = FlattenBriefField(last.reason, 200);
  if (!reason.empty()) s += "  再来一轮的原因（MarrowBay 主循环的决定）：" + reason + "\n";
  std::string summary = FlattenBriefField(last.summary, 320);
  if (!summary.empty()) s += "  上一轮结论节选：" + summary + "\n";
  if (state && state->plan) {
    std::string plan = ClipRunesKeepEnd(state->plan->Brief(), 400);
    if (!plan.empty()) s += plan + "\n";
  }
  s += "  这一轮请：\n";
  s += "  · 只做计划里还没做完的那一步：先做正在做的 [>]，不要从头再来；\n";
  s += "  · 上一轮已经做过的文件写入、跑过的命令不要再重复，盘上已有的产物直接接着用；\n";
  s += "  · 剩下的步骤其实已经做完的话，就在最后那行【当前计划】里把每一步都标成 [x]，\n";
  s += "    并在【回合信号】那一行用 ANSWER 收尾。\n";
  // Clipping from the front sacrifices the heading first and keeps the instructions, which come
  // last.
  return ClipRunesKeepEnd(s, 1700);
}

std::string LoopBriefTerminalLine(int round, const std::string& reason, const std::string& verdict_line) {
  std::string reason_part = TrimSpace(reason).empty() ? "（主循环没有记下原因）" : reason;
  std::string vl(TrimSpace(verdict_line));
  std::string verdict_part = vl.empty() ? "上一轮没有留下裁决原文，这一轮只带了轮次与计划"
                                        : "上一轮的裁决原文也带上了：" + runtimes::ClipProgress(vl);
  return "↻ 这一轮带上了续轮简报（第 " + std::to_string(round) + " 轮 · 主循环再来一轮的理由：" + reason_part +
         " · " + verdict_part + "）";
}

// The recorded failure comes first. Failing that, a verdict is only pointed to, since the brief
// already carries it; with neither, the line says that no reason was recorded.
std::string AttemptCarryTerminalLine(int attempts, const std::string& last_failure, const std::string& verdict_line) {
  if (attempts <= 0) return {};
  std::string lf(TrimSpace(last_failure));
  if (!lf.empty()) return "↻ 这一趟带上了上一趟的失败原因（免得它以为你重复发送）：" + runtimes::ClipProgress(lf);
  std::string nth = "这一趟告诉了它「这是第 " + std::to_string(static_cast<long long>(attempts) + 1) + " 次尝试」";
  if (!TrimSpace(verdict_line).empty()) {
    return "↻ " + nth + "；上一轮的裁决原文已随上面那条续轮简报一并送给它" +
           "（服务端那一份跨执行体的记录是空的 —— 换台机器接手才会用到它）";
  }
  return "↻ " + nth + "，但上一趟的失败原因没有记录";
}

}  // namespace turn
