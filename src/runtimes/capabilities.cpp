/*
 * Builds the map that says how far each of sixteen capabilities can be relied on, and on what
 * evidence. BaseCapabilities lays fourteen literal rows, then adds `logs`, whose text is put
 * together at run time, and `cancel`, which depends on the system. Each adapter function starts
 * from that map and overwrites the same eight names, so detect, capabilities, start, stop, health,
 * diff, logs and cancel come through exactly as the base set them. Nothing is cached here: each
 * call builds a map of its own and returns it by value.
 */
#include "runtimes/capabilities.h"

#include <utility>

#include "front/usage.h"

namespace runtimes {

namespace {

using L = CapLevel;

// One line of a table made of literals. `why` is a bare pointer that owns nothing, so a text
// joined at run time is assigned to the set directly, as `logs` is.
struct Row {
  const char* name;
  CapLevel level;
  const char* why;
};

// Writes through operator[], so a name already in the set has its whole fact replaced and a new
// name is added. Level and reason change together: a base `stream` of kNo laid over with kYes does
// not keep the base's reason. If a name occurs twice in `rows`, the later row wins. A misspelt
// name would not fail here but would grow the set past sixteen, which the size checks in the tests
// catch.
void Lay(CapabilitySet& set, std::initializer_list<Row> rows) {
  for (const Row& r : rows) set[r.name] = CapabilityFact{r.level, r.why};
}

}  // namespace

// The level follows what was proven on that very system: kYes needs a run on a real machine, and a
// result from one system is not carried over to another. A change of level should come with a new
// reason text, since both are shown to readers of the matrix.
CapabilityFact PlatformCancelFact(platform::Os os) {
  switch (os) {
    case platform::Os::kDarwin:
      return {L::kYes,
              "执行体自带并在本机验过：启动 Runtime 前先把它放进独立进程组，停止时整组杀掉，孙进程一个不留；"
              "早先只杀直接子进程的版本留下过攥着 stderr 管道的孤儿孙进程，等 Runtime 结束永远等不到"};
    case platform::Os::kWindows:
      // Code that exists but has not been proven on a real machine stays at kUnenforceable,
      // because the reason text admits that orphans may remain after a stop.
      return {L::kUnenforceable,
              "Job Object 路径已经写好（关闭作业即杀 + 显式终止；AppContainer 路径先挂起创建、放进作业再恢复），"
              "但从没在真实 Windows 机器上验过——没验过的结论不借用，所以是 unenforceable 而不是 yes；"
              "在它之前，停掉 Runtime 会留下攥着 stderr 管道的孙进程。要等作业对象的行为和取消后没有孤儿进程都在真机上验过才改成 yes"};
    // Leaves the switch for the return below it, which also takes a value that matches no case. A
    // system without a case of its own therefore ends at kUnknown and not at a stronger claim.
    case platform::Os::kLinux:
      break;
  }
  return {L::kUnknown,
          "Linux 上每次启动都有自己的收养进程（子进程收割者）：Runtime 甩下的后台进程、setsid 出去的守护进程都挂在它名下，"
          "停止时整棵树一起停、Runtime 退出时剩下的也一起收掉；但还没有在真实设备上验过取消后一个孤儿都不剩，"
          "macOS 的结论不借用，所以停在 unknown"};
}

CapabilitySet BaseCapabilities(platform::Os os) {
  CapabilitySet set;
  // These are the defaults for a Runtime about which nothing has been declared. What the host
  // program provides itself starts at kYes, while what depends on the Runtime starts at kUnknown,
  // kNo or kUnenforceable. An adapter that omits a row thus understates what its Runtime can do
  // there.
  Lay(set, {
               {"detect", L::kYes, "由 Marrowbay 提供：platform::LookPath 在 PATH 里找，或直接检查绝对路径是否可执行"},
               {"version", L::kUnknown,
                "未声明版本命令的 Runtime 一律停在 unknown —— 猜一个 --version 出来跑，猜错时拿到的是 usage "
                "文本而不是版本号"},
               {"capabilities", L::kYes, "就是这张表本身：Capabilities() 由适配器声明，capabilityMatrix() 可复跑"},
               {"start", L::kYes, "由 Marrowbay 提供：adapter.Command() 组装 PreparedCommand，startRuntime 起进程"},
               {"stop", L::kYes, "由 Marrowbay 提供：runtimeProc.Wait 等它自己收场"},
               {"health", L::kYes, "由 Marrowbay 提供：probeRuntime = detect + version，两步都有各自的结论"},
               {"execute", L::kYes, "由适配器的 Command() 组装、runtimeProc 执行"},
               {"result", L::kYes, "由适配器的 Parse() 从原始 stdout 里取；解不出时回落原文，不吞掉"},
               {"diff", L::kYes,
                "由 Marrowbay 提供且与 Runtime 无关：fingerprint 观察目录指纹 + diff 走 git；Runtime 私有的 "
                "file_change 事件只用来报进度，不用来下结论"},
               {"session", L::kUnknown, "会话标识是否拿得到，取决于这家 Runtime 报不报——由各适配器自己声明"},
               {"stream", L::kNo, "默认没有流式。没有进度就是没有进度，不编"},
               {"permission", L::kUnenforceable, "默认约束不住写盘。假装管住了比不做权限检查更危险"},
               {"approval", L::kNo, "默认在输出里看不到审批/拒批事件"},
               {"resume", L::kNo, "默认不支持接续"},
           });
  // ProgName() is read on each call, so the text names the program as it is known at that moment;
  // a set built earlier keeps the old name.
  set["logs"] = CapabilityFact{L::kYes, "由 Marrowbay 提供：执行体自己的 stdout/stderr 落在 daemonLog()，`" +
                                            front::ProgName() + " logs` 读它；Runtime 自己的日志位置另见 LogHints()"};
  set["cancel"] = PlatformCancelFact(os);
  return set;
}

// Six of the eight rows change the base level; `execute` and `result` are kYes in both and only
// gain a more exact reason.
CapabilitySet ClaudeCapabilities(platform::Os os) {
  CapabilitySet set = BaseCapabilities(os);
  Lay(set, {
               {"version", L::kYes, "本机实跑 `claude --version` → `2.1.231 (Claude Code)`"},
               {"execute", L::kYes, "手机端实跑过端到端：`claude --output-format json --print`，原话走 stdin"},
               {"result", L::kYes, "结论在 JSON 的 `result` 字段，流式时取最后一条 type 为 `result` 的行"},
               {"stream", L::kYes, "`--output-format stream-json --verbose` 每行一个 JSON 事件，工具调用逐条可见"},
               {"permission", L::kYes,
                "`--dangerously-skip-permissions` 让它自批工具调用，档位由内置工具服务器和命令守卫在外面把关，实跑确认只读档写不进盘"},
               {"approval", L::kYes,
                "流里有 `permission_denied` 系统事件；紧随其后的出错工具结果算“没跑成”而不是“失败”"},
               {"resume", L::kYes, "`--resume <session_id>` 实跑接续成功"},
               {"session", L::kYes, "结果对象和流事件都带 `session_id`"},
           });
  return set;
}

// `approval` keeps the base level of kNo but is laid again for its reason: the base only says that
// no event is seen by default, while this row says that the path has none to see.
CapabilitySet CodexCapabilities(platform::Os os) {
  CapabilitySet set = BaseCapabilities(os);
  Lay(set, {
               {"version", L::kYes, "本机实跑 `codex --version` → `codex-cli 0.147.0`"},
               {"execute", L::kYes,
                "实跑形态 `codex exec --json --skip-git-repo-check -- -`：原话从 stdin 读到结束为止，"
                "管道不关它就一直等到超时，所以原话写完就关 stdin"},
               {"result", L::kYes,
                "结论取 JSON 行里 agent_message 条目；只有 turn.failed 和顶层 error 才算真失败，item 类型为 error 的不算"},
               {"stream", L::kYes, "`--json` 每行一个事件，命令执行、文件改动逐条可见"},
               {"permission", L::kYes,
                "不给写档时不带 `--dangerously-bypass-approvals-and-sandbox`，它自己的沙箱挡住写盘，实跑确认"},
               {"approval", L::kNo,
                "采到的 Codex JSON 输出里没有任何审批或拒绝事件：它的沙箱由操作系统强制，越界就是直接失败。"
                "这里是 no，是因为这条路径上根本没有这种事件，而不是没去查"},
               {"resume", L::kYes, "`codex exec ... resume <thread_id>` 实跑接续成功"},
               {"session", L::kYes, "会话标识取 `thread.started` 事件的 `thread_id`，失败的一轮也有"},
           });
  return set;
}

// The only set here that uses kAuthRequired. It lowers `execute` and `result` from the base's
// kYes, since their form was read from the installed package and not seen in a run; `resume` and
// `session` rest on the same source.
CapabilitySet GeminiCapabilities(platform::Os os) {
  CapabilitySet set = BaseCapabilities(os);
  Lay(set, {
               {"version", L::kYes, "本机实跑 `gemini --version` → `0.55.1`"},
               {"execute", L::kAuthRequired,
                "探测那台机器上的账号卡在登录这一步，没采到真跑的输出；命令形态取自它安装包里的源码，登录后才能确认"},
               {"result", L::kAuthRequired,
                "结论形态（`-o json` 的 `response` / `error`）取自安装包源码而不是实采，登录后才能确认"},
               {"stream", L::kNo, "Gemini CLI 没有边跑边吐结构化事件的模式，因此一条进度都不报"},
               {"permission", L::kYes, "不给写档时不带 `--yolo`，它自己的确认机制在无人值守下拒绝写盘"},
               {"approval", L::kNo, "没有结构化事件流，也就没有审批事件"},
               {"resume", L::kAuthRequired, "`--resume <session_id>` 取自安装包源码，账号卡在登录，没有实跑接续过"},
               {"session", L::kAuthRequired, "`session_id` 字段取自安装包源码，账号卡在登录，没有实采过"},
           });
  return set;
}

// `permission` stays at the base's kUnenforceable, with a reason that tells the user about the
// refusal to run and the flag that accepts the risk. Compared with the base, only `version`,
// `resume` and `session` change level.
CapabilitySet AgyCapabilities(platform::Os os) {
  CapabilitySet set = BaseCapabilities(os);
  Lay(set, {
               {"version", L::kYes, "本机实跑 `agy --version` → `1.1.12`"},
               {"execute", L::kYes,
                "实跑形态 `agy --output-format json --add-dir <工作目录>`，原话走 stdin；不带 --add-dir 文件会落进它自己的草稿目录"},
               {"result", L::kYes,
                "JSON 答复里有 `conversation_id`、`status`、`response`、`error`；成功但 response 为空时结论在 stderr"},
               {"stream", L::kNo, "AGY 没有边跑边吐结构化事件的模式，因此一条进度都不报"},
               {"permission", L::kUnenforceable,
                "只有一个全局设置能挡住写盘，MarrowBay 从不改它；所以不给写档时拒跑，除非用户用 "
                "--allow-unenforced-readonly 认下这个风险，并由目录指纹检查兜底"},
               {"approval", L::kNo, "没有结构化事件流，也就没有审批事件"},
               {"resume", L::kYes, "`--conversation <id>` 实跑接续成功；从不用 --continue，它会接上本机最近一次、不管哪个工作区"},
               {"session", L::kYes, "会话标识取 JSON 答复的 `conversation_id`"},
           });
  return set;
}

// Only `session` differs in level from the base, going from kUnknown to kNo: raw stdout holds no
// identifier that could be recognised, so the question is settled here. The other seven rows
// restate the base level with a reason that fits an unrecognised Runtime.
CapabilitySet GenericCapabilities(platform::Os os) {
  CapabilitySet set = BaseCapabilities(os);
  Lay(set, {
               {"version", L::kUnknown, "认不出来的 Runtime 不知道用什么参数报版本，不猜"},
               {"execute", L::kYes,
                "最小共识形态 `<bin> -p <原话>`；以 - 开头的原话前面补 `--`（POSIX 惯例，命中率最高的一个赌）"},
               {"result", L::kYes,
                "stdout 原文即结论——认不出来的 Runtime 谈不上解析，原样交出去是唯一不会说谎的做法"},
               {"stream", L::kNo,
                "认不出来的 Runtime 谈不上流式事件格式，因此一条进度都不报——没有进度就是没有进度，不编一句「正在处理」凑数"},
               {"permission", L::kUnenforceable,
                "通用 Runtime 没有统一的只读开关，约束不住写盘。如实返回 false，由调用方决定拒绝还是放行——不替它假装"},
               {"approval", L::kNo, "认不出来的 Runtime 没有已知的审批事件"},
               {"resume", L::kNo, "不知道它用什么参数接续会话，不猜，每条命令都从新会话开始"},
               {"session", L::kNo,
                "stdout 原文里没有可识别的会话标识，每条命令都从新会话开始（这是安全的默认值）"},
           });
  return set;
}

}  // namespace runtimes
