/*
 * Decides which steps would install a tool at system level and describes them without running any.
 * SystemInstallPlan sends docker to a recipe for the current system and answers for other tools
 * with a reason and a command to run by hand. Each recipe fills the plan and sets ok last, so a
 * choice that is not ok carries a reason. The shown command text and the argument list are kept
 * apart: the text is for people and the gate, the list is what RunSystemPlan executes. The Machine
 * hooks and the search path are read while the plan is built, so a plan fits the machine and user
 * it was made for.
 */
#include "provision/system_plan.h"

#include "provision/machine.h"
#include "provision/package_managers.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

bool Root() { return M().runningAsRoot && M().runningAsRoot(); }

// For display only; the "sudo -n" that really runs is added by RunSystemPlan.
std::string ShownPrivileged(const std::string& command) { return Root() ? command : "sudo " + command; }

// For a user who is not root, the words service, docker, start give the text "sudo service docker
// start" and a three-word Argv without sudo. The text is joined by single spaces with no quoting,
// so it suits arguments that hold no spaces.
SystemStep Priv(std::vector<std::string> argv, bool optional = false) {
  SystemStep s;
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  s.Command = ShownPrivileged(text);
  s.Argv = std::move(argv);
  s.Privileged = true;
  s.Optional = optional;
  return s;
}

// The distribution's docker engine package per manager (none for a manager
// without one).
std::string DockerPackageFor(const std::string& manager) {
  if (manager == "apt") return "docker.io";
  if (manager == "dnf") return "moby-engine";
  if (manager == "yum" || manager == "apk" || manager == "pacman" || manager == "zypper") return "docker";
  // An empty name makes LinuxDockerPlan answer with a reason and no steps.
  return {};
}

// Splits on blanks and knows nothing of quotes, so refresh and install templates must be plain
// words.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  for (auto w : vocab::text::Fields(text)) out.emplace_back(w);
  return out;
}

}  // namespace

std::vector<std::string> SystemPlan::Commands() const {
  std::vector<std::string> out;
  for (const auto& s : Steps) out.push_back(s.Command);
  return out;
}

// The acceptance command counts too, since WaitVerify may have to put sudo in front of it.
// RunSystemPlan uses the answer to test sudo before the first step.
bool SystemPlan::NeedsPrivilege() const {
  if (M().os == "windows" || Root()) return false;
  if (VerifyPrivileged) return true;
  for (const auto& s : Steps) {
    if (s.Privileged) return true;
  }
  return false;
}

std::string InvokingUser() {
  // SUDO_USER comes first because under sudo USER may name root, while SUDO_USER names the account
  // that called sudo. Unset and empty are treated alike.
  for (const char* n : {"SUDO_USER", "USER", "USERNAME"}) {
    if (std::string v = M().Getenv(n); !v.empty()) return v;
  }
  return {};
}

SystemPlanChoice SystemInstallPlan(const EnvEntry& entry) {
  if (entry.Name == "docker") return DockerInstallPlan();
  SystemPlanChoice c;
  // The entry's own command is quoted when it has one; otherwise the text just names the tool to
  // install by hand.
  std::string cmd = entry.BootstrapCommand.empty() ? "手动安装 " + entry.Name : entry.BootstrapCommand;
  c.reason = entry.Name + " 在这个平台上没有无人值守的安装路径（它会弹 GUI / 只能从厂商取）—— 请在这台机器上跑一次：" + cmd;
  return c;
}

SystemPlanChoice DockerInstallPlan() {
  const std::string os = M().os;
  SystemPlanChoice c;
  if (os == "windows") {
    SystemPlan& p = c.plan;
    p.Tool = "docker";
    SystemStep winget;
    winget.Command =
        "winget install -e --id Docker.DockerDesktop --accept-package-agreements --accept-source-agreements --silent";
    winget.Argv = {"winget", "install", "-e", "--id", "Docker.DockerDesktop", "--accept-package-agreements",
                   "--accept-source-agreements", "--silent"};
    const std::string desktop = R"(C:\Program Files\Docker\Docker\Docker Desktop.exe)";
    SystemStep start;
    start.Command = "start \"\" \"" + desktop + "\"";
    // "start" takes its first quoted argument as a window title, so an empty one stands before the
    // program path.
    start.Argv = {"cmd.exe", "/c", "start", "", desktop};
    // The desktop program keeps running, so waiting for it to end would hold up the plan.
    start.Background = true;
    p.Steps = {winget, start};
    p.Verify = {"docker", "info"};
    // The failure hint below says 3 minutes, so change the two together.
    p.VerifyTimeout = std::chrono::seconds(180);
    p.Notes = {"Docker Desktop 首次启动可能要求启用 WSL2 / 重启 —— 重启后 docker 即可用"};
    p.VerifyFailHint =
        "Docker Desktop 已安装但 3 分钟内 docker info 没通：多半要重启或启用 WSL2（管理员 PowerShell：wsl "
        "--install）。执行体跑在无交互会话时 UAC 弹不出来 —— 那就以管理员身份跑一次：winget install -e --id "
        "Docker.DockerDesktop --accept-package-agreements --accept-source-agreements";
    c.ok = true;
    return c;
  }
  if (os == "darwin") {
    // Without brew there is nothing to run, so the user gets the way to install it as the reason.
    if (!LookOK("brew")) {
      c.reason =
          "macOS 上装 docker 走 Homebrew（brew install docker colima），而这台机器上没有 brew —— 先装 Homebrew："
          "/bin/bash -c \"$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"";
      return c;
    }
    SystemPlan& p = c.plan;
    p.Tool = "docker";
    // The three flags are Privileged, Background and Optional, in that order. No step is
    // privileged, because Homebrew refuses to run as root.
    p.Steps = {{"brew install docker colima", {"brew", "install", "docker", "colima"}, false, false, false},
               {"colima start", {"colima", "start"}, false, false, false}};
    p.Verify = {"docker", "info"};
    p.VerifyTimeout = std::chrono::seconds(180);
    p.VerifyFailHint =
        "colima 起来了但 docker info 不通 —— 在这台机器上跑 `colima status` 看虚拟机状态；必要时 `colima delete && colima start`";
    c.ok = true;
    return c;
  }
  if (os == "linux") return LinuxDockerPlan();
  c.reason = "docker 在 " + os + " 上没有配方";
  return c;
}

