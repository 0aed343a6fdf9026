/*
 * Checks before a start whether the operating system would take a run's command line unchanged.
 * CheckCommandLine is the entry: for Windows it builds the line as it would be passed, counts it
 * in UTF-16 units and then looks for characters that cmd.exe would reinterpret; elsewhere it
 * measures arguments and environment in bytes against the execve limits. The first problem found
 * comes back as an error of the input channel kind, which IsInputChannelError recognises, and its
 * text says whether the prompt was on the command line.
 */
#include "runtimes/winargs.h"


#include <algorithm>

#include "base/quote.h"
#include "base/unicode.h"
#include "platform/process.h"

namespace runtimes {

base::Error InputChannelError(std::string msg) {
  return base::Error::New(std::move(msg), std::string(kInputChannelKind));
}

bool IsInputChannelError(const base::Error& err) { return err.Is(kInputChannelKind); }

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are literal there unless a quote follows, so a run of them is held in slashes until
// the next character is known.
std::string WindowsEscapeArg(std::string_view arg) {
  // Without the quotes an empty argument would disappear and shift the ones after it.
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(arg);
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 8);
  if (enclose) out.push_back('"');
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes 2 * 1 + 1 = 3: two stand for the literal backslash,
      // the third escapes the quote.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  if (enclose) {
    out.append(slashes * 2, '\\');
    out.push_back('"');
  } else {
    out.append(slashes, '\\');
  }
  return out;
}

std::string WindowsComposeCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += WindowsEscapeArg(args[i]);
  }
  return out;
}

std::string PathBaseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count on every host, so C:\tools\x.cmd gives x.cmd on Linux too. A path made
  // of separators alone gives an empty name.
  auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::vector<std::string> WindowsSpawnArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // A batch file is run by cmd.exe, and this prefix belongs to the line that is measured: with its
  // blanks it costs 17 units.
  if (platform::IsBatchEntry(program)) out = {"cmd.exe", "/d", "/s", "/c"};
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Windows counts UTF-16 units, not bytes: a Chinese character of 3 bytes is 1 unit, an emoji of 4
// bytes is 2. An invalid byte is counted as one unit.
std::size_t Utf16Units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    if (!r.valid) {
      units += 1;
      i += 1;
      continue;
    }
    units += r.rune >= 0x10000 ? 2 : 1;
    i += r.size;
  }
  return units;
}

std::size_t WindowsCommandLineUnits(const std::string& program, const std::vector<std::string>& args) {
  return Utf16Units(WindowsComposeCommandLine(WindowsSpawnArgv(program, args)));
}

bool PromptCarriedIn(const std::vector<std::string>& args, const std::string& prompt) {
  // An empty text is found in any string, so it has to be ruled out first.
  if (prompt.empty()) return false;
  std::string_view head(prompt);
  // The first 64 bytes are enough to recognise the prompt, also inside a longer argument. The cut
  // may split a character, which does not matter to a search by bytes.
  if (head.size() > 64) head = head.substr(0, 64);
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a.find(head) != std::string::npos; });
}

namespace {

constexpr std::string_view kStoppedNoProcess = "这一趟已经停下，没有起过进程。";

std::string PromptOnCommandLineNote(const std::string& prompt) {
  return "其中 " + std::to_string(Utf16Units(prompt)) +
         " 个字符是任务提示词：这一家 Runtime **还没有 stdin 输入通道**，所以整段话只能放在命令行上（claude / "
         "codex / qwen / agy 已经改走 stdin）。不是你的提示词写错了。";
}

}  // namespace

