#include "changes/scan.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/duration.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "changes/content_filter.h"
#include "changes/safe_fs.h"
#include "changes/tree_walk.h"
#include "changes/walk_memory.h"
#include "gateway/blobs.h"
#include "platform/processors.h"
#include "vocab/artifact_kind.h"

namespace changes {
namespace {

constexpr std::size_t kScanListCap = 40;
// Threads that walk the workspace side by side for both tables: each file
// costs one look at it, and the look is mostly the kernel's time, so the
// walk takes about as much work on 8 threads as on 4 and ends sooner. In
// the usual turn no git process runs beside it (the untracked files come
// from the walk itself), so it may use every core it may run on, up to 8.
int ScanThreads() { return std::clamp(platform::UsableProcessors(), 2, 8); }


ExcludeRule VcsInternalsExceptRefs(std::string reason) {
  return {"vcs-internals-except-refs", std::move(reason),
          [](const ExcludeCtx& c) {
            for (auto seg : c.segments) {
              if (seg == ".hg" || seg == ".svn") return true;
            }
            if (c.segments.empty() || c.segments[0] != ".git" || c.segments.size() == 1) return false;
            std::string_view second = c.segments[1];
            if (second == "refs") return false;
            if (c.segments.size() == 2 && (second == "HEAD" || second == "index" || second == "packed-refs")) {
              return false;
            }
            return true;
          },
          {}};
}

ExcludeRule OurBookkeepingRule() {
  return {"our-bookkeeping",
          "MarrowBay 自己写在工作区里的运行期状态（.marrowbay/**）—— 把它算进「这一趟动没动文件」，就是让我们自己的记账替这一趟作证",
          [](const ExcludeCtx& c) { return IsOurBookkeeping(c.Rel); }, {}};
}

base::Result<StampTable> Scan(const std::string& dir, const ExcludeSet& rules) {
  StampTable t;
  FileState st = StateOf(dir);
  if (!st.exists) return t;
  bool listed = FsWalk(dir, &rules, false, [&](const WalkFile& f) {
    t.emplace(std::string(f.rel), FileStamp{f.entry.Size, f.entry.MTime, f.entry.CTime, f.entry.Ino, f.entry.Mode});
    return true;
  });
  if (!listed) return base::Error::New("扫描 " + dir + " 失败：目录读不到");
  return t;
}

// One folder's files made ready on the walk's thread that read it: their
// stamps and whole paths, by name as the walk keeps them. Read only once
// made, so that a walk through a memory can hand it over again.
struct FolderPart {
  std::string paths;  // one after the other
  struct Item {
    uint32_t end = 0;  // where its path ends in `paths`
    FileStamp stamp;
  };
  std::vector<Item> items;

  explicit FolderPart(const TreeWalk::Files& files) {
    const std::string_view folder = files.folder();
    const std::size_t n = files.size();
    const std::size_t base = folder.empty() ? 0 : folder.size() + 1;
    items.reserve(n);
    paths.reserve(n * (base + 16));
    for (std::size_t i = 0; i < n; ++i) {
      const FsEntry& e = files.entry(i);
      paths.append(folder);
      if (!folder.empty()) paths.push_back('/');
      paths.append(files.name(i));
      items.push_back({static_cast<uint32_t>(paths.size()), FileStamp{e.Size, e.MTime, e.CTime, e.Ino, e.Mode}});
    }
  }
  std::size_t StartOf(std::size_t i) const { return i == 0 ? 0 : items[i - 1].end; }
  std::string_view PathOf(std::size_t i) const {
    const std::size_t from = StartOf(i);
    return std::string_view(paths).substr(from, items[i].end - from);
  }
};

// Both tables, made from the walk's files as it hands them over in path
// order: they take the paths and stamps each folder made ready. Until a
// file the fingerprint rules leave out turns up, the tree table is the
// artifact table; from then on it is kept apart, starting from the files
// before. Until a folder turns up that is not as the last walk through the
// memory saw it, nothing is made: the walk may turn out to be the same as
// that one, whose tables, once their holder handed them back, serve again
// as they are.
class TablesInOrder {
 public:
  // Tables whose entries are used again for these (the rest is left in
  // them).
  explicit TablesInOrder(std::vector<StampTable>* spare = nullptr) : spare_(spare) {}

