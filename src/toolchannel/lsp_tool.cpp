// marrowbay_lsp: code intelligence for Go files inside the workspace. Every
// call reads the disk afresh; a rename rewrites one file whole and is
// journaled like an edit.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "golang/go_parse.h"
#include "platform/dir_list.h"
#include "toolchannel/server.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

using vocab::text::TrimSpace;

constexpr std::size_t kMaxReferences = 2000;

std::string WithReason(std::string text, const std::string& reason) {
  if (!reason.empty()) text += " —— " + reason;
  return text;
}

// The gate's refusal as the LSP tool words it: a credential tree is named
// without the explanation the other tools add.
std::string LspRefusal(const std::string& why) {
  if (why.rfind("凭据拒绝：", 0) != 0) return why;
  std::size_t cut = why.find(" —— ");
  return cut == std::string::npos ? why : why.substr(0, cut);
}

bool AsciiIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every whole-word occurrence of `from` replaced by `to`; the count.
std::size_t ReplaceWords(const std::string& text, std::string_view from, std::string_view to, std::string* out) {
  std::size_t count = 0, at = 0, copied = 0;
  out->clear();
  while ((at = text.find(from, at)) != std::string::npos) {
    const std::size_t end = at + from.size();
    if ((at == 0 || !WordChar(text[at - 1])) && (end == text.size() || !WordChar(text[end]))) {
      out->append(text, copied, at - copied);
      out->append(to);
      copied = end;
      at = end;
      ++count;
    } else {
      ++at;
    }
  }
  out->append(text, copied, std::string::npos);
  return count;
}

std::string DeclLine(const golang::Decl& d, std::string_view name) {
  return std::to_string(d.line) + "\t" + d.kind + "\t" + std::string(name);
}

}  // namespace

ToolResult ToolServer::DoLsp(std::string_view operation, std::string_view path, std::string_view symbol,
                             std::string_view new_name) {
  const std::string op(TrimSpace(operation));
  if (op == "rename") {
    if (!Granted(vocab::tier::kWrite)) return {WithReason("未授权「写入文件」这一档", perms_reason_), true};
    return LspRename(path, symbol, new_name);
  }
  if (op == "symbols" || op == "definition" || op == "references" || op == "diagnostics") {
    if (!Granted(vocab::tier::kRead)) return {WithReason("未授权「读取」这一档", perms_reason_), true};
    if (op == "symbols") return LspSymbols(path);
    if (op == "definition") return LspDefinition(path, symbol);
    if (op == "references") return LspReferences(path, symbol);
    return LspDiagnostics(path);
  }
  return {"未知 operation：" + std::string(operation) + "（取 symbols / definition / references / diagnostics / rename）",
          true};
}

namespace {

// The parsed file at a path the gate allows, or the text to answer.
struct Parsed {
  golang::ParsedFile file;
  std::string error;  // refusal, read failure or syntax error
};

}  // namespace

// The clean path of a Go file the gate allows (credential trees included in
// its refusals), parsed; or the text that says why not.
static Parsed ParseAllowed(const ToolServer& s, std::string_view path) {
  Parsed p;
  ToolServer::Classified c = s.ClassifyPath(path);
  if (!c.decision.Allowed()) {
    p.error = LspRefusal(c.decision.why);
    return p;
  }
  auto f = golang::ParseFile(c.clean);
  if (!f.ok()) {
    p.error = f.error().message();
  } else if (!f->ok()) {
    p.error = golang::ErrorText(*f, c.clean);
  } else {
    p.file = std::move(*f);
  }
  return p;
}

ToolResult ToolServer::LspSymbols(std::string_view path) {
  Parsed p = ParseAllowed(*this, path);
  if (!p.error.empty()) return {p.error, true};
  std::vector<std::string> lines;
  for (const auto& d : p.file.decls) lines.push_back(DeclLine(d, d.name));
  if (lines.empty()) return {"没有顶层符号", false};
  std::sort(lines.begin(), lines.end());
  return {vocab::text::Join(lines, "\n"), false};
}

ToolResult ToolServer::LspDefinition(std::string_view path, std::string_view symbol_arg) {
  const std::string symbol(TrimSpace(symbol_arg));
  if (symbol.empty()) return {"缺少 symbol", true};
  Parsed p = ParseAllowed(*this, path);
  if (!p.error.empty()) return {p.error, true};
  for (const auto& d : p.file.decls) {
    if (d.name == symbol) return {DeclLine(d, symbol), false};
  }
  return {"找不到符号 " + symbol + " 的定义", true};
}

