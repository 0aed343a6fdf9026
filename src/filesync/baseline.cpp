/*
 * Lists a folder's files for a manifest, either as git's differences from the current commit or as
 * a walk of the whole tree. SelectFileBaseline probes git and picks the collector. The git
 * collector reads the commit hash, then the parsed status, turns each change into a step and hands
 * the steps to CollectSteps, which fills a scan. ManifestOf then copies that scan into the
 * payload, so both collectors return the same shape. The git queries go through GitRun, which puts
 * one time limit and one environment on them.
 */
#include "filesync/baseline.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "changes/safe_git.h"
#include "filesync/chunks.h"
#include "filesync/collect_steps.h"
#include "platform/process.h"
#include "vocab/text_util.h"

namespace filesync {
namespace {

constexpr auto kGitLimit = std::chrono::seconds(30);

// One git run in `folder`, at most 30 seconds; the error reads
// "git <args>: <cause>: <standard error>".
base::Result<std::string> GitRun(const platform::CancelToken& ctx, const std::string& folder,
                                 std::vector<std::string> args) {
  // Checked before the run so that a missing git has its own code, which GitHeadSHA passes on
  // instead of mistaking it for a folder without a commit.
  if (!FileGitAvailable()) return base::Error::New("syncv1/files: 未找到 git 可执行文件", "git_unavailable");
  changes::GitRequest req;
  req.dir = folder;
  req.args = std::move(args);
  // Without optional locks a status run does not compete for the index with a git command the user
  // has running. With prompts off git fails instead of waiting for input, and the C locale keeps
  // its messages untranslated.
  req.env = {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "LC_ALL=C"};
  changes::GitResult r = changes::RunGit(changes::WithTimeout(changes::Ctx{ctx, std::nullopt}, kGitLimit),
                                         changes::GitSetup{}, req);
  if (r.ok()) return std::move(r.out);
  return r.err.Wrap("git " + vocab::text::Join(req.args, " "));
}

base::Error NoCommitError() {
  return base::Error::New("syncv1/files: git 仓库尚无提交，无法用 commit 作基线", "no_commit");
}

// The folder's place below the top of its work tree ("" or ending in "/").
base::Result<std::string> GitPrefix(const platform::CancelToken& ctx, const std::string& folder) {
  auto out = GitRun(ctx, folder, {"rev-parse", "--show-prefix"});
  if (!out.ok()) return out.error();
  return std::string(vocab::text::TrimSpace(*out));
}

vocab::FileManifestPayload ManifestOf(std::string_view kind, const std::string& commit, const FileScanResult& scan) {
  vocab::FileManifestPayload m;
  m.baseline_kind = std::string(kind);
  m.commit_sha = commit;
  m.dirty = !scan.entries.empty();
  m.files = scan.entries;
  // A non-zero oversized count marks the manifest as incomplete even when the scan did not set its
  // own flag.
  m.truncated = scan.truncated || scan.oversized > 0;
  m.total_bytes = scan.total_bytes;
  return m;
}

// Works on a copy, so the limit of one collection never reaches the stored options: 1024 replaces
// MaxFileBytes for this call, while 0 or less keeps the stored or default value.
CollectOptions Effective(const CollectOptions& stored, int64_t max_single) {
  CollectOptions o = stored.WithDefaults();
  if (max_single > 0) o.MaxFileBytes = max_single;
  return o;
}

// Compares paths byte by byte, without regard to locale, so "B.txt" comes before "a.txt".
void SortEntries(std::vector<vocab::FileEntry>* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const vocab::FileEntry& a, const vocab::FileEntry& b) { return a.path < b.path; });
}

class NoGitBaseline : public FileBaseline {
 public:
  NoGitBaseline(vocab::BlobStore* blobs, CollectOptions opts) : blobs_(blobs), opts_(opts.WithDefaults()) {}

  base::Result<Collected> CollectDetailed(const platform::CancelToken& ctx, const std::string& root,
                                          int64_t max_single) override {
    auto scan = CollectTree(ctx, root, blobs_, Effective(opts_, max_single));
    if (!scan.ok()) return scan.error();
    Collected c;
    c.manifest = ManifestOf(kKindNone, "", *scan);
    // Moved only after ManifestOf has copied the entries; the other way round the manifest would
    // be built from an emptied scan.
    c.scan = std::move(*scan);
    return c;
  }
  std::string Kind() const override { return std::string(kKindNone); }

 private:
  vocab::BlobStore* blobs_;
  CollectOptions opts_;
};

class GitDiffBaseline : public FileBaseline {
 public:
  GitDiffBaseline(vocab::BlobStore* blobs, CollectOptions opts) : blobs_(blobs), opts_(opts.WithDefaults()) {}

