/*
 * Manages the Windows service from the command line and also provides the body that runs inside
 * it. The commands connect through env.manager, open the service kSvc with the rights they need
 * and act on that handle; two further functions reduce the same queries to installed and running
 * facts for other callers. Inside the service, ExecuteAgentService runs the executor's loop on its
 * own thread while it answers the manager's requests on the calling one. Both the loop's output
 * and the service's own messages are appended to the log at env.log_path.
 */
#include "resident/service.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

#include "base/timefmt.h"
#include "base/unicode.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "vocab/text_util.h"

namespace resident {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

namespace {

const std::string kSvc(kServiceName);
// The timeout message in StopAndWait spells out 40 seconds, so the two have to change together.
constexpr auto kStopWait = std::chrono::seconds(40);
constexpr auto kStopPoll = std::chrono::milliseconds(500);

// Clock and sleep can both be supplied by the environment, which lets the stop deadline be run
// through without real waiting. Supply them together: a fixed clock with a real sleep would never
// reach the deadline.
std::chrono::steady_clock::time_point Now(const ServiceEnv& env) {
  return env.now ? env.now() : std::chrono::steady_clock::now();
}

void Pause(const ServiceEnv& env, std::chrono::milliseconds d) {
  if (env.sleep) env.sleep(d);
  else std::this_thread::sleep_for(d);
}

base::Result<std::unique_ptr<platform::ServiceManagerConnection>> ConnectFull(const ServiceEnv& env) {
  return env.manager->Connect(platform::ManagerRights::kFull);
}

base::Error AdminConnectError(const base::Error& err) { return err.Wrap("连不上服务管理器（需要管理员权限）"); }

// Sends Stop and waits until the service stopped; a service that does not
// take the request (it does not run) counts as stopped.
base::Error StopAndWait(const ServiceEnv& env, platform::ServiceHandle& s) {
  auto state = s.SendStop();
  if (!state.ok()) return {};
  int now = *state;
  const auto deadline = Now(env) + kStopWait;
  while (now != platform::kServiceStopped) {
    // Checked before each pause. With 40 s and a poll every 500 ms, that makes about 80 queries
    // before giving up.
    if (Now(env) >= deadline) {
      return base::Error::New("等了 40 秒还没停下来（当前状态 " + std::to_string(now) + "）");
    }
    Pause(env, kStopPoll);
    auto q = s.QueryState();
    // A failed query ends the wait as an error, unlike a failed SendStop, because by then the
    // request has been accepted and the outcome is unknown.
    if (!q.ok()) return q.error();
    now = *q;
  }
  return {};
}

struct InstallArgs {
  std::string account;
  bool password_given = false;
};

// Unknown words are skipped, and the last --account wins. An --account at the very end has no
// value and leaves the account empty, which ServiceInstall answers with its usage text. Only the
// presence of --password is noted; its value is not kept.
InstallArgs ReadInstallArgs(const front::Words& words) {
  InstallArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--account" && i + 1 < words.size()) a.account = words[++i];
    else if (words[i] == "--password") a.password_given = true;
  }
  return a;
}

// Compared without regard to case, so "localsystem" is recognised too.
bool IsSystemAccount(std::string_view account) {
  return base::EqualFold(account, "LocalSystem") || base::EqualFold(account, "NT AUTHORITY\\SYSTEM");
}

void PrintNotInstalled(const ServiceEnv& env, std::ostream& out) {
  out << "服务    未安装（" << kSvc << "）\n"
      << "        常驻用：" << env.prog << " daemon install（登录自起，以你自己运行，不要密码）\n"
      << "        开机不登录也要跑才装服务：管理员 PowerShell 里敲 " << env.prog
      << " service install --account <账户>，密码会在终端里问你（不回显）\n";
}

// Appends `text` to the log with its own open and close; lost when the log
// cannot be written.
void AppendToLog(const std::string& path, std::string_view text) {
  (void)platform::MkdirAll(fs::path(path).parent_path().string(), 0700);
  auto f = platform::File::Open(path, platform::OpenMode::kAppend, platform::Follow::kLinks, 0600);
  if (!f.ok()) return;
  (void)f->Write(text);
  (void)f->Close();
}

// Appends whole lines of what the loop prints to the service's log; the
// loop's threads may print at once.
class LogLines final : public std::streambuf {
 public:
  explicit LogLines(std::string path) : path_(std::move(path)) {}
  // Writes out a last line that had no line end. No lock is taken, since nothing else may use the
  // object while it is being destroyed.
  ~LogLines() override { Flush(); }