namespace {

// The lines on which `symbol` stands as an identifier in one file; none for
// a file that cannot be read or does not parse, and a file that does not
// hold the name at all is not parsed.
std::vector<int> ReferenceLines(const std::string& file, const std::string& symbol) {
  std::vector<int> lines;
  auto text = golang::ReadSource(file);
  if (!text.ok() || text->find(symbol) == std::string::npos) return lines;
  golang::ParsedFile parsed = golang::Parse(*text);
  if (!parsed.ok()) return lines;
  for (const auto& id : parsed.idents) {
    if (std::string_view(*text).substr(id.offset, id.size) == symbol) lines.push_back(id.line);
  }
  return lines;
}

// Runs fn(0) … fn(n-1) on a few threads; each index once.
void ForEachParallel(std::size_t n, const std::function<void(std::size_t)>& fn) {
  const std::size_t threads = std::min<std::size_t>({n / 8 + 1, 8, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace

ToolResult ToolServer::LspReferences(std::string_view path, std::string_view symbol_arg) {
  const std::string symbol(TrimSpace(symbol_arg));
  if (symbol.empty()) return {"缺少 symbol", true};
  auto clean = ResolvePath(path);
  if (!clean.ok()) return {LspRefusal(clean.error().message()), true};
  const std::string folder = std::filesystem::path(*clean).parent_path().string();
  auto dir_ok = ResolvePath(folder);
  if (!dir_ok.ok()) return {LspRefusal(dir_ok.error().message()), true};
  auto dir = platform::OpenDir::Open(vocab::CanonicalPathIn(folder, {}, env_.os));
  std::vector<platform::DirEntry> entries;
  if (!dir.ok()) return {dir.error().message(), true};
  if (auto e = dir->List(&entries)) return {e.message(), true};
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> files;
  for (const auto& e : entries) {
    if (e.kind == platform::EntryKind::kDir || e.name.size() < 3 || !e.name.ends_with(".go")) continue;
    const std::string file = folder + std::string(1, platform::PathSeparator(env_.os)) + e.name;
    if (ClassifyPath(file).decision.Allowed()) files.push_back(file);
  }
  // The files are read and parsed side by side; their references are
  // taken in name order until 2,000 are in hand (a file once started is
  // taken whole), as a search file by file would.
  std::vector<std::vector<int>> found(files.size());
  ForEachParallel(files.size(), [&](std::size_t i) { found[i] = ReferenceLines(files[i], symbol); });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < files.size() && lines.size() < kMaxReferences; ++i) {
    if (found[i].empty()) continue;
    const std::string shown = DisplayPath(files[i]);
    for (int line : found[i]) lines.push_back(shown + ":" + std::to_string(line));
  }
  if (lines.empty()) return {"没有找到符号 " + symbol + " 的引用", false};
  std::sort(lines.begin(), lines.end());
  return {vocab::text::Join(lines, "\n"), false};
}

ToolResult ToolServer::LspDiagnostics(std::string_view path) {
  Classified c = ClassifyPath(path);
  if (!c.decision.Allowed()) return {LspRefusal(c.decision.why), true};
  auto f = golang::ParseFile(c.clean);
  if (!f.ok()) return {f.error().message(), false};
  if (!f->ok()) return {golang::ErrorText(*f, c.clean), false};
  return {"无语法诊断", false};
}

ToolResult ToolServer::LspRename(std::string_view path, std::string_view symbol_arg, std::string_view new_arg) {
  const std::string symbol(TrimSpace(symbol_arg)), new_name(TrimSpace(new_arg));
  if (symbol.empty() || new_name.empty()) return {"rename 需要 symbol 与 new_name", true};
  if (!AsciiIdentifier(symbol) || !AsciiIdentifier(new_name)) return {"symbol / new_name 要是合法 Go 标识符", true};
  // A rename writes: the gate's write rules hold (credential trees, .git).
  Classified c = ClassifyPath(path, true);
  if (!c.decision.Allowed()) return {LspRefusal(c.decision.why), true};
  std::size_t count = 0;
  ToolResult r = RewriteFile("edit", c.clean, "", [&](const std::string& text) {
    Rewrite w;
    count = ReplaceWords(text, symbol, new_name, &w.text);
    if (count == 0) w.error = "文件里没有符号 " + symbol;
    return w;
  });
  if (r.is_error) return r;
  return {"已把 " + symbol + " 改名为 " + new_name + "（" + std::to_string(count) + " 处）", false};
}

}  // namespace toolchannel
