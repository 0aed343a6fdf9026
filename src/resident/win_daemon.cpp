/*
 * Carries out the install, uninstall and status commands by running schtasks and reading back what
 * it says. RunDaemonWindows parses the words and picks the branch. Install first builds a
 * TaskPlan, which holds the checks that can refuse, and only then creates the folder and the task.
 * Status goes through ProbeWindows, which fills a Report from the task, or from the service when
 * no task is shown, and the report is then printed as JSON or text. The state lives in the
 * scheduler, the service manager and config.json; nothing is kept between calls here.
 */
#include "resident/win_daemon.h"

#include <chrono>
#include <filesystem>
#include <ostream>

#include "base/json.h"
#include "base/quote.h"
#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "resident/daemon_words.h"
#include "resident/win_task.h"
#include "vocab/text_util.h"

namespace resident {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

namespace {

const std::string kTask(kTaskName);
// Applies to one schtasks call. An install makes up to three (query, create, run), each with its
// own 60 seconds.
constexpr auto kSchtasksLimit = std::chrono::seconds(60);

// The Schtasks that starts the real tool. The split between text and raw output matters to
// callers: log lines and messages need UTF-8, while the XML definition must arrive as the tool
// wrote it.
class SystemSchtasks final : public Schtasks {
 public:
  SchtasksRun Run(const std::vector<std::string>& args, bool stdout_only) override {
    platform::ProcessSpec spec;
    spec.program = "schtasks";
    spec.args = args;
    spec.hide_window = true;
    auto r = platform::RunAndCapture(spec, kSchtasksLimit);
    // The tool gave no result at all, so there is no output to pass on.
    if (!r.ok()) return {r.error(), {}};
    // Standard output alone is left undecoded, because ReadWinTaskTarget passes it through
    // WinDecodeUtf16 itself; Text would alter UTF-16 bytes first. In the combined case each stream
    // is decoded separately, so one may be UTF-8 and the other not.
    std::string output = stdout_only ? r->out : Text(r->out) + Text(r->err);
    // The output is returned along with the error, since the tool's own words are what Install and
    // Uninstall show the user.
    if (!r->status.ok()) return {base::Error::New("schtasks " + args[0] + "：" + r->status.ToString()), output};
    return {{}, output};
  }