 protected:
  // No buffer is ever set up, so single characters arrive here and blocks in xsputn. Returning 0
  // for eof signals success, as it differs from eof.
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    Put(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Held for the whole block, so that the characters of one write are not mixed with those of
    // another thread.
    std::lock_guard<std::mutex> lock(mu_);
    for (std::streamsize i = 0; i < n; ++i) Put(s[i]);
    return n;
  }

 private:
  // Put, and Flush when called from it, expect the caller to hold mu_; taking it again here would
  // deadlock, as std::mutex is not recursive.
  void Put(char c) {
    if (c == '\n') Flush();
    else line_ += c;
  }

  void Flush() {
    // Empty lines are dropped: "a\n\nb\n" reaches the log as the two lines "a" and "b".
    if (line_.empty()) return;
    AppendToLog(path_, line_ + "\n");
    line_.clear();
  }

  std::mutex mu_;
  std::string path_;
  std::string line_;
};

}  // namespace

std::string CurrentUserName(std::string_view domain, std::string_view user) {
  if (!domain.empty() && !user.empty()) return std::string(domain) + "\\" + std::string(user);
  if (!user.empty()) return ".\\" + std::string(user);
  return ".\\<你的用户名>";
}

std::string WinStateName(int state) {
  switch (state) {
    case platform::kServiceStopped: return "已停止";
    case platform::kServiceStartPending: return "正在启动";
    case platform::kServiceStopPending: return "正在停止";
    case platform::kServiceRunning: return "正在运行";
    case platform::kServicePaused: return "已暂停";
    // A number without a name is shown as it is, so state 42 becomes "Unknown(42)" instead of
    // being passed off as a known state.
    default: return "Unknown(" + std::to_string(state) + ")";
  }
}

std::string WinStartName(int start_type) {
  switch (start_type) {
    case platform::kServiceAutoStart: return "自动";
    case platform::kServiceDemandStart: return "手动";
    case platform::kServiceDisabled: return "已禁用";
    default: return "Unknown(" + std::to_string(start_type) + ")";
  }
}

