#include "filesync/commands.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>

#include "filesync/chunks.h"
#include "filesync/restore.h"
#include "gateway/blobs.h"
#include "gateway/client.h"
#include "gateway/workspace_ops.h"
#include "platform/file.h"

namespace filesync {
namespace {

constexpr std::size_t kListShown = 8;

std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string Short(const std::string& sha) { return sha.substr(0, std::min<std::size_t>(8, sha.size())); }

// The first eight items, one a line, and how many more there are.
std::string ListLines(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kListShown; ++i) out += "     " + items[i] + "\n";
  if (items.size() > kListShown) out += "     …… 另有 " + std::to_string(items.size() - kListShown) + " 项\n";
  return out;
}

// Chunked files whose plan key the gateway did not keep: another device
// cannot put them back together.
int ChunkedWithoutPlan(const platform::CancelToken& ctx, gateway::Client& client, const front::Config& cfg,
                       const vocab::FileManifestPayload& posted) {
  std::set<std::string> chunked;
  for (const auto& e : posted.files) {
    if (e.chunked) chunked.insert(e.path);
  }
  if (chunked.empty()) return 0;
  auto back = gateway::GetManifest(client, ctx, cfg.device);
  if (!back.ok() || !back->manifest) return 0;
  int n = 0;
  for (const auto& e : back->manifest->files) {
    if (chunked.count(e.path) != 0 && e.chunk_plan.empty()) ++n;
  }
  return n;
}

// The blobs the gateway holds for this device's last manifest: the content
// of each file sent whole and the plan of each file sent in chunks (stored
// after its chunks). A push leaves them out; nothing else is assumed.
class KnownBlobs : public vocab::BlobStore {
 public:
  KnownBlobs(vocab::BlobStore& inner, std::set<std::string> known) : inner_(inner), known_(std::move(known)) {}
  base::Result<std::string> GetBlob(const platform::CancelToken& ctx, const std::string& key) override {
    return inner_.GetBlob(ctx, key);
  }
  base::Error PutBlob(const platform::CancelToken& ctx, const std::string& key, std::string_view bytes) override {
    if (Holds(key)) return {};
    return inner_.PutBlob(ctx, key, bytes);
  }
  bool Holds(const std::string& key) const override { return known_.count(key) != 0; }

 private:
  vocab::BlobStore& inner_;
  const std::set<std::string> known_;
};

std::set<std::string> LastPushedBlobs(const platform::CancelToken& ctx, gateway::Client& client,
                                      const front::Config& cfg) {
  std::set<std::string> known;
  auto last = gateway::GetManifest(client, ctx, cfg.device);
  if (!last.ok() || !last->manifest) return known;
  for (const auto& e : last->manifest->files) {
    if (e.status == "deleted") continue;
    if (e.chunked) {
      if (IsContentKey(e.chunk_plan)) known.insert(e.chunk_plan);
    } else if (e.skipped.empty() && IsContentKey(e.hash)) {
      known.insert(e.hash);
    }
  }
  return known;
}

std::string ExcludedSummary(const FileScanResult& scan) {
  if (scan.excluded.empty()) return "";
  std::string out = "  排除 " + std::to_string(scan.excluded.size()) + " 项：";
  for (const auto& [rule, n] : scan.ExcludedByRule()) out += rule + "×" + std::to_string(n) + " ";
  return out + "\n";
}

}  // namespace

base::Result<PullLocal> CollectLocalSide(const platform::CancelToken& ctx, const vocab::FileManifestPayload& incoming,
                                         const std::string& folder, std::ostream& out) {
  const CollectOptions opts = DefaultCollectOptions();
  std::unique_ptr<FileBaseline> baseline;
  if (incoming.baseline_kind == kKindGit) {
    baseline = SelectFileBaseline(ctx, nullptr, folder, opts);
    if (baseline->Kind() != kKindGit) {
      out << "  ⚠️ 远端是 git 差异清单，而本机这个目录不是可用的 git 仓库：无法判断本地文件是「没动过」还是「改过了」，"
             "多数条目会被保守地判成冲突并跳过。让源设备用 `push --full` 传一份全量清单，或把本机这个目录也变成同一个仓库。\n";
    }
  } else {
    baseline = NewNoGitBaseline(nullptr, opts);
  }
  auto collected = baseline->CollectDetailed(ctx, folder, 0);
  if (!collected.ok()) return collected.error();
  PullLocal local;
  local.collected = std::move(*collected);
  // Without the list of tracked files every file the manifest leaves out
  // is compared on disk: more conflicts, never a lost file.
  if (baseline->Kind() == kKindGit) {
    if (auto tracked = GitTrackedFiles(ctx, folder); tracked.ok()) local.unchanged = std::move(*tracked);
  }
  return local;
}

