/*
 * Judges delivered files by their bytes and turns the verdicts into validation input.
 * InspectDeliverable resolves the path, checks that it stays in the workspace, reads what the
 * format checks need and stores either a reason or whole plus text. FillFromDeliverables then
 * gathers those results, so it must run after every file has been inspected. A file counts only
 * when no step found a problem, because whole starts false and is set at the very end.
 */
#include "workforce/artifacts.h"

#include "base/unicode.h"
#include "platform/file.h"
#include "platform/os.h"
#include "vocab/artifact_kind.h"
#include "vocab/text_util.h"

namespace workforce {

namespace {

// The marker must start within the last `tail` bytes: with 3000 bytes and a tail of 1024 the
// search begins at 1976. Shorter data is searched from 0, which also keeps the subtraction from
// wrapping.
bool EndsWithin(std::string_view data, std::string_view marker, size_t tail) {
  size_t from = data.size() > tail ? data.size() - tail : 0;
  return data.find(marker, from) != std::string_view::npos;
}

// Whether the resolved `path` lies below the resolved folder `base`.
bool InsideFolder(const std::string& path, const std::string& base) {
  // A shared prefix is not enough, hence the separator test below: for base "/ws", "/ws-old/a"
  // fails on '-' while "/ws/a" passes. The folder itself is refused by the size test, which also
  // keeps the index in range.
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
  const char next = path[base.size()];
  return next == '/' || (platform::HostOs() == platform::Os::kWindows && next == '\\');
}

bool TextExtension(std::string_view path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = vocab::text::AsciiLower(path.substr(dot));
  return ext == ".md" || ext == ".markdown" || ext == ".txt" || ext == ".csv";
}

// What is wrong with the bytes of a file of this kind; empty when whole.
std::string FormatProblem(const std::string& kind, std::string_view path, std::string_view data) {
  static constexpr std::string_view kZip = "PK\x03\x04";
  static constexpr std::string_view kZipEnd = "PK\x05\x06";
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  static constexpr std::string_view kPngEnd = std::string_view("IEND\xae\x42\x60\x82", 8);
  if (kind == "pdf") {
    if (!data.starts_with("%PDF-")) return "扩展名是 .pdf，内容却不是 PDF";
    if (!EndsWithin(data, "%%EOF", 1024)) return "PDF 没有结尾标记 %%EOF —— 文件被截断了";
    return "";
  }
  if (kind == "dataset" && !TextExtension(path)) {  // .xlsx
    if (!data.starts_with(kZip)) return "扩展名是 .xlsx，内容却不是 zip 封装的表格";
    // 65557 is the 22-byte zip end record plus the longest comment it may carry, 65535 bytes, so
    // the record is found even behind a full comment.
    if (!EndsWithin(data, kZipEnd, 65557)) return "表格的 zip 目录结尾不见了 —— 文件被截断了";
    return "";
  }
  if (kind == "docx" || kind == "pptx" || kind == "apk") {
    if (!data.starts_with(kZip)) return "扩展名是 ." + kind + "，内容却不是 zip 封装";
    if (!EndsWithin(data, kZipEnd, 65557)) return "zip 目录结尾不见了 —— 文件被截断了";
    return "";
  }
  // Images are recognised by their leading bytes, not by `kind`.
  if (data.starts_with(kPng)) {
    return data.size() >= 8 && data.substr(data.size() - 8) == kPngEnd ? "" : "PNG 没有 IEND 结尾 —— 图片被截断了";
  }
  if (data.starts_with("\xff\xd8\xff")) {
    return data.size() >= 2 && data.substr(data.size() - 2) == "\xff\xd9" ? "" : "JPEG 没有结尾标记 —— 图片被截断了";
  }
  if (TextExtension(path)) {
    if (vocab::text::TrimSpace(data).empty()) return "只有空白 —— 没有正文";
    if (!base::ValidUTF8(data)) return "不是 UTF-8 文本";
  }
  return "";
}

}  // namespace

DeliveredFile InspectDeliverable(const std::string& root, const std::string& rel, size_t max_text) {
  DeliveredFile f;
  f.path = rel;
  f.kind = vocab::ArtifactKindOf(rel);
  // The root is resolved too; otherwise a workspace reached through a link would never be a prefix
  // of the resolved file path.
  auto real_root = platform::RealPath(root);
  if (!real_root.ok()) {
    f.why = "工作区读不到";
    return f;
  }
  const std::string& base = *real_root;
  std::string full = base + "/" + rel;
  auto real = platform::RealPath(full);
  if (!real.ok()) {
    f.why = real.error().Is("not_found") ? "文件不存在" : "文件读不到";
    return f;
  }
  const std::string& resolved = *real;
  if (!InsideFolder(resolved, base)) {
    f.why = "路径落在工作区外（经过了符号链接或 ..）—— 不算交付";
    return f;
  }
  // Opens the resolved path, the one that passed the folder check, so a link that stays inside the
  // workspace still leads to its target.
  auto opened = platform::File::Open(resolved, platform::OpenMode::kRead, platform::Follow::kNoLinks);
  if (!opened.ok()) {
    f.why = "文件打不开";
    return f;
  }
  platform::File file = std::move(opened).value();
  auto st = file.Info();
  if (!st.ok() || st->kind != platform::EntryKind::kFile) {
    f.why = "不是普通文件";
    return f;
  }
  if (st->size == 0) {
    f.why = "文件是空的";
    return f;
  }
  // Format checks look at the head and the tail; text bodies are read whole
  // up to the cap.
  std::string data;
  size_t want = static_cast<size_t>(st->size);
  bool capped = false;
  if (want > max_text && !TextExtension(rel)) {
    std::string head(1024, '\0'), tail(65557, '\0');
    auto h = file.ReadAt(head.data(), head.size(), 0);
    const int64_t tail_size = static_cast<int64_t>(tail.size());
    // A 3,000,000-byte file is read from offset 2,934,443; one shorter than the tail buffer is
    // read from 0, and the overlap with the head does no harm to checks of the start and end.
    auto t = file.ReadAt(tail.data(), tail.size(), st->size > tail_size ? st->size - tail_size : 0);
    head.resize(h.ok() ? *h : 0);
    tail.resize(t.ok() ? *t : 0);
    data = head + tail;
  } else {
    if (want > max_text) {
      want = max_text;
      capped = true;
    }
    data.resize(want);
    auto got = file.ReadAt(data.data(), want, 0);
    data.resize(got.ok() ? *got : 0);
  }
  (void)file.Close();
  f.why = FormatProblem(f.kind, rel, data);
  f.whole = f.why.empty();
  if (f.whole && TextExtension(rel)) f.text = capped ? base::ClipBytes(data, max_text) : data;
  return f;
}

void FillFromDeliverables(const std::vector<DeliveredFile>& files, ValidationInput* in) {
  std::vector<std::string> artifacts, kinds;
  // Depends on files being given, not on any being whole, so a list of broken files still yields
  // "diff".
  if (!files.empty()) kinds.push_back("diff");
  std::string body;
  for (const auto& f : files) {
    if (!f.whole) continue;
    artifacts.push_back(f.path);
    if (!f.kind.empty()) kinds.push_back(f.kind);
    if (!f.text.empty()) {
      if (!body.empty()) body += "\n\n";
      body += f.text;
    }
  }
  // The three fields are replaced, not appended to, so a second call drops the first call's lists
  // and text.
  in->Artifacts = std::move(artifacts);
  in->ArtifactKinds = std::move(kinds);
  in->TestReport = std::move(body);
}

}  // namespace workforce
