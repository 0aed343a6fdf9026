/*
 * Works out what a task changed in a plain folder by comparing its files with an earlier recorded
 * state. Delta collects candidates from the paths noted as touched and, once the background index
 * has a table and rewalking is worth it, from a rewalk compared with that table. Cands keeps the
 * first entry for a path, so the touched paths go in first. Lister then turns the sorted
 * candidates into line diffs, or into notes about size where no snapshot exists, until a limit on
 * files, hunk bytes or time cuts the work short and marks the result truncated.
 */
#include "changes/fs_baseline.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>

#include "changes/content_filter.h"
#include "changes/file_diff.h"
#include "changes/folder_diff.h"
#include "changes/scan.h"

namespace changes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoBaseline = "没有任务基线，算不出这条任务的改动";

// Caps only the upper end: 3000000000 becomes 2147483647.
int ClampInt(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Wording for a change that is real although its diff has no lines, such as creating an empty file
// or a pure rename. Other kinds give an empty string, which JoinNote leaves out.
std::string EmptyEventNote(char kind, const FsEntry& start, const FsEntry& cur) {
  switch (kind) {
    case kKindAdded: return "新建（" + HumanBytes(cur.Size) + "，无文本行）";
    case kKindDeleted: return "已删除（原 " + HumanBytes(start.Size) + "，无文本行）";
    case kKindRenamed: return "只改了名字，内容没变";
    default: return {};
  }
}

}  // namespace

std::string JoinNote(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "；" + b;
}

FsDelta NoBaselineDelta() {
  FsDelta d;
  d.unavailable = std::string(kNoBaseline);
  return d;
}

std::shared_ptr<FsBaseline> FsBaseline::New(const std::string& dir, const Limits& limits, const GitSetup& git,
                                            const PreimageOptions& store_opts) {
  auto start = Clock::now();
  std::shared_ptr<FsBaseline> b(new FsBaseline());
  b->dir_ = dir;
  b->limits_ = limits;
  b->git_ = git;
  FileState st = StateOf(dir + "/.");  // a link to a folder is still the folder
  if (!st.dir) {
    // The caller still gets an object, but store_, touched_ and idx_ stay null. Delta returns this
    // reason before it reaches any of them.
    b->why_ = "工作目录读不到，算不出这条任务改了什么";
    return b;
  }
  b->store_ = PreimageStore::New(limits.fs_store_budget, dir, store_opts);
  b->touched_ = std::make_unique<TouchedSet>(dir, b->store_);
  // The watcher has to exist before the index starts, because the index's walk is handed it to arm
  // folders as it goes. A negative setting leaves watcher_ null.
  if (limits.folder_watches >= 0) b->watcher_ = FolderWatcher::Start(limits.folder_watches);
  // The index is about to read the tree, so the first timed full check is due one watch_recheck
  // interval from here.
  b->lastFullCheck_ = Clock::now();
  b->idx_ = BgIndex::Start(dir, b->store_, limits, b->watcher_);
  b->buildDur_ = Clock::now() - start;
  return b;
}

FsBaseline::~FsBaseline() {
  idx_.reset();  // stops a walk still running before the store goes
  if (store_) store_->Close();
  if (watcher_) watcher_->Stop();
}

// The kind matters only for a change noted after the fact; an early note drops it.
void FsBaseline::NoteKind(std::string_view path, bool process_write, char kind) {
  if (!touched_) return;
  if (process_write) touched_->NoteEarly(path);
  else touched_->NoteLate(path, kind);
}

Preimage FsBaseline::PreimageFor(const std::string& rel) { return store_ ? store_->BaselineFor(rel) : Preimage{}; }

std::vector<std::string> FsBaseline::WatchDirs() { return touched_ ? touched_->WatchDirs() : std::vector<std::string>{}; }

// Unlike the destructor, this leaves idx_ in place and keeps the store and watcher objects
// allocated.
void FsBaseline::Close() {
  if (store_) store_->Close();
  if (watcher_) watcher_->Stop();
}

