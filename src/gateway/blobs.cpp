/*
 * Moves artifact contents between the working folder and the gateway's blob store. UploadArtifacts
 * walks the changed files, sorts out those a phone would not show, turns each remaining path into
 * one relative to the folder, reads it under checks and stores the bytes under their own hash. A
 * problem with one file becomes a note on its record and the walk goes on; an uploaded file gets
 * hash, size and time instead. HttpBlobs is the store over HTTP: both directions check the key
 * before a URL is built, but only the download goes through the client's Retry.
 */
#include "gateway/blobs.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "base/timefmt.h"
#include "base/unicode.h"
#include "platform/file.h"
#include "vocab/path_id.h"
#include "vocab/text_util.h"

namespace gateway {

namespace {

// Entries need the leading dot and lower case, the form ArtifactExtension returns. The count must
// match the list: a larger one would leave empty entries, which equal the extension of a file that
// has none.
constexpr std::array<std::string_view, 13> kTextViewable = {".md",  ".markdown", ".txt",  ".text", ".diff",
                                                             ".patch", ".json", ".yaml", ".yml",  ".log",
                                                             ".csv", ".html",     ".htm"};
constexpr std::array<std::string_view, 19> kBinaryViewable = {
    ".apk", ".aab", ".ipa", ".pdf", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp",
    ".heic", ".heif", ".docx", ".xlsx", ".pptx", ".doc", ".xls", ".ppt", ".rtf"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view ext) {
  for (auto e : set) {
    if (e == ext) return true;
  }
  return false;
}

base::Error CheckBlobKey(const std::string& key) {
  base::Error e = vocab::CheckPathID("产物哈希", key);
  if (e) return base::Error::New(e.message(), std::string(kBadIdKind));
  return {};
}

std::string BlobUrlForError(const std::string& key) { return "/blobs/" + key; }

}  // namespace

// Resolves the path as text, without touching the disk: "a/./b//../c" becomes "a/c", and "../x" or
// "a/../../x" fails. Empty pieces are dropped, so "/x" is taken as "x" inside the folder. out is
// written only on success; symbolic links are left to ReadArtifact.
bool ArtifactRelPath(std::string_view path, platform::Os os, std::string* out) {
  std::string p(path);
  if (os == platform::Os::kWindows) {
    // Only on Windows is the backslash a separator; elsewhere it may be part of a file name and
    // stays.
    for (char& ch : p) {
      if (ch == '\\') ch = '/';
    }
  }
  std::vector<std::string> parts;
  for (auto piece : vocab::text::Split(p, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(piece);
  }
  *out = parts.empty() ? std::string(".") : vocab::text::Join(parts, "/");
  return true;
}

namespace {

std::string RealPath(const std::string& p) { return platform::RealPath(p).value_or(""); }

// Requires a slash right after the root, so "/work" contains "/work/a" but not "/workshop/a" or
// itself. The root "/" already ends in that slash and needs its own case.
bool Within(const std::string& root, const std::string& p) {
  if (root == "/") return !p.empty() && p[0] == '/';
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

std::string UtcStamp(int64_t t) { return base::FormatRFC3339(base::Time::FromUnix(t, 0)); }

struct ReadOutcome {
  std::string note;  // non-empty: not uploaded, and why
  std::string bytes;
  int64_t size = 0;
  int64_t mtime = 0;
};

// Reads one artifact with every check that keeps the read inside the
// working folder and inside the size limit.
ReadOutcome ReadArtifact(const std::string& root_real, const std::string& full, int64_t limit) {
  ReadOutcome r;
  const std::string gone = "文件已不在（可能这次改动就是删除）";
  const std::string not_regular = "不是普通文件（符号链接、管道或设备），未上传";
  const std::string too_big = "超过 " + std::to_string(limit / 1024) + " KiB，未上传";
  // Links are not followed, so a symbolic link as the last element is refused by its kind; links
  // in parent folders are dealt with by comparing resolved paths below.
  auto st = platform::StatPath(full, platform::Follow::kNoLinks);
  if (!st.ok()) {
    r.note = gone;
    return r;
  }
  if (st->kind != platform::EntryKind::kFile) {
    r.note = not_regular;
    return r;
  }
  std::string real = RealPath(full);
  if (real.empty()) {
    r.note = gone;
    return r;
  }
  if (root_real.empty() || !Within(root_real, real)) {
    r.note = "路径越出工作目录，未上传";
    return r;
  }
  if (st->size > limit) {
    r.note = too_big;
    return r;
  }
  auto file = platform::File::Open(real, platform::OpenMode::kRead, platform::Follow::kNoLinks);
  if (!file.ok()) {
    r.note = file.error().Is("not_found") ? gone : "读不出来：" + file.error().message();
    return r;
  }
  auto fst = file->Info();
  // The name may have been given to another file between the first look and the open, so the
  // opened handle itself must be a regular file and the same one.
  if (!fst.ok() || fst->kind != platform::EntryKind::kFile || !fst->SameFile(*st)) {
    r.note = not_regular;
    return r;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<int64_t>(fst->size, limit) + 1));
  char buf[64 * 1024];
  // Reads at most limit + 1 bytes: with a limit of 100, a file of 100 ends at a zero read, while
  // byte 101 ends the loop and marks the file as too big.
  while (static_cast<int64_t>(bytes.size()) <= limit) {
    std::size_t want = std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(limit + 1 - bytes.size()));
    auto n = file->Read(buf, want);
    if (!n.ok()) {
      r.note = "读不出来：" + n.error().message();
      return r;
    }
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  if (static_cast<int64_t>(bytes.size()) > limit) {
    r.note = too_big;  // grew since it was examined
    return r;
  }
  r.bytes = std::move(bytes);
  r.size = fst->size;
  r.mtime = fst->mtime_ns / 1000000000;
  return r;
}

}  // namespace

base::Result<std::string> HttpBlobs::GetBlobOnce(const Ctx& ctx, const std::string& key) {
  auto url = c_.Url("/blobs/" + key);
  if (!url.ok()) return url.error();
  auto resp = c_.Exchange(ctx, "GET", *url, "", nullptr, /*partial_ok=*/false);
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return vocab::ErrBlobMissing();
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  return HttpError{"GET", BlobUrlForError(key), resp->status, std::move(resp->body)}.ToError();
}

base::Result<std::string> HttpBlobs::GetBlob(const platform::CancelToken& ctx, const std::string& key) {
  if (base::Error e = CheckBlobKey(key)) return e;
  std::string bytes;
  base::Error err = c_.Retry(ctx, "下载产物内容", Duration::zero(), [&](const Ctx& actx) {
    auto r = GetBlobOnce(actx, key);
    if (!r.ok()) return r.error();
    // Written only by a successful attempt, so a failed one leaves no partial content behind.
    bytes = std::move(r.value());
    return base::Error();
  });
  if (err) return err;
  return bytes;
}

base::Error HttpBlobs::PutBlob(const platform::CancelToken& ctx, const std::string& key, std::string_view bytes) {
  if (base::Error e = CheckBlobKey(key)) return e;
  auto url = c_.Url("/blobs/" + key);
  if (!url.ok()) return url.error();
  std::string body(bytes);
  // A blob is stored under its own hash: a copy stores the same bytes.
  auto resp = c_.Exchange(Ctx{ctx, std::nullopt, Resend::kAllowed}, "POST", *url, "application/octet-stream", &body,
                          true);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) return {};
  return HttpError{"POST", BlobUrlForError(key), resp->status, std::move(resp->body)}.ToError();
}

std::string ArtifactExtension(std::string_view path) {
  // Scans from the end and stops at either kind of slash: "a/B.tar.GZ" gives ".gz", "dir.d/file"
  // gives "".
  for (std::size_t i = path.size(); i-- > 0;) {
    char ch = path[i];
    if (ch == '/' || ch == '\\') return "";
    if (ch == '.') return base::ToLower(path.substr(i));
  }
  return "";
}

bool IsViewableArtifact(std::string_view path) {
  std::string ext = ArtifactExtension(path);
  return In(kTextViewable, ext) || In(kBinaryViewable, ext);
}

bool IsBinaryViewableArtifact(std::string_view path) { return In(kBinaryViewable, ArtifactExtension(path)); }

int64_t ArtifactSizeLimit(std::string_view path) {
  return IsBinaryViewableArtifact(path) ? kBinaryArtifactLimit : kTextArtifactLimit;
}

std::string DefaultScaffoldNote(std::string_view kind) {
  std::string k(vocab::text::TrimSpace(kind));
  if (k.empty()) k = "这一趟的 Runtime";
  return k + " 这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）";
}

int UploadArtifacts(const platform::CancelToken& ctx, vocab::BlobStore* store, const std::string& workdir,
                    std::string_view runtime_kind, vocab::ChangeSet* changes, std::ostream& out,
                    const ScaffoldRules& scaffold) {
  if (store == nullptr || changes == nullptr || !changes->files) return 0;
  const std::string root_real = RealPath(workdir);
  int uploaded = 0;
  for (vocab::FileChange& f : *changes->files) {
    // Tested first, so a scaffold file gets its explanation even when its extension is viewable.
    // Both rules are optional functions and are checked before the call.
    if (scaffold.is_scaffold && scaffold.is_scaffold(f.path, runtime_kind)) {
      f.artifact_note = scaffold.note ? scaffold.note(runtime_kind) : DefaultScaffoldNote(runtime_kind);
      continue;
    }
    if (!IsViewableArtifact(f.path)) {
      if (f.binary) f.artifact_note = "二进制文件，手机上不渲染";
      continue;
    }
    // Catches binary content under a text extension, such as a ".log" file flagged as binary.
    if (f.binary && !IsBinaryViewableArtifact(f.path)) {
      f.artifact_note = "二进制文件，手机上不渲染";
      continue;
    }
    std::string rel;
    if (!ArtifactRelPath(f.path, platform::HostOs(), &rel)) {
      f.artifact_note = "路径越出工作目录，未上传";
      continue;
    }
    ReadOutcome r = ReadArtifact(root_real, workdir + "/" + rel, ArtifactSizeLimit(f.path));
    if (!r.note.empty()) {
      f.artifact_note = r.note;
      continue;
    }
    std::string hash = vocab::ContentHash(r.bytes);
    if (base::Error e = store->PutBlob(ctx, hash, r.bytes)) {
      f.artifact_note = "上传失败：" + e.message();
      continue;
    }
    // Set only after the store took the bytes, so a failed upload leaves these fields untouched.
    f.hash = hash;
    f.size = r.size;
    f.mtime = UtcStamp(r.mtime);
    ++uploaded;
  }
  if (uploaded > 0) {
    out << "  ⓘ 已上传 " << uploaded << " 份产物，手机上可以直接打开\n";
    out.flush();
  }
  return uploaded;
}

}  // namespace gateway
