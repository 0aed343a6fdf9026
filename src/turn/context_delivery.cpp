/*
 * Chooses how the orchestrator's context reaches a Runtime and builds the arguments or prompt
 * prefix for it. Blank context gives an empty delivery, and a Runtime without a system prompt flag
 * gets a marked block ahead of the prompt. Otherwise the text goes inline as an argument, or
 * through a temporary file when it is long or a batch entry cannot carry it, with the prompt as
 * last resort. The delivery shares ownership of that file, so it must live until the Runtime has
 * read it.
 */
#include "turn/context_delivery.h"

#include <filesystem>

#include "base/quote.h"
#include "platform/file.h"
#include "platform/process.h"
#include "runtimes/winargs.h"
#include "vocab/text_util.h"

namespace turn {

// Removes the file at its path when destroyed. Copying is off because the first copy to go would
// delete the file under the other; sharing goes through a shared_ptr.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() { (void)platform::RemoveFile(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

namespace {

// Creates, writes and closes the file (mode 0600); on failure nothing is
// left and the error says why.
std::shared_ptr<TempFile> MakeContextFile(const std::string& text, const ContextFileOps& ops, std::string* why) {
  std::error_code ec;
  // With an error_code the lookup does not throw but gives an empty path on failure, which the
  // next line turns into /tmp.
  std::string dir = ops.dir.empty() ? std::filesystem::temp_directory_path(ec).string() : ops.dir;
  if (dir.empty()) dir = "/tmp";
  auto made = platform::MakeTempFile(dir, "marrowbay-syscontext-", ".md");
  if (!made.ok()) {
    *why = "创建临时文件失败：" + made.error().message();
    return nullptr;
  }
  // Ownership is taken before anything is written, so the failure return below also removes the
  // file.
  auto file = std::make_shared<TempFile>(made->path());
  (void)made->SetMode(0600);
  base::Error err = ops.write ? ops.write(*made, text) : made->Write(text);
  // The file is closed even after a failed write, and the close error is kept only if the write
  // had none.
  if (base::Error closed = made->Close(); !err) err = closed;
  if (err) {
    *why = "写临时文件失败：" + err.message();
    return nullptr;  // the file goes with the last reference
  }
  return file;
}

}  // namespace

std::string MarkedContextBlock(const std::string& system_text) {
  std::string body = system_text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return "【以下这段是 MarrowBay 编排层附上的任务背景，不是用户本人说的话。用户的原话在后面单独一段。】\n\n" + body +
         "\n\n【以上是背景。以下是用户本人的原话。】\n\n";
}

// Returns the first run of digits and dots that holds at least two numbers: "tool v2 (1.10.3)"
// passes over 2 and gives 1, 10, 3. Dots at either end are cut off, but an empty part inside, as
// in "1..2", rejects the run.
std::optional<std::vector<long long>> ParseDottedVersion(std::string_view text) {
  std::string field;
  auto try_field = [](std::string f) -> std::optional<std::vector<long long>> {
    std::size_t a = f.find_first_not_of('.');
    if (a == std::string::npos) return std::nullopt;
    std::size_t b = f.find_last_not_of('.');
    f = f.substr(a, b - a + 1);
    std::vector<long long> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = f.find('.', start);
      std::string p = f.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // Any 18 digits fit in a long long, so stoll below cannot throw.
      if (p.empty() || p.size() > 18) return std::nullopt;
      parts.push_back(std::stoll(p));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    return parts;
  };
  // Goes one step past the end with a space in place of a character, so that a version at the very
  // end of the text is tried too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ' ';
    if ((c >= '0' && c <= '9') || c == '.') {
      field += c;
      continue;
    }
    if (!field.empty()) {
      if (auto v = try_field(field)) return v;
      field.clear();
    }
  }
  return std::nullopt;
}

bool FileFlagUsable(const runtimes::SystemPromptChannel& ch, std::string_view version) {
  if (vocab::text::TrimSpace(ch.FileFlag).empty()) return false;
  if (vocab::text::TrimSpace(ch.FileFlagMinVersion).empty()) return true;
  auto have = ParseDottedVersion(version);
  auto min = ParseDottedVersion(ch.FileFlagMinVersion);
  // Once a minimum is set, a version that cannot be read counts as too old.
  if (!have || !min) return false;
  for (std::size_t i = 0; i < min->size(); ++i) {
    // A missing part is not taken as 0: version 2.1 does not meet a minimum of 2.1.0.
    if (i >= have->size()) return false;
    // The first part that differs decides, compared as a number, so 2.10 meets a minimum of 2.9.
    if ((*have)[i] != (*min)[i]) return (*have)[i] > (*min)[i];
  }
  return true;
}