 private:
  // The tool writes in the console's code page; UTF-8 passes as it is.
  static std::string Text(const std::string& bytes) {
    // Bytes that come through the replacement unchanged were valid UTF-8 already. Others are
    // converted from the code page, and if that fails the invalid parts are replaced, so the
    // result can still go into a JSON document.
    if (platform::ReplaceInvalidUtf8(bytes) == bytes) return bytes;
    auto text = platform::ConsoleBytesToUtf8(bytes);
    return text ? *text : platform::ReplaceInvalidUtf8(bytes);
  }
};

// What the task's definition runs; none when the tool shows no definition
// (it fails, or ends well without a word).
std::optional<Target> ReadWinTaskTarget(const WinDaemonEnv& env) {
  // The second argument asks for raw standard output; an error text mixed into the XML would spoil
  // the parsing.
  SchtasksRun xml = env.schtasks->Run({"/Query", "/TN", kTask, "/XML", "ONE"}, true);
  if (xml.err || TrimSpace(WinDecodeUtf16(xml.output)).empty()) return std::nullopt;
  return ParseWinTaskAction(WinTaskXmlAction(xml.output));
}

// What an install needs once the checks have passed: the target for the closing message, the log
// path and the finished command line for /TR.
struct TaskPlan {
  Target wanted;
  std::string log;
  std::string action;
};

// Gathers the refusals in one place, so that a failed check leaves the machine as it was. The path
// checks come before the first schtasks call, and the guard comes last because it needs the
// current task. With force it may write a warning to out.
base::Result<TaskPlan> BuildWinTaskPlan(const WinDaemonEnv& env, bool force, std::ostream& out) {
  auto wanted = WantedTarget(env.config_path, env.program, env.prog);
  if (!wanted.ok()) return wanted.error();
  // These three texts end up inside a single command line, so each must be accepted by
  // CheckTaskPath before WinTaskAction joins them. The label tells the user which one was refused.
  for (auto [what, path] : {std::pair{"项目目录", wanted->working_dir}, std::pair{"程序路径", wanted->program},
                            std::pair{"日志路径", env.log_path}}) {
    if (auto err = CheckTaskPath(what, path)) return err;
  }
  TaskPlan plan{*wanted, env.log_path, WinTaskAction(wanted->working_dir, wanted->program, env.log_path)};
  std::optional<Target> current = ReadWinTaskTarget(env);
  // has_value is passed separately because an empty Target can mean two things: no task, which
  // passes, or a task whose action could not be read, which the guard must still compare.
  if (auto err = GuardTarget("windows", current.value_or(Target{}), current.has_value(), force, plan.wanted, env.prog,
                             out)) {
    return err;
  }
  return plan;
}

std::string Said(const SchtasksRun& run) { return std::string(TrimSpace(run.output)); }

base::Error Install(const WinDaemonEnv& env, bool force, front::Io& io) {
  auto plan = BuildWinTaskPlan(env, force, io.out);
  if (!plan.ok()) return plan.error();
  // The task's command appends its output to the log, and cmd does not create missing folders for
  // a redirection, so the folder has to exist before the task first runs.
  if (auto err = platform::MkdirAll(fs::path(plan->log).parent_path().string(), 0700)) return err;
  // /F replaces an existing task of this name without asking. That is why the guard in
  // BuildWinTaskPlan must have run before this call.
  SchtasksRun made =
      env.schtasks->Run({"/Create", "/TN", kTask, "/TR", plan->action, "/SC", "ONLOGON", "/F"}, false);
  if (made.err) {
    return base::Error::New(
        "建计划任务失败: " + made.err.message() + "\n" + Said(made) +
        "\n如果提示「拒绝访问」：这台机器的计划任务策略拦了用户级创建，\n"
        "改用安装器装（install.ps1 / MSI 会在安装阶段做一次合理提权），\n"
        "或装 Windows 服务（需管理员）：先只敲 " +
        env.prog + " service install --account <账户>，密码会在终端里问你（不回显、不进命令历史）");
  }
  // A failed start does not undo the install: the ONLOGON trigger is in place, so the user gets a
  // warning and the method still succeeds.
  SchtasksRun started = env.schtasks->Run({"/Run", "/TN", kTask}, false);
  if (started.err) {
    io.out << "  ⚠️ 任务建好了，但这次没能立刻启动： " << Said(started) << "\n"
           << "     下次登录时它会自己起来；也可以直接跑 " << env.prog << " run\n";
  }
  io.out << "✓ 常驻已装好（计划任务：" << kTask << "）\n"
         << "  工作目录：" << plan->wanted.working_dir << "\n"
         << "  日志：    " << plan->log << "（" << env.prog << " logs 可以看）\n"
         << "  看状态：  " << env.prog << " daemon status\n"
         << "  卸掉：    " << env.prog << " daemon uninstall\n";
  return {};
}

base::Error Uninstall(const WinDaemonEnv& env, front::Io& io) {
  SchtasksRun gone = env.schtasks->Run({"/Delete", "/TN", kTask, "/F"}, false);
  if (gone.err) {
    // A failed delete may just mean there was nothing to delete, so the probe decides. Its state
    // is kNotInstalled only if neither task nor service is reported; with the service present, the
    // delete error is returned.
    if (ProbeWindows(env).state == kNotInstalled) {
      io.out << "✓ 本来就没装\n";
      return {};
    }
    return base::Error::New("删计划任务失败: " + gone.err.message() + "\n" + Said(gone));
  }
  io.out << "✓ 常驻已卸掉\n  手机上再说话就没人接了——需要时用 " << env.prog << " run 或重新 daemon install\n";
  return {};
}

// No task: the Windows service, when there is one, is the resident executor.
void ServiceLeg(const WinDaemonEnv& env, Report& r) {
  ServiceFacts f = env.service_facts ? env.service_facts() : ServiceFacts{};
  // An unset optional also differs from true, so "unknown" is handled like "not installed". The
  // label and mechanism set by ProbeWindows then keep describing the scheduled task.
  if (f.installed != true) {
    r.state = kNotInstalled;
    r.running = false;
    return;
  }
  r.mechanism = "windows_service";
  r.label = r.unit = kServiceName;
  r.running = f.running;
  // The unset case must be tested before *f.running is read.
  if (!f.running) r.state = kInstalledStateUnknown;
  else r.state = *f.running ? kRunning : kInstalledNotRunning;
}

// Trimming also takes off the carriage return that splitting at the line feed leaves behind:
// "Status:   Ready\r\n" becomes "Status:   Ready", and the empty rest after it is dropped.
std::vector<std::string> NonBlankLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : vocab::text::Split(text, '\n')) {
    if (!TrimSpace(line).empty()) lines.emplace_back(TrimSpace(line));
  }
  return lines;
}

}  // namespace

