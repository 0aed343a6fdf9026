/*
 * Turns what was observed while the tool server was being started into text for the user. Emit
 * prints one line after a success and a block of details after a failure; CancelSource supplies
 * that block's line on which cancellation, if any, came first. The context samples are strings in
 * which blank means not cancelled at that moment, the form CtxErrString returns for a context
 * without an error.
 */
#include "toolchannel/start_diag.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/quote.h"
#include "vocab/text_util.h"
#include "base/unicode.h"

namespace toolchannel {

namespace text = vocab::text;

std::string CtxErrString(const platform::CancelToken* ctx) {
  if (ctx == nullptr) return "<nil ctx>";
  base::Error e = ctx->Err();
  return e.ok() ? std::string() : e.message();
}

// Values are dropped, so a diagnosis built from this list shows which variables were set but not
// what they hold.
std::vector<std::string> EnvKeyNames(const std::vector<std::string>& env) {
  std::vector<std::string> names;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    // An entry without "=" or starting with it has no name; Windows keeps entries such as
    // "=C:=C:\dir".
    if (eq == std::string::npos || eq == 0) continue;
    names.push_back(entry.substr(0, eq));
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Byte offset of the code point numbered `n` (invalid bytes count as one).
std::size_t RuneOffset(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) {
    auto d = base::DecodeRune(s, pos);
    // Moves on by at least one byte, so the loop cannot stall on input that decodes to size 0.
    pos += d.size == 0 ? 1 : d.size;
  }
  return pos;
}

// "30s", "1m30s", "500ms".
std::string ShortDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms % 1000 != 0) {
    if (ms < 1000) return fmt::format("{}ms", ms);
    return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  }
  // Once hours are printed, minutes are too, even at zero: 5400 s gives "1h30m0s" and 3600 s
  // "1h0m0s".
  int64_t s = ms / 1000;
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600), s %= 3600;
  if (!out.empty() || s >= 60) out += fmt::format("{}m", s / 60), s %= 60;
  out += fmt::format("{}s", s);
  return out;
}

}  // namespace

// Counts code points, so no character is cut in half. With limit 2000 and 2500 code points, the
// first 1000 and those from 1500 on stay, and the note says 500. The note itself comes on top of
// the limit.
std::string ClipDiag(std::string_view text, std::size_t limit) {
  std::size_t count = base::RuneCount(text);
  if (count <= limit) return std::string(text);
  std::size_t half = limit / 2;
  std::string out(text.substr(0, RuneOffset(text, half)));
  out += fmt::format("…（中间省略 {} 字）…", count - limit);
  out += text.substr(RuneOffset(text, count - half));
  return out;
}

// The order of the tests matters: a cancelled context stays cancelled, so later samples are set
// too and the first one that is not blank marks when it happened. The probe's own timeout is asked
// before at_end, which only concerns the time after the probe.
std::string ToolServerStartDiag::CancelSource() const {
  if (!at_entry.empty()) return "进探针时父 ctx 就已经是 " + at_entry + "（上游早已取消，不是这一步的问题）";
  if (!after_pipes.empty()) return "在建管道那几步之间父 ctx 变成 " + after_pipes;
  if (!after_start.empty()) return "起进程期间父 ctx 变成 " + after_start;
  if (!probe_after.empty()) return "探针自己那层到点了：" + probe_after + "（这是超时，不是被取消）";
  if (!at_end.empty()) return "探针跑完之后父 ctx 才变成 " + at_end + "（本次结论不受它影响）";
  return "全程没有 ctx 被取消或超时 —— 失败与 ctx 无关";
}

void ToolServerStartDiag::Emit(std::ostream& out) const {
  // Measured from start to end, not added up from the two steps, so it includes starting the
  // process.
  int64_t total = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (ok) {
    out << fmt::format("  · Tool Server 探针：起进程 pid={} · 握手 {}ms · tools/list {}ms · 合计 {}ms\n", pid,
                       handshake_ms, list_ms, total);
    return;
  }
  out << "  ── Tool Server 启动诊断（这一趟没成，现场如下）──────────\n";
  out << "     命令      " << text::Join(command, " ") << '\n';
  out << "     工作目录  " << dir << '\n';
  out << "     档位      " << tier << "（要找的工具：" << tool << "）\n";
  out << "     env 键    " << text::Join(env_names, ",") << '\n';
  out << "     探针超时  " << ShortDuration(limit) << '\n';
  // Quoted so that a blank sample stays visible in the line.
  out << "     ctx 采样  进函数=" << base::Quote(at_entry) << " 建管道后=" << base::Quote(after_pipes)
      << " 起进程后=" << base::Quote(after_start) << " 收尾=" << base::Quote(at_end)
      << " ｜ 探针层 起前=" << base::Quote(probe_before) << " 起后=" << base::Quote(probe_after) << '\n';
  out << "     取消来源  " << CancelSource() << '\n';
  out << fmt::format("     进程      pid={} start_err={} wait_err={} exit={}\n", pid, base::Quote(start_err),
                     base::Quote(wait_err), exit_code);
  out << fmt::format("     时间线    握手 {}ms · tools/list {}ms · 合计 {}ms\n", handshake_ms, list_ms, total);
  // Trimmed first, so output of nothing but white space counts as none.
  std::string said(text::TrimSpace(stderr_text));
  if (!said.empty()) {
    out << "     它自己说  " << ClipDiag(said, 2000) << '\n';
  } else {
    out << "     它自己说  （stderr 是空的 —— 进程可能压根没起来）\n";
  }
  out << "     结论      " << conclusion << '\n';
  out << "  ────────────────────────────────────────────────────────\n";
}

}  // namespace toolchannel
