// The program's command table. Each row is a command word (with its other
// spellings), what it needs before its handler runs, its lines in the usage
// text and its handler. The rows that show in the usage stand in the order
// of the usage; adding a command word is adding its row here (HACKING.md).
#include "commands.h"

#include <iterator>

#include "base/build_info.h"
#include "command_handlers.h"
#include "front/agents.h"
#include "front/console.h"
#include "front/logs.h"
#include "runtimes/status.h"
#include "services.h"
#include "workspaces/registry_cmds.h"

namespace {

using front::Command;
using front::ConfigFrom;
using front::HandlerGets;
using front::Needs;
using front::UsageSection;

// Adapts runtimes::ShowStatus to the signature of a handler that gets a loaded configuration. It
// needs nothing from CommandSources and the lambda captures nothing, so the table can hold it with
// no lifetime to watch. Its row must say Needs::kConfig: a ConfigHandler under another value
// breaks the pairing that commands_test.cpp checks for each row.
front::ConfigHandler StatusCommand() {
  // The words after `status` are left unnamed and unread. The row's ConfigFrom::kWordsAfter has
  // them read into `cfg` before this runs, so a flag has an effect here only through the
  // configuration. A new option for this command therefore has to come through front::Config, or
  // this lambda has to start reading its words.
  return [](const front::Context& ctx, front::Config& cfg, const front::Words&, front::Io& io) {
    // The JSON choice comes from cfg.json, which ties this line to the row's ConfigFrom value.
    // Under kWordsAfterButJson, as the test shows for `perms --json`, cfg.json stays false and
    // `--json` is left among the words; since the words are ignored here, the flag would then have
    // no effect. What ShowStatus returns becomes the handler's own result.
    return runtimes::ShowStatus(ctx.token(), cfg, cfg.json, io);
  };
}

}  // namespace

// Makes a fresh row on each call, for two callers: main puts one in a table of its own for
// front::RunAsShim, and ProgramCommands places another in the full table, so both share one
// spelling and one handler. main's call comes before any service is built, so this function must
// not come to depend on CommandSources. Needs::kNothing fits that moment too, as no configuration
// is loaded for it.
front::Command ExecGuardRow() {
  // Designated initializers must follow the order in which Command declares its fields, which the
  // rows below show as words, needs, config_from, gets, usage, handler. Fields left out take their
  // defaults: with no `usage` the word stays out of the usage text, and with no `gets` the handler
  // receives what follows the command word, as `toolchains list` delivers just `list`.
  return {.words = {"exec-guard"}, .needs = Needs::kNothing, .handler = ExecGuardCommand()};
}