  void Add(const TreeWalk::Files& files, std::size_t from, std::size_t to, const FolderPart& part) {
    if (!making_ && files.remembered()) {
      waiting_.push_back({files, from, to, &part});
      return;
    }
    MakeWaiting();
    Make(files, from, to, part);
  }
  // Into `out`: both tables (the tree table only when it is apart); with
  // `same` (the walk handed over what the last one did), that walk's
  // tables when they are back among the spare ones.
  void Finish(StampTables* out, bool same = false) {
    if (!making_ && same && TakeBack(out)) return;
    MakeWaiting();
    Made(out);
  }

 private:
  // Runs of files handed over while every folder was as remembered.
  struct Run {
    TreeWalk::Files files;
    std::size_t from, to;
    const FolderPart* part;
  };
  void MakeWaiting() {
    making_ = true;
    for (const Run& r : waiting_) Make(r.files, r.from, r.to, *r.part);
    waiting_.clear();
  }
  // Whether `t` holds exactly the waiting runs' files (only the marked ones
  // with `marked_only`), stamp for stamp and in their order.
  bool Holds(const StampTable& t, bool marked_only) const {
    auto it = t.begin();
    for (const Run& r : waiting_) {
      for (std::size_t i = r.from; i < r.to; ++i) {
        if (marked_only && !r.files.marked(i)) continue;
        if (it == t.end()) return false;
        const FileStamp& a = it->second;
        const FileStamp& b = r.part->items[i].stamp;
        if (it->first != r.part->PathOf(i) || a.size != b.size || a.mtime != b.mtime || a.ctime != b.ctime ||
            a.ino != b.ino || a.mode != b.mode) {
          return false;
        }
        ++it;
      }
    }
    return it == t.end();
  }
  // A spare table that holds exactly the waiting files, taken out of the
  // spare ones; false when there is none.
  bool TakeOne(bool marked_only, std::size_t size, StampTable* into) {
    if (!spare_) return false;
    for (std::size_t k = spare_->size(); k-- > 0;) {
      StampTable& t = (*spare_)[k];
      if (t.size() == size && Holds(t, marked_only)) {
        *into = std::move(t);
        spare_->erase(spare_->begin() + static_cast<std::ptrdiff_t>(k));
        return true;
      }
    }
    return false;
  }
  // The last walk's tables, back from their holder: both when the tree
  // table is apart.
  bool TakeBack(StampTables* out) {
    std::size_t files = 0, marked = 0;
    for (const Run& r : waiting_) {
      files += r.to - r.from;
      for (std::size_t i = r.from; i < r.to; ++i) marked += r.files.marked(i);
    }
    if (!TakeOne(false, files, &out->artifacts)) return false;
    out->tree_is_artifacts = marked == files;
    if (!out->tree_is_artifacts && !TakeOne(true, marked, &out->tree)) {
      spare_->push_back(std::move(out->artifacts));
      out->artifacts = {};
      return false;
    }
    return true;
  }

  void Make(const TreeWalk::Files& files, std::size_t from, std::size_t to, const FolderPart& part) {
    made_.push_back({files, from, to, &part});
    for (std::size_t i = from; i < to; ++i) {
      const bool marked = files.marked(i);
      const std::string_view path = part.PathOf(i);
      if (any_ && !(last_ < path)) ordered_ = false;
      any_ = true;
      last_ = path;
      if (!marked && !apart_) {
        // The tree table from here on apart, with every file before.
        apart_ = true;
        for (std::size_t r = 0; r + 1 < made_.size(); ++r) {
          const Run& run = made_[r];
          for (std::size_t j = run.from; j < run.to; ++j) Put(&tree_, run.part->PathOf(j), run.part->items[j].stamp);
        }
        for (std::size_t j = from; j < i; ++j) Put(&tree_, part.PathOf(j), part.items[j].stamp);
      }
      Put(&art_, path, part.items[i].stamp);
      if (apart_ && marked) Put(&tree_, path, part.items[i].stamp);
    }
  }
  void Made(StampTables* out) {
    if (!ordered_) {
      // Not the tables' own order: each file put in its place afresh.
      art_ = {};
      tree_ = {};
      for (const Run& run : made_) {
        for (std::size_t j = run.from; j < run.to; ++j) {
          const std::string path(run.part->PathOf(j));
          art_.t.insert_or_assign(path, run.part->items[j].stamp);
          if (apart_ && run.files.marked(j)) tree_.t.insert_or_assign(path, run.part->items[j].stamp);
        }
      }
    }
    out->tree_is_artifacts = !apart_;
    out->artifacts = Done(&art_);
    if (apart_) out->tree = Done(&tree_);
    pool_.clear();
  }