base::Error CommandLineTooLong(const std::string& program, const std::vector<std::string>& args,
                               const std::string& prompt) {
  const bool batch = platform::IsBatchEntry(program);
  const std::size_t units = WindowsCommandLineUnits(program, args);
  // A batch entry gets the tighter limit, because cmd.exe has to parse the line in its own buffer.
  const std::size_t limit = batch ? kBatchCommandLineLimit : kWindowsCommandLineLimit;
  // A line of exactly the limit still passes.
  if (units <= limit) return {};
  const std::string name = PathBaseName(program);
  std::string msg;
  if (batch) {
    msg = "Windows 命令行装不下这一趟：最终命令行 " + std::to_string(units) + " 个字符，上限 " +
          std::to_string(kBatchCommandLineLimit) + "。这一家的入口是批处理文件（" + name +
          "），要经 cmd.exe /d /s /c 转交 —— cmd.exe 自己解析命令行的缓冲区上限是 8191 字符，比 CreateProcess 的 "
          "32767 更紧。超了之后 cmd.exe 自己会吐错（多半是「The input line is too "
          "long.」），进程虽然起来了但没跑过我们要它跑的那条指令 —— 这不是 " +
          name + " 不认我们下发的参数。";
  } else {
    msg = "Windows 命令行装不下这一趟：最终命令行 " + std::to_string(units) + " 个字符，上限 " +
          std::to_string(kWindowsCommandLineLimit) +
          "。超了之后 CreateProcess 回错误 206（「文件名或扩展名太长」），进程一个指令都没跑过 —— 这不是 " + name +
          " 不认我们下发的参数。";
  }
  if (Utf16Units(prompt) > 0 && PromptCarriedIn(args, prompt)) msg += PromptOnCommandLineNote(prompt);
  msg += kStoppedNoProcess;
  return InputChannelError(std::move(msg));
}

// Returns the first character that cmd.exe would act on instead of passing along, or nothing.
// Percent signs count as well, since cmd.exe expands variables even inside quotes.
std::optional<std::string> BatchUnsafeArg(std::string_view arg) {
  for (std::size_t i = 0; i < arg.size();) {
    base::DecodedRune r = base::DecodeRune(arg, i);
    // The step is at least 1, so the loop ends even if the decoder reports a size of 0.
    std::size_t n = r.size == 0 ? 1 : r.size;
    // Only whole one-byte characters are compared; longer sequences are stepped over in one go.
    if (r.valid && n == 1) {
      switch (arg[i]) {
        case '&':
        case '|':
        case '<':
        case '>':
        case '^':
        case '%':
        case '"':
        case '\r':
        case '\n':
          return std::string(1, arg[i]);
        default:
          break;
      }
    }
    i += n;
  }
  return std::nullopt;
}

base::Error CheckBatchEntryArgs(const std::string& program, const std::vector<std::string>& args,
                                const std::string& prompt) {
  // Other programs get their line without cmd.exe in between, so these characters mean nothing
  // special to them.
  if (!platform::IsBatchEntry(program)) return {};
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto bad = BatchUnsafeArg(args[i]);
    if (!bad) continue;
    std::string msg = "Windows 上这一家的入口是批处理文件（" + PathBaseName(program) +
                      "），而 cmd.exe 对参数用的是另一套去引号算法：第 " + std::to_string(i) + " 段参数里的 " +
                      base::Quote(*bad) +
                      " 会被它重新解释 —— 轻则把这段话悄悄截断（表现是模型答非所问），重则是注入。这一趟已经停下，**没有"
                      "**在参数可能被改写的情况下跑过。";
    // Only the offending argument is searched, so the note on the prompt appears just when the
    // prompt itself is at fault.
    if (PromptCarriedIn({args[i]}, prompt)) {
      msg +=
          "这一段是**任务提示词**：它之所以出现在命令行上，是因为这一家 Runtime 还没有 stdin 输入通道（claude / "
          "codex / qwen / agy 已经改走 stdin，一个字都不上命令行）。不是你的提示词写错了 —— 换一家已支持的 "
          "Runtime 就能跑。";
    }
    return InputChannelError(msg + "原样片段：" + ClipArg(args[i]));
  }
  return {};
}