// The checks run from cheap to costly: the words, the local files, the manager connection, an
// existing service. The password is asked for only when all of them have passed, so nobody types
// it for an install that was bound to be refused.
base::Error ServiceInstall(const front::Words& words, const ServiceEnv& env, front::Io& io) {
  InstallArgs args = ReadInstallArgs(words);
  if (args.account.empty()) {
    return base::Error::New(
        "必须指定以哪个账户运行：\n\n  " + env.prog + " service install --account \"" + env.user_name +
            "\"\n\n密码会在终端里问你（不回显、不写进命令行和历史）。\n\n"
            "为什么不能用 LocalSystem：这个执行体要用**你自己的** Claude/Codex 登录态、\n在**你自己的**工作目录里改文件。"
            "LocalSystem 看不到 %USERPROFILE%\\.claude，\n装上之后服务会显示\"正在运行\"，而每一条任务都失败。\n\n"
            "密码由 Windows 服务管理器存进 LSA，vantrel 自己不落盘、不记录。",
        "usage");
  }
  if (IsSystemAccount(args.account)) {
    return base::Error::New(
        "不支持 LocalSystem：它读不到你的 Runtime 登录态，装上会变成「服务在跑、任务全失败」。请用你自己的账户");
  }
  if (args.password_given) {
    return base::Error::New("不收命令行上的 --password：它会留在命令历史和进程列表里。去掉它再跑一次，密码会在终端里问你",
                            "usage");
  }
  if (env.program.empty()) return base::Error::New("取不到本程序路径");
  std::error_code ec;
  // With the error_code overload a path that cannot be examined gives false, and so counts as no
  // configuration, instead of throwing.
  if (!fs::exists(env.config_path, ec)) {
    return base::Error::New("还没有配置（" + env.config_path + "）。先在项目目录里跑一次 " + env.prog + " pair");
  }
  auto conn = ConnectFull(env);
  if (!conn.ok()) return AdminConnectError(conn.error());
  // Here a successful open is the failure case: the service is already there and is not
  // overwritten.
  if (auto existing = (*conn)->Open(kSvc, platform::ServiceRights::kQuery); existing.ok()) {
    return base::Error::New(kSvc + " 已经装过了。要重装先跑 " + env.prog + " service uninstall");
  }
  // Flushed because the prompt has no line end and must be visible before the read blocks.
  io.out << "账户 " << args.account << " 的 Windows 密码（输入时不显示）：" << std::flush;
  // Without a reader the install fails; there is no other way to hand over a password.
  auto password = env.read_password ? env.read_password(io) : base::Error::New("这里不能输入密码");
  if (!password.ok()) return password.error().Wrap("读不到密码");
  if (password->empty()) return base::Error::New("密码是空的。SCM 需要它来以 " + args.account + " 的身份启动服务");
  platform::NewService def{kSvc,
                           std::string(kServiceDisplayName),
                           "MarrowBay 设备侧执行体：认领并执行来自 MarrowBay Control Plane 的任务。以你自己的账户运行，用你自己的 "
                           "Runtime 登录态。",
                           env.program,
                           {"run"},
                           args.account,
                           std::move(*password)};
  auto made = (*conn)->Create(def);
  // Overwrites the password held in `def` as soon as Create returns, ahead of the error check, so
  // that a failed creation passes through it as well.
  std::fill(def.password.begin(), def.password.end(), '\0');
  if (!made.ok()) return made.error().Wrap("建服务失败");
  platform::RestartActions restart{{std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30)},
                                   std::chrono::seconds(86400)};
  // Only a warning, since the service has been created by now and can run without the restart
  // actions.
  if (auto err = (*made)->SetRestartActions(restart)) io.out << "⚠ 崩溃自动恢复没配上：" << err.message() << "\n";
  io.out << "✓ 已安装 " << kSvc << "（" << kServiceDisplayName << "）\n"
         << "  账户    " << args.account << "\n"
         << "  启动    自动（开机即起，不等你登录）\n"
         << "  恢复    崩溃后 5s / 10s / 30s 递增重试，不放弃\n"
         << "  日志    " << env.log_path << "\n"
         << "  起来：" << env.prog << " service start\n";
  return {};
}

base::Error ServiceUninstall(const ServiceEnv& env, front::Io& io) {
  auto conn = ConnectFull(env);
  if (!conn.ok()) return AdminConnectError(conn.error());
  // Full rights, because the same handle is used to stop the service and then to delete it.
  auto s = (*conn)->Open(kSvc, platform::ServiceRights::kFull);
  if (!s.ok()) return base::Error::New(kSvc + " 没有装过");
  (void)StopAndWait(env, **s);
  // The result of the stop is dropped on purpose: deletion is attempted even if the service did
  // not stop in time, and only a failed Delete fails the command.
  if (auto err = (*s)->Delete()) return err.Wrap("删除失败");
  io.out << "✓ 已卸载 " << kSvc << "\n  配置与日志都留着（~/.marrowbay）。要彻底清干净自己删那个目录。\n";
  return {};
}

base::Error ServiceStart(const ServiceEnv& env, front::Io& io) {
  auto conn = ConnectFull(env);
  if (!conn.ok()) return conn.error();
  auto s = (*conn)->Open(kSvc, platform::ServiceRights::kFull);
  if (!s.ok()) return base::Error::New(kSvc + " 没有装过。先跑 " + env.prog + " service install");
  if (auto err = (*s)->Start()) {
    return base::Error::New("起不来: " + err.message() + "（看日志 " + env.prog + " logs）");
  }
  io.out << "✓ 已启动\n";
  return {};
}