namespace {

void WarnOnCommitMismatch(const platform::CancelToken& ctx, const vocab::FileManifestPayload& incoming,
                          const std::string& folder, std::ostream& out) {
  if (incoming.baseline_kind != kKindGit || incoming.commit_sha.empty()) return;
  auto head = GitHeadSHA(ctx, folder);
  std::string local = head.ok() ? *head : "";
  if (head.ok() && local == incoming.commit_sha) return;
  out << "  ⚠️ 基线不一致：清单基于 commit " << Short(incoming.commit_sha) << "，本机 HEAD 是 " << Short(local)
      << "；\n"
      << "     差异是相对各自基线算的，还原结果需要你自己复核\n";
}

void ReportConflicts(const platform::CancelToken& ctx, gateway::Client& client, const std::string& source,
                     const std::vector<vocab::FileConflict>& conflicts, std::ostream& out) {
  if (conflicts.empty()) return;
  out << "  ⚠️ " << conflicts.size() << " 个路径两端都改过，本地版本原样保留，需要你自己裁决：\n";
  for (const auto& c : conflicts) out << "     " << c.path << "（" << c.kind << "）\n";
  auto raised = gateway::ReportConflicts(client, ctx, source, conflicts);
  if (!raised.ok()) {
    out << "  ⚠️ 冲突没能同步到手机/Desktop（本机文件不受影响）: " << raised.error().message() << "\n";
  } else if (*raised <= 0) {
    out << "  ↑ 这些冲突你之前已经裁决过，不再重复打扰\n";
  } else {
    out << "  ↑ 已在手机与 Desktop 上提出 " << *raised << " 条待裁决\n";
  }
}

}  // namespace

base::Error MustDir(const std::string& folder) {
  auto st = platform::StatPath(folder);
  if (!st.ok()) return st.error().Wrap("工作目录不可用 " + folder);
  if (st->kind != platform::EntryKind::kDir) return base::Error::New(folder + " 不是目录");
  return {};
}

ChosenBaseline ChooseBaseline(const platform::CancelToken& ctx, vocab::BlobStore* blobs, const std::string& folder,
                              bool full, const CollectOptions& opts) {
  ChosenBaseline out;
  if (full) {
    out.baseline = NewNoGitBaseline(blobs, opts.WithDefaults());
    out.note = "--full 强制全量";
    return out;
  }
  out.baseline = SelectFileBaseline(ctx, blobs, folder, opts);
  if (out.baseline->Kind() == kKindGit) {
    auto head = GitHeadSHA(ctx, folder);
    out.note = "以 HEAD " + (head.ok() ? Short(*head) : std::string()) + " 为基线，只传差异";
  } else if (!FileGitAvailable()) {
    out.note = "本机没有 git，只能全量";
  } else if (IsGitRepo(ctx, folder)) {
    out.note = "仓库还没有任何提交，没有可用的基线 commit";
  } else {
    out.note = "不是 git 仓库，只能全量";
  }
  return out;
}

std::string CredentialNotice(const FileScanResult& scan) {
  std::vector<std::string> items;
  for (const auto& x : scan.excluded) {
    if (x.rule != kRuleCredentialFile && x.rule != kRuleCredentialDir) continue;
    items.push_back(x.cls.empty() ? x.path : x.path + "  [" + x.cls + "]");
  }
  if (items.empty()) return "";
  std::string out = "  🔑 以下 " + std::to_string(items.size()) + " 项是凭据或密钥材料，**没有**同步：\n";
  out += ListLines(std::move(items));
  out += "     换设备后请在目标机器上自行准备它们。.env.example 这类模板文件是放行的。\n";
  out += "     （私钥与密钥材料永远不同步；令牌一类将来可能放开，那条线还没划）\n";
  return out;
}

std::string OversizedNotice(const FileScanResult& scan) {
  if (scan.oversized < 1) return "";
  std::vector<std::string> items;
  for (const auto& e : scan.entries) {
    if (e.skipped.empty() || e.chunked) continue;
    items.push_back(e.path + "（" + OneDecimal(static_cast<double>(e.size) / 1048576.0) + " MiB）—— " + e.skipped);
  }
  std::string out = "  ⚠️ 有 " + std::to_string(scan.oversized) + " 个文件**只记了清单，内容一个字节都没传**：\n";
  out += ListLines(std::move(items));
  out += "     它们在目标设备上 pull 下来会是空的或旧的，而上面那个文件数把它们算进去了。\n";
  if (scan.chunked > 0) {
    out += "     （另有 " + std::to_string(scan.chunked) + " 个超阈值文件走了分块传输，内容是全的）\n";
  }
  return out;
}

