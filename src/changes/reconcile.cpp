/*
 * Checks a task's change list against what happened on disk, and fills gaps in it. The Reconcile
 * functions gather paths that moved or were touched but are not listed, drop those with an
 * innocent explanation, and word the rest as one note; an empty string means nothing to report.
 * The other half adds entries found by comparing the folder before and after: ListFolderComparison
 * when no diff was available, MergeScannedArtifacts beside an existing one. Both sides rely on the
 * TaskBaseline for what the task itself wrote and what files held at the start.
 */
#include "changes/reconcile.h"

#include <algorithm>
#include <set>

#include "changes/content_filter.h"
#include "changes/file_diff.h"
#include "changes/git_helpers.h"
#include "changes/safe_fs.h"
#include "gateway/blobs.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "vocab/artifact_kind.h"

namespace changes {

namespace {

constexpr std::string_view kNoteHead =
    "DIFF_RECONCILIATION_FAILED：这条任务的改动清单与磁盘对不上 —— 下面这些文件在任务期间被写过，而屏幕上那份 diff "
    "里没有它们：";

std::set<std::string> Listed(const vocab::ChangeSet& cs) {
  std::set<std::string> out;
  if (cs.files)
    for (const auto& f : *cs.files) out.insert(f.path);
  return out;
}

// A private file holding `data`, removed when this goes away.
class TempInput {
 public:
  // path_ is set only once the data is written and the file closed, so an empty path() tells the
  // caller that any step failed.
  explicit TempInput(const std::string& data) {
    base::Result<platform::File> file = platform::MakeTempFile(platform::TempDir(), "vt-checkignore-");
    if (!file.ok()) return;
    const bool written = file->Write(data).ok() && file->Close().ok();
    if (written) path_ = file->path();
    else (void)platform::RemoveFile(file->path());
  }
  ~TempInput() {
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Taken by value because it is sorted here. At most ten paths are spelled out: 13 missing files
// give ten names and a count of 3 more.
std::string ReconciliationNote(std::vector<std::string> missing) {
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  std::string out(kNoteHead);
  std::size_t shown = std::min<std::size_t>(missing.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += "、";
    out += missing[i];
  }
  if (missing.size() > 10) out += "、…还有 " + std::to_string(missing.size() - 10) + " 个";
  return out;
}

std::vector<std::string> MovedPaths(const StampTable& before, const StampTable& after) {
  // Both tables are in path order: one pass through the two sees every
  // path of either.
  std::vector<std::string> moved;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    // A table that has run out counts as larger, so the rest of the other is drained. With a, b, d
    // before and a changed a, b, c after, the result is a, c, d.
    const int order = a == after.end() ? -1 : b == before.end() ? 1 : b->first.compare(a->first);
    if (order < 0) {
      moved.push_back((b++)->first);  // gone
    } else if (order > 0) {
      moved.push_back((a++)->first);  // new
    } else {
      if (!(a->second == b->second)) moved.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return moved;
}

std::string ReconcileTaskDiff(const Ctx& ctx, TaskBaseline& base, const StampTable* before, const StampTable* after,
                              const vocab::ChangeSet& cs) {
  // Without a baseline, or with a list that is unavailable or cut short, an absent path proves
  // nothing, so no note is made.
  if (!base.present() || !cs.unavailable.empty() || cs.truncated) return {};
  // Without both tables there is nothing to compare, so the recorded touches are used instead.
  if (!before || !after) return ReconcileTouched(base, cs);
  return ReconcileMoved(ctx, base, MovedPaths(*before, *after), cs);
}

std::string ReconcileMoved(const Ctx& ctx, TaskBaseline& base, const std::vector<std::string>& moved,
                           const vocab::ChangeSet& cs) {
  if (!base.present() || !cs.unavailable.empty() || cs.truncated) return {};
  std::set<std::string> listed = Listed(cs);
  std::set<std::string> actor = base.ActorRel();
  const bool actorOK = base.ActorOK();
  std::vector<std::string> unlisted;
  for (const auto& p : moved) {
    if (NotUserContent(p) || listed.count(p)) continue;
    // When ActorOK() holds, only paths in the actor's set can be blamed on this task; otherwise
    // every moved path stays in.
    if (actorOK && !actor.count(p)) continue;
    unlisted.push_back(p);
  }
  // A file may have a new stamp but its old bytes. The remaining paths are asked about in one
  // call, after the cheap filters have shortened the list.
  const std::set<std::string> same = base.SameAsBaselineOf(unlisted);
  std::vector<std::string> missing;
  for (const auto& p : unlisted) {
    if (!same.count(p)) missing.push_back(p);
  }
  std::sort(missing.begin(), missing.end());
  // Last, because it starts a git process; by now the list is as short as it can get.
  if (base.IsGit()) missing = DropGitIgnored(ctx, base.GitSetupUsed(), base.Dir(), missing);
  return ReconciliationNote(std::move(missing));
}

// Judges by the state recorded for each touched path, existed and at0, against the disk now, so it
// needs no folder tables.
std::string ReconcileTouched(TaskBaseline& base, const vocab::ChangeSet& cs) {
  FsBaseline* fsb = base.Fs();
  if (!fsb || !fsb->touched()) return {};
  auto touched = fsb->touched()->Snapshot();
  if (touched.empty()) return {};
  std::set<std::string> listed = Listed(cs);
  std::set<std::string> actor = base.ActorRel();
  const bool actorOK = base.ActorOK();
  std::vector<std::string> missing;
  for (const auto& [rel, t] : touched) {
    if (listed.count(rel) || NotUserContent(rel)) continue;
    if (actorOK && !actor.count(rel)) continue;
    FileState now = StateBeneath(base.Dir(), rel);
    // Something that is not a regular file, such as a folder now at that path, counts as absent.
    bool exists = now.exists && now.regular;
    // Made and removed again within the task: nothing remains to list.
    if (!exists && !t.existed) continue;
    if (exists != t.existed || !now.entry.SameStamp(t.at0)) missing.push_back(rel);
  }
  return ReconciliationNote(std::move(missing));
}

// Asks git which paths are ignored and returns the others in their given order. If the input file
// cannot be made, or git prints nothing, all paths are kept, so a failure leads to a longer note,
// not a silent gap.
std::vector<std::string> DropGitIgnored(const Ctx& ctx, const GitSetup& setup, const std::string& dir,
                                        const std::vector<std::string>& paths) {
  if (paths.empty()) return paths;
  std::string input;
  for (const auto& p : paths) input += p + "\n";
  TempInput in(input);
  if (in.path().empty()) return paths;
  GitRequest req;
  req.dir = dir;
  req.args = {"check-ignore", "--stdin"};
  req.stdin_path = in.path();
  // The exit status is not consulted: check-ignore also exits nonzero when simply no path is
  // ignored.
  GitResult r = RunGit(WithTimeout(ctx, std::chrono::seconds(10)), setup, req);
  std::vector<std::string> ignored = SplitPaths(r.out);
  std::set<std::string> drop(ignored.begin(), ignored.end());
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (!drop.count(p)) out.push_back(p);
  return out;
}

// Fills in counts and hunk for an entry that has none yet, and leaves it alone if it already has
// any, is binary, or is not a regular file below dir. base may be null.
void FillScannedHunk(vocab::FileChange* f, const std::string& dir, TaskBaseline* base) {
  if (!f || dir.empty() || f->added || f->deleted || f->binary || !f->hunk.empty()) return;
  std::string rel;
  if (!CleanRel(f->path, &rel)) return;
  FileState st = StateBeneath(dir, rel);
  if (!st.exists || !st.regular) return;
  // Without a usable snapshot the old side stays null, and the file is compared as if it were new.
  DiffSide old_side = DiffSide::Null();
  // The change set that was just made compared a file dirty before the
  // task with the same snapshot; while the file is as it was then, that
  // comparison stands.
  const DiffOutcome* made = nullptr;
  if (base && base->present()) {
    Preimage pre = base->PreimageFor(rel);
    if (pre.ok()) {
      old_side = DiffSide::Ours(pre.file);
      made = base->SnapshotDiffOf(rel, st);
    }
  }
  GitSetup setup = base ? base->GitSetupUsed() : GitSetup{};
  DiffOutcome d = made ? *made
                       : DiffSides(WithTimeout(Ctx{}, std::chrono::seconds(5)), setup, old_side,
                                   DiffSide::InWorkspace(dir, rel), true);
  if (d.compared) {
    if (d.stat.binary) {
      f->binary = true;
      return;
    }
    // The counts are 64 bits wide and the fields are int, so larger values stop at INT32_MAX
    // instead of wrapping.
    f->added = static_cast<int>(std::min<int64_t>(d.stat.added, INT32_MAX));
    f->deleted = static_cast<int>(std::min<int64_t>(d.stat.deleted, INT32_MAX));
    f->hunk = d.hunk;
  }
  // With no counts and no hunk so far, the file's lines are counted as added. An empty file has
  // none and stays at zero.
  if (f->added || f->deleted || !f->hunk.empty() || st.entry.Size == 0) return;
  auto fd = OpenBeneath(dir, rel);
  if (!fd.ok()) return;
  LineCount lc = CountLinesFile(*fd);
  if (!lc.ok) return;
  if (lc.binary) f->binary = true;
  else f->added = static_cast<int>(std::min<int64_t>(lc.lines, INT32_MAX));
}

int ListFolderComparison(vocab::ChangeSet* cs, const std::vector<vocab::FileChange>& scanned,
                         const std::vector<std::string>& moved, const StampTable& after) {
  // Acts only when the diff itself was unavailable; otherwise the list is left untouched.
  if (!cs || cs->unavailable.empty()) return 0;
  if (!cs->files) cs->files.emplace();
  std::set<std::string> listed = Listed(*cs);
  int added = 0;
  auto add = [&](vocab::FileChange f) {
    // The insert both tests and records the path, so one found in scanned and moved, or twice in
    // either, is added once.
    if (NotUserContent(f.path) || !listed.insert(f.path).second) return;
    cs->files->push_back(std::move(f));
    ++added;
  };
  for (const auto& f : scanned) add(f);
  for (const auto& p : moved) {
    // A path still in after exists, so only those that vanished get the deletion note here.
    if (after.count(p) != 0) continue;
    vocab::FileChange f;
    f.path = p;
    f.baseline_note = "这一趟没了的文件（出自执行前后的目录对比）";
    add(std::move(f));
  }
  OrderAndCap(cs);
  return added;
}

// Adds scanned files the diff did not list, if they are viewable, have an artifact kind or were
// written by the task, and returns how many. base may be null; then nothing is attributed to the
// task.
int MergeScannedArtifacts(vocab::ChangeSet* cs, const std::vector<vocab::FileChange>& scanned, const std::string& dir,
                          TaskBaseline* base) {
  if (!cs) return 0;
  if (!cs->files) cs->files.emplace();
  std::set<std::string> listed;
  // Device and inode pairs catch a listed file that turns up again under another name, such as a
  // hard link.
  std::set<std::pair<uint64_t, uint64_t>> ids;
  auto noteID = [&](const std::string& path) {
    std::string rel;
    if (!CleanRel(path, &rel)) return;
    FileState st = StateBeneath(dir, rel);
    uint64_t dev = 0, ino = 0;
    if (st.exists && FileIdentity(st, &dev, &ino)) ids.insert({dev, ino});
  };
  for (const auto& f : *cs->files) {
    listed.insert(f.path);
    noteID(f.path);
  }
  // Files with an artifact kind go first, so that the limit of 40 cuts off the others before them.
  std::vector<vocab::FileChange> order;
  for (const auto& f : scanned)
    if (!vocab::ArtifactKindOf(f.path).empty()) order.push_back(f);
  for (const auto& f : scanned)
    if (vocab::ArtifactKindOf(f.path).empty()) order.push_back(f);
  std::set<std::string> actor = base ? base->ActorRel() : std::set<std::string>{};
  // Whether a file still holds its content of the start is asked for all
  // the candidates at once: one dirty or untracked before the task against
  // its snapshot, a tracked one against the index. A file written again
  // with the bytes it held is no change.
  auto candidate = [&](const vocab::FileChange& f) {
    const bool actorWrite = base && base->present() && actor.count(f.path);
    return (gateway::IsViewableArtifact(f.path) || !vocab::ArtifactKindOf(f.path).empty() || actorWrite) &&
           !listed.count(f.path);
  };
  std::set<std::string> unchanged;
  if (base && base->present()) {
    std::vector<std::string> ask;
    for (const auto& f : order) {
      if (candidate(f)) ask.push_back(f.path);
    }
    unchanged = base->SameAsBaselineOf(ask);
  }
  int added = 0;
  for (auto f : order) {
    const bool actorWrite = base && base->present() && actor.count(f.path);
    // Tested again because listed grows during this loop, which stops a path scanned twice from
    // being added twice.
    if (!candidate(f)) continue;
    std::string rel;
    if (CleanRel(f.path, &rel)) {
      FileState st = StateBeneath(dir, rel);
      uint64_t dev = 0, ino = 0;
      if (st.exists && FileIdentity(st, &dev, &ino) && ids.count({dev, ino})) continue;
    }
    if (unchanged.count(f.path)) continue;
    // The limit covers entries already listed: with 38 present, two are added and a third sets
    // truncated. It is tested after the filters, so truncated means that a real entry was left
    // out.
    if (cs->files->size() >= 40) {
      cs->truncated = true;
      break;
    }
    FillScannedHunk(&f, dir, base);
    if (actorWrite) {
      // Only a write reported by the task itself is attributed to it; a change merely seen between
      // the two scans could be anyone's. An existing note is kept in both cases.
      f.attributed = true;
      if (f.baseline_note.empty()) {
        f.baseline_note = "这条任务的 Runtime 自己报过写入它；git 没列出来（多半被 .gitignore 排除），所以只有文件清单、没有逐行改动";
      }
    } else {
      f.attributed = false;
      if (f.baseline_note.empty()) {
        f.baseline_note = "出自执行前后的目录对比，不是这条任务自己报的写入 —— 它在任务期间变过，但说不出是谁改的";
      }
    }
    listed.insert(f.path);
    noteID(f.path);
    cs->files->push_back(std::move(f));
    ++added;
  }
  return added;
}

}  // namespace changes