  // A table made from a spare one, most of whose entries are those of the
  // table to be made when it comes from an earlier walk of the same tree:
  // the files come in path order, and each one takes the entry of its path
  // as it is (its stamp set), or a new one; the entries of paths no file
  // took go.
  struct Shaped {
    StampTable t;
    StampTable::iterator at;  // the first entry no file has taken yet
    bool started = false;
  };
  // The file `path` after every file put before it.
  void Put(Shaped* s, std::string_view path, const FileStamp& stamp) {
    if (!s->started) {
      s->started = true;
      TakeLargestSpare(&s->t);
      s->at = s->t.begin();
    }
    while (s->at != s->t.end()) {
      const int c = s->at->first.compare(path);
      if (c > 0) break;
      if (c == 0) {
        s->at->second = stamp;
        ++s->at;
        return;
      }
      auto next = std::next(s->at);
      pool_.push_back(s->t.extract(s->at));  // its room serves a new path
      s->at = next;
    }
    if (!pool_.empty() || NodeFromSpare()) {
      StampTable::node_type node = std::move(pool_.back());
      pool_.pop_back();
      node.key().assign(path);
      node.mapped() = stamp;
      s->t.insert(s->at, std::move(node));
    } else {
      s->t.emplace_hint(s->at, std::string(path), stamp);
    }
  }
  StampTable Done(Shaped* s) {
    if (s->started) s->t.erase(s->at, s->t.end());
    return std::move(s->t);
  }
  void TakeLargestSpare(StampTable* into) {
    if (!spare_ || spare_->empty()) return;
    std::size_t best = 0;
    for (std::size_t k = 1; k < spare_->size(); ++k) {
      if ((*spare_)[k].size() > (*spare_)[best].size()) best = k;
    }
    *into = std::move((*spare_)[best]);
    spare_->erase(spare_->begin() + static_cast<std::ptrdiff_t>(best));
  }
  // An entry of a spare table into the pool; false when none is left.
  bool NodeFromSpare() {
    while (spare_ && !spare_->empty()) {
      StampTable& from = spare_->back();
      if (from.empty()) {
        spare_->pop_back();
        continue;
      }
      pool_.push_back(from.extract(std::prev(from.end())));
      return true;
    }
    return false;
  }

  std::vector<StampTable>* spare_;
  std::vector<Run> waiting_, made_;
  bool making_ = false;
  Shaped art_, tree_;
  std::vector<StampTable::node_type> pool_;
  std::string_view last_;  // the path of the file before
  bool any_ = false;
  bool apart_ = false, ordered_ = true;
};

// Runs `scan` on a thread of its own and waits at most `budget` for it; the
// thread ends by itself when nobody waits any more.
template <typename T>
std::optional<base::Result<T>> RunWithBudget(std::function<base::Result<T>()> scan, Duration budget) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::optional<base::Result<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, scan = std::move(scan)] {
    auto r = scan();
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->result.emplace(std::move(r));
    slot->ready = true;
    slot->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(slot->mu);
  if (!slot->cv.wait_for(lock, budget, [&] { return slot->ready; })) return std::nullopt;
  return std::move(slot->result);
}

std::string OverBudgetNote(Duration budget) {
  return "工作区太大，开工前的全目录快照没能在 " + base::FormatDuration(budget) +
         " 内扫完 —— 已经跳过它直接开工（Diff 走 touched-file 那条路，不受影响）";
}

}  // namespace

ExcludeSet FingerprintExcludes() {
  ExcludeSet s = DefaultFileExcludes().Without({"vcs-metadata"});
  s.Add(VcsInternalsExceptRefs(
      "版本库内部只留能回答「有没有提交/推送/暂存」的那几个入口；objects 与 logs 高频且体量大，它们说的事 HEAD 与 refs 已经说了"));
  s.Add(OurBookkeepingRule());
  return s;
}

ExcludeSet ArtifactScanExcludes() {
  ExcludeSet s = DefaultFileExcludes().Without({"vcs-metadata", "build-output", "packaged-artifact"});
  s.Add(VcsInternalsExceptRefs("版本库内部只留能回答「有没有提交/推送/暂存」的那几个入口"));
  s.Add(OurBookkeepingRule());
  return s;
}

base::Result<StampTable> ScanDir(const std::string& dir) { return Scan(dir, FingerprintExcludes()); }
base::Result<StampTable> ArtifactScanDir(const std::string& dir) { return Scan(dir, ArtifactScanExcludes()); }

