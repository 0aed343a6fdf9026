/*
 * Carries out a system-level plan without anyone at the keyboard. BootstrapSystem picks the plan,
 * puts every step before the gate and then hands over to RunSystemPlan, which checks sudo, runs
 * the steps in order, waits for the acceptance command and probes again. RunPrivilegedShell is a
 * separate path for one package-manager command line, with the same sudo check and a hint drawn
 * from the output on failure. Errors are returned as text that includes the command to run by
 * hand.
 */
#include "provision/system_install.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "provision/machine.h"
#include "provision/package_managers.h"
#include "provision/probe.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

using std::chrono::seconds;

// An unset hook counts as not root, so the code then goes through sudo.
bool Root() { return M().runningAsRoot && M().runningAsRoot(); }
bool Windows() { return M().os == "windows"; }
std::string JoinWords(const std::vector<std::string>& v, const std::string& sep) { return vocab::text::Join(v, sep); }

}  // namespace

// "-n" makes sudo fail at once where it would ask for a password, and "true" does nothing, so this
// tests the right to run commands without changing the machine. The error carries sudo's own
// output, which callers put into their message.
base::Error SudoUsable() {
  if (!LookOK("sudo")) return base::Error::New("这台机器上没有 sudo");
  platform::CancelToken ctx;
  CommandRun r = RunCommand(ctx, {"sudo", "-n", "true"}, false, seconds(20));
  if (r.err) {
    return base::Error::New("sudo -n 不通过（" + r.err.message() + "）" + std::string(vocab::text::TrimSpace(r.output)));
  }
  return {};
}

BootstrapResult BootstrapSystem(const InstallGate& gate, const EnvEntry& entry) {
  SystemPlanChoice c = SystemInstallPlan(entry);
  // No plan is reported as skipped with the reason, not as an error, and the gate is not asked.
  if (!c.ok) {
    BootstrapResult r;
    r.Name = entry.Name;
    r.SkippedSystem = true;
    r.Why = c.reason;
    return r;
  }
  // The gate sees all steps before the first one runs. A refusal of the last step therefore leaves
  // the machine untouched, which asking step by step would not.
  for (const auto& a : SystemPlanActions(c.plan)) {
    auto [res, proceed] = GateCheck(gate, a);
    if (!proceed) return res;
  }
  return RunSystemPlan(c.plan, entry);
}

BootstrapResult RunSystemPlan(const SystemPlan& plan, const EnvEntry& entry) {
  BootstrapResult r;
  r.Name = plan.Tool;
  // Checked ahead of the steps so that a missing sudo right does not stop the plan halfway. The
  // message lists the whole plan, one command per line, for the user to run.
  if (plan.NeedsPrivilege()) {
    if (auto e = SudoUsable()) {
      r.Err = base::Error::New("没装 " + plan.Tool + "：这一步要提权，而执行体是无人值守的，" + e.message() +
                               "。\n请在这台机器上自己跑一次（逐字）：\n  " + JoinWords(plan.Commands(), "\n  ") +
                               "\n要让以后自动化：给执行体用户配 sudo NOPASSWD（visudo：<user> ALL=(ALL) NOPASSWD: "
                               "ALL），或以 root 跑执行体。");
      return r;
    }
  }
  std::vector<std::string> done;
  platform::CancelToken ctx;
  for (const auto& step : plan.Steps) {
    std::vector<std::string> argv = step.Argv;
    // The docker recipes give an argument list for each step. A step with a command line alone
    // goes through the platform shell, which then does the splitting.
    if (argv.empty()) {
      auto [sh, sw] = PlatformShell();
      argv = {sh, sw, step.Command};
    }
    // Argv holds no sudo of its own; it is added here, so the same plan works for root and for an
    // ordinary user.
    if (step.Privileged && !Windows() && !Root()) argv.insert(argv.begin(), {"sudo", "-n"});
    CommandRun run = RunCommand(ctx, argv, step.Background, seconds(900));
    if (!run.err) {
      done.push_back("✓ " + step.Command);
      continue;
    }
    // The failure is kept in the list of done steps, so it shows up if the acceptance check fails
    // later.
    if (step.Optional) {
      done.push_back("（可选步骤失败，继续）" + step.Command + "：" + run.err.message());
      continue;
    }
    r.Err = base::Error::New("装 " + plan.Tool + " 时这一步失败：" + step.Command + "\n" + run.err.message() + "\n" +
                             std::string(vocab::text::TrimSpace(run.output)));
    return r;
  }
  if (!plan.Verify.empty()) {
    if (auto e = WaitVerify(plan)) {
      r.Err = base::Error::New(plan.Tool + " 的安装命令都跑完了，但验收没通过（" + e.message() + "）。" +
                               plan.VerifyFailHint + "\n已执行：\n  " + JoinWords(done, "\n  "));
      return r;
    }
  }
  EnvStatus s = ProbeEnv(entry.Name);
  // A passed acceptance command is enough even when the probe is not satisfied. With no acceptance
  // command the fresh probe decides.
  if (s.Satisfied || !plan.Verify.empty()) {
    r.Success = true;
    r.Why = "系统级安装完成：" + JoinWords(plan.Commands(), "；");
    if (!plan.Notes.empty()) r.Why += "。" + JoinWords(plan.Notes, "；");
    return r;
  }
  r.Err = base::Error::New(plan.Tool + " 的安装命令跑完了，但重新探测仍未通过（" + s.Why + "）");
  return r;
}