SystemPlanChoice LinuxDockerPlan() {
  SystemPlanChoice c;
  auto mgr = DetectLinuxPkgManager();
  std::string pkg = mgr ? DockerPackageFor(mgr->Name) : "";
  // Covers both a machine with no known package manager and one whose manager has no docker
  // package here.
  if (pkg.empty()) {
    c.reason =
        "这台 Linux 上找不到带 docker 包的发行版包管理器（apt-get / dnf / yum / apk / pacman / zypper）—— "
        "请按发行版的文档手动装 docker 并起服务";
    return c;
  }
  SystemPlan& p = c.plan;
  p.Tool = "docker";
  p.Verify = {"docker", "info"};
  p.VerifyTimeout = std::chrono::seconds(90);
  // 1. The engine, from the distribution's own signed packages.
  if (!mgr->Refresh.empty()) p.Steps.push_back(Priv(Words(mgr->Refresh)));
  std::string install = mgr->InstallTemplate;
  // The template must hold "%s", since replace throws when find returns npos. A template "apt-get
  // install -y %s" with docker.io becomes "apt-get install -y docker.io" and is then split into
  // words.
  install.replace(install.find("%s"), 2, pkg);
  p.Steps.push_back(Priv(Words(install)));
  // 2. The service.
  if (M().hasSystemd && M().hasSystemd() && LookOK("systemctl")) {
    // "--now" starts the service at once and "enable" brings it back at boot.
    p.Steps.push_back(Priv({"systemctl", "enable", "--now", "docker"}));
  } else if (LookOK("service")) {
    p.Steps.push_back(Priv({"service", "docker", "start"}));
  } else if (LookOK("rc-service")) {
    // Boot registration is optional, so a failure there still lets the next step start the
    // service.
    p.Steps.push_back(Priv({"rc-update", "add", "docker", "default"}, true));
    p.Steps.push_back(Priv({"rc-service", "docker", "start"}));
  } else {
    SystemStep s;
    s.Command = ShownPrivileged("sh -c 'nohup dockerd >/var/log/dockerd.log 2>&1 &'");
    // The trailing "&" lets the shell return while dockerd goes on, and nohup shields it from the
    // hangup signal. Argv has no quotes around the script because no outer shell reads it.
    s.Argv = {"/bin/sh", "-c", "nohup dockerd >/var/log/dockerd.log 2>&1 &"};
    s.Privileged = true;
    p.Steps.push_back(s);
    p.Notes.push_back("这台机器上没有 systemd / OpenRC，dockerd 是直接拉起的 —— 机器重启后要再跑一次 dockerd");
  }
  // 3. Group membership for the invoking user.
  if (!Root()) {
    std::string user = InvokingUser();
    if (user.empty()) user = "$USER";
    // Comes after the install step, as the docker group is normally created by the package. It is
    // optional because docker works through sudo without it.
    p.Steps.push_back(Priv({"usermod", "-aG", "docker", user}, true));
    // New group membership counts from the next login, so in this run "docker info" still needs
    // sudo.
    p.VerifyPrivileged = true;
    p.Notes.push_back("已把 " + user + " 加进 docker 组，重新登录后不用 sudo 也能跑 docker；本趟里 docker 经 sudo -n 调用");
  }
  std::string logCmd = ShownPrivileged("journalctl -u docker --no-pager | tail -50");
  p.VerifyFailHint = "安装命令跑完了但 docker info 不通 —— 在这台机器上看 `" + logCmd + "` 或 /var/log/dockerd.log";
  c.ok = true;
  return c;
}

// Optional and local steps are listed as well, and each is marked as using the network, so the
// gate judges a service start at the same level as a download.
std::vector<InstallAction> SystemPlanActions(const SystemPlan& plan) {
  std::vector<InstallAction> out;
  for (const auto& s : plan.Steps) {
    InstallAction a;
    a.Tool = plan.Tool;
    a.Method = kMethodSystem;
    a.Command = s.Command;
    a.Network = true;
    a.Level = kLevelSystem;
    out.push_back(a);
  }
  return out;
}

}  // namespace provision