base::Result<StampTables> ScanDirBoth(const std::string& dir, int threads, WalkMemory* memory) {
  StampTables out;
  FileState st = StateOf(dir);
  if (!st.exists) return out;
  const ExcludeSet artifactRules = ArtifactScanExcludes();
  // What the fingerprint rules leave out beyond the artifact rules: their
  // rules of a name the artifact rules do not have (all of them, should the
  // artifact rules ever hold one the fingerprint rules lack).
  ExcludeSet treeOnly;
  {
    const ExcludeSet treeRules = FingerprintExcludes();
    std::set<std::string> artNames, treeNames;
    for (const auto& r : artifactRules.Rules) artNames.insert(r.Name);
    for (const auto& r : treeRules.Rules) treeNames.insert(r.Name);
    const bool superset = std::includes(treeNames.begin(), treeNames.end(), artNames.begin(), artNames.end());
    for (const auto& r : treeRules.Rules) {
      if (!superset || !artNames.count(r.Name)) treeOnly.Add(r);
    }
  }
  // The walk holds each file and folder against the fingerprint rules as
  // well, on its own threads (a marked file belongs to the tree table
  // too), and hands its files over in path order while it goes on: the
  // tables are made beside the walk.
  // Each folder's entries and paths are made on the thread that read it.
  std::vector<StampTable> spare;
  if (memory) spare = memory->TakeSpare();
  TablesInOrder tables(&spare);
  TreeWalk::Handover hand;
  hand.ready = [](const TreeWalk::Files& files) -> std::shared_ptr<void> {
    return std::make_shared<FolderPart>(files);
  };
  hand.in_order = [&tables](const TreeWalk::Files& files, std::size_t from, std::size_t to, void* prepared) {
    tables.Add(files, from, to, *static_cast<const FolderPart*>(prepared));
  };
  TreeWalk walk;
  const bool walked =
      walk.Walk(dir, &artifactRules, false, threads > 0 ? threads : ScanThreads(), &treeOnly, hand, memory);
  if (walked) tables.Finish(&out, memory && walk.same_as_last());
  if (memory) {
    for (StampTable& t : spare) memory->Recycle(std::move(t));
  }
  if (!walked) return base::Error::New("扫描 " + dir + " 失败：目录读不到");
  out.left_out = walk.left_out();
  return out;
}

BudgetedScan ScanWithBudget(ScanFn scan, const std::string& dir, Duration budget) {
  BudgetedScan out;
  auto r = RunWithBudget<StampTable>([scan = std::move(scan), dir] { return scan(dir); }, budget);
  if (!r) {
    out.note = OverBudgetNote(budget);
    return out;
  }
  if (r->ok()) out.table = std::move(r->value());
  return out;
}

BudgetedScans ScanBothWithBudget(const std::string& dir, Duration budget, std::shared_ptr<WalkMemory> memory) {
  BudgetedScans out;
  auto r = RunWithBudget<StampTables>([dir, memory] { return ScanDirBoth(dir, 0, memory.get()); }, budget);
  if (!r) {
    out.note = OverBudgetNote(budget);
    return out;
  }
  if (r->ok()) out.tables = std::move(r->value());
  return out;
}

ScannedChanges ScanChanges(const StampTable* before, const StampTable* after) {
  ScannedChanges out;
  if (after == nullptr) return out;
  std::vector<std::string> kinds, viewable, others;
  // Both tables are in path order: the stamp before of each path is met
  // walking the two side by side.
  auto b = before ? before->begin() : after->end();
  for (const auto& [path, st] : *after) {
    if (before != nullptr) {
      while (b != before->end() && b->first < path) ++b;
      if (b != before->end() && b->first == path && b->second == st) continue;
    }
    if (!vocab::ArtifactKindOf(path).empty()) kinds.push_back(path);
    else if (gateway::IsViewableArtifact(path)) viewable.push_back(path);
    else others.push_back(path);
  }
  out.more = kinds.size() + viewable.size() > kScanListCap;
  for (auto* group : {&kinds, &viewable, &others}) {
    for (const auto& p : *group) {  // each group is already in byte order
      if (out.files.size() >= kScanListCap) return out;
      vocab::FileChange f;
      f.path = p;
      f.size = after->at(p).size;
      out.files.push_back(std::move(f));
    }
  }
  return out;
}

std::optional<std::string> InterruptedChanges(const std::string& dir, const StampTable* before) {
  if (before == nullptr) return std::nullopt;
  auto now = ArtifactScanDir(dir);
  if (!now.ok()) return std::nullopt;
  ScannedChanges sc = ScanChanges(before, &*now);
  if (sc.files.empty()) return std::nullopt;
  vocab::ChangeSet cs;
  cs.files = std::move(sc.files);
  return base::WriteJson(vocab::ToJson(cs));
}

}  // namespace changes
