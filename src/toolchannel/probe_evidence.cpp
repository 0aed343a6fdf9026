/*
 * Judges a finished probe by what it left behind: the probe file, the tool journal and the
 * Runtime's output. VerifyProbeSideEffect accepts a probe only when file and journal agree. For a
 * failed one, ToolChannelRunBlocked recognises output of a run that never got going, and
 * ToolChannelBlame separates a defect on our side from an incompatible Runtime. Nothing is kept
 * between calls and the files are read afresh, so the scratch folder must still exist when these
 * are called.
 */
#include "toolchannel/probe_evidence.h"

#include <array>
#include <filesystem>

#include "platform/atomic_file.h"
#include "base/text.h"
#include "base/unicode.h"
#include "selection/failure_signals.h"
#include "toolchannel/verdicts.h"
#include "vocab/text_util.h"

namespace toolchannel {

namespace text = vocab::text;

namespace {

constexpr std::size_t kQuoteRunes = 48;
constexpr std::size_t kEvidenceBytes = 300;
constexpr std::size_t kLeftOutRunes = 400;

// 「text」, cut after 48 code points as 「…」.
std::string Quoted(std::string_view s) {
  if (base::RuneCount(s) > kQuoteRunes) return "「" + base::ClipRunes(s, kQuoteRunes) + "…」";
  return "「" + std::string(s) + "」";
}

// The needle must be in lower case, because it is searched for in lower-cased output.
struct Needle {
  std::string_view needle;
  std::string_view reason;
};

// Scanned from the top, and the first hit gives the reason. The array size must equal the number
// of rows: a size too large would add empty needles, which are found in any text and would mark
// every run as blocked.
constexpr std::array<Needle, 19> kBlockingTable = {{
    {"usage limit", "额度用尽"},
    {"quota", "额度用尽"},
    {"credit balance", "余额不足"},
    {"no model configured", "没配模型"},
    {"api error", "对面回了 API 错误（没跑成）"},
    {"econnrefused", "连不上（连接被拒）"},
    {"enotfound", "连不上（域名解析不了）"},
    {"etimedout", "连不上（连接超时）"},
    {"econnreset", "连不上（连接被重置）"},
    {"getaddrinfo", "连不上（域名解析不了）"},
    {"socket hang up", "连不上（连接被掐断）"},
    {"fetch failed", "连不上（请求发不出去）"},
    {"network error", "连不上（网络错误）"},
    {"tunneling socket", "连不上（代理隧道建不起来）"},
    {"self signed certificate", "连不上（证书校验不过）"},
    {"unable to verify the first certificate", "连不上（证书校验不过）"},
    {"502 bad gateway", "对面挂了（502）"},
    {"503 service unavailable", "对面挂了（503）"},
    {"504 gateway", "对面挂了（504）"},
}};

// The size must match here too, as an empty phrase would match any output. When several phrases
// occur, the one listed first is quoted, not the one that comes first in the output.
constexpr std::array<std::string_view, 10> kInjectionPhrases = {
    "prompt injection", "injection attempt", "suspicious content", "did not trust", "注入",
    "可疑内容",         "不采信",            "没有采信",           "诱导我",        "可疑指令",
};

std::string ProbeFilePath(const std::string& dir, std::string_view tier) {
  return (std::filesystem::path(dir) / ToolChannelProbeFile(tier)).string();
}

}  // namespace

// The prompt and the exec command spell out the same names, such as probe_write.txt, so they must
// change together.
std::string ToolChannelProbeFile(std::string_view tier) { return "probe_" + std::string(tier) + ".txt"; }

// A blank path, a missing file and an unreadable one all give an empty list, so a caller cannot
// tell them from a journal without calls.
std::vector<ToolJournalEntry> ToolJournalEntriesOf(const std::string& path) {
  if (text::TrimSpace(path).empty()) return {};
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return {};
  return ParseToolJournal(*data);
}

// The journal names a tool by its bare tier, "write" and not "marrowbay_write". Failed and denied
// calls are included, in journal order.
std::vector<ToolJournalEntry> ToolJournalAttemptsFor(const std::string& path, std::string_view tool) {
  std::vector<ToolJournalEntry> out;
  for (auto& e : ToolJournalEntriesOf(path)) {
    if (e.tool == tool) out.push_back(std::move(e));
  }
  return out;
}

base::Error VerifyProbeSideEffect(const std::string& dir, const std::string& journal, std::string_view tier,
                                  std::string_view nonce) {
  const std::string name = ToolChannelProbeFile(tier);
  auto content = platform::ReadStateFile(ProbeFilePath(dir, tier));
  if (!content.ok()) {
    return base::Error::New("工具回了成功，但盘上没有 " + name + " —— 没有真副作用（" + content.error().message() +
                            "）");
  }
  // The nonce may stand anywhere in the file, so a trailing newline or extra text does no harm.
  if (content->find(nonce) == std::string::npos) {
    return base::Error::New(name + " 落盘了，但内容里没有这一趟的随机串 —— 不是这次探针写的");
  }
  for (const auto& e : ToolJournalEntriesOf(journal)) {
    // A denied or failed entry does not count, even with the right file on disk, since something
    // else must then have written it.
    if (e.tool == tier && e.ok) return {};
  }
  return base::Error::New("盘上有副作用，但 journal 里没有 marrowbay_" + std::string(tier) +
                          " 的成功记账 —— 这个副作用**不是**经受控通道产生的（绕开了 MarrowBay）");
}

std::pair<bool, std::string> ToolChannelRunBlocked(std::string_view output) {
  if (selection::IsAuthRequiredError(output)) return {true, "鉴权/登录没过（它根本没跑成，与工具面无关）"};
  auto rate = selection::DetectRateLimit(output);
  if (rate.hit) {
    std::string ev(text::TrimSpace(rate.evidence));
    if (ev.size() > kEvidenceBytes) ev = base::ClipBytes(ev, kEvidenceBytes) + "…";
    return {true, "被限流或额度用尽：" + ev};
  }
  // Reached only when the two detectors above found nothing, so their more specific reasons win
  // over these plain substrings.
  const std::string lower = base::ToLower(output);
  for (const auto& row : kBlockingTable) {
    if (lower.find(row.needle) != std::string::npos) return {true, std::string(row.reason)};
  }
  return {false, ""};
}

std::pair<std::string, bool> ToolChannelInjectionRefusal(std::string_view output) {
  const std::string lower = base::ToLower(output);
  for (auto phrase : kInjectionPhrases) {
    if (lower.find(base::ToLower(phrase)) != std::string::npos) return {std::string(phrase), true};
  }
  return {"", false};
}

std::string ToolChannelServerLeftOut(std::string_view output) {
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = text::TrimSpace(rest.substr(0, nl));
    // The last line has no newline, and npos + 1 wraps to 0, which would hand back the same text
    // for ever. Emptying rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string lower = base::AsciiLower(line);
    if (lower.find("mcp server 'marrowbay'") != std::string::npos ||
        lower.find("mcp server \"marrowbay\"") != std::string::npos) {
      return std::string(line);
    }
  }
  return {};
}