// Tries at least once, even with a zero timeout, then every 3 seconds until the deadline. The
// deadline is looked at after a failed try, so a try begun just before it may run past it by up to
// its own 30-second limit.
base::Error WaitVerify(const SystemPlan& plan) {
  std::vector<std::string> argv = plan.Verify;
  if (plan.VerifyPrivileged && !Windows() && !Root()) argv.insert(argv.begin(), {"sudo", "-n"});
  const auto deadline = std::chrono::steady_clock::now() + plan.VerifyTimeout;
  platform::CancelToken ctx;
  for (;;) {
    CommandRun run = RunCommand(ctx, argv, false, seconds(30));
    if (!run.err) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      // Only the last 300 bytes of output go into the message: of 1000 bytes, those from offset
      // 700 on.
      std::string out = run.output.size() > 300 ? run.output.substr(run.output.size() - 300) : run.output;
      return base::Error::New(JoinWords(plan.Verify, " ") + " 在 " + base::FormatDuration(plan.VerifyTimeout) +
                              " 内没通：" + run.err.message() + " " + std::string(vocab::text::TrimSpace(out)));
    }
    M().sleep(seconds(3));
  }
}

// "sudo apt-get update && sudo apt-get install -y git" gives "apt-get update && apt-get install -y
// git" and true. Parts without the prefix pass through trimmed, and an empty command gives an
// empty string and false.
std::pair<std::string, bool> StripSudoPerSegment(std::string_view command) {
  std::string c(vocab::text::TrimSpace(command));
  std::vector<std::string> parts;
  bool had = false;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = c.find(" && ", i);
    std::string part(
        vocab::text::TrimSpace(std::string_view(c).substr(i, j == std::string::npos ? std::string::npos : j - i)));
    if (part.rfind("sudo ", 0) == 0) {
      part = std::string(vocab::text::TrimSpace(part.substr(5)));
      had = true;
    }
    parts.push_back(part);
    if (j == std::string::npos) break;
    // Steps over the four characters of " && ".
    i = j + 4;
  }
  return {JoinWords(parts, " && "), had};
}

std::string PackageInstallNextStep(const std::string& command, const std::string& output) {
  const std::string base =
      "下一步：在这台机器上自己跑一次（逐字）：\n  " + command + "\n看它说什么；装好之后执行体会自动重新探测";
  // Lowered once, so the phrases looked for below have to be lower-case.
  const std::string lower = vocab::text::AsciiLower(output);
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // The first match wins, so output that has both a missing package and a failed fetch is
  // explained as the missing package.
  if (has({"unable to locate package"})) {
    return "原因：软件源索引里没有这个包 —— 索引没刷新（apt-get update 没跑成）或这个发行版/版本的源里没有它。\n" + base;
  }
  if (has({"could not resolve", "temporary failure resolving", "failed to fetch"})) {
    return "原因：取不到软件源（网络 / DNS / 代理）。先确认这台机器能访问软件源，再重跑。\n" + base;
  }
  if (has({"could not get lock", "unable to acquire the dpkg frontend lock"})) {
    return "原因：另一个包管理器进程正持有锁（多半是系统自动更新）。等它结束再重跑。\n" + base;
  }
  if (has({"a password is required", "permission denied"})) {
    return "原因：提权没通过。给执行体用户配 sudo NOPASSWD，或以 root 跑执行体。\n" + base;
  }
  return base;
}

base::Error RunPrivilegedShell(const std::string& tool, const std::string& command) {
  auto [stripped, hadSudo] = StripSudoPerSegment(command);
  // A command that had no "sudo " in it runs as the current user, and root needs no prefix.
  const bool sudo = hadSudo && !Root();
  if (sudo) {
    if (auto e = SudoUsable()) {
      return base::Error::New("没装 " + tool + "：这一步要提权，而执行体是无人值守的，" + e.message() +
                              "。\n请在这台机器上自己跑一次（逐字）：\n  " + command +
                              "\n要让以后自动化：给执行体用户配 sudo NOPASSWD，或以 root 跑执行体。");
    }
  }
  auto [sh, sw] = PlatformShell();
  std::vector<std::string> argv = {sh, sw, stripped};
  // One sudo in front of the shell covers all the parts, which is why the inner ones were removed.
  // The message on failure shows the command as it was given.
  if (sudo) argv.insert(argv.begin(), {"sudo", "-n"});
  platform::CancelToken ctx;
  CommandRun r = RunCommand(ctx, argv, false, seconds(900));
  if (!r.err) return {};
  return base::Error::New("装 " + tool + " 失败：" + command + "\n" + r.err.message() + "\n" +
                          std::string(vocab::text::TrimSpace(r.output)) + "\n" +
                          PackageInstallNextStep(command, r.output));
}

}  // namespace provision