// Three fields of a row decide what its handler receives. `needs` goes with the handler's type:
// kConfig takes a ConfigHandler, the other values take the other kinds. `config_from` picks the
// words that shape the configuration: `skill --ws W list` has kGlobalFlags and loads workspace W,
// while `task --ws W list` leaves it out and keeps the workspace from the environment. `gets`
// picks the words passed on: kFromWord keeps `skill` in front, kNoWords empties the list. A second
// usage text is the Windows form, so `service`, whose first text is empty, shows there and not on
// Linux.
front::CommandTable ProgramCommands(const CommandSources& s) {
  // The rows are moved into the table, not copied as from a list.
  Command rows[] = {
      {.words = {"pair"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  pair    [--api …] [--grant …]     建工作区 + 问一次权限 + 出二维码，手机扫一下就接上\n"},
       .handler = PairCommandOf(s.rules)},
      {.words = {"qr"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  qr      [--api <网关>]            把**当前**工作区的码再画一遍（不新建）\n"
                 "  qr --all [--json]                 把**这台机器上全部**工作区放进一个码，\n"
                 "                                    手机扫一次就全部接上\n"},
       .handler = QrCommand()},
      {.words = {"init"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  init    <分享链接>                已经有分享链接时用这条（pair 的手工版）\n"},
       .handler = InitFromShareLinkCommand()},
      {.words = {"run"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kWordsAfter,
       .usage = {UsageSection::kCommands,
                 "  run     [--once] [--interval 3s]  轮询并执行自然语言命令\n"},
       .handler = ExecutorLoopCommand(s.loop)},
      {.words = {"push"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kWordsAfter,
       .usage = {UsageSection::kCommands,
                 "  push    [--path DIR] [--full]     上报本机文件状态（有 git 时只传差异）\n"},
       .handler = PushCommand()},
      {.words = {"pull"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kWordsAfter,
       .usage = {UsageSection::kCommands,
                 "  pull    [--path DIR] [--from DEV] 还原其它设备的文件状态（冲突不覆盖）\n"},
       .handler = PullCommand()},
      {.words = {"status"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kWordsAfter,
       .usage = {UsageSection::kCommands,
                 "  status                            工作区身份 + 恢复出的 Agent 视图\n"},
       .handler = StatusCommand()},
      {.words = {"perms"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kWordsAfterButJson,
       .usage = {UsageSection::kCommands,
                 "  perms                             本设备当前被允许做什么\n"},
       .handler = PermsCommand()},
      {.words = {"grant"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kWordsAfter,
       .usage = {UsageSection::kCommands,
                 "  grant   <档位…>                   在本机上**追加**授权（只加不减，权限不跨设备继承）\n"
                 "                                    档位：read write exec web push sysops danger\n"},
       .handler = GrantCommand()},
      {.words = {"daemon"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  daemon  install|start|stop|status|uninstall\n"
                 "                                    让执行体常驻（systemd 用户单元：登录自起、挂了自拉）\n",
                 "  daemon  install|status|uninstall\n"
                 "                                    让执行体常驻（计划任务：登录自起，以你自己运行）\n"},
       .handler = DaemonCommand()},
      {.words = {"logs"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  logs    [-n N] [-f]               看常驻执行体最近说了什么\n"},
       .handler = front::WordsHandler(front::RunLogs)},
      {.words = {"workspaces"},
       .needs = Needs::kNothingAfterService,
       .usage = {UsageSection::kCommands,
                 "  workspaces                        这台机器上所有的工作区（→ 是当前那个）\n"},
       .handler = front::WordsHandler(workspaces::RunWorkspaces)},
      {.words = {"use"},
       .needs = Needs::kNothingAfterService,
       .usage = {UsageSection::kCommands,
                 "  use     <工作区前缀>              切回其中一个\n"},
       .handler = front::WordsHandler(workspaces::RunUse)},
      {.words = {"agents"},
       .needs = Needs::kNothingAfterService,
       .usage = {UsageSection::kCommands,
                 "  agents  [--json]                  谁在跑、绑着**哪个**工作区\n"},
       .handler = front::WordsHandler(front::RunAgents)},
      {.words = {"runtimes"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  runtimes [--json] [--explain K]   这台机器上装了哪几家 Runtime、各自能干什么\n"},
       .handler = RuntimesCommand(s.parity, s.runtime)},
      {.words = {"console"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  console [--json] [--open]         现在什么状态、**本机管理台在哪**、下一步做什么\n"},
       .handler = front::WordsHandler(front::RunConsole)},
      {.words = {"open"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  open    [--force]                 在默认浏览器里打开本机管理台\n"},
       .handler = front::WordsHandler(front::RunOpen)},
      {.words = {"version", "--version", "-v"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  version                           装的是哪一版（报障时先说这个）\n"},
       .handler = front::VersionCommand(base::Stamps())},
      {.words = {"doctor"},
       .needs = Needs::kConfig,
       .gets = HandlerGets::kNoWords,
       .usage = {UsageSection::kCommands,
                 "  doctor                            一次性回答「我这台机器现在能不能用」\n"},
       .handler = DoctorCommand()},
      {.words = {"env"},
       .needs = Needs::kNothing,
       .usage = {UsageSection::kCommands,
                 "  env     probe|bootstrap           探测开发工具链（go/java/android/xcode/…）+ 自动补齐\n"},
       .handler = EnvCommand(s.taken, s.rules)},
      {.words = {"service"},
       .needs = Needs::kNothingAfterService,
       .usage = {UsageSection::kCommands, "",
                 "  service install|start|stop|restart|status|uninstall\n"
                 "                                    常驻（Windows 服务：开机即起，装它要管理员）\n"},
       .handler = ServiceVerbs()},
      {.words = {"employee"},
       .needs = Needs::kConfig,
       .config_from = ConfigFrom::kGlobalFlags,
       .usage = {UsageSection::kEmployees,
                 "  employee list|show <名字>|create  看 / 建 AI 员工\n"
                 "  employee skill <名字>             这个员工会哪些技能、缺什么\n"
                 "  employee runtime <名字> --only …  限定这个员工只用哪几家 Runtime\n"
                 "  employee acceptance run <名字>    跑一遍验收，看它能不能上岗\n"},
       .handler = EmployeeCommand()},
      {.words = {"task"},
       .needs = Needs::kConfig,
       .usage = {UsageSection::kEmployees,
                 "  task list|run|watch|result|diff   派活、盯进度、看结论和改动\n"
                 "  task cancel|pause|resume|retry|followup|delete …\n"
                 "                                    管一条任务的生命周期\n"
                 "                                    （细节：{cmd} task --help）\n"},
       .handler = TaskCommand()},
      {.words = {"approval"},
       .needs = Needs::kConfig,
       .usage = {UsageSection::kEmployees,
                 "  approval list|approve|reject      等你点头的权限请求\n"},
       .handler = ApprovalCommand()},
      {.words = {"runtime"},
       .needs = Needs::kConfig,
       .usage = {UsageSection::kEmployees,
                 "  runtime list                      工作区里有哪些执行体、各用哪家 Runtime\n"},
       .handler = RuntimeCommand()},
      {.words = {"device"},
       .needs = Needs::kConfig,
       .usage = {UsageSection::kEmployees,
                 "  device list                       哪些机器来领过活\n"},
       .handler = DeviceCommand()},
      {.words = {"workspace"},
       .needs = Needs::kNothingAfterService,
       .usage = {UsageSection::kEmployees,
                 "  workspace <动词>                  工作区的增删改查：\n"
                 "                                    {wsverbs}\n"
                 "                                    每个动词分别干什么：{cmd} workspace\n"},
       .handler = WorkspaceVerbs()},
      // Words the usage does not show.
      {.words = {"toolchain", "toolchains"}, .needs = Needs::kNothing, .handler = ToolchainCommand(s.taken)},
      {.words = {"login"}, .needs = Needs::kNothingAfterService, .gets = HandlerGets::kNoWords,
       .handler = LoginCommand()},
      {.words = {"logout"}, .needs = Needs::kNothingAfterService, .gets = HandlerGets::kNoWords,
       .handler = LogoutCommand()},
      {.words = {"memory"}, .needs = Needs::kConfig, .gets = HandlerGets::kFromWord, .handler = MemoryCommand()},
      {.words = {"capability"}, .needs = Needs::kConfig, .gets = HandlerGets::kFromWord,
       .handler = CapabilityCommand()},
      {.words = {"skill"}, .needs = Needs::kConfig, .config_from = ConfigFrom::kGlobalFlags,
       .gets = HandlerGets::kFromWord, .handler = SkillCommand()},
      {.words = {"acceptance"}, .needs = Needs::kConfig, .config_from = ConfigFrom::kGlobalFlags,
       .gets = HandlerGets::kFromWord, .handler = AcceptanceCommand()},
      // Words the program runs for itself, inside a Runtime's boundary.
      ExecGuardRow(),
      {.words = {"tool-server"}, .needs = Needs::kNothing, .handler = ToolServerCommand()},
      {.words = {"auth-probe"}, .needs = Needs::kNothing, .handler = AuthProbeCommand()},
      {.words = {"landlock-exec"}, .needs = Needs::kNothing,
       .handler = front::LinuxOnly("landlock-exec", front::WordsHandler())},
  };
  // Move iterators let each Command give up its strings and handler, where an initializer list
  // would offer const elements that can only be copied. `rows` is left moved-from, so nothing may
  // read it after this line. The bounds come from the array itself, so a new row needs no count
  // changed. A word spelled twice, an empty handler or a `needs` that does not fit the handler's
  // type still compiles; commands_test.cpp is where these come to light.
  return front::CommandTable(std::make_move_iterator(std::begin(rows)), std::make_move_iterator(std::end(rows)));
}