base::Error PushFiles(const platform::CancelToken& ctx, gateway::Client& client, const front::Config& cfg,
                      front::Io& io) {
  if (base::Error e = MustDir(cfg.path)) return e;
  std::ostream& out = io.out;
  out << "采集 " << cfg.path << " …\n" << std::flush;
  const CollectOptions opts = DefaultCollectOptions();
  gateway::HttpBlobs http(client);
  KnownBlobs blobs(http, LastPushedBlobs(ctx, client, cfg));
  ChosenBaseline chosen = ChooseBaseline(ctx, &blobs, cfg.path, cfg.full, opts);
  out << "基线 " << chosen.baseline->Kind() << "（" << chosen.note << "）\n" << std::flush;
  auto collected = chosen.baseline->CollectDetailed(ctx, cfg.path, 0);
  if (!collected.ok()) return collected.error().Wrap("采集失败");
  const vocab::FileManifestPayload& manifest = collected->manifest;
  const FileScanResult& scan = collected->scan;
  auto shards = gateway::PutManifest(client, ctx, manifest);
  if (!shards.ok()) return shards.error().Wrap("上报清单失败");
  if (int lost = ChunkedWithoutPlan(ctx, client, cfg, manifest); lost > 0) {
    out << "  ⚠️ " << lost << " 个文件的内容切块传上去了，但**服务端没有存下块清单的地址** —— \n"
        << "     对端 pull 的时候拼不回来。服务端版本太旧（不认得 chunk_plan 字段），\n"
        << "     升级服务端之后重跑一次 push 即可；在那之前这些文件当作没传。\n";
  }
  out << "✓ 已上报 " << scan.entries.size() << " " << (manifest.baseline_kind == kKindGit ? "处改动" : "个文件")
      << " / " << OneDecimal(static_cast<double>(scan.total_bytes) / 1024.0) << " KiB，清单 " << *shards << " 片\n";
  out << ExcludedSummary(scan) << CredentialNotice(scan) << OversizedNotice(scan);
  if (scan.truncated) out << "  ⚠️ 命中条目/总量上限，清单**不完整**——本次没有覆盖整个工作目录\n";
  return {};
}

base::Error PullFiles(const platform::CancelToken& ctx, gateway::Client& client, const front::Config& cfg,
                      front::Io& io) {
  if (base::Error e = MustDir(cfg.path)) return e;
  std::ostream& out = io.out;
  auto answer = gateway::GetManifest(client, ctx, cfg.from);
  if (!answer.ok()) return answer.error().Wrap("取清单失败");
  if (!answer->manifest) {
    return base::Error::New("取清单失败: syncv1/files: 该设备尚未上报文件清单（先在源设备上运行 push）", "no_manifest");
  }
  const vocab::FileManifestPayload& incoming = *answer->manifest;
  out << "源设备 " << answer->source_device << " · 基线 " << incoming.baseline_kind << " · 清单 " << incoming.files.size()
      << " 条\n"
      << std::flush;
  auto mine = CollectLocalSide(ctx, incoming, cfg.path, out);
  if (!mine.ok()) return mine.error().Wrap("采集本机现状失败");
  WarnOnCommitMismatch(ctx, incoming, cfg.path, out);
  auto conflicts = DetectFileConflicts(ctx, cfg.path, incoming, mine->State());
  if (base::Error c = ctx.Err()) return c;
  gateway::HttpBlobs blobs(client);
  BlobChunkTransfer chunks(&blobs, kDefaultChunkBytes);
  RestoreOptions opts;
  opts.Chunks = &chunks;
  for (const auto& c : conflicts) opts.SkipPaths[c.path] = "两端都改过（" + c.kind + "），未覆盖本地版本";
  auto report = RestoreManifest(ctx, cfg.path, &incoming, &blobs, opts);
  if (!report.ok()) return report.error().Wrap("还原失败");
  out << "✓ " << report->Summary() << "\n";
  ReportConflicts(ctx, client, answer->source_device, conflicts, out);
  for (const auto& s : report->skipped) out << "     跳过 " << s.path << "：" << s.reason << "\n";
  return {};
}

}  // namespace filesync
