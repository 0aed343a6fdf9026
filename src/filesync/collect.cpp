#include "filesync/collect.h"

#include <algorithm>
#include <cerrno>

#include "base/terminal_text.h"
#include "filesync/chunks.h"
#include "filesync/collect_steps.h"
#include "filesync/keys.h"
#include "platform/name_pattern.h"
#include "vocab/text_util.h"

namespace filesync {

namespace {

constexpr int64_t kDefaultMaxFileBytes = 262144;
constexpr int64_t kDefaultMaxFiles = 20000;
constexpr int64_t kDefaultMaxTotalBytes = 536870912;
constexpr int64_t kDefaultChunkMaxBytes = 16777216;

constexpr std::string_view kKeyFound = "内容里检测到私钥材料——与文件名无关，永不跨设备同步";
constexpr std::string_view kKeyUnexamined =
    "内容大到扫不完，无法确认里面没有私钥材料——保守起见不同步（fail closed：没扫到不等于没有）";

// The lower-cased extension of a base name, dot included ("" without one).
std::string LowerExt(std::string_view base) {
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return vocab::text::AsciiLower(base.substr(dot));
}

bool GlobMatch(const std::string& pattern, const std::string& text) {
  return platform::TextPatternMatches(pattern, text);
}

void RecordKeyExclusion(const std::string& rel, bool found, FileScanResult* result) {
  result->excluded.push_back({rel, std::string(kRuleCredentialFile), std::string(found ? kKeyFound : kKeyUnexamined),
                              std::string(changes::kClassPrivateKey)});
}

// The rest of a large file's entry: a chunk plan when chunks are on and
// the file is small enough, else only the manifest line.
void SendLargeContent(const platform::CancelToken& ctx, const std::string& rel, std::string_view content,
                      const CollectOptions& opts, vocab::BlobStore* store, vocab::FileEntry* e,
                      FileScanResult* result) {
  const std::string max = std::to_string(opts.MaxFileBytes);
  const std::string size = std::to_string(e->size);
  e->skipped = "超过单文件阈值 " + max + " 字节（实际 " + size + "），只记清单不传内容";
  if (opts.EnableChunks && store != nullptr && e->size <= opts.ChunkMaxBytes) {
    BlobChunkTransfer transfer(store, opts.ChunkBytes);
    auto pushed = transfer.Push(ctx, rel, content);
    if (pushed.ok()) {
      e->skipped = "超过单文件阈值 " + max + " 字节（实际 " + size + "），已切成 " +
                   std::to_string(pushed->plan.chunks.size()) + " 块按 external 传输";
      e->hash = pushed->plan.file_hash;
      e->chunked = true;
      e->chunk_plan = pushed->key;
      ++result->chunked;
      return;
    }
    e->skipped = size + " 字节，分块传输失败，内容没传：" + pushed.error().message();
  } else if (e->size > opts.ChunkMaxBytes) {
    e->skipped = size + " 字节，超过分块上限 " + std::to_string(opts.ChunkMaxBytes) + "，只记清单不传内容";
  }
  ++result->oversized;
}

// Lists the folder depth first, each folder's entries in name order, no
// link followed, into the steps of a collection.
struct TreeWalk {
  const platform::CancelToken& ctx;
  const platform::Beneath& root;
  const CollectOptions& opts;
  WalkSteps* steps;
  base::Error err;
  // The collection stops at its limits; the listing stops well past them
  // (files whose content is left out do not count towards them).
  int64_t files = 0, bytes = 0;
  bool FarPastLimits() const { return files >= 2 * opts.MaxFiles || bytes >= 2 * opts.MaxTotalBytes; }

  std::string Abs(const std::string& rel) const { return root.root() + "/" + rel; }