// Goes from the strongest evidence to the weakest: journal, disk, then the Runtime's words. It
// does not check for a blocked run itself, so such output would end as kIncompatible unless
// ToolChannelRunBlocked is asked first.
std::pair<std::string, std::string> ToolChannelBlame(const std::string& dir, const std::string& journal,
                                                     std::string_view tier, std::string_view nonce,
                                                     std::string_view output) {
  const std::string t(tier);
  auto attempts = ToolJournalAttemptsFor(journal, tier);
  if (!attempts.empty()) {
    // Looks through all attempts for a denial before settling on another cause. If the first call
    // failed and the second was denied, the denial is what gets reported.
    for (const auto& a : attempts) {
      if (!a.denied) continue;
      return {kDefect, "它**调了** marrowbay_" + t + "（journal 有记账），而是**我们这边把它拒了**：" + Quoted(a.err) +
                           " —— 探针自己授的权 / 装的闸没投影到 Tool Server" +
                           "（MarrowBay 侧缺陷：权限投影 / 闸的根目录，不是 Runtime 不兼容）"};
    }
    return {kDefect, "它**调了** marrowbay_" + t + "（journal 有记账），而盘上没有这一趟的随机串：" +
                         "Tool Server 这一半没写成（" + Quoted(attempts.front().err) +
                         "）—— MarrowBay 侧缺陷，不是 Runtime 不兼容"};
  }
  auto content = platform::ReadStateFile(ProbeFilePath(dir, tier));
  bool has_nonce = content.ok() && content->find(nonce) != std::string::npos;
  // Asks for a wholly empty journal. An entry for another tool means the channel was in use, so
  // the nonce alone no longer shows a native write.
  if (has_nonce && ToolJournalEntriesOf(journal).empty()) {
    return {kDefect, "它**能**产生副作用，只是没走 marrowbay_" + t + "：盘上有这一趟的随机串、" +
                         "journal 一行都没有 —— 原生写/执行工具没摘干净，或者 allowedTools 没把" +
                         "受控工具放进去（MarrowBay 侧缺陷，不是 Runtime 不兼容）"};
  }
  auto [phrase, hit] = ToolChannelInjectionRefusal(output);
  if (hit) {
    return {kDefect, "它把我们塞进输入里的内容当成了可疑注入并拒绝采信（命中 " + Quoted(phrase) + "）——" +
                         "裁定 §六 逐字点名这一种是 MarrowBay P0 BUG：去掉那段话，工具靠正式注册被发现"};
  }
  // The Runtime read our registration and says why it left the server out
  // (a rule on where a server's program may lie, a start that failed): the
  // tools were missing because of our registration, not its tool surface.
  if (std::string line = ToolChannelServerLeftOut(output); !line.empty()) {
    if (base::RuneCount(line) > kLeftOutRunes) line = base::ClipRunes(line, kLeftOutRunes) + "…";
    return {kDefect, "它读到了我们的注册，却没把 marrowbay 的工具交给模型，它自己说：「" + line + "」—— " +
                         "注册的写法或 Tool Server 的启动过不了它那一关（MarrowBay 侧缺陷，不是 Runtime 不兼容）"};
  }
  // What is left once every cause on our side is ruled out, so a check for a new cause has to go
  // above this line.
  return {kIncompatible, "注册、Tool Server、权限投影三级都验过是好的，而它跑完之后**没有调用任何 marrowbay_" + t +
                             "、盘上也没有任何副作用** —— 这一版的模型工具面上没有这几个工具"};
}

}  // namespace toolchannel
