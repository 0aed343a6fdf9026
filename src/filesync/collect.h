// Collecting a folder into file-manifest entries: the walk under the exclude
// rules, the content sniffing that keeps private keys on this machine, and
// the upload of each file's content as one blob or a chunk plan.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "changes/exclude.h"
#include "platform/beneath.h"
#include "platform/cancel.h"
#include "vocab/blob_records.h"
#include "vocab/manifest.h"

namespace filesync {

struct CollectOptions {
  int64_t MaxFileBytes = 0;   // largest file sent as one blob (262144)
  int64_t MaxFiles = 0;       // entries after which collection stops (20000)
  int64_t MaxTotalBytes = 0;  // entry bytes after which collection stops (512 MiB)
  int ChunkBytes = 0;         // chunk size of chunk plans (262144)
  int64_t ChunkMaxBytes = 0;  // largest file sent as a chunk plan (16 MiB)
  bool EnableChunks = false;
  std::shared_ptr<const changes::ExcludeSet> Excludes;  // a fresh default set when absent
  std::vector<std::string> UntrackedAllow;              // empty allows every untracked file

  // A copy with the defaults filled in for zero or negative limits.
  CollectOptions WithDefaults() const;
  // An untracked file passes UntrackedAllow.
  bool UntrackedAllowed(std::string_view rel) const;
};

// The limits of push and of the local side of pull, chunks on.
CollectOptions DefaultCollectOptions();

struct ExcludedPath {
  std::string path;  // a folder ends in "/"; an unreadable walk path is absolute
  std::string rule;
  std::string reason;
  std::string cls;  // a SecretClass, or empty
};

struct FileScanResult {
  std::string root;
  std::vector<vocab::FileEntry> entries;  // sorted by path
  int64_t total_bytes = 0;
  std::vector<ExcludedPath> excluded;  // in the order met
  int oversized = 0;                   // files whose content was not sent
  int chunked = 0;                     // files sent as chunk plans
  bool truncated = false;              // a file-count or total-size limit stopped the collection

  // Excluded paths by rule name.
  std::map<std::string, int> ExcludedByRule() const;
};

// The collector's own rule names and texts.
inline constexpr std::string_view kRuleUnreadable = "unreadable";
inline constexpr std::string_view kRuleNonRegular = "non-regular";
inline constexpr std::string_view kRuleCredentialFile = "credential-file";
inline constexpr std::string_view kRuleCredentialDir = "credential-dir";
inline constexpr std::string_view kRuleHiddenName = "hidden-characters";
inline constexpr std::string_view kReasonHiddenName =
    "名字里有控制字符或双向文字控制符，显示出来会像另一个名字，不跨设备同步";
inline constexpr std::string_view kReasonNonRegular = "非普通文件（符号链接/设备/套接字），不参与内容同步";

// The error of a file the content sniffing left out (already recorded in
// the result); callers pass over it.
base::Error ErrExcludedByContent();
bool IsExcludedByContent(const base::Error& e);

// Collects one file. The content is read once, bounded, and the same bytes
// are sniffed for key material, hashed and uploaded, so what is recorded is
// exactly what was sent. `opts` must have its defaults filled in.
base::Result<vocab::FileEntry> CollectEntry(const platform::CancelToken& ctx, const platform::Beneath& root,
                                            const std::string& rel, const std::string& status,
                                            const CollectOptions& opts, vocab::BlobStore* store,
                                            FileScanResult* result);

// Walks the whole folder (no link followed) into entries with status
// "untracked".
base::Result<FileScanResult> CollectTree(const platform::CancelToken& ctx, const std::string& root,
                                         vocab::BlobStore* store, const CollectOptions& opts);

// The part file an interrupted restore left beside its target: never
// collected (recorded under the rule "restore-leftover").
bool IsRestoreLeftover(std::string_view rel);

// A path whose name holds control or bidi characters is left out (and
// recorded) before any rule: another device would show it as another name.
bool ExcludedForName(const std::string& rel, bool is_dir, FileScanResult* result);

// Checks one path against the rules (ExcludedForName first) and, on a
// match, records it.
bool ExcludedByRules(const CollectOptions& opts, const std::string& rel, const std::string& abs, bool is_dir,
                     int64_t size, FileScanResult* result);

}  // namespace filesync
