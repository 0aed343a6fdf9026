/*
 * Builds the usage text from the command table's rows and wraps the actions handed in by the
 * program as handlers. Each wrapper returns a lambda that owns what it was given and does its
 * checks at the time the word runs, not when the table is built. An empty base::Error means
 * success; the codes "usage_exit" and "not_built" let a caller tell the two special refusals from
 * other failures.
 */
#include "front/commands.h"

#include <ostream>
#include <utility>

#include "front/usage.h"
#include "platform/paths.h"

namespace front {
namespace {

constexpr std::string_view kUsageHead = "{cmd} —— Vantrel CLI · MarrowBay 设备侧执行体\n\n";
constexpr std::string_view kEmployeesHead = "\nAI 员工（都走手机端同一批接口，不新建任何模型）：\n";
// The raw string opens with a line break, which leaves an empty line between the last employee row
// and this text.
constexpr std::string_view kUsageTail = R"USAGE(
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

// Distinct from the "usage" kind of handlers' own flag errors, which stay fatal.
constexpr std::string_view kUsageErrorCode = "usage_exit";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Stepping past the inserted text keeps a replacement that itself contains `from` from being
  // replaced again without end. `from` must not be empty, or the search would match at every
  // position.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

void AppendSection(std::string& s, const CommandTable& table, UsageSection section, platform::Os os) {
  for (const Command& c : table) {
    // Nothing is put between rows, so each row's text must bring its own line breaks. Hidden rows
    // stay out because UsageOf asks for the two visible sections.
    if (c.usage.section == section) s += c.usage.On(os);
  }
}

}  // namespace

// The result points into `table`, so it is valid only while the table lives and is not changed. If
// two rows share a spelling, the earlier one wins.
const Command* FindCommand(const CommandTable& table, std::string_view word) {
  for (const Command& c : table) {
    for (const std::string& w : c.words) {
      if (w == word) return &c;
    }
  }
  return nullptr;
}

std::string UsageOf(const CommandTable& table, std::string_view name, std::string_view wsverbs, platform::Os os) {
  std::string s(kUsageHead);
  AppendSection(s, table, UsageSection::kCommands, os);
  s += kEmployeesHead;
  AppendSection(s, table, UsageSection::kEmployees, os);
  s += kUsageTail;
  // Verbs go in first so that a "{cmd}" inside `wsverbs` is still replaced by the next step.
  ReplaceAll(s, "{wsverbs}", wsverbs);
  ReplaceAll(s, "{cmd}", name);
  return s;
}

base::Error NotBuilt(const std::string& what) {
  return base::Error::New(what + "：这个命令在本构建里还没有实现（它所在的模块还没接上）", "not_built");
}

base::Error UsageError(std::string text) { return base::Error::New(std::move(text), std::string(kUsageErrorCode)); }

bool IsUsageError(const base::Error& err) { return err.Is(kUsageErrorCode); }

WordsHandler VersionCommand(base::BuildStamps stamps) {
  return [stamps = std::move(stamps)](const Words&, Io& io) {
    io.out << "vantrel " << stamps.version << " (build " << stamps.build << ", commit " << stamps.commit << ")\n";
    return base::Error();
  };
}

WordsHandler InitCommand(std::function<base::Error(const std::string&, const std::string&, bool, Io&)> init) {
  return [init = std::move(init)](const Words& words, Io& io) {
    // Missing words are reported before a missing action, so the usage appears even where init is
    // not built.
    if (words.empty()) return UsageError(InitUsage(ProgName()));
    if (!init) return NotBuilt("init");
    // An unknown working directory is passed on as an empty string, and words after the first are
    // ignored.
    return init(words[0], platform::CurrentDir().value_or(""), false, io);
  };
}

SignalHandler PairCommand(std::function<base::Result<PairArgs>(const Words&)> parse,
                          std::function<base::Error(const Context&, const PairArgs&, Io&)> run) {
  return [parse = std::move(parse), run = std::move(run)](const Context& ctx, const Words& words, Io& io) {
    if (!parse) return NotBuilt("pair");
    auto args = parse(words);
    if (!args.ok()) return UsageError("错误: " + args.error().message() + "\n" + PairUsage(ProgName()));
    if (!run) return NotBuilt("pair");
    return run(ctx, *args, io);
  };
}

WordsHandler LinuxOnly(const std::string& word, WordsHandler handler) {
  return [word, handler = std::move(handler)](const Words& words, Io& io) {
    // The platform is tested before the handler, so other systems get the Linux message even when
    // the handler is empty.
    if (platform::HostOs() != platform::Os::kLinux) {
      return base::Error::New(word + " 只在 Linux 上存在（这不是 Linux 构建）");
    }
    if (!handler) return NotBuilt(word);
    return handler(words, io);
  };
}

// Both handlers receive the same words and must be set, since calling an empty std::function
// throws.
WordsHandler InOrder(WordsHandler first, WordsHandler second) {
  return [first = std::move(first), second = std::move(second)](const Words& words, Io& io) {
    if (base::Error err = first(words, io)) return err;
    return second(words, io);
  };
}

}  // namespace front