  void Folder(const std::string& dir) {
    auto list = root.List(dir);
    if (!list.ok()) {
      steps->Exclude({dir.empty() ? root.root() : Abs(dir), std::string(kRuleUnreadable), list.error().message(), ""});
      return;
    }
    for (const auto& e : *list) {
      if (err || steps->cut()) return;
      if (base::Error c = ctx.Err()) {
        err = c;
        return;
      }
      std::string rel = dir.empty() ? e.name : dir + "/" + e.name;
      switch (e.kind) {
        case platform::EntryKind::kDir:
          if (!steps->ExcludedByRules(opts, rel, Abs(rel), true, 0)) Folder(rel);
          break;
        case platform::EntryKind::kFile:
          if (steps->ExcludedByRules(opts, rel, Abs(rel), false, e.size)) break;
          if (FarPastLimits()) {
            steps->Cut();
            return;
          }
          steps->Limits();
          steps->Collect(rel, "untracked");
          ++files;
          bytes += e.size;
          break;
        default:
          steps->Exclude({rel, std::string(kRuleNonRegular), std::string(kReasonNonRegular), ""});
      }
    }
  }
};

}  // namespace

CollectOptions CollectOptions::WithDefaults() const {
  CollectOptions o = *this;
  if (o.MaxFileBytes <= 0) o.MaxFileBytes = kDefaultMaxFileBytes;
  if (o.MaxFiles <= 0) o.MaxFiles = kDefaultMaxFiles;
  if (o.MaxTotalBytes <= 0) o.MaxTotalBytes = kDefaultMaxTotalBytes;
  if (o.ChunkBytes <= 0) o.ChunkBytes = kDefaultChunkBytes;
  if (o.ChunkMaxBytes <= 0) o.ChunkMaxBytes = kDefaultChunkMaxBytes;
  if (!o.Excludes) o.Excludes = std::make_shared<const changes::ExcludeSet>(changes::DefaultFileExcludes());
  return o;
}

bool CollectOptions::UntrackedAllowed(std::string_view rel) const {
  if (UntrackedAllow.empty()) return true;
  std::string path = ForwardSlashes(rel);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string ext = LowerExt(base);
  for (const auto& pattern : UntrackedAllow) {
    if (!pattern.empty() && pattern[0] == '.' && pattern.find_first_of("*?/[") == std::string::npos) {
      if (vocab::text::AsciiLower(pattern) == ext) return true;
      continue;
    }
    if (GlobMatch(pattern, base) || GlobMatch(pattern, path)) return true;
  }
  return false;
}

CollectOptions DefaultCollectOptions() {
  CollectOptions o;
  o.EnableChunks = true;
  return o.WithDefaults();
}

std::map<std::string, int> FileScanResult::ExcludedByRule() const {
  std::map<std::string, int> out;
  for (const auto& x : excluded) ++out[x.rule];
  return out;
}

base::Error ErrExcludedByContent() {
  return base::Error::New("syncv1/files: 这一条已被内容识别排除", "excluded_by_content");
}

bool IsExcludedByContent(const base::Error& e) { return e.Is("excluded_by_content"); }

bool IsRestoreLeftover(std::string_view rel) {
  return rel.size() > platform::kPartSuffix.size() &&
         rel.substr(rel.size() - platform::kPartSuffix.size()) == platform::kPartSuffix;
}

bool ExcludedForName(const std::string& rel, bool is_dir, FileScanResult* result) {
  if (!base::HasHiddenCharacters(rel)) return false;
  result->excluded.push_back({is_dir ? rel + "/" : rel, std::string(kRuleHiddenName), std::string(kReasonHiddenName), ""});
  return true;
}

bool ExcludedByRules(const CollectOptions& opts, const std::string& rel, const std::string& abs, bool is_dir,
                     int64_t size, FileScanResult* result) {
  if (ExcludedForName(rel, is_dir, result)) return true;
  if (!is_dir && IsRestoreLeftover(rel)) {
    result->excluded.push_back({rel, "restore-leftover", "还原被中断时留下的临时文件，不同步，可以删掉", ""});
    return true;
  }
  changes::ExcludeCtx c = changes::ExcludeCtx::For(rel, abs, is_dir, size);
  const changes::ExcludeRule* rule = opts.Excludes->CheckIn(c);
  if (rule == nullptr) return false;
  result->excluded.push_back({is_dir ? rel + "/" : rel, rule->Name, rule->Reason, rule->Class});
  return true;
}

base::Result<vocab::FileEntry> CollectEntry(const platform::CancelToken& ctx, const platform::Beneath& root,
                                            const std::string& rel, const std::string& status,
                                            const CollectOptions& opts, vocab::BlobStore* store,
                                            FileScanResult* result) {
  vocab::FileEntry e;
  e.path = ForwardSlashes(rel);
  e.status = status;
  auto file = root.OpenRead(rel);
  if (!file.ok()) return file.error();
  // One bounded read serves the key sniffing, the hash and the upload.
  const std::size_t bound = static_cast<std::size_t>(std::max(opts.MaxFileBytes, kKeySniffLimit));
  std::string content;
  bool more = false;
  if (base::Error err = file->ReadAll(bound, &content, &more)) return err;
  const bool large = static_cast<int64_t>(content.size()) > opts.MaxFileBytes || more;
  const bool examined = !more && (!large || static_cast<int64_t>(content.size()) <= kKeySniffLimit);
  if (!examined || ContainsPrivateKeyMaterial(content)) {
    RecordKeyExclusion(e.path, examined, result);
    return ErrExcludedByContent();
  }
  e.size = static_cast<int64_t>(content.size());
  e.hash = vocab::ContentHash(content);
  if (!large) {
    if (store != nullptr) {
      if (base::Error err = store->PutBlob(ctx, e.hash, content)) return err;
    }
    return e;
  }
  SendLargeContent(ctx, e.path, content, opts, store, &e, result);
  return e;
}

base::Result<FileScanResult> CollectTree(const platform::CancelToken& ctx, const std::string& root_dir,
                                         vocab::BlobStore* store, const CollectOptions& options) {
  const CollectOptions opts = options.WithDefaults();
  auto root = platform::Beneath::Open(root_dir);
  if (!root.ok()) {
    if (root.error().Is("not_found") || root.error().sys_errno() == ENOTDIR) {
      return base::Error::New("syncv1/files: " + root_dir + " 不是目录");
    }
    return root.error();
  }
  FileScanResult result;
  result.root = root->root();
  WalkSteps steps;
  TreeWalk walk{ctx, *root, opts, &steps, {}, 0, 0};
  walk.Folder("");
  if (walk.err) return walk.err;
  if (base::Error err = CollectSteps(ctx, *root, steps, opts, store, &result)) return err;
  std::sort(result.entries.begin(), result.entries.end(),
            [](const vocab::FileEntry& a, const vocab::FileEntry& b) { return a.path < b.path; });
  return result;
}

}  // namespace filesync