  base::Result<Collected> CollectDetailed(const platform::CancelToken& ctx, const std::string& root,
                                          int64_t max_single) override {
    auto head = GitHeadSHA(ctx, root);
    if (!head.ok()) return head.error();
    auto changes = GitChanges(ctx, root);
    if (!changes.ok()) return changes.error();
    auto dir = platform::Beneath::Open(root);
    if (!dir.ok()) return dir.error();
    const CollectOptions opts = Effective(opts_, max_single);
    FileScanResult scan;
    scan.root = dir->root();
    WalkSteps steps;
    Walk(ctx, *dir, opts, *changes, &steps);
    // Walk returns early on cancellation without reporting it, so this check keeps a half-filled
    // step list from passing as a full set of changes.
    if (base::Error c = ctx.Err()) return c;
    if (base::Error err = CollectSteps(ctx, *dir, steps, opts, blobs_, &scan)) return err;
    // The steps follow git's order, with a rename's former path next to its new one; the manifest
    // is ordered by path.
    SortEntries(&scan.entries);
    Collected c;
    c.manifest = ManifestOf(kKindGit, *head, scan);
    c.scan = std::move(scan);
    return c;
  }
  std::string Kind() const override { return std::string(kKindGit); }

 private:
  static vocab::FileEntry Deleted(const std::string& path) {
    vocab::FileEntry e;
    e.path = path;
    e.status = "deleted";
    return e;
  }

  // git's changes in its order: a rename's former path first as deleted,
  // then each changed file examined, each path listed once.
  static void Walk(const platform::CancelToken& ctx, const platform::Beneath& dir, const CollectOptions& opts,
                   const std::vector<GitChange>& changes, WalkSteps* steps) {
    // Paths that already have their turn; excluded names are not entered here.
    std::set<std::string> claimed;
    for (const auto& ch : changes) {
      if (ctx.Cancelled()) return;
      steps->Limits();
      if (!ch.orig_path.empty() && !steps->ExcludedForName(ch.orig_path, false) &&
          claimed.insert(ch.orig_path).second) {
        steps->Entry(Deleted(ch.orig_path));
      }
      if (claimed.count(ch.path) != 0 || steps->ExcludedForName(ch.path, false)) continue;
      claimed.insert(ch.path);
      File(dir, opts, ch, steps);
    }
  }

  static void File(const platform::Beneath& dir, const CollectOptions& opts, const GitChange& ch, WalkSteps* steps) {
    auto st = dir.Stat(ch.path);
    // The disk can overrule git: a file that vanished after the status ran is listed as deleted,
    // not as unreadable. ENOTDIR is the same case one level up, as when "sub/x" was tracked and
    // "sub" is now a plain file.
    if (ch.status == "deleted" || (!st.ok() && (st.error().Is("not_found") || st.error().sys_errno() == ENOTDIR))) {
      steps->Entry(Deleted(ch.path));
      return;
    }
    if (!st.ok()) {
      steps->Exclude({ch.path, std::string(kRuleUnreadable), st.error().message(), ""});
      return;
    }
    if (st->kind == platform::EntryKind::kDir) return;  // a nested repository or submodule
    if (st->kind != platform::EntryKind::kFile) {
      steps->Exclude({ch.path, std::string(kRuleNonRegular), std::string(kReasonNonRegular), ""});
      return;
    }
    if (steps->ExcludedByRules(opts, ch.path, dir.root() + "/" + ch.path, false, st->size)) return;
    // The whitelist holds for untracked files only, and is asked after the general rules. A
    // tracked file that was changed needs no whitelisting.
    if (ch.status == "untracked" && !opts.UntrackedAllowed(ch.path)) {
      steps->Exclude({ch.path, "untracked-not-whitelisted", "未跟踪文件不在白名单内，不随基线同步", ""});
      return;
    }
    // The walk has no blob store at hand; content is dealt with when CollectSteps gets these steps
    // together with blobs_.
    steps->Collect(ch.path, ch.status);
  }

  vocab::BlobStore* blobs_;
  CollectOptions opts_;
};

}  // namespace