base::Error ServiceStop(const ServiceEnv& env, front::Io& io) {
  auto conn = ConnectFull(env);
  if (!conn.ok()) return conn.error();
  auto s = (*conn)->Open(kSvc, platform::ServiceRights::kFull);
  if (!s.ok()) return base::Error::New(kSvc + " 没有装过");
  // A service that was not running passes as well, because StopAndWait treats a refused request as
  // stopped. Stopping twice is therefore no error.
  if (auto err = StopAndWait(env, **s)) return err;
  io.out << "✓ 已停止\n";
  return {};
}

base::Error ServiceStatus(const ServiceEnv& env, front::Io& io) {
  // Asks for the connect right only, unlike the commands that change something. Failures from here
  // on are printed as part of the status, and the function still returns no error.
  auto conn = env.manager->Connect(platform::ManagerRights::kConnect);
  if (!conn.ok()) {
    io.out << "服务    连不上服务管理器：" << conn.error().message() << "\n";
    return {};
  }
  auto s = (*conn)->Open(kSvc, platform::ServiceRights::kQuery);
  // "denied" is set apart because it shows that the service exists and this account just may not
  // query it. Any other failure is shown as not installed.
  if (!s.ok() && !s.error().Is("denied")) {
    PrintNotInstalled(env, io.out);
    return {};
  }
  io.out << "服务    " << kSvc << "（" << kServiceDisplayName << "）\n";
  if (!s.ok()) {
    io.out << "状态    Unknown（已安装，但你的账户无权查询它：" << s.error().message() << "）\n"
           << "日志    " << env.log_path << "\n";
    return {};
  }
  auto state = (*s)->QueryState();
  // State and configuration are fetched separately, so if one cannot be read the other is still
  // shown.
  auto cfg = (*s)->QueryConfig();
  if (!state.ok()) io.out << "状态    Unknown（查不到：" << state.error().message() << "）\n";
  else io.out << "状态    " << WinStateName(*state) << "\n";
  if (!cfg.ok()) {
    io.out << "账户    Unknown（" << cfg.error().message() << "）\n";
  } else {
    io.out << "账户    " << (TrimSpace(cfg->account).empty() ? std::string("—") : cfg->account) << "\n"
           << "启动    " << WinStartName(cfg->start_type) << "\n";
  }
  io.out << "日志    " << env.log_path << "\n";
  return {};
}

// Keeps "unknown" apart from "no". Denied access gives installed with running unset, any other
// failed open gives false for both, and a failed connection gives the default facts. A service
// that is starting or paused counts as not running, since only kServiceRunning does.
ServiceFacts ScmInstalledAndRunning(platform::ServiceManager& manager) {
  auto conn = manager.Connect(platform::ManagerRights::kConnect);
  if (!conn.ok()) return {};
  auto s = (*conn)->Open(kSvc, platform::ServiceRights::kQuery);
  if (!s.ok()) return s.error().Is("denied") ? ServiceFacts{true, std::nullopt} : ServiceFacts{false, false};
  auto state = (*s)->QueryState();
  if (!state.ok()) return {true, std::nullopt};
  return {true, *state == platform::kServiceRunning};
}

// An installed Windows service takes precedence, and then `probe` is not called at all. If neither
// form is known to be installed, the service's own facts are passed on with an empty mechanism, so
// an unknown stays unknown.
ResidentAnswer ServiceInstalledAndRunning(const ServiceFacts& service, const std::function<Report()>& probe) {
  if (service.installed == true) return {true, service.running, "windows_service"};
  Report r = probe();
  InstalledRunning ir = ReportInstalledRunning(r);
  if (ir.installed == true) return {true, ir.running, r.mechanism};
  return {service.installed, service.running, ""};
}

void WinLog(const std::string& log_path, std::string_view message) {
  AppendToLog(log_path, base::FormatRFC3339(base::Time::Now()) + " [service] " + std::string(message) + "\n");
}