void FsBaseline::AtEntries(const std::string& rel, const std::map<std::string, TouchedFile>& touched,
                           const std::optional<BgIndex::Tables>& idx, FsEntry* start, FsEntry* cur) {
  *start = FsEntry{};
  // The state noted for a touched path wins over the index. A touched path noted as not existing
  // still falls through to the index table, and one found in neither keeps an all-zero entry.
  auto t = touched.find(rel);
  if (t != touched.end() && t->second.existed) {
    *start = t->second.at0;
  } else if (idx && idx->table) {
    auto it = idx->table->find(rel);
    if (it != idx->table->end()) *start = it->second;
  }
  *cur = FsEntry{};
  // The disk is read again here, so the figures are those of this moment. Anything but a regular
  // file, including a deleted one, leaves size and time at zero.
  FileState st = StateBeneath(dir_, rel);
  if (st.regular) {
    cur->Size = st.entry.Size;
    cur->MTime = st.entry.MTime;
  }
}

void FsBaseline::FillMetaOnly(vocab::FileChange* f, char kind, const FsEntry& start, const FsEntry& cur) {
  std::string text;
  switch (kind) {
    case kKindAdded: text = "新建（" + HumanBytes(cur.Size) + "）"; break;
    case kKindDeleted: text = "已删除（原 " + HumanBytes(start.Size) + "）"; break;
    case kKindRenamed: text = "改名（" + HumanBytes(cur.Size) + "）"; break;
    default:
      text = start.Size == cur.Size ? "内容变了，大小仍是 " + HumanBytes(cur.Size)
                                    : "内容变了，大小 " + HumanBytes(start.Size) + " → " + HumanBytes(cur.Size);
  }
  // A deleted file has nothing left to open, so its binary flag is not set here, and its size
  // below comes out as 0.
  if (kind != kKindDeleted) {
    auto fd = OpenBeneath(dir_, f->path);
    if (fd.ok() && LooksBinaryFile(*fd)) f->binary = true;
  }
  f->size = cur.Size;
  f->baseline_note = JoinNote(f->baseline_note, text + "；这个文件没有内容基线（太大或所在卷不支持写时复制），逐行改动算不出来");
}

// The candidates of one delta, each path once, in the order found.
class FsBaseline::Cands {
 public:
  void Add(char kind, const std::string& path, const std::string& from, bool late) {
    // An excluded path is not added to emitted_, so Has stays false for it. A repeated path keeps
    // its first kind, source and late flag.
    if (emitted_.count(path) || NotUserContent(path)) return;
    emitted_.insert(path);
    list_.push_back({path, kind, from, late});
  }
  bool Has(const std::string& path) const { return emitted_.count(path) > 0; }
  // Those of `actor_rel` first, each part by path.
  std::vector<Cand> SortedActorFirst(const std::set<std::string>& actor_rel) && {
    // The order decides what survives the file limit. With room for 2 and candidates a, b and z,
    // where z is in actor_rel, z and a are considered first and b is cut.
    std::stable_sort(list_.begin(), list_.end(), [&](const Cand& a, const Cand& b) {
      bool aa = actor_rel.count(a.path) > 0, ba = actor_rel.count(b.path) > 0;
      if (aa != ba) return aa;
      return a.path < b.path;
    });
    return std::move(list_);
  }

 private:
  std::set<std::string> emitted_;
  std::vector<Cand> list_;
};

void FsBaseline::AddTouched(const std::map<std::string, TouchedFile>& touched, Cands* cands) {
  // The branches run from most to least specific. An early noted file with an unchanged stamp
  // yields no candidate, and neither does one that was absent then and is absent now. For a late
  // note an equal stamp proves nothing, since the change may predate the note, so the last branch
  // goes by the reported kind.
  for (const auto& [path, t] : touched) {
    FileState now = StateBeneath(dir_, path);
    // A file whose first report says it was created during the task was
    // already written when it was noted: the state taken then is not its
    // state before the task, which was "none".
    if (t.firstSeenLate && t.lateKind == kKindAdded && now.regular) cands->Add(kKindAdded, path, {}, true);
    else if (t.existed && !now.regular) cands->Add(kKindDeleted, path, {}, t.firstSeenLate);
    else if (!t.existed && now.regular) cands->Add(kKindAdded, path, {}, t.firstSeenLate);
    else if (t.existed && now.regular && !t.at0.SameStamp(now.entry))
      cands->Add(kKindModified, path, {}, t.firstSeenLate);
    else if (t.firstSeenLate && t.lateKind != 0) cands->Add(t.lateKind, path, {}, true);
  }
}

