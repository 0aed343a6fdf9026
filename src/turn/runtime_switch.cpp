/*
 * Builds the texts used when a task moves from a failed Runtime to the next one.
 * SwitchEvidenceDetail shortens the raw error to one line, SwitchReleaseReason attaches such a
 * detail to the class without changing how the reason is classified, and SwitchModelReason words
 * the failure for the successor. The functions share no state.
 */
#include "turn/runtime_switch.h"

#include "vocab/runtime_exclusion.h"
#include "vocab/text_util.h"

namespace turn {

namespace {

constexpr std::size_t kDetailMax = 500;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An empty result means an unknown class; SwitchModelReason then quotes the class itself.
std::string_view Phrase(std::string_view cls) {
  if (cls == "rate_limit") return "那一家被限流了";
  if (cls == "auth_required") return "那一家没登录 / 缺一把 Key";
  if (cls == "process_failure") return "那一家的进程中途崩了";
  if (cls == "quota_exhausted") return "那一家的额度用完了（不是你的问题，也不是任务的问题）";
  if (cls == "workspace_trust") return "那一家不信任这个工作目录，直接拒绝开工";
  if (cls == "provider_unavailable") return "那一家的服务端此刻不可用";
  if (cls == "runtime_spawn_failed") return "那一家在这台机器上**根本没起来**（PATH / 可执行文件 / 执行权限），一步都没跑";
  if (cls == "tool_channel_incompatible") return "那一家用不了 MarrowBay 的受控工具通道，这条任务压根没派给它跑过";
  if (cls == "process_failure_structural") return "那一家在这台机器上每一趟都会拒跑（结构性拒绝，不是抖了一下）";
  return {};
}

}  // namespace

std::string SwitchEvidenceDetail(std::string_view error) {
  std::string_view t = vocab::text::TrimSpace(error);
  constexpr std::string_view kSpawn = "runtime_spawn_failed: ";
  if (t.substr(0, kSpawn.size()) == kSpawn) t.remove_prefix(kSpawn.size());
  std::string out;
  bool blank = false;
  for (char c : t) {
    if (IsSpace(c)) {
      blank = true;
      continue;
    }
    // A blank is written only when another character follows, so runs shrink to one and none is
    // left at the end.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() <= kDetailMax) return out;
  // out[cut] is the first byte to go; while it is a continuation byte the cut moves back. With 499
  // one-byte characters and then a three-byte one, byte 500 is inside that character, so the cut
  // becomes 499. The "…" comes on top of the limit.
  std::size_t cut = kDetailMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "…";
  return out;
}

std::string SwitchReleaseReason(std::string_view cls, std::string_view detail) {
  std::string base = "runtime_switch_";
  base += cls;
  if (detail.empty()) return base;
  std::string full = base;
  full += ": ";
  full += detail;
  // The full text is classified just as a reader of the reason would do it. If the words of the
  // detail change the class, only the base and a fixed pointer are returned.
  if (vocab::ClassifyExclusion(full) == vocab::ClassifyExclusion(base)) return full;
  return base + ": [底层原因含会改写排除类别的字眼，全文见执行体终端与 .marrowbay checkpoint]";
}

std::string SwitchModelReason(std::string_view kind, std::string_view cls, std::string_view detail) {
  std::string_view k = vocab::text::TrimSpace(kind);
  std::string_view d = vocab::text::TrimSpace(detail);
  std::string phrase(Phrase(cls));
  if (phrase.empty()) {
    phrase = "换家短名是「";
    phrase += cls;
    phrase += "」，这一层没有为它准备说法";
  }
  std::string out = "上一趟这条任务交给了 ";
  out += k.empty() ? std::string_view("上一家 Runtime") : k;
  out += "，它没能做完 —— ";
  out += phrase;
  out += "。这不是对这条任务的判决，任务本身没有被判定做不了；现在换你接手同一条任务。";
  if (!d.empty()) {
    out += "\n    上一家留下的底层原话：";
    out += d;
  }
  out += "\n    它可能已经改过一部分现场：先核对盘上已经有什么，再决定从哪一步接着做。";
  return out;
}

}  // namespace turn