// The caller owns the object. WinDaemonEnv holds a plain pointer, so the object must outlive every
// use of the env.
std::unique_ptr<Schtasks> NewSchtasks() { return std::make_unique<SystemSchtasks>(); }

// Asks for the task twice, once as a list for its state and once as XML for what it runs. If the
// XML cannot be had, program, working_dir and the mismatch words stay empty while the state still
// stands.
Report ProbeWindows(const WinDaemonEnv& env) {
  Report r;
  r.platform = "windows";
  r.label = r.unit = kTask;
  r.mechanism = "scheduled_task";
  r.log = env.log_path;
  std::tie(r.config_workspace, r.config_project_dir) = CurrentBinding(env.config_path);
  SchtasksRun query = env.schtasks->Run({"/Query", "/TN", kTask, "/FO", "LIST"}, false);
  // A tool that says nothing of the task has not shown one (a schtasks
  // without /Query ends well and silent).
  if (query.err || TrimSpace(query.output).empty()) {
    // Returns before the lock scan, so a report on the service carries no serving list and no
    // mismatch words.
    ServiceLeg(env, r);
    return r;
  }
  // Has to come before AnnotateServing, which looks at the state set here to decide whether
  // serving nothing is a mismatch.
  ApplyWinTaskStatus(query.output, r);
  if (std::optional<Target> found = ReadWinTaskTarget(env)) {
    const Target& t = *found;
    r.program = t.program;
    r.working_dir = t.working_dir;
    // This assignment replaces the list, whereas AnnotateServing adds to it; in the other order
    // daemon_serving_nothing would be lost.
    r.identity_mismatch = UnitIdentityMismatch("windows", t.program, t.working_dir, r.config_project_dir);
  }
  r.detail = NonBlankLines(query.output);
  if (env.scan_locks) AnnotateServing(r, env.scan_locks());
  return r;
}

// In both branches running has three answers: unset is tested first as "cannot tell", and only
// then is the value read. The mechanism picks the branch because a service and a task are stopped
// and removed by different commands.
void PrintStatusHumanWindows(const Report& r, std::string_view prog, std::ostream& out) {
  const std::string p(prog);
  if (r.state == kNotInstalled) return PrintNoResident(prog, out);
  if (r.mechanism == "windows_service") {
    out << "✓ 常驻已装（Windows 服务：" << kServiceName << "）\n";
    if (!r.running) out << "  运行状态  查不到（连得上 SCM，但问不出这个服务在不在跑）\n";
    else if (*r.running) out << "  运行状态  正在运行\n";
    else out << "  运行状态  **没在跑** —— 起它：" << DaemonStartHint("windows_service", prog) << "\n";
    out << "  日志：" << r.log << "（" << p << " logs）\n"
        << "  停 / 卸：" << p << " service stop / " << p << " service uninstall\n"
        << "  ⓘ 这一条是 service install 装的**服务**，不是 daemon install 装的计划任务。\n"
        << "     daemon uninstall 卸不掉它 —— 那条只管计划任务 " << kTask << "。\n";
  } else {
    out << "✓ 常驻已装（计划任务：" << kTask << "）\n";
    // The tool's own lines are shown so that the user can read a status word the program did not
    // recognise.
    for (const auto& line : r.detail) out << "  " << line << "\n";
    if (!r.running) {
      out << "  运行状态  查不到 —— 上面 schtasks 的状态取值我们认不出来（多半是这台机器的显示语言不在表里）；" << p
          << " logs 能看出它有没有在干活\n";
    } else if (*r.running) {
      out << "  运行状态  正在运行\n";
    } else {
      out << "  运行状态  **没在跑** —— 起它：" << DaemonStartHint("scheduled_task", prog)
          << "（不动它的话，下次登录计划任务也会自己起）\n";
    }
    out << "  日志：" << r.log << "（" << p << " logs）\n";
  }
  PrintIdentityHuman(r, prog, out);
}

base::Error RunDaemonWindows(const front::Words& words, const WinDaemonEnv& env, front::Io& io) {
  // Unknown words and misplaced flags end here, before schtasks is called.
  auto w = ParseDaemonWords(words, {"install", "uninstall", "status"});
  if (!w.ok()) return w.error();
  if (w->sub == "install") return Install(env, w->force, io);
  if (w->sub == "uninstall") return Uninstall(env, io);
  Report r = ProbeWindows(env);
  if (w->json) return PrintStatusJson(r, io.out);
  PrintStatusHumanWindows(r, env.prog, io.out);
  return {};
}

}  // namespace resident