FolderDiff::Found FsBaseline::RewalkAgainst(const BgIndex::Tables& idx) {
  // The table from the index's own walk is taken over on the first call and then updated in place
  // by each rewalk.
  if (!folders_) folders_ = idx_->TakeFolders();
  if (!folders_) folders_ = std::make_unique<FolderTable>();  // the first rewalk lists everything
  ExcludeSet rules = ArtifactScanExcludes();
  RewalkWatch watch;
  watch.watcher = watcher_.get();
  // The exchange consumes the request, so one call to ExamineAllNext forces one full check. Either
  // trigger restarts the interval.
  if (examineAll_.exchange(false) || Clock::now() - lastFullCheck_ >= limits_.watch_recheck) {
    watch.check_all = true;
    lastFullCheck_ = Clock::now();
  }
  std::vector<std::string> changedFolders;
  watch.changed = &changedFolders;
  bool walked = FsRewalk(dir_, &rules, true, WalkThreads(), folders_.get(), nullptr, limits_.folder_racy, nullptr,
                         watch);
  // Only the folders this pass examined are compared with the baseline
  // again; the others keep what the last comparison found.
  if (!diff_ || diff_->base() != idx.table) {
    diff_ = std::make_unique<FolderDiff>(idx.table);
    // A new FolderDiff has no earlier findings to keep, so the list of changed folders is not
    // enough and every folder must be compared. The same null argument is used below when the
    // rewalk did not succeed.
    walked = false;
  }
  diff_->Update(*folders_, walked ? &changedFolders : nullptr);
  return diff_->Collect();
}

// A new path holding the very file a gone path held (same identity, same
// stamp, same content as its snapshot) was renamed: the gone path, or "".
std::string FsBaseline::RenamedFrom(const WalkedFile& w, const FolderDiff::Found& found, const EntryTable& base,
                                    std::shared_ptr<const FileIDTable>* byID) {
  const FsEntry& e = w.entry;
  if (!e.HasID || found.gone.empty()) return {};
  // The identity table is fetched on first need and then shared by all added files of the same
  // pass.
  if (!*byID) *byID = idx_->ByID();
  auto id = (*byID)->find(FileID{e.Dev, e.Ino});
  if (id == (*byID)->end() || id->second == w.rel) return {};
  // If the old path still exists, the new one is a second name for the file, not a rename. The
  // binary search relies on found.gone being sorted.
  if (!std::binary_search(found.gone.begin(), found.gone.end(), id->second)) return {};
  auto old = base.find(id->second);
  // File systems can give a deleted file's inode number to a new file, so a matching identity is
  // not enough without a matching stamp.
  if (old == base.end() || !old->second.SameStamp(e)) return {};
  Preimage snap = PreimageFor(id->second);
  // Contents are compared only when a snapshot exists; without one, identity and stamp decide.
  if (snap.ok()) {
    auto a = OpenRegular(snap.file);
    auto b = OpenBeneath(dir_, w.rel);
    if (!(a.ok() && b.ok() && SameContentFile(*a, *b))) return {};
  }
  return id->second;
}

void FsBaseline::AddRewalked(const BgIndex::Tables& idx, Cands* cands) {
  FolderDiff::Found found = RewalkAgainst(idx);
  for (const std::string& path : found.modified) cands->Add(kKindModified, path, {}, false);
  std::set<std::string> renameSources;
  std::shared_ptr<const FileIDTable> byID;
  for (const WalkedFile& w : found.added) {
    std::string from = RenamedFrom(w, found, *idx.table, &byID);
    // A path already listed from the touched set keeps that entry. Its old path must then stay out
    // of renameSources, or the deletion would be reported nowhere.
    if (!from.empty() && !cands->Has(w.rel)) {
      cands->Add(kKindRenamed, w.rel, from, false);
      renameSources.insert(from);
    } else {
      cands->Add(kKindAdded, w.rel, {}, false);
    }
  }
  for (const std::string& path : found.gone) {
    // A rename entry already tells of both paths, so its source is not listed as deleted too.
    if (!renameSources.count(path)) cands->Add(kKindDeleted, path, {}, false);
  }
}