std::vector<GitChange> ParseGitPorcelainZ(std::string_view out) {
  std::vector<std::string_view> records = vocab::text::Split(out, '\0');
  std::vector<GitChange> changes;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view r = records[i];
    // The shortest real record is two status letters, a space and a one-byte path. This also drops
    // the empty piece after the final NUL.
    if (r.size() < 4) continue;
    GitChange c;
    c.xy = std::string(r.substr(0, 2));
    c.path = ForwardSlashes(r.substr(3));
    if (c.xy == "??") {
      c.status = "untracked";
    } else if (c.xy.find_first_of("RC") != std::string::npos) {
      // Tested before 'D', so "RD" becomes modified and keeps its former path; File then finds the
      // new path missing and lists it as deleted.
      c.status = "modified";
      // With -z the former path follows as a record of its own and must be consumed here.
      // Otherwise "from.txt" would be read as a change with letters "fr" and path "m.txt".
      if (i + 1 < records.size()) c.orig_path = ForwardSlashes(records[++i]);
    } else if (c.xy.find('D') != std::string::npos) {
      c.status = "deleted";
    } else {
      // Takes in the remaining letters, so a newly added file ("A ") also counts as modified.
      c.status = "modified";
    }
    changes.push_back(std::move(c));
  }
  return changes;
}

bool FileGitAvailable() {
  const char* path = std::getenv("PATH");
  return platform::LookPath("git", path == nullptr ? "" : path).ok();
}

bool IsGitRepo(const platform::CancelToken& ctx, const std::string& folder) {
  auto out = GitRun(ctx, folder, {"rev-parse", "--is-inside-work-tree"});
  // Both tests are needed: inside the .git folder the command succeeds but prints "false". A
  // failed run also counts as no.
  return out.ok() && vocab::text::TrimSpace(*out) == "true";
}

base::Result<std::string> GitHeadSHA(const platform::CancelToken& ctx, const std::string& folder) {
  auto out = GitRun(ctx, folder, {"rev-parse", "HEAD"});
  if (out.ok()) {
    std::string sha(vocab::text::TrimSpace(*out));
    if (sha.empty()) return NoCommitError();
    return sha;
  }
  if (out.error().Is("git_unavailable")) return out.error();
  // git fails in the same way outside a repository and in one without commits, so a second query
  // tells the two apart.
  if (!IsGitRepo(ctx, folder)) return base::Error::New("syncv1/files: 目录不是 git 仓库", "not_repo");
  return NoCommitError();
}

base::Result<std::vector<GitChange>> GitChanges(const platform::CancelToken& ctx, const std::string& folder) {
  auto prefix = GitPrefix(ctx, folder);
  if (!prefix.ok()) return prefix.error();
  // Listing all untracked files names each file of a new folder, where git would otherwise give
  // just the folder. With -z paths come unquoted, and "." keeps the status to this folder.
  auto out = GitRun(ctx, folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
  if (!out.ok()) return out.error();
  // git names paths from the top of the work tree; the manifest names them
  // from the workspace folder, which may lie below it.
  auto below = [&](std::string& p) {
    // With prefix "app/", "app/a.txt" becomes "a.txt" and "other/b.txt" is refused. At the top of
    // the work tree the prefix is empty and paths pass unchanged.
    if (p.compare(0, prefix->size(), *prefix) != 0) return false;
    p.erase(0, prefix->size());
    return !p.empty();
  };
  std::vector<GitChange> changes;
  for (auto& c : ParseGitPorcelainZ(*out)) {
    if (!below(c.path)) continue;
    // A file moved in from outside the folder keeps its new path but loses the former one, which
    // has no name relative to this folder.
    if (!c.orig_path.empty() && !below(c.orig_path)) c.orig_path.clear();
    changes.push_back(std::move(c));
  }
  return changes;
}

base::Result<std::set<std::string>> GitTrackedFiles(const platform::CancelToken& ctx, const std::string& folder) {
  // Unlike status, ls-files prints paths relative to the folder it runs in, so no prefix is cut
  // off. A path in a merge conflict is printed once per stage, and the set folds those into one.
  auto out = GitRun(ctx, folder, {"ls-files", "-z", "--cached", "--", "."});
  if (!out.ok()) return out.error();
  std::set<std::string> tracked;
  for (std::string_view p : vocab::text::Split(*out, '\0')) {
    if (!p.empty()) tracked.insert(ForwardSlashes(p));
  }
  return tracked;
}

std::unique_ptr<FileBaseline> NewNoGitBaseline(vocab::BlobStore* blobs, const CollectOptions& opts) {
  return std::make_unique<NoGitBaseline>(blobs, opts);
}

std::unique_ptr<FileBaseline> SelectFileBaseline(const platform::CancelToken& ctx, vocab::BlobStore* blobs,
                                                 const std::string& root, const CollectOptions& opts) {
  // Any failing probe leads to the whole tree, not to an error. The hash found here is not kept:
  // the git collector asks again when it collects, so a commit made in between is picked up.
  if (FileGitAvailable() && IsGitRepo(ctx, root) && GitHeadSHA(ctx, root).ok()) {
    return std::make_unique<GitDiffBaseline>(blobs, opts);
  }
  return std::make_unique<NoGitBaseline>(blobs, opts);
}

}  // namespace filesync
