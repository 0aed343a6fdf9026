#include "filesync/restore.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/terminal_text.h"
#include "platform/atomic_file.h"
#include "changes/exclude.h"
#include "filesync/blob_prefetch.h"
#include "filesync/restore_disk.h"
#include "vocab/text_util.h"

namespace filesync {
namespace {

// Folder names that belong to a repository or to us in every letter case
// (a case-insensitive file system reads ".GIT" as ".git").
bool IsInternalSegment(std::string_view seg) {
  for (std::string_view name : {".git", ".hg", ".svn", ".marrowbay"}) {
    if (vocab::text::EqualFoldText(seg, name)) return true;
  }
  return false;
}

bool IsDrivePath(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// The rules every manifest is collected under, shared by all restores.
const changes::ExcludeSet& IncomingRules() {
  static const changes::ExcludeSet rules = changes::DefaultFileExcludes();
  return rules;
}

// What a restore does with an entry, decided before any content is
// fetched.
struct EntryPlan {
  enum class Kind { kSkip, kDelete, kChunked, kBlob };
  EntryPlan(Kind k = Kind::kSkip, std::string why = {}) : kind(k), reason(std::move(why)) {}
  Kind kind;
  std::string reason;           // kSkip
  vocab::ChunkPlan chunks;      // kChunked: the plan, whose chunks are fetched ahead
  base::Error chunks_mismatch;  // kChunked: the plan cannot give the entry (nothing fetched)
};

EntryPlan PlanEntry(const RestoreOptions& opts, const vocab::BlobStore* blobs, const vocab::FileEntry& e,
                    const JoinedPath& at, bool duplicate) {
  using K = EntryPlan::Kind;
  if (auto it = opts.SkipPaths.find(e.path); it != opts.SkipPaths.end()) return {K::kSkip, it->second};
  if (!at.refusal.empty()) return {K::kSkip, at.refusal};
  if (duplicate) return {K::kSkip, "清单里同一路径出现了不止一次，无法判断该用哪一份，已拒绝写入"};
  if (e.status == "deleted") return {K::kDelete, ""};
  if (!e.skipped.empty()) return {K::kChunked, ""};
  if (e.hash.empty()) return {K::kSkip, "清单缺少内容 hash，无法还原"};
  if (!IsContentKey(e.hash)) return {K::kSkip, "清单里的内容 hash 格式不对，无法还原"};
  if (blobs == nullptr) return {K::kSkip, "没有可用的内容存储，无法还原"};
  return {K::kBlob, ""};
}

// A chunked entry's plan, fetched before the restore starts so that its
// chunks can be fetched ahead like any content.
EntryPlan PlanChunked(const platform::CancelToken& ctx, const RestoreOptions& opts, const vocab::FileEntry& e) {
  using K = EntryPlan::Kind;
  if (opts.Chunks == nullptr || e.hash.empty()) return {K::kSkip, e.skipped};
  if (!IsContentKey(e.hash)) return {K::kSkip, "清单里的内容 hash 格式不对，无法还原"};
  std::string key = e.chunk_plan.empty() ? vocab::ChunkPlanSecondaryKey(e.hash) : e.chunk_plan;
  base::Result<vocab::ChunkPlan> plan =
      IsContentKey(key) ? opts.Chunks->Fetch(ctx, key) : base::Result<vocab::ChunkPlan>(ErrChunkMismatch());
  if (!plan.ok()) return {K::kSkip, "取块清单失败（" + key + "）：" + plan.error().message()};
  EntryPlan out{K::kChunked, ""};
  out.chunks_mismatch = plan->file_size == e.size ? CheckPlan(*plan, e.hash) : ErrChunkMismatch();
  out.chunks = std::move(*plan);
  return out;
}

// The chunks of one plan as the prefetch brings them, asked for in plan
// order; the ones an assembly that stopped early did not ask for are taken
// and dropped afterwards, so the next entry gets its own.
class PrefetchedChunks : public vocab::BlobStore {
 public:
  PrefetchedChunks(BlobPrefetch* fetched, std::size_t* next, std::size_t count)
      : fetched_(fetched), next_(next), end_(*next + count) {}
  ~PrefetchedChunks() override {
    while (*next_ < end_) (void)fetched_->Take((*next_)++);
  }
  base::Result<std::string> GetBlob(const platform::CancelToken&, const std::string&) override {
    if (*next_ >= end_) return ErrChunkMismatch();
    FetchedBlob got = fetched_->Take((*next_)++);
    return std::move(got.bytes);
  }
  base::Error PutBlob(const platform::CancelToken&, const std::string&, std::string_view) override {
    return base::Error::New("prefetched chunks are read only");
  }

 private:
  BlobPrefetch* fetched_;
  std::size_t* next_;
  const std::size_t end_;
};

// Carries out each entry's plan in manifest order on the caller's thread,
// with the contents the prefetch brings (checked against their keys as they
// come) and the chunked ones assembled here from their prefetched chunks;
// what is to change on disk goes to the disk writer, which does it in the
// same order.
class Restorer {
 public:
  Restorer(const platform::CancelToken& ctx, const RestoreOptions& opts, BlobPrefetch* fetched, DiskWriter* disk)
      : ctx_(ctx), opts_(opts), fetched_(fetched), disk_(disk) {}

  void Entry(const vocab::FileEntry& e, const JoinedPath& at, const EntryPlan& plan) {
    switch (plan.kind) {
      case EntryPlan::Kind::kSkip:
        return disk_->Skip(e.path, plan.reason);
      case EntryPlan::Kind::kDelete:
        return Delete(e, at.rel);
      case EntryPlan::Kind::kChunked:
        return Chunked(e, at.rel, plan);
      case EntryPlan::Kind::kBlob:
        return Blob(e, at.rel);
    }
  }

 private:
  void Blob(const vocab::FileEntry& e, const std::string& rel) {
    FetchedBlob blob = fetched_->Take(next_blob_++);
    if (!blob.bytes.ok()) return disk_->Skip(e.path, "内容未随清单传输（" + blob.bytes.error().message() + "）");
    if (!blob.matches_key) return disk_->Skip(e.path, "内容校验失败，hash 与清单不符，已拒绝写入");
    if (static_cast<int64_t>(blob.bytes->size()) != e.size) {
      return disk_->Skip(e.path, "内容大小与清单不符（清单 " + std::to_string(e.size) + " 字节，实际 " +
                                     std::to_string(blob.bytes->size()) + " 字节），已拒绝写入");
    }
    disk_->Write(e.path, rel, std::move(*blob.bytes), e.hash, opts_.KeepLocal);
  }

  void Delete(const vocab::FileEntry& e, const std::string& rel) {
    if (!opts_.AllowDelete) return disk_->Skip(e.path, "清单标记为已删除；本次未开启删除许可，保留本地文件");
    disk_->Delete(e.path, rel);
  }

  void Chunked(const vocab::FileEntry& e, const std::string& rel, const EntryPlan& plan) {
    AssemblyTarget& target = disk_->BeginAssembly(e.path, rel);
    base::Error err = plan.chunks_mismatch;
    if (!err) {
      PrefetchedChunks chunks(fetched_, &next_blob_, plan.chunks.chunks.size());
      err = AssembleChunks(ctx_, plan.chunks, e.hash, chunks, target);
    }
    disk_->EndAssembly(e.size, std::move(err));
  }

  const platform::CancelToken& ctx_;
  const RestoreOptions& opts_;
  BlobPrefetch* fetched_;
  DiskWriter* disk_;
  std::size_t next_blob_ = 0;
};

// What the local side holds at an incoming path.
struct LocalSide {
  bool present = false;
  std::string hash;       // empty when not known
  bool left_out = false;  // there, but not collected: it counts as changed
};

class LocalIndex {
 public:
  LocalIndex(const platform::Beneath* root, const LocalState& local) : root_(root), local_(local) {
    if (local.manifest != nullptr) {
      for (const auto& e : local.manifest->files) entries_[e.path] = &e;
    }
    if (local.scan != nullptr) {
      for (const auto& x : local.scan->excluded) {
        if (!x.path.empty() && x.path.back() != '/') left_out_.insert(x.path);
      }
    }
  }

  LocalSide Find(const std::string& rel) const {
    if (local_.manifest == nullptr) return OnDisk(rel);
    if (auto it = entries_.find(rel); it != entries_.end()) {
      if (it->second->status == "deleted") return {};
      return {true, it->second->hash, false};
    }
    if (left_out_.count(rel) != 0) {
      if (root_ != nullptr && !root_->Stat(rel).ok()) return {};
      return {true, "", true};
    }
    // A collection that stopped at its limits did not look at every file.
    if (local_.scan != nullptr && local_.scan->truncated) return OnDisk(rel);
    if (local_.unchanged != nullptr && local_.unchanged->count(rel) != 0) return {};
    // Not named and not known to be unchanged: whatever is on disk is the
    // user's own (a file git ignores, one the collection never saw).
    return OnDisk(rel);
  }

 private:
  LocalSide OnDisk(const std::string& rel) const {
    if (root_ == nullptr) return {};
    auto st = root_->Stat(rel);
    if (!st.ok()) return {};
    std::string h = st->kind == platform::EntryKind::kFile ? LocalHash(*root_, rel) : "";
    return {true, h, h.empty()};
  }

  const platform::Beneath* root_;
  const LocalState& local_;
  std::map<std::string, const vocab::FileEntry*> entries_;
  std::set<std::string> left_out_;
};

}  // namespace

FileModes RestoreOptions::Modes() const {
  FileModes m;
  if (DirMode != 0) m.dir = DirMode;
  if (FileMode != 0) m.file = FileMode;
  return m;
}

std::string FileRestoreReport::Summary() const {
  std::string s = "还原 " + std::to_string(restored) + " 个文件（" + std::to_string(bytes) + " 字节）";
  if (deleted > 0) s += "，删除 " + std::to_string(deleted) + " 个";
  if (!skipped.empty()) s += "，" + std::to_string(skipped.size()) + " 个未还原";
  return s;
}

JoinedPath JoinManifestPath(const vocab::FileEntry& e) {
  JoinedPath out;
  const std::string& p = e.path;
  if (p.empty() || p[0] == '/' || IsDrivePath(p) || p.find('\\') != std::string::npos ||
      p.find('\0') != std::string::npos) {
    out.refusal = std::string(kReasonBadPath);
    return out;
  }
  if (base::HasHiddenCharacters(p)) {
    out.refusal = "路径里有控制字符或双向文字控制符，显示出来会像另一个名字，已拒绝写入";
    return out;
  }
  std::vector<std::string_view> parts;
  for (std::string_view seg : vocab::text::Split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) {
        out.refusal = std::string(kReasonBadPath);
        return out;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  if (parts.empty()) {
    out.refusal = std::string(kReasonBadPath);
    return out;
  }
  for (std::string_view seg : parts) {
    if (IsInternalSegment(seg)) {
      out.refusal = "版本库内部或 MarrowBay 自管目录，不接受其它设备写入，已拒绝";
      return out;
    }
  }
  out.rel = vocab::text::Join(parts, "/");
  if (IsRestoreLeftover(out.rel)) {
    out.refusal = "还原用的临时文件名，不接受其它设备写入，已拒绝";
    return out;
  }
  changes::ExcludeCtx c = changes::ExcludeCtx::For(out.rel, out.rel, false, e.size);
  if (const changes::ExcludeRule* rule = IncomingRules().CheckIn(c)) {
    out.refusal = "这个路径属于不跨设备同步的内容（" + rule->Name + "），已拒绝写入";
  }
  return out;
}

std::vector<vocab::FileConflict> DetectFileConflicts(const platform::CancelToken& ctx, const std::string& root,
                                                     const vocab::FileManifestPayload& incoming,
                                                     const LocalState& local) {
  auto dir = platform::Beneath::Open(root);
  LocalIndex index(dir.ok() ? &*dir : nullptr, local);
  std::vector<vocab::FileConflict> out;
  for (const auto& e : incoming.files) {
    if (ctx.Cancelled()) break;
    JoinedPath at = JoinManifestPath(e);
    if (!at.refusal.empty()) continue;  // refused paths are never written
    LocalSide mine = index.Find(at.rel);
    if (!mine.present) continue;
    if (e.status == "deleted") {
      out.push_back({e.path, mine.hash, "", "remote_deleted"});
    } else if (mine.left_out || (!mine.hash.empty() && mine.hash != e.hash)) {
      out.push_back({e.path, mine.hash, e.hash, "both_modified"});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const vocab::FileConflict& a, const vocab::FileConflict& b) { return a.path < b.path; });
  return out;
}

base::Result<FileRestoreReport> RestoreManifest(const platform::CancelToken& ctx, const std::string& root,
                                                const vocab::FileManifestPayload* incoming, vocab::BlobStore* blobs,
                                                const RestoreOptions& opts) {
  if (incoming == nullptr) return base::Error::New("syncv1/files: 该设备尚未上报文件清单", "no_manifest");
  if (base::Error e = platform::MkdirAll(root, 0755)) return e;
  auto dir = platform::Beneath::Open(root);
  if (!dir.ok()) return dir.error();
  FileRestoreReport report;
  report.root = dir->root();
  report.baseline_kind = incoming->baseline_kind;
  const auto& files = incoming->files;
  std::vector<JoinedPath> joined;
  std::map<std::string, int> seen;
  for (const auto& e : files) {
    joined.push_back(JoinManifestPath(e));
    if (!joined.back().rel.empty()) ++seen[joined.back().rel];
  }
  std::vector<EntryPlan> plans;
  std::vector<BlobPrefetch::Want> wants;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (base::Error c = ctx.Err()) return c;
    plans.push_back(PlanEntry(opts, blobs, files[i], joined[i], !joined[i].rel.empty() && seen[joined[i].rel] > 1));
    EntryPlan& plan = plans.back();
    if (plan.kind == EntryPlan::Kind::kChunked) plan = PlanChunked(ctx, opts, files[i]);
    if (plan.kind == EntryPlan::Kind::kBlob) wants.push_back({files[i].hash, files[i].size, nullptr});
    if (plan.kind == EntryPlan::Kind::kChunked && !plan.chunks_mismatch) {
      for (const auto& c : plan.chunks.chunks) wants.push_back({c.hash, c.size, opts.Chunks->Store()});
    }
  }
  DiskWriter disk(*dir, opts.Modes(), &report);
  BlobPrefetch fetched(ctx, blobs, std::move(wants));
  Restorer restorer(ctx, opts, &fetched, &disk);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (base::Error c = ctx.Err()) {
      disk.Stop();
      return c;
    }
    restorer.Entry(files[i], joined[i], plans[i]);
  }
  disk.Finish();
  return report;
}

}  // namespace filesync