// Turns the sorted candidates into the listed files: line diffs made in
// runs (one git process for many pairs), within the file, hunk, actor and
// time limits.
class FsBaseline::Lister {
 public:
  // The actor set, touched map and index tables are held by reference and must outlive the lister.
  // Both time limits start running here and cover the whole list, not each file.
  Lister(FsBaseline* b, const Ctx& ctx, std::vector<Cand> cands, const std::set<std::string>& actor_rel,
         int keep_actor, const std::map<std::string, TouchedFile>& touched,
         const std::optional<BgIndex::Tables>& idx)
      : b_(b),
        gitCtx_(WithTimeout(ctx, b->limits_.delta_git)),
        diffStart_(Clock::now() + b->limits_.delta_diff_start),
        cands_(std::move(cands)),
        actor_rel_(actor_rel),
        keep_actor_(keep_actor),
        touched_(touched),
        idx_(idx),
        sides_(cands_.size()),
        diffs_(cands_.size()) {}

  void ListAll(FsDelta* out) {
    out_ = out;
    for (std::size_t ci = 0; ci < cands_.size(); ++ci) {
      if (Listed() >= b_->limits_.delta_max_files) {
        out_->truncated = true;
        break;
      }
      if (ActorFull() && IsActor(cands_[ci])) {
        // Files passed over still use up places in the list. With keep_actor 3 and 10 such files,
        // of which the first 3 have hunks, 7 are passed over and Listed returns 10. The loop goes
        // on because files outside actor_rel may follow.
        ++passedOver_;
        out_->truncated = true;
        continue;
      }
      ListOne(ci);
    }
    if (hunkTotal_ >= b_->limits_.hunk_budget) out_->truncated = true;
  }

 private:
  // The two sides of a candidate: its snapshot (or nothing, for a new file)
  // and the workspace file (or nothing, once deleted).
  struct Sides {
    DiffSide oldSide, newSide;
    bool hasOld = false;
  };

  static constexpr std::string_view kLateNote = "这个文件是从文件系统事后发现的，没赶上拍它改动前的内容";

  bool IsActor(const Cand& c) const { return actor_rel_.count(c.path) > 0; }
  // The caller keeps `keep_actor` files, those of `actor_rel` with line
  // hunks first: past that many, no further line diff of theirs can show.
  bool ActorFull() const { return keep_actor_ > 0 && actorHunks_ >= keep_actor_; }
  int Listed() const { return static_cast<int>(out_->files.size()) + passedOver_; }

  const Sides& SidesOf(std::size_t i) {
    // Each candidate's sides are worked out once. The returned reference stays good because sides_
    // is never resized after construction.
    if (sides_[i]) return *sides_[i];
    const Cand& c = cands_[i];
    Sides sd;
    if (c.kind == kKindAdded) {
      // Nothing is truly what a new file held before, so the empty old side is a valid one to diff
      // against, unlike a missing snapshot.
      sd.hasOld = true;
    } else {
      // A renamed file's earlier content is stored under its old path.
      Preimage snap = b_->PreimageFor(c.kind == kKindRenamed ? c.from : c.path);
      if (snap.ok()) {
        sd.hasOld = true;
        sd.oldSide = DiffSide::Ours(snap.file);
      }
    }
    if (c.kind != kKindDeleted) sd.newSide = DiffSide::InWorkspace(b_->dir_, c.path);
    sides_[i] = std::move(sd);
    return *sides_[i];
  }

