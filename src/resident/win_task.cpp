/*
 * Writes the command line of a Windows scheduled task and reads such a task back from the text a
 * query prints. Status text is cut to one value, looked up in the word tables and stored in the
 * report as two fields that agree. A definition is decoded to UTF-8, reduced to one action line,
 * then matched for folder and program. WinTaskAction quotes its paths without checking them, so
 * CheckTaskPath has to accept them beforehand.
 */
#include "resident/win_task.h"

#include <re2/re2.h>

#include <set>

#include "base/quote.h"
#include "base/unicode.h"
#include "platform/codepage.h"
#include "vocab/text_util.h"

namespace resident {

using vocab::text::TrimSpace;

namespace {

// Labels of the status field, and the status words, of the display
// languages the task scheduler speaks; looked up exactly after trimming
// and lower-casing.
const std::set<std::string, std::less<>>& StatusLabels() {
  // Entries must be in the form Folded gives, lower-case and without outer spaces, since the whole
  // label is compared.
  static const std::set<std::string, std::less<>> k{"status", "状态",   "狀態", "状態",
                                                    "ステータス", "statut", "état", "estado"};
  return k;
}

const std::set<std::string, std::less<>>& RunningWords() {
  static const std::set<std::string, std::less<>> k{"running", "正在运行", "執行中", "運行中",
                                                    "実行中",  "en cours", "ejecución"};
  return k;
}

const std::set<std::string, std::less<>>& IdleWords() {
  static const std::set<std::string, std::less<>> k{"ready",  "disabled", "queued", "就绪",     "已禁用",
                                                    "已排队", "就緒",     "已停用", "準備完了", "無効"};
  return k;
}

std::string Folded(std::string_view s) { return base::ToLower(TrimSpace(s)); }

}  // namespace

std::string WinTaskAction(std::string_view project_dir, std::string_view program, std::string_view log) {
  // The && starts the program only if cd succeeded, and /d lets cd change the drive too. 2>&1 has
  // to follow >> so that error output lands in the same log.
  return "cmd /c cd /d \"" + std::string(project_dir) + "\" && \"" + std::string(program) + "\" run >> \"" +
         std::string(log) + "\" 2>&1";
}

base::Error CheckTaskPath(std::string_view what, std::string_view path) {
  std::string_view why;
  // Read as unsigned, UTF-8 bytes above 0x7F do not pass for negative values below 0x20, so a path
  // such as 名字 is accepted.
  for (unsigned char c : path) {
    if (c == '"') why = "双引号（会提前结束引号）";
    else if (c == '%') why = "%（cmd 和计划任务都会把 %名字% 当变量展开）";
    else if (c == '!') why = "!（开了延迟展开的 cmd 会把它当变量读）";
    else if (c < 0x20 || c == 0x7f) why = "换行或控制字符（命令行会在那里断开）";
    if (!why.empty()) break;
  }
  if (why.empty()) return {};
  return base::Error::New(std::string(what) + " 放不进计划任务的命令行：" + base::Quote(path) + " 里有" +
                              std::string(why) + "。换一个不含这些字符的路径再装",
                          "invalid");
}

std::string WinTaskStatusValue(std::string_view output) {
  for (std::string_view line : vocab::text::Split(output, '\n')) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!StatusLabels().contains(Folded(line.substr(0, colon)))) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // An empty status value does not end the search: "Status:" followed by "Status: Ready" gives
    // "Ready".
    if (!value.empty()) return std::string(value);
  }
  return {};
}

std::optional<bool> WinTaskRunningFromStatus(std::string_view value) {
  std::string v = Folded(value);
  if (RunningWords().contains(v)) return true;
  if (IdleWords().contains(v)) return false;
  return std::nullopt;
}

void ApplyWinTaskStatus(std::string_view output, Report& r) {
  // Output without a status line gives an empty value, which is in neither table, so it ends as
  // unknown rather than as not running.
  std::optional<bool> running = WinTaskRunningFromStatus(WinTaskStatusValue(output));
  r.running = running;
  if (!running) r.state = kInstalledStateUnknown;
  else r.state = *running ? kRunning : kInstalledNotRunning;
}

std::string WinDecodeUtf16(std::string_view bytes) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 2) return std::string(bytes);
  bool little = b(0) == 0xFF && b(1) == 0xFE;
  bool big = b(0) == 0xFE && b(1) == 0xFF;
  if (!little && !big) return std::string(bytes);
  std::u16string units;
  // Starts behind the two mark bytes. In little-endian order 61 00 becomes 0x0061; a last byte
  // without a partner is left out.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(little ? b(i) | (b(i + 1) << 8) : (b(i) << 8) | b(i + 1)));
  }
  return platform::Utf16ToUtf8(units);
}

std::string XmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out += c;
        // Steps past the entity without rescanning what it became, so "&amp;lt;" gives "&lt;" and
        // not "<".
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string XmlElem(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  std::size_t b = text.find(close, a);
  if (b == std::string_view::npos) return {};
  return XmlUnescape(TrimSpace(text.substr(a, b - a)));
}

std::string WinTaskXmlAction(std::string_view xml_bytes) {
  std::string xml = WinDecodeUtf16(xml_bytes);
  std::string command = XmlElem(xml, "Command");
  std::string args = XmlElem(xml, "Arguments");
  return args.empty() ? command : command + " " + args;
}

Target ParseWinTaskAction(std::string_view action) {
  // The \b keeps the "cd" inside "abcd" from matching; /d is optional, the quotes are not.
  static const re2::RE2 kWorkDir(R"re((?i)\bcd\s+(?:/d\s+)?"([^"]+)")re");
  static const re2::RE2 kProgram(R"re(&&\s*(?:"([^"]+)"|(\S+))\s+run\b)re");
  // XmlElem has unescaped once already. This second pass serves definitions escaped twice, where
  // && is still "&amp;&amp;" here and kProgram would not find it.
  const std::string line = XmlUnescape(TrimSpace(action));
  Target t;
  re2::StringPiece in(line);
  re2::RE2::PartialMatch(in, kWorkDir, &t.working_dir);
  std::string quoted, bare;
  // Only one of the two groups takes part in a match; RE2 sets the other to an empty string, which
  // decides the choice here.
  if (re2::RE2::PartialMatch(in, kProgram, &quoted, &bare)) t.program = quoted.empty() ? bare : quoted;
  return t;
}

}  // namespace resident
