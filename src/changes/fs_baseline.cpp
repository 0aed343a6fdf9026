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

int ClampInt(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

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
    b->why_ = "工作目录读不到，算不出这条任务改了什么";
    return b;
  }
  b->store_ = PreimageStore::New(limits.fs_store_budget, dir, store_opts);
  b->touched_ = std::make_unique<TouchedSet>(dir, b->store_);
  if (limits.folder_watches >= 0) b->watcher_ = FolderWatcher::Start(limits.folder_watches);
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

void FsBaseline::NoteKind(std::string_view path, bool process_write, char kind) {
  if (!touched_) return;
  if (process_write) touched_->NoteEarly(path);
  else touched_->NoteLate(path, kind);
}

Preimage FsBaseline::PreimageFor(const std::string& rel) { return store_ ? store_->BaselineFor(rel) : Preimage{}; }

std::vector<std::string> FsBaseline::WatchDirs() { return touched_ ? touched_->WatchDirs() : std::vector<std::string>{}; }

void FsBaseline::Close() {
  if (store_) store_->Close();
  if (watcher_) watcher_->Stop();
}

void FsBaseline::AtEntries(const std::string& rel, const std::map<std::string, TouchedFile>& touched,
                           const std::optional<BgIndex::Tables>& idx, FsEntry* start, FsEntry* cur) {
  *start = FsEntry{};
  auto t = touched.find(rel);
  if (t != touched.end() && t->second.existed) {
    *start = t->second.at0;
  } else if (idx && idx->table) {
    auto it = idx->table->find(rel);
    if (it != idx->table->end()) *start = it->second;
  }
  *cur = FsEntry{};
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
  if (kind != kKindDeleted) {
    auto fd = OpenBeneath(dir_, f->path);
    if (fd.ok() && LooksBinaryFile(*fd)) f->binary = true;
  }
  f->size = cur.Size;
  f->baseline_note = JoinNote(f->baseline_note, text + "；这个文件没有内容基线（太大或所在卷不支持写时复制），逐行改动算不出来");
}

