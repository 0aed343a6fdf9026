#include "front/usage.h"

#include <mutex>

#include "platform/os.h"
#include "platform/paths.h"

namespace front {
namespace {

std::mutex g_argv0_mu;
std::string g_argv0;

// The usage template. Synopses are padded by display width (wide characters
// count two columns) so that descriptions line up in a terminal.
constexpr std::string_view kUsage = R"USAGE({cmd} —— Vantrel CLI · MarrowBay 设备侧执行体

  pair    [--api …] [--grant …]     建工作区 + 问一次权限 + 出二维码，手机扫一下就接上
  qr      [--api <网关>]            把**当前**工作区的码再画一遍（不新建）
  qr --all [--json]                 把**这台机器上全部**工作区放进一个码，
                                    手机扫一次就全部接上
  init    <分享链接>                已经有分享链接时用这条（pair 的手工版）
  run     [--once] [--interval 3s]  轮询并执行自然语言命令
  push    [--path DIR] [--full]     上报本机文件状态（有 git 时只传差异）
  pull    [--path DIR] [--from DEV] 还原其它设备的文件状态（冲突不覆盖）
  status                            工作区身份 + 恢复出的 Agent 视图
  perms                             本设备当前被允许做什么
  grant   <档位…>                   在本机上**追加**授权（只加不减，权限不跨设备继承）
                                    档位：read write exec web push sysops danger
{daemon}  logs    [-n N] [-f]               看常驻执行体最近说了什么
  workspaces                        这台机器上所有的工作区（→ 是当前那个）
  use     <工作区前缀>              切回其中一个
  agents  [--json]                  谁在跑、绑着**哪个**工作区
  runtimes [--json] [--explain K]   这台机器上装了哪几家 Runtime、各自能干什么
  console [--json] [--open]         现在什么状态、**本机管理台在哪**、下一步做什么
  open    [--force]                 在默认浏览器里打开本机管理台
  version                           装的是哪一版（报障时先说这个）
  doctor                            一次性回答「我这台机器现在能不能用」
  env     probe|bootstrap           探测开发工具链（go/java/android/xcode/…）+ 自动补齐
{service}
AI 员工（都走手机端同一批接口，不新建任何模型）：
  employee list|show <名字>|create  看 / 建 AI 员工
  employee skill <名字>             这个员工会哪些技能、缺什么
  employee runtime <名字> --only …  限定这个员工只用哪几家 Runtime
  employee acceptance run <名字>    跑一遍验收，看它能不能上岗
  task list|run|watch|result|diff   派活、盯进度、看结论和改动
  task cancel|pause|resume|retry|followup|delete …
                                    管一条任务的生命周期
                                    （细节：{cmd} task --help）
  approval list|approve|reject      等你点头的权限请求
  runtime list                      工作区里有哪些执行体、各用哪家 Runtime
  device list                       哪些机器来领过活
  workspace <动词>                  工作区的增删改查：
                                    {wsverbs}
                                    每个动词分别干什么：{cmd} workspace

最短上手路径（在你的项目目录下）：
  1. {cmd} pair     # 一次：建工作区 + 写本地配置 + 终端里出二维码
  2. {cmd} run      # 开着别关
  手机 App 扫码即可；桌面端选一个文件夹也能做同样的事。
  码找不到了：{cmd} qr 再画一遍。
  再跑一次 pair 会新建一个空工作区（旧的自动存档，{cmd} use <前缀> 切回去）。
  二维码旁边打印的链接可以贴给 {cmd} init 用。

配置（命令行 > 环境变量 > ~/.marrowbay/config.json）：
  --api      MARROWBAY_API          网关地址，如 http://localhost:18091
  --ws       MARROWBAY_WS           工作区 uuid
  --token    MARROWBAY_TOKEN        工作区访问令牌
  --device   MARROWBAY_DEVICE       本设备 id（默认取主机名）
  --path     MARROWBAY_PATH         本机工作目录（默认当前目录）
  --runtime  MARROWBAY_RUNTIME      Runtime 命令（留空由调度器挑）
  --runtime-kind                    适配器（留空按可执行文件名识别）
                                    本机认得哪几家：{cmd} runtimes
  --no-resume                       从新会话开始（这是复位：新会话会被记下，之后接的是它）
  --allow-unenforced-readonly       Runtime 保证不了只读时也照跑
                                    （执行后用目录指纹核验）

  Runtime 用的是**你自己的**登录态。MarrowBay 不持有、也不需要任何模型 API key。
)USAGE";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string ProgNameFrom(std::string_view argv0) {
  auto slash = argv0.find_last_of(platform::PathSeparators());
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (EndsWith(name, ".exe")) name.remove_suffix(4);
  if (EndsWith(name, ".EXE")) name.remove_suffix(4);
  if (name.empty() || name == "." || name == "/") return "vantrel";
  return std::string(name);
}

void SetArgv0(std::string argv0) {
  std::lock_guard<std::mutex> lock(g_argv0_mu);
  g_argv0 = std::move(argv0);
}

std::string ProgName() {
  std::lock_guard<std::mutex> lock(g_argv0_mu);
  return ProgNameFrom(g_argv0);
}

bool IsLegacyProgramName(std::string_view name) {
  return name == "marrowbay-cli" || name == "lumenfold-cli";
}

std::string LegacyNameNotice(std::string_view prog_name) {
  if (!IsLegacyProgramName(prog_name)) return {};
  return "⚠️ `" + std::string(prog_name) + "` 是旧命令名，仍然可用但不再更新。请改用：vantrel（短名 vtrl）\n";
}

namespace {

// The resident executor's lines: the forms this system has.
std::string_view DaemonLines(platform::Os os) {
  if (os == platform::Os::kWindows) {
    return "  daemon  install|status|uninstall\n"
           "                                    让执行体常驻（计划任务：登录自起，以你自己运行）\n";
  }
  return "  daemon  install|start|stop|status|uninstall\n"
         "                                    让执行体常驻（systemd 用户单元：登录自起、挂了自拉）\n";
}

std::string_view ServiceLines(platform::Os os) {
  if (os != platform::Os::kWindows) return {};
  return "  service install|start|stop|restart|status|uninstall\n"
         "                                    常驻（Windows 服务：开机即起，装它要管理员）\n";
}

}  // namespace

std::string UsageFor(std::string_view name, std::string_view wsverbs, platform::Os os) {
  std::string s(kUsage);
  ReplaceAll(s, "{daemon}", DaemonLines(os));
  ReplaceAll(s, "{service}", ServiceLines(os));
  ReplaceAll(s, "{wsverbs}", wsverbs);
  ReplaceAll(s, "{cmd}", name);
  return s;
}

std::string InitUsage(std::string_view name) {
  return "用法: " + std::string(name) + " init '<分享链接>'\n" +
         "  形如 http://localhost:18091/?ws=<uuid>#t=<令牌>\n"
         "  手机端浏览器控制台执行 marrowbay.shareLink() 可以取到\n";
}

std::string PairUsage(std::string_view name) {
  return "用法: " + std::string(name) +
         " pair [--api <网关>] [--name <工作区名>] [--path <目录>] [--grant read,write]\n";
}

}  // namespace front