  // Line diffs for a run of candidates at once: from the one needed now on,
  // as many as the list still has room for.
  void DiffAhead(std::size_t i) {
    // The lower bounds of 1, here and for actorRoom, guarantee that candidate i itself is diffed,
    // because ListOne reads its result straight afterwards. With a limit of 50 and 47 listed, room
    // is 3.
    std::size_t room = static_cast<std::size_t>(std::max(1, b_->limits_.delta_max_files - Listed()));
    int actorRoom = keep_actor_ > 0 ? std::max(1, keep_actor_ - actorHunks_) : INT_MAX;
    std::vector<std::size_t> which;
    std::vector<DiffPair> pairs;
    for (std::size_t j = i; j < cands_.size() && which.size() < room; ++j) {
      if (diffs_[j]) continue;
      const Sides& sd = SidesOf(j);
      if (!sd.hasOld) continue;
      if (IsActor(cands_[j])) {
        // Files beyond this allowance are skipped, not given up. If some of those diffed turn out
        // to have no text hunk, a later call diffs more.
        if (actorRoom == 0) continue;
        --actorRoom;
      }
      which.push_back(j);
      pairs.push_back({sd.oldSide, sd.newSide});
    }
    std::vector<DiffOutcome> got = DiffManySides(gitCtx_, b_->git_, pairs);
    for (std::size_t k = 0; k < which.size(); ++k) diffs_[which[k]] = std::move(got[k]);
  }

  // Lists `f` with its size and kind only, no line counts.
  void Describe(const Cand& c, vocab::FileChange f, std::string_view extra) {
    FsEntry start, cur;
    b_->AtEntries(c.path, touched_, idx_, &start, &cur);
    b_->FillMetaOnly(&f, c.kind, start, cur);
    if (!extra.empty()) f.baseline_note = JoinNote(f.baseline_note, std::string(extra));
    out_->files.push_back(std::move(f));
  }

  void ListOne(std::size_t ci) {
    const Cand& c = cands_[ci];
    vocab::FileChange f;
    f.path = c.path;
    if (c.kind == kKindRenamed) f.baseline_note = "由 " + c.from + " 改名而来";
    // Without a snapshot no line diff is possible, so this case is settled before any time or git
    // work is spent on it.
    if (!SidesOf(ci).hasOld) return Describe(c, std::move(f), c.late ? kLateNote : "");
    if (!diffs_[ci]) {
      // The deadline stops new runs only. A candidate already diffed in an earlier run is still
      // listed with its lines.
      if (Clock::now() > diffStart_) {
        Describe(c, std::move(f), "这一拍变动的文件太多，逐行 diff 没排到它；下一拍会接着算");
        out_->truncated = true;
        return;
      }
      DiffAhead(ci);
    }
    DiffOutcome& d = *diffs_[ci];
    // The budget is tested before a hunk is added, so the total can pass it once: at 900 of 1000,
    // a hunk of 400 is kept and the total becomes 1300. Later files keep their line counts but
    // lose the hunk text.
    if (hunkTotal_ >= b_->limits_.hunk_budget) d.hunk.clear();
    if (d.too_big || d.unreadable) return Describe(c, std::move(f), c.late ? kLateNote : "");
    f.added = ClampInt(d.stat.added);
    f.deleted = ClampInt(d.stat.deleted);
    f.binary = d.stat.binary;
    if (!d.hunk.empty()) {
      f.hunk = d.hunk;
      hunkTotal_ += static_cast<int64_t>(f.hunk.size());
    }
    if (f.added || f.deleted || f.binary || !f.hunk.empty()) {
      // Only text hunks count towards keep_actor; a binary file or one whose hunk was cleared
      // leaves the count alone.
      if (!f.hunk.empty() && !f.binary && IsActor(c)) ++actorHunks_;
      out_->files.push_back(std::move(f));
      return;
    }
    ListWithoutLines(c, d, std::move(f));
  }

  // A candidate whose diff found no line changed.
  void ListWithoutLines(const Cand& c, const DiffOutcome& d, vocab::FileChange f) {
    // This comes first because an empty diff made without git does not show that the contents are
    // equal, so the file must not be dropped by the next branch.
    if (c.kind == kKindModified && d.unavailable) {
      f.baseline_note = JoinNote(f.baseline_note, "这台机器上没有 git，逐行增删算不出来；它确实变过（大小或修改时间变了）");
    } else if (c.kind == kKindModified && !c.late) {
      return;  // same content after all: not a change
    } else if (c.late) {
      f.baseline_note = JoinNote(f.baseline_note,
                                 "这个文件是从文件系统事后发现的，没赶上拍它改动前的内容，所以只报「它变过」，算不出逐行增删");
    } else {
      FsEntry start, cur;
      b_->AtEntries(c.path, touched_, idx_, &start, &cur);
      f.baseline_note = JoinNote(f.baseline_note, EmptyEventNote(c.kind, start, cur));
    }
    out_->files.push_back(std::move(f));
  }