std::string ClipArg(std::string_view arg) {
  std::string out;
  out.reserve(arg.size());
  for (char c : arg) {
    if (c == '\n') {
      out += " ⏎ ";
    } else {
      out.push_back(c);
    }
  }
  // Measured in bytes after the line breaks were replaced, so a clipped text has at most 80 bytes
  // plus the ellipsis.
  if (out.size() > 80) {
    // Never cut inside a UTF-8 sequence.
    out = base::ClipBytes(out, 80) + "…";
  }
  return out;
}

PosixArgLimits HostPosixArgLimits() {
  PosixArgLimits l;
  // Only the total is asked of the host; the limit per argument keeps the default of the struct.
  l.total = platform::ArgumentSpaceLimit();
  return l;
}

base::Error PosixArgsTooLong(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& prompt,
                             const PosixArgLimits& limits) {
  const std::string name = PathBaseName(program);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The added byte is the terminating NUL, which execve counts too. With a limit of 131072, an
    // argument of 131071 bytes passes and one of 131072 does not.
    if (args[i].size() + 1 <= limits.perArg) continue;
    std::string msg = "命令行装不下这一趟：第 " + std::to_string(i) + " 段参数有 " + std::to_string(args[i].size()) +
                      " 字节，单个参数的上限是 " + std::to_string(limits.perArg - 1) +
                      " 字节。超了之后 execve 回 E2BIG（「Argument list too long」），进程一个指令都没跑过 —— 这不是 " +
                      name + " 不认我们下发的参数。";
    if (PromptCarriedIn({args[i]}, prompt)) msg += PromptOnCommandLineNote(prompt);
    msg += kStoppedNoProcess;
    return InputChannelError(std::move(msg));
  }
  // Environment entries fall under the same limit per string as arguments.
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i].size() + 1 <= limits.perArg) continue;
    // Only the variable's name goes into the message, not its long value. An entry without "=" is
    // shown whole.
    std::string var = env[i].substr(0, env[i].find('='));
    return InputChannelError("命令行装不下这一趟：环境变量 " + var + " 有 " + std::to_string(env[i].size()) +
                             " 字节，单个条目的上限是 " + std::to_string(limits.perArg - 1) +
                             " 字节。超了之后 execve 回 E2BIG，进程一个指令都没跑过。" + std::string(kStoppedNoProcess));
  }
  // Each string costs its bytes, a NUL and a pointer. With 8-byte pointers, program /bin/x,
  // argument ab and variable A=1 make 15 + 11 + 12, and the two null pointers that end the lists
  // add 16: 54 in all.
  std::size_t total = program.size() + 1 + sizeof(char*);
  for (const auto& a : args) total += a.size() + 1 + sizeof(char*);
  for (const auto& e : env) total += e.size() + 1 + sizeof(char*);
  total += 2 * sizeof(char*);
  // A total of 0 means "not given", and the host is asked instead.
  std::size_t cap = limits.total > 0 ? limits.total : HostPosixArgLimits().total;
  if (total <= cap) return {};
  std::string msg = "命令行装不下这一趟：参数和环境变量一共 " + std::to_string(total) + " 字节，上限 " +
                    std::to_string(cap) + " 字节（ARG_MAX）。超了之后 execve 回 E2BIG（「Argument list too " +
                    "long」），进程一个指令都没跑过 —— 这不是 " + name + " 不认我们下发的参数。";
  if (!prompt.empty() && PromptCarriedIn(args, prompt)) msg += PromptOnCommandLineNote(prompt);
  msg += kStoppedNoProcess;
  return InputChannelError(std::move(msg));
}

base::Error CheckCommandLine(platform::Os os, const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& prompt) {
  // The system is a parameter, so the Windows rules can be applied on any host. Length is judged
  // before characters, and the environment is measured only on the other branch.
  if (os == platform::Os::kWindows) {
    if (auto err = CommandLineTooLong(program, args, prompt)) return err;
    return CheckBatchEntryArgs(program, args, prompt);
  }
  return PosixArgsTooLong(program, args, env, prompt, HostPosixArgLimits());
}

}  // namespace runtimes