FsDelta FsBaseline::Delta(const Ctx& ctx, const std::set<std::string>& actor_rel, int keep_actor) {
  FsDelta out;
  if (!why_.empty()) {
    out.unavailable = why_;
    return out;
  }
  std::set<std::string> emitted, renameSources;
  std::vector<Cand> cands;
  auto emit = [&](char kind, const std::string& path, const std::string& from, bool late) {
    if (emitted.count(path) || NotUserContent(path)) return;
    emitted.insert(path);
    cands.push_back({path, kind, from, late});
  };

  // Paths the task is known to have touched.
  std::map<std::string, TouchedFile> touched = touched_->Snapshot();
  for (const auto& [path, t] : touched) {
    FileState now = StateBeneath(dir_, path);
    // A file whose first report says it was created during the task was
    // already written when it was noted: the state taken then is not its
    // state before the task, which was "none".
    if (t.firstSeenLate && t.lateKind == kKindAdded && now.regular) emit(kKindAdded, path, {}, true);
    else if (t.existed && !now.regular) emit(kKindDeleted, path, {}, t.firstSeenLate);
    else if (!t.existed && now.regular) emit(kKindAdded, path, {}, t.firstSeenLate);
    else if (t.existed && now.regular && !t.at0.SameStamp(now.entry)) emit(kKindModified, path, {}, t.firstSeenLate);
    else if (t.firstSeenLate && t.lateKind != 0) emit(t.lateKind, path, {}, true);
  }

  // The whole tree against the background index, when walking it is cheap.
  std::optional<BgIndex::Tables> idx = idx_->Snapshot();
  bool worth = idx_->WorthRewalking();
  if (idx && !worth && watcher_) watcher_->Stop();  // no tick reads the tree: the watches would go unused
  if (idx && worth) {
    if (!folders_) folders_ = idx_->TakeFolders();
    if (!folders_) folders_ = std::make_unique<FolderTable>();  // the first rewalk lists everything
    ExcludeSet rules = ArtifactScanExcludes();
    RewalkWatch watch;
    watch.watcher = watcher_.get();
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
    if (!diff_ || diff_->base() != idx->table) {
      diff_ = std::make_unique<FolderDiff>(idx->table);
      walked = false;
    }
    diff_->Update(*folders_, walked ? &changedFolders : nullptr);
    FolderDiff::Found found = diff_->Collect();
    for (const std::string& path : found.modified) emit(kKindModified, path, {}, false);
    const EntryTable& base = *idx->table;
    // A new path holding the very file a gone path held (same identity,
    // same stamp, same content as its snapshot) was renamed.
    auto isGone = [&](const std::string& path) {
      return std::binary_search(found.gone.begin(), found.gone.end(), path);
    };
    std::shared_ptr<const FileIDTable> byID;
    for (const WalkedFile& w : found.added) {
      const std::string& path = w.rel;
      const FsEntry& e = w.entry;
      std::string from;
      if (e.HasID && !found.gone.empty()) {
        if (!byID) byID = idx_->ByID();
        auto id = byID->find(FileID{e.Dev, e.Ino});
        if (id != byID->end() && id->second != path && isGone(id->second)) {
          auto old = base.find(id->second);
          if (old != base.end() && old->second.SameStamp(e)) {
            Preimage snap = PreimageFor(id->second);
            bool same = true;
            if (snap.ok()) {
              auto a = OpenRegular(snap.file);
              auto b = OpenBeneath(dir_, path);
              same = a.ok() && b.ok() && SameContentFile(*a, *b);
            }
            if (same) from = id->second;
          }
        }
      }
      if (!from.empty() && !emitted.count(path)) {
        emit(kKindRenamed, path, from, false);
        renameSources.insert(from);
      } else {
        emit(kKindAdded, path, {}, false);
      }
    }
    for (const std::string& path : found.gone) {
      if (!renameSources.count(path)) emit(kKindDeleted, path, {}, false);
    }
  }

  std::stable_sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) {
    bool aa = actor_rel.count(a.path) > 0, ba = actor_rel.count(b.path) > 0;
    if (aa != ba) return aa;
    return a.path < b.path;
  });

  Ctx gitCtx = WithTimeout(ctx, limits_.delta_git);
  const auto diffStart = Clock::now() + limits_.delta_diff_start;
  int64_t hunkTotal = 0;

  // The two sides of a candidate: its snapshot (or nothing, for a new file)
  // and the workspace file (or nothing, once deleted).
  struct Sides {
    DiffSide oldSide, newSide;
    bool hasOld = false;
  };
  std::vector<std::optional<Sides>> sides(cands.size());
  auto sidesOf = [&](std::size_t i) -> const Sides& {
    if (sides[i]) return *sides[i];
    const Cand& c = cands[i];
    Sides sd;
    if (c.kind == kKindAdded) {
      sd.hasOld = true;
    } else {
      Preimage snap = PreimageFor(c.kind == kKindRenamed ? c.from : c.path);
      if (snap.ok()) {
        sd.hasOld = true;
        sd.oldSide = DiffSide::Ours(snap.file);
      }
    }
    if (c.kind != kKindDeleted) sd.newSide = DiffSide::InWorkspace(dir_, c.path);
    sides[i] = std::move(sd);
    return *sides[i];
  };
  // Line diffs are made for a run of candidates at once (one git process
  // for all the pairs of two files): from the one needed now on, as many as
  // the list still has room for.
  // The caller keeps `keep_actor` files, those of `actor_rel` with line
  // hunks first: past that many, no further line diff of theirs can show.
  auto isActor = [&](const Cand& c) { return actor_rel.count(c.path) > 0; };
  int actorHunks = 0;  // entries of actor_rel listed with a line hunk
  int passedOver = 0;  // candidates of actor_rel left out once enough had hunks
  auto actorFull = [&] { return keep_actor > 0 && actorHunks >= keep_actor; };
  auto listed = [&] { return static_cast<int>(out.files.size()) + passedOver; };
  std::vector<std::optional<DiffOutcome>> diffs(cands.size());
  auto diffAhead = [&](std::size_t i) {
    std::size_t room = static_cast<std::size_t>(std::max(1, limits_.delta_max_files - listed()));
    int actorRoom = keep_actor > 0 ? std::max(1, keep_actor - actorHunks) : INT_MAX;
    std::vector<std::size_t> which;
    std::vector<DiffPair> pairs;
    for (std::size_t j = i; j < cands.size() && which.size() < room; ++j) {
      if (diffs[j]) continue;
      const Sides& sd = sidesOf(j);
      if (!sd.hasOld) continue;
      if (isActor(cands[j])) {
        if (actorRoom == 0) continue;
        --actorRoom;
      }
      which.push_back(j);
      pairs.push_back({sd.oldSide, sd.newSide});
    }
    std::vector<DiffOutcome> got = DiffManySides(gitCtx, git_, pairs);
    for (std::size_t k = 0; k < which.size(); ++k) diffs[which[k]] = std::move(got[k]);
  };

  for (std::size_t ci = 0; ci < cands.size(); ++ci) {
    const Cand& c = cands[ci];
    if (listed() >= limits_.delta_max_files) {
      out.truncated = true;
      break;
    }
    if (actorFull() && isActor(c)) {
      ++passedOver;
      out.truncated = true;
      continue;
    }
    vocab::FileChange f;
    f.path = c.path;
    if (c.kind == kKindRenamed) f.baseline_note = "由 " + c.from + " 改名而来";
    const bool hasOld = sidesOf(ci).hasOld;

    FsEntry start, cur;
    auto describe = [&](const std::string& extra) {
      AtEntries(c.path, touched, idx, &start, &cur);
      FillMetaOnly(&f, c.kind, start, cur);
      if (!extra.empty()) f.baseline_note = JoinNote(f.baseline_note, extra);
      out.files.push_back(f);
    };
    if (!hasOld) {
      describe(c.late ? "这个文件是从文件系统事后发现的，没赶上拍它改动前的内容" : "");
      continue;
    }
    if (!diffs[ci]) {
      if (Clock::now() > diffStart) {
        describe("这一拍变动的文件太多，逐行 diff 没排到它；下一拍会接着算");
        out.truncated = true;
        continue;
      }
      diffAhead(ci);
    }
    DiffOutcome& d = *diffs[ci];
    if (hunkTotal >= limits_.hunk_budget) d.hunk.clear();
    if (d.too_big || d.unreadable) {
      describe(c.late ? "这个文件是从文件系统事后发现的，没赶上拍它改动前的内容" : "");
      continue;
    }
    f.added = ClampInt(d.stat.added);
    f.deleted = ClampInt(d.stat.deleted);
    f.binary = d.stat.binary;
    if (!d.hunk.empty()) {
      f.hunk = d.hunk;
      hunkTotal += static_cast<int64_t>(f.hunk.size());
    }
    if (f.added || f.deleted || f.binary || !f.hunk.empty()) {
      if (!f.hunk.empty() && !f.binary && isActor(c)) ++actorHunks;
      out.files.push_back(f);
      continue;
    }
    if (c.kind == kKindModified && d.unavailable) {
      f.baseline_note = JoinNote(f.baseline_note, "这台机器上没有 git，逐行增删算不出来；它确实变过（大小或修改时间变了）");
      out.files.push_back(f);
    } else if (c.kind == kKindModified && !c.late) {
      // Same content after all: not a change.
    } else if (c.late) {
      f.baseline_note = JoinNote(f.baseline_note,
                                 "这个文件是从文件系统事后发现的，没赶上拍它改动前的内容，所以只报「它变过」，算不出逐行增删");
      out.files.push_back(f);
    } else {
      AtEntries(c.path, touched, idx, &start, &cur);
      f.baseline_note = JoinNote(f.baseline_note, EmptyEventNote(c.kind, start, cur));
      out.files.push_back(f);
    }
  }
  if (hunkTotal >= limits_.hunk_budget) out.truncated = true;

  out.note = store_->Degraded();
  if (idx_->Ready()) {
    if (!worth) {
      out.note = JoinNote(out.note, "工作区大到每一拍重扫一遍就会把实时 diff 拖住，所以这份清单只来自这条任务真正碰过的文件");
    }
  } else {
    std::string n = idx_->Note();
    out.note = JoinNote(out.note, n.empty() ? "后台全树索引还在跑；这份清单来自这条任务真正碰过的文件" : n);
  }
  return out;
}

std::string FsBaseline::Stats() {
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
