/*
 * Runs one declared local command of a Runtime and turns the outcome into a state plus a sentence
 * saying what showed it. RunHealthTest is a chain of early returns whose order is the rule: what
 * can be settled without a process comes first, then failures of the run itself, then markers in
 * the output, then the exit code. Only a command that exits with 0 and shows no marker may lead on
 * to the login probe. States settled before the run leave Probe empty and ElapsedMS at 0.
 */
#include "runtimes/health.h"

#include "base/duration.h"
#include "runtimes/child_env.h"
#include "runtimes/install_checks.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace {

// The order of the list decides, not the position in the output. Empty needles are skipped because
// find would match them in any text. The pointer refers into `needles` and lives no longer than
// that list.
const std::string* FirstNeedle(const std::string& out, const std::vector<std::string>& needles) {
  for (const auto& n : needles) {
    if (!n.empty() && out.find(n) != std::string::npos) return &n;
  }
  return nullptr;
}

}  // namespace

HealthTestReport RunHealthTest(const platform::CancelToken& ctx, std::string_view bin, bool installed,
                               const AuthProbe& p, const HealthOptions& opts) {
  const HealthTest& ht = p.Health;
  HealthTestReport r;
  // A declared reason wins over everything below, even over a program that is not installed.
  if (!vocab::text::TrimSpace(ht.Unprobeable).empty()) {
    r.State = "unknown";
    r.Source = ht.Unprobeable;
    return r;
  }
  if (IsZeroAuthProbe(p)) {
    r.State = "unknown";
    r.Source =
        "这一条没有声明任何鉴权/健康探测手段。三种可能，下一步各不相同：① 协议类条目（acp / mcp 不对应某一个确定的可执行文件 "
        "—— 健康得按**接上来的那个 agent** 算，不是按这一行算）；② 用户自带的可执行文件（generic：是他用 --runtime "
        "指的，我们不知道它是什么、也就问不出它健不健康）；③ 新增一家时漏填了。三种都不许猜一个 ready 出来";
    return r;
  }
  if (!installed) {
    r.State = "not_installed";
    r.Source = "本机没有这个可执行文件，健康探测无从谈起";
    return r;
  }
  if (ht.Cmd.empty()) {
    r.State = "unknown";
    r.Source =
        "没有为这家声明任何不烧额度的健康探测命令（不猜一条去跑：猜错时拿到的是 usage 文本，而那会被读成「跑通了」）";
    return r;
  }
  const auto start = std::chrono::steady_clock::now();
  r.Probe = ProbeText(bin, ht.Cmd);
  auto run = RunProbeCommand(ctx, opts.env.wrap, std::string(bin), ht.Cmd, opts.limit, opts.env.childEnv);
  r.ElapsedMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // ElapsedMS is set before the outcome is judged, so timeouts and failed starts report their
  // duration too.
  const std::string& probe = r.Probe;
  if (run.timedOut) {
    r.State = "error";
    r.Source = "实跑 `" + probe + "` 超过 " + base::FormatDuration(opts.limit) +
               "没有返回 —— 这一刻它连一条本地命令都答不出来";
    return r;
  }
  if (!run.startError.empty()) {
    r.State = "error";
    r.Source = "实跑 `" + probe + "` 起不来（" + run.startError + "）";
    return r;
  }
  // Comes before the markers: a broken install may still print text that looks like success, and
  // logging in would not repair it.
  if (std::string fault = ModuleLoadFault(run.output); !fault.empty()) {
    r.State = "not_startable";
    r.Source = "实跑 `" + probe + "`：" + fault + "（下一步不是去登录，也不是去装同一个版本 —— 是重装这个包）";
    return r;
  }
  // Login failure is looked for first, so output with both "loggedIn":false and "loggedIn": true
  // is auth_required, not ready.
  if (const std::string* n = FirstNeedle(run.output, ht.AuthFail)) {
    r.State = "auth_required";
    r.Source = "实跑 `" + probe + "`，输出命中鉴权失败标志 " + QuoteNeedle(*n) +
               " —— 装着，但这台机器上没登录（下一步在你这边：去登一次录）";
    return r;
  }
  if (const std::string* n = FirstNeedle(run.output, ht.ProviderFail)) {
    r.State = "provider_unavailable";
    r.Source = "实跑 `" + probe + "`，输出命中 provider 不可用标志 " + QuoteNeedle(*n) + " —— 下一步不在你这边：等，或者换一家";
    return r;
  }
  // The exit code has not been looked at yet, so a success marker gives ready even when the
  // command exits with another code than 0.
  if (const std::string* n = FirstNeedle(run.output, ht.OK)) {
    r.State = "ready";
    r.Source = "实跑 `" + probe + "`（不烧额度），命中成功标志 " + QuoteNeedle(*n) + "。这条证明的是：" + ht.Proves;
    return r;
  }
  if (run.exitCode != 0) {
    r.State = "error";
    r.Source = "实跑 `" + probe + "` 退出码 " + std::to_string(run.exitCode) + "，且输出里认不出任何已知标志 —— 不猜";
    return r;
  }
  // The command has just run, hence `true` for installed. A login that is present still gives only
  // unknown, because it does not show that the Runtime can answer now.
  if (ht.AskAuthWhenSilent) {
    AuthReport a = ProbeAuthState(ctx, bin, true, p, opts.env);
    if (a.State == "ok") {
      r.State = "unknown";
      r.Source = "实跑 `" + probe + "` 证明二进制活着，登录态也在（" + a.Source + "）—— 但它这一刻答不答得出来，" +
                 ht.UnknownWhy;
    } else if (a.State == "login_required" || a.State == "credentials_required") {
      r.State = "auth_required";
      r.Source = "实跑 `" + probe + "` 证明二进制活着，但这台机器上它没登录：" + a.Source + "（下一步在你这边：去登一次录）";
    } else {
      r.State = "unknown";
      r.Source = "实跑 `" + probe + "` 证明二进制活着，但登录态本身就问不出来（" + a.Source + "）；" + ht.UnknownWhy;
    }
    return r;
  }
  r.State = "error";
  r.Source = "实跑 `" + probe + "` 退 0 有输出，但既不像成功、也不像鉴权失败或 " + std::string("provider 不可用，不猜");
  return r;
}

}  // namespace runtimes