namespace {

// What the loop's thread holds: kept alive by that thread too, so that a
// loop that outlives a stop request touches nothing freed.
struct LoopState {
  explicit LoopState(const std::string& log_path) : lines(log_path), log(&lines), io{log, log} {}
  // The order of these members matters: `log` writes into `lines` and `io` refers to `log`, so
  // each must be built after the one it uses and destroyed before it.
  LogLines lines;
  std::ostream log;
  front::Io io;
  front::Context ctx;
  std::optional<front::Config> cfg;
  std::promise<base::Error> done;
};

}  // namespace

// Returns 0 when the loop ends without an error or a stop was requested, and 1 when the
// configuration cannot be loaded or the loop ends with an error. Start pending is reported before
// the configuration is read, and running only once the loop's thread exists.
int ExecuteAgentService(const ServiceBodyEnv& env, platform::ServiceChannel& channel) {
  using Request = platform::ServiceChannel::Request;
  channel.ReportStartPending();
  auto st = std::make_shared<LoopState>(env.log_path);
  auto cfg = env.run.load_config(st->io);
  if (!cfg.ok()) {
    WinLog(env.log_path, "启动失败：" + cfg.error().message());
    return 1;
  }
  // Filled in before the thread starts, which reads it without a lock.
  st->cfg = std::move(*cfg);
  std::future<base::Error> result = st->done.get_future();
  // Captures its own share of `st` and a copy of run_loop, not `env`, because the thread may go on
  // after this function has returned.
  std::thread loop([st, run = env.run.run_loop] { st->done.set_value(run(st->ctx, *st->cfg, st->io)); });
  channel.ReportRunning();
  WinLog(env.log_path, "已启动");
  for (;;) {
    // A wait of zero only polls. Together with the 200 ms wait for a request below, it means that
    // a loop ending by itself is noticed within about that time.
    if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      loop.join();
      base::Error err = result.get();
      st->ctx.Cancel();
      if (err) {
        WinLog(env.log_path, "执行循环异常退出：" + err.message());
        return 1;
      }
      WinLog(env.log_path, "执行循环自行结束");
      return 0;
    }
    auto req = channel.NextRequest(std::chrono::milliseconds(200));
    if (req == Request::kInterrogate) channel.ReportAgain();
    // Anything but a stop or shutdown, including no request within the wait, goes round again and
    // checks the loop once more.
    if (req != Request::kStop && req != Request::kShutdown) continue;
    // Sent before the wait, which can last as long as stop_grace, so that the manager knows the
    // stop is under way.
    channel.ReportStopPending();
    WinLog(env.log_path, "收到停止请求，等当前任务收尾…");
    st->ctx.Cancel();
    if (result.wait_for(env.stop_grace) == std::future_status::ready) {
      loop.join();
    } else {
      WinLog(env.log_path, "等了 30 秒还没收尾，强制退出");
      // A std::thread that is still joinable when destroyed ends the process through
      // std::terminate, so it is let go here. Its share of `st` keeps the log, context and
      // configuration alive for it.
      loop.detach();
    }
    // Also 0 when the grace period ran out, and an error the loop returned after the request is
    // not looked at.
    return 0;
  }
}

bool RunAsWindowsService(const ServiceBodyEnv& env) {
  // False tells the caller that this is an ordinary start, and nothing has been done yet.
  if (!platform::StartedByServiceManager()) return false;
  // Adapts ExecuteAgentService to the interface the dispatcher calls. It holds `env` by reference
  // and lives in this stack frame, so both have to last for the whole dispatcher call.
  struct Body final : platform::ServiceBody {
    const ServiceBodyEnv& env;
    explicit Body(const ServiceBodyEnv& e) : env(e) {}
    int Execute(platform::ServiceChannel& channel) override { return ExecuteAgentService(env, channel); }
  } body(env);
  (void)platform::RunServiceDispatcher(std::string(kServiceName), body);
  // True says that the process was started as a service, not that it ran well; the dispatcher's
  // own result is dropped.
  return true;
}

}  // namespace resident