ContextDelivery DeliverOrchestratorContext(const runtimes::RuntimeAdapter* adapter, std::string_view version,
                                           std::string_view entry, const std::string& system_text,
                                           executor::Printer& out, const ContextFileOps& ops) {
  ContextDelivery d;
  if (vocab::text::TrimSpace(system_text).empty()) return d;
  runtimes::SystemPromptChannel ch = adapter ? adapter->SystemPromptChannelOf() : runtimes::SystemPromptChannel{};
  if (vocab::text::TrimSpace(ch.Flag).empty()) {
    d.route.mode = "prompt";
    d.prefix = MarkedContextBlock(system_text);
    return d;
  }
  std::size_t units = runtimes::Utf16Units(system_text);
  std::string batch_note;
  if (platform::IsBatchEntry(entry)) {
    if (auto bad = runtimes::BatchUnsafeArg(system_text)) {
      batch_note = "入口是批处理文件（" + runtimes::PathBaseName(entry) + "），正文里的 " + base::Quote(*bad) +
                   " 会被 cmd.exe 重新解释、不能内联到命令行";
    }
  }
  bool usable = FileFlagUsable(ch, version);
  // Exactly 2000 units still go inline. Longer text does too when the file flag is not usable,
  // unless the batch entry forbids it.
  if ((units > 2000 || !batch_note.empty()) && usable) {
    std::string why;
    auto file = MakeContextFile(system_text, ops, &why);
    if (file) {
      d.route.mode = "file";
      d.args = {ch.FileFlag, file->path()};
      d.file = std::move(file);
      return d;
    }
    // Inline is ruled out for this entry, so the prompt is all that remains; without a batch note
    // the code falls through to the argument.
    if (!batch_note.empty()) {
      d.route.mode = "prompt";
      d.route.note = batch_note + "；落临时文件也没成功（" + why + "）";
      d.prefix = MarkedContextBlock(system_text);
      return d;
    }
    out.Line("  ⚠️ 系统提示落临时文件没成功，这一趟改走内联参数");
  }
  if (batch_note.empty()) {
    d.route.mode = "argv";
    d.args = {ch.Flag, system_text};
    return d;
  }
  // Reached only when a batch entry forbids inline text and the file flag is not usable, so the
  // note gives both reasons.
  std::string v(vocab::text::TrimSpace(version));
  d.route.mode = "prompt";
  d.route.note = batch_note + "；而 " + ch.FileFlag + " 要 " + ch.FileFlagMinVersion + " 起才核过，这一版自报「" +
                 (v.empty() ? std::string("读不出来") : v) + "」，核不到";
  d.prefix = MarkedContextBlock(system_text);
  return d;
}

std::string ContextTerminalLine(const ContextRoute& route, std::string_view kind,
                                const std::vector<std::string>& args) {
  const std::string k(kind);
  std::string first = args.empty() ? std::string() : args[0];
  const std::string gear = "\u2699\ufe0e";
  if (route.mode == "argv") return gear + " 编排上下文走 " + k + " 的系统提示通道（" + first + "，正文内联在参数上）";
  if (route.mode == "file") return gear + " 编排上下文走 " + k + " 的系统提示通道（" + first + "，正文落临时文件）";
  if (route.mode == "prompt") {
    // Delivery sets a note only when a channel exists but could not be used, so an empty note here
    // means the Runtime has none.
    if (!route.note.empty()) {
      return gear + " " + k + " 有系统提示通道，但这一趟编排上下文改随 prompt 送出（已标注不是用户原话）：" + route.note;
    }
    return gear + " " + k + " 没有系统提示通道，编排上下文随 prompt 送出（已标注不是用户原话）";
  }
  return {};
}

std::string ContextFilePath(const ContextDelivery& d) { return d.file ? d.file->path() : std::string(); }

}  // namespace turn