  FsBaseline* b_;
  Ctx gitCtx_;
  Clock::time_point diffStart_;
  // Must stay declared before sides_ and diffs_: members are initialised in declaration order, and
  // both take their size from it.
  std::vector<Cand> cands_;
  const std::set<std::string>& actor_rel_;
  int keep_actor_;
  const std::map<std::string, TouchedFile>& touched_;
  const std::optional<BgIndex::Tables>& idx_;
  std::vector<std::optional<Sides>> sides_;
  std::vector<std::optional<DiffOutcome>> diffs_;
  FsDelta* out_ = nullptr;
  int64_t hunkTotal_ = 0;
  int actorHunks_ = 0;  // entries of actor_rel listed with a line hunk
  int passedOver_ = 0;  // candidates of actor_rel left out once enough had hunks
};

std::string FsBaseline::IndexNote(bool worth) {
  // The index's own note takes precedence over the general text. The result is empty only when the
  // index is ready and the tree is worth rewalking.
  if (!idx_->Ready()) {
    std::string n = idx_->Note();
    return n.empty() ? "后台全树索引还在跑；这份清单来自这条任务真正碰过的文件" : n;
  }
  if (!worth) return "工作区大到每一拍重扫一遍就会把实时 diff 拖住，所以这份清单只来自这条任务真正碰过的文件";
  return {};
}

FsDelta FsBaseline::Delta(const Ctx& ctx, const std::set<std::string>& actor_rel, int keep_actor) {
  FsDelta out;
  if (!why_.empty()) {
    out.unavailable = why_;
    return out;
  }
  Cands cands;
  // Paths the task is known to have touched.
  std::map<std::string, TouchedFile> touched = touched_->Snapshot();
  // Goes before the rewalk so that for a path found by both, the touched entry and its late flag
  // are the ones kept.
  AddTouched(touched, &cands);
  // The whole tree against the background index, when walking it is cheap.
  std::optional<BgIndex::Tables> idx = idx_->Snapshot();
  bool worth = idx_->WorthRewalking();
  // Waits for the index table, so the watches are not dropped while it is still missing. The stop
  // is permanent, and repeating it on later calls changes nothing.
  if (idx && !worth && watcher_) watcher_->Stop();  // no tick reads the tree: the watches would go unused
  if (idx && worth) AddRewalked(*idx, &cands);

  // Sorting moves the list out of cands, which must not be used after this point.
  Lister lister(this, ctx, std::move(cands).SortedActorFirst(actor_rel), actor_rel, keep_actor, touched, idx);
  lister.ListAll(&out);
  out.note = JoinNote(store_->Degraded(), IndexNote(worth));
  return out;
}

std::string FsBaseline::Stats() {
  // Keeps the lines below from using touched_, idx_ and store_, which are null when the folder
  // could not be read.
  if (!ok()) return std::string(kNoBaselineStats);
  auto [early, late] = touched_->Counts();
  std::string idxPart = "后台索引未完成";
  if (idx_->Ready()) {
    BgIndex::Figures f = idx_->Counts();
    char buf[160];
    std::snprintf(buf, sizeof buf, "后台索引 文件=%lld 字节=%.1fMB 用时=%lldms", static_cast<long long>(f.files),
                  static_cast<double>(f.bytes) / 1048576.0,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(f.dur).count()));
    idxPart = buf;
  }
  char head[160];
  std::snprintf(head, sizeof head, "fsBaseline 建基线=%lldms touched=%lld(事前%lld/事后%lld) ",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(buildDur_).count()),
                static_cast<long long>(early + late), static_cast<long long>(early), static_cast<long long>(late));
  return head + idxPart + " " + store_->Stats();
}

}  // namespace changes
