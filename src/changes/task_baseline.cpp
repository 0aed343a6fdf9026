#include "changes/task_baseline.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/path_text.h"
#include "base/text.h"
#include "changes/content_filter.h"
#include "changes/file_diff.h"
#include "changes/final_paths.h"
#include "changes/git_facts.h"
#include "changes/git_helpers.h"
#include "changes/git_index.h"
#include "changes/ignore_rules.h"
#include "changes/odd_entries.h"
#include "changes/safe_fs.h"
#include "changes/status_paths.h"
#include "changes/walk_compare.h"
#include "platform/process.h"
#include "platform/step_trace.h"
#include "vocab/credential_roots.h"

namespace changes {

struct TaskBaseline::State {
  std::string dir;
  bool isGit = false;
  std::string head;
  std::set<std::string> preDirty;
  // The paths dirty at the start that git knew as tracked (in the index or
  // at HEAD), and whether that is known; the others were only untracked.
  std::set<std::string> preDirtyTracked;
  bool trackedKnown = false;
  int64_t startedAt = 0;  // wall clock when the baseline began, ns since the epoch
  int64_t startedCoarse = 0;  // the same on the clock that stamps inode changes
  HeadMarks headMarks;    // where HEAD stood at the start
  std::shared_ptr<PreimageStore> store;  // git baselines
  std::string degraded;
  std::shared_ptr<FsBaseline> fs;
  std::set<std::string> actorRel;
  std::vector<std::string> actorAbs;
  bool actorOK = false;
  std::mutex procMu;
  std::map<std::string, int> procSeq;
  std::map<std::string, std::string> outsideBase;  // top folder -> HEAD at first need
  std::optional<StampTable> startStamps;
  GitTarget git;  // the repository pinned at the start
  FsEntry gitDirID;  // identity of its git folder at the start
  BaselineOptions opts;

  // The last line diff of each file dirty before the task, with the state
  // of the file it was made from (Changes runs on one thread at a time).
  struct PreDiff {
    FileState at;
    int64_t madeAt = 0;  // wall clock, ns since the epoch
    bool wantHunk = false;
    DiffOutcome outcome;
  };
  std::map<std::string, PreDiff> preDiffs;
  std::optional<std::vector<std::string>> narrowedTo;  // of the last Changes
  std::optional<std::vector<std::string>> statusNarrowedTo;  // of the status at the start
  std::optional<std::vector<std::string>> othersNarrowedTo;  // of the last Changes' untracked listing
  std::string prefix;  // the workspace below the top: "" or ending in "/"
  std::string top;     // the work tree's top
  bool untrackedByRules = false;  // of the last Changes
  bool startByRules = false;      // of the status at the start
  int64_t changesAt = 0;  // wall clock when the last Changes began

  PreimageStore* Provider() const { return store ? store.get() : fs ? fs->store().get() : nullptr; }
};

namespace {

constexpr int kConcurrentShown = 8;
constexpr int kExternalShown = 5;
constexpr int kOutsideShown = 8;
constexpr std::size_t kHunkBatch = 64;
constexpr std::size_t kHunkBatchArgBytes = 256 * 1024;
constexpr std::size_t kWholeDiffCap = 8u << 20;

int ClampInt(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsAbs(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

bool IsHex40(std::string_view s) {
  if (s.size() != 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ShortRef(const std::string& rev) { return IsHex40(rev) ? rev.substr(0, 12) : rev; }

// `path` relative to `top` in "/" form, or false when it is not below it.
bool RelativeTo(const std::string& top, const std::string& path, std::string* out) {
  if (top.empty() || path.size() <= top.size() || path.compare(0, top.size(), top) != 0) return false;
  if (top.back() != '/' && path[top.size()] != '/') return false;
  *out = path.substr(top.back() == '/' ? top.size() : top.size() + 1);
  return !out->empty() && out->rfind("..", 0) != 0;
}

// What `git diff HEAD --name-only --relative` and `git ls-files --others
// --exclude-standard` list together in the target's folder, from one `git
// status` limited to that folder. Status prints paths from the top of the
// work tree; `prefix` is the folder's place below it. A path whose index
// differs from HEAD and whose file differs from the index may still equal
// HEAD (staged, then put back): those few are held against the HEAD diff
// itself. Without a HEAD commit only the untracked files count, as the HEAD
// diff then has no answer. Nullopt when the status cannot be read.
// With `head` given, HEAD is not known yet: the status names it too ("" for
// none), in its header.
// With `only`, the status names those paths (of the workspace) instead of
// the whole workspace. `staged` receives the paths (from the top) whose
// index entry differs from HEAD.
std::optional<std::set<std::string>> DirtyFromStatus(const Ctx& c, const GitSetup& setup, const GitTarget& t,
                                                     const std::string& prefix, bool has_head,
                                                     std::set<std::string>* tracked_records,
                                                     std::string* head = nullptr,
                                                     const std::vector<std::string>* only = nullptr,
                                                     std::vector<std::string>* staged = nullptr) {
  std::vector<std::string> args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--no-renames"};
  if (head) args.push_back("--branch");
  args.push_back("--");
  if (only) {
    args.insert(args.end(), only->begin(), only->end());
  } else {
    args.push_back(".");
  }
  GitResult st = TbGit(c, setup, t, std::move(args));
  if (!st.ok() || st.truncated) return std::nullopt;
  // The header comes before the records.
  constexpr std::string_view kOid = "# branch.oid ";
  bool headSeen = head == nullptr;
  std::set<std::string> out;
  std::vector<std::string> unsure;
  // The path of a record: after `fields` blank-separated fields.
  auto pathAfter = [](std::string_view rec, int fields) -> std::string_view {
    std::size_t at = 0;
    for (int i = 0; i < fields; ++i) {
      at = rec.find(' ', at);
      if (at == std::string_view::npos) return {};
      ++at;
    }
    return rec.substr(at);
  };
  std::string_view rest = st.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (head && rec.compare(0, kOid.size(), kOid) == 0) {
      std::string_view oid = rec.substr(kOid.size());
      has_head = oid != "(initial)";
      *head = has_head ? std::string(oid) : std::string();
      headSeen = true;
      continue;
    }
    if (rec.size() < 3) continue;
    std::string_view path;
    bool tracked = true;
    switch (rec[0]) {
      case '?':
        path = rec.substr(2);
        tracked = false;
        break;
      case '1':
        path = pathAfter(rec, 8);
        break;
      case '2': {
        // A rename carries its old path as the next record.
        path = pathAfter(rec, 9);
        std::size_t e2 = rest.find('\0');
        rest = e2 == std::string_view::npos ? std::string_view() : rest.substr(e2 + 1);
        break;
      }
      case 'u':
        path = pathAfter(rec, 10);
        break;
      default:
        continue;  // headers, ignored files
    }
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    if (staged && tracked && (rec[0] != '1' || rec[2] != '.')) staged->emplace_back(path);
    std::string rel(path.substr(prefix.size()));
    if (tracked && tracked_records) tracked_records->insert(rel);
    if (!tracked) {
      out.insert(std::move(rel));
    } else if (has_head) {
      const char x = rec[2], y = rec.size() > 3 ? rec[3] : '.';
      if (rec[0] == '1' && (x == '.' || y == '.')) {
        out.insert(std::move(rel));
      } else {
        unsure.push_back(std::move(rel));
      }
    }
  }
  if (!headSeen) return std::nullopt;
  if (!unsure.empty()) {
    GitResult names = TbGit(c, setup, t, {"diff", "HEAD", "--name-only", "-z", "--no-renames", "--relative"});
    if (names.ok()) {
      std::vector<std::string> differ = SplitPathsZ(names.out);
      std::set<std::string> differing(differ.begin(), differ.end());
      for (auto& p : unsure) {
        if (differing.count(p)) out.insert(std::move(p));
      }
    }
  }
  return out;
}

// A private index copy never changes (a changed index gets a new copy,
// IndexCopyFor): its entries are read once, and what a whole status said
// was staged under it holds while HEAD stays where it was.
std::string IndexCopyKey(const std::string& copy) {
  FileState st = StateOf(copy);
  if (!st.regular) return {};
  return copy + '\0' + std::to_string(st.entry.Dev) + ':' + std::to_string(st.entry.Ino) + ':' +
         std::to_string(st.entry.Size) + ':' + std::to_string(st.entry.MTime) + ':' + std::to_string(st.entry.CTime);
}

struct StagedKnown {
  std::string copyKey;
  HeadMarks marks;  // taken before the status that listed them
  std::vector<std::string> staged;
  std::string head;  // the commit HEAD named then ("" before the first one)
};

struct StatusMemory {
  std::mutex mu;
  struct KnownIndex {
    std::string key;  // of the copy read
    std::shared_ptr<const ReadIndex> index;
  };
  std::map<std::string, KnownIndex> indexes;  // by workspace folder: the last copy read
  std::map<std::string, StagedKnown> staged;                        // by workspace folder
  // Workspaces whose walk last could not answer for the untracked files
  // (a folder the walk leaves out that git's rules keep, a repository
  // inside...), with the steady time of that: for a while git is asked
  // there at once, beside the walk, as the same reason most likely holds.
  std::map<std::string, std::chrono::steady_clock::time_point> rulesFailed;
};

StatusMemory& Memory() {
  static auto* m = new StatusMemory();
  return *m;
}

std::shared_ptr<const ReadIndex> IndexOfCopy(const std::string& dir, const std::string& copy, const std::string& key) {
  StatusMemory& m = Memory();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (auto it = m.indexes.find(dir); it != m.indexes.end() && it->second.key == key) return it->second.index;
  }
  std::optional<ReadIndex> read = ReadGitIndex(copy);
  if (!read || IndexCopyKey(copy) != key) return nullptr;
  auto idx = std::make_shared<const ReadIndex>(std::move(*read));
  std::lock_guard<std::mutex> lock(m.mu);
  m.indexes[dir] = {key, idx};
  return idx;
}

std::optional<StagedKnown> RecallStaged(const std::string& dir, const std::string& key, const HeadMarks& now) {
  StatusMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.staged.find(dir);
  if (it == m.staged.end() || it->second.copyKey != key || !SameHeadMarks(it->second.marks, now)) return std::nullopt;
  return it->second;
}

// The ignore rules git would apply in the repository, read here; null when
// they cannot be read exactly.
std::unique_ptr<IgnoreRules> RulesOf(const GitSetup& setup, const std::string& top, const std::string& git_dir) {
  IgnoreSetup in;
  in.top = top;
  in.git_dir = git_dir;
  in.env = setup.env ? *setup.env : platform::Environ();
  return IgnoreRules::Load(in);
}

void KeepStaged(const std::string& dir, StagedKnown known) {
  StatusMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  m.staged[dir] = std::move(known);
}

constexpr std::chrono::minutes kRulesRetry{5};

bool RulesFailedLastTime(const std::string& dir) {
  StatusMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.rulesFailed.find(dir);
  return it != m.rulesFailed.end() && std::chrono::steady_clock::now() - it->second < kRulesRetry;
}

void NoteRulesAnswered(const std::string& dir, bool answered) {
  StatusMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  if (answered) {
    m.rulesFailed.erase(dir);
  } else {
    m.rulesFailed[dir] = std::chrono::steady_clock::now();
  }
}

// The repository as found at the start, pinned: git reads it and no other.
GitTarget PinnedAt(const std::string& dir, const GitLocation& at) {
  GitTarget t;
  t.dir = dir;
  t.env = {"GIT_DIR=" + at.git_dir, "GIT_WORK_TREE=" + at.top, "GIT_LITERAL_PATHSPECS=1"};
  return t;
}

// The steps of a baseline inside a git repository: find the repository (or
// recall where it was last time), read its status, pin it, and snapshot the
// files already dirty.
class GitBaselineStart {
 public:
  GitBaselineStart(const Ctx& ctx, TaskBaseline::State& s)
      : ctx_(ctx), c_(WithTimeout(ctx, s.opts.limits.git_baseline)), s_(s), setup_(s.opts.git), dir_(s.dir) {}

  // False when git finds no repository for the folder.
  bool Run() {
    if (!FromRememberedFacts() && !FromFreshLocation()) {
      if (s_.store) s_.store->Close();
      s_.store.reset();
      return false;
    }
    GitTarget t = Pin();
    std::set<std::string> listed = Listed(t);
    NotePreDirty(listed);
    SnapshotPreDirty(listed);
    return true;
  }

 private:
  // The store of the dirty files' snapshots is made (its folder, its
  // workers) while the status runs.
  void MakeStore() { s_.store = PreimageStore::New(s_.opts.limits.git_store_budget, dir_, s_.opts.store); }

  // While the facts of the last baseline of this folder hold, the status
  // runs at once on the repository they name, with the filter settings they
  // hold, and names HEAD itself.
  bool FromRememberedFacts() {
    GitFactsMemory* memory = s_.opts.git_facts.get();
    if (!memory) return false;
    std::optional<GitFacts> kept = memory->Recall(setup_, dir_);
    if (!kept) return false;
    std::thread store([this] { MakeStore(); });
    GitLocation at{true, kept->git_dir, kept->top, kept->prefix, {}};
    GitTarget t = PinnedAt(dir_, at);
    t.filter_off = kept->filter_off;
    dirty_ = AskStatus(t, at, kept->plain_stat, false, &at.head);
    store.join();
    if (!dirty_) {
      memory->Forget(dir_);
      return false;
    }
    loc_ = std::move(at);
    filterOff_ = std::move(kept->filter_off);
    return true;
  }

  // Where the repository is and its filter settings are asked at once:
  // nothing runs in the folder yet, so the repository git finds from it now
  // is the one the location names.
  bool FromFreshLocation() {
    const int64_t askedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    bool plainStat = false;
    std::thread filters([&] {
      ConfigFacts facts = ReadConfigFacts(c_, setup_, dir_);
      filterOff_ = std::move(facts.filter_off);
      plainStat = facts.plain_stat;
    });
    loc_ = LocateGit(ctx_, setup_, dir_);
    filters.join();
    if (!loc_.ok) return false;
    GitTarget t = PinnedAt(dir_, loc_);
    t.filter_off = filterOff_;
    std::thread store;
    if (!s_.store) store = std::thread([this] { MakeStore(); });
    dirty_ = AskStatus(t, loc_, plainStat, !loc_.head.empty(), nullptr);
    if (store.joinable()) store.join();
    GitFactsMemory* memory = s_.opts.git_facts.get();
    if (dirty_ && memory) {
      memory->Keep(setup_, dir_, {loc_.git_dir, loc_.top, loc_.prefix, filterOff_, plainStat}, askedAt);
    }
    return true;
  }

  // The status itself: of the paths the walk beside the baseline cannot
  // vouch for, when git compares files the plain way, reads the private
  // index copy and what is staged there against HEAD is known from an
  // earlier status; of the whole workspace otherwise (which teaches what is
  // staged for the next time).
  // The round reads one index copy throughout: the one current when its
  // status is asked (fresh when the index changed since the last round).
  std::optional<std::set<std::string>> AskStatus(const GitTarget& given, const GitLocation& at, bool plain_stat,
                                                 bool has_head, std::string* head) {
    const HeadMarks marks = HeadMarksOf(at.git_dir);
    roundIndex_ = IndexCopyFor(setup_, dir_, at.git_dir);
    GitTarget t = given;
    t.index = roundIndex_;
    const std::string copy = roundIndex_ ? roundIndex_->path() : std::string();
    const std::string copyKey = copy.empty() ? std::string() : IndexCopyKey(copy);
    if (plain_stat && !copyKey.empty() && s_.opts.start_walk) {
      std::optional<StagedKnown> known = RecallStaged(dir_, copyKey, marks);
      std::shared_ptr<const ReadIndex> index = known ? IndexOfCopy(dir_, copy, copyKey) : nullptr;
      if (index) {
        if (auto d = AskBesideWalk(t, at, *known, *index, has_head, head)) return d;
      }
    }
    trackedRecords_.clear();
    std::vector<std::string> staged;
    auto d = DirtyFromStatus(c_, setup_, t, at.prefix, has_head, &trackedRecords_, head, nullptr, &staged);
    if (d && !copyKey.empty() && IndexCopyKey(copy) == copyKey) {
      KeepStaged(dir_, {copyKey, marks, std::move(staged), head ? *head : at.head});
    }
    return d;
  }

  // The ignore rules, when with nothing staged the walk may answer alone:
  // then it is worth waiting for.
  std::unique_ptr<IgnoreRules> RulesIfWalkMayAnswer(const StagedKnown& known, const GitLocation& at) {
    if (!known.staged.empty() || !s_.opts.limits.untracked_by_rules || RulesFailedLastTime(dir_)) return nullptr;
    return RulesOf(setup_, at.top, at.git_dir);
  }

  // What the walk beside the baseline tells: the dirty paths, or nullopt
  // when only a status of the whole workspace can tell.
  std::optional<std::set<std::string>> AskBesideWalk(const GitTarget& t, const GitLocation& at,
                                                     const StagedKnown& known, const ReadIndex& index, bool has_head,
                                                     std::string* head) {
    std::unique_ptr<IgnoreRules> rules = RulesIfWalkMayAnswer(known, at);
    const Limits& limits = s_.opts.limits;
    const std::chrono::milliseconds wait =
        rules ? std::max(limits.start_walk_wait, limits.start_walk_wait_by_rules) : limits.start_walk_wait;
    std::shared_ptr<const StartWalk> walk = s_.opts.start_walk(wait);
    // A walk that did not end within the wait will most likely not on the
    // next turns either: for a while they ask git at once.
    if (rules && !walk) NoteRulesAnswered(dir_, false);
    if (!walk) return std::nullopt;
    UntrackedAnswer answer;
    StatusPaths only = PathsBesideUntracked(at, known, index, *walk, rules.get(), &answer);
    if (only.ok && only.untracked_only && rules) {
      // Every file the index holds is as the walk saw it and nothing is
      // staged: what is dirty is what is untracked.
      NoteRulesAnswered(dir_, answer.ok);
      if (answer.ok) {
        trackedRecords_.clear();
        if (head) *head = known.head;
        s_.statusNarrowedTo = std::vector<std::string>{};
        s_.startByRules = true;
        return std::set<std::string>(answer.paths.begin(), answer.paths.end());
      }
    }
    // Nothing to ask about: any one tracked file (clean) still gives the
    // header, where a status without paths would look at all.
    if (only.ok && only.paths.empty()) AddOneTrackedPath(index.index, at.prefix, &only.paths);
    if (!only.ok || only.paths.empty()) return std::nullopt;
    // A few paths: the threads that stat the whole index ahead of the
    // status would only cost their start.
    GitTarget few = t;
    if (few.filter_off) few.filter_off->push_back("core.preloadIndex=false");
    trackedRecords_.clear();
    auto d = DirtyFromStatus(c_, setup_, few, at.prefix, has_head, &trackedRecords_, head, &only.paths);
    if (d) s_.statusNarrowedTo = std::move(only.paths);
    return d;
  }

  // The paths a status must still name, beside the look at the index. With
  // the rules at hand, the untracked files are told meanwhile into
  // `answer`, which most often finds nothing else to ask about.
  StatusPaths PathsBesideUntracked(const GitLocation& at, const StagedKnown& known, const ReadIndex& index,
                                   const StartWalk& walk, IgnoreRules* rules, UntrackedAnswer* answer) {
    StatusPathsInput in;
    in.index = &index;
    in.prefix = at.prefix;
    in.walk = &walk;
    in.staged = &known.staged;
    in.settle_ns = s_.opts.limits.folder_racy.count();
    UntrackedInput un;
    un.index = &index.index;
    un.prefix = at.prefix;
    un.dir = dir_;
    un.files = walk.files.get();
    un.left_out = &walk.left_out;
    un.rules = rules;
    std::thread untracked;
    if (rules) untracked = std::thread([&un, answer] { *answer = UntrackedByRules(un); });
    StatusPaths only = PathsForStatus(in);
    if (untracked.joinable()) untracked.join();
    return only;
  }

  static void AddOneTrackedPath(const GitIndex& index, const std::string& prefix, std::vector<std::string>* paths) {
    for (const GitIndexEntry& e : index.entries) {
      if (e.path.size() > prefix.size() && e.path.compare(0, prefix.size(), prefix) == 0) {
        paths->push_back(e.path.substr(prefix.size()));
        return;
      }
    }
  }

  // The repository is pinned as it was at the start: a Runtime that later
  // rewrites .git (or plants a .git file pointing elsewhere) does not move
  // what the change set is computed from. Returns the target with the
  // round's filter settings.
  GitTarget Pin() {
    s_.isGit = true;
    s_.git = PinnedAt(dir_, loc_);
    s_.git.index = roundIndex_;
    s_.gitDirID = StateOf(loc_.git_dir).entry;
    s_.prefix = loc_.prefix;
    s_.top = loc_.top;
    s_.headMarks = HeadMarksOf(loc_.git_dir);
    s_.head = loc_.head;
    GitTarget t = s_.git;
    t.filter_off = std::move(filterOff_);
    return t;
  }

  // What was dirty at the start: from the status, or, when it could not be
  // read, from the tracked changes and the untracked files asked apart, the
  // way the ticks ask them.
  std::set<std::string> Listed(const GitTarget& t) {
    std::set<std::string> listed;
    if (dirty_) {
      s_.trackedKnown = true;
      return std::move(*dirty_);
    }
    GitResult others;
    std::thread lister([&] { others = TbGit(c_, setup_, s_.git, {"ls-files", "--others", "--exclude-standard", "-z"}); });
    GitResult names = TbGit(c_, setup_, t, {"diff", "HEAD", "--name-only", "-z", "--no-renames", "--relative"});
    lister.join();
    if (names.ok()) {
      for (auto& p : SplitPathsZ(names.out)) listed.insert(std::move(p));
    }
    if (others.ok()) {
      for (auto& p : SplitPathsZ(others.out)) listed.insert(std::move(p));
    }
    return listed;
  }

  void NotePreDirty(const std::set<std::string>& listed) {
    for (const auto& p : listed) {
      if (NotUserContent(p)) continue;
      s_.preDirty.insert(p);
      if (trackedRecords_.count(p)) s_.preDirtyTracked.insert(p);
    }
  }

  // Snapshots of the files dirty at the start, smallest first, so that the
  // store's budget keeps as many as it can.
  void SnapshotPreDirty(const std::set<std::string>& listed) {
    if (s_.store->Dir().empty()) {
      s_.degraded = "建不出临时目录，任务开始前就脏的文件只能按相对 HEAD 显示";
      return;
    }
    struct Candidate {
      std::string path;
      int64_t size;
    };
    std::vector<Candidate> cands;
    for (const auto& p : listed) {
      if (!s_.preDirty.count(p)) continue;
      FileState st = StateBeneath(dir_, p);
      if (st.regular) cands.push_back({p, st.entry.Size});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      return a.size != b.size ? a.size < b.size : a.path < b.path;
    });
    for (const auto& cand : cands) {
      FileState st = StateBeneath(dir_, cand.path);
      if (!st.regular) continue;
      s_.store->Enqueue(cand.path, cand.path, cand.size, st.entry.MTime);
    }
    s_.store->Seal();
    s_.store->Wait();
  }

  const Ctx& ctx_;
  Ctx c_;
  TaskBaseline::State& s_;
  const GitSetup& setup_;
  const std::string& dir_;
  GitLocation loc_;
  std::vector<std::string> filterOff_;
  std::optional<std::set<std::string>> dirty_;
  std::set<std::string> trackedRecords_;
  IndexCopyRef roundIndex_;
};

}  // namespace

TaskBaseline TaskBaseline::New(const Ctx& ctx, const std::string& dir, std::optional<StampTable> start_stamps,
                               BaselineOptions opts) {
  TaskBaseline b;
  b.s_ = std::make_shared<State>();
  State& s = *b.s_;
  s.startedAt = NowNanos();
  s.startedCoarse = CoarseClockNanos();
  s.dir = dir;
  s.startStamps = std::move(start_stamps);
  s.opts = std::move(opts);
  if (!GitMayFindRepository(dir) || !GitBaselineStart(ctx, s).Run()) {
    s.fs = FsBaseline::New(dir, s.opts.limits, s.opts.git, s.opts.store);
  }
  return b;
}

bool TaskBaseline::IsGit() const { return s_ && s_->isGit; }

std::set<std::string> TaskBaseline::ActorRel() const {
  return s_ ? s_->actorRel : std::set<std::string>{};
}

bool TaskBaseline::ActorOK() const {
  return s_ && s_->actorOK;
}

const std::string& TaskBaseline::Dir() const {
  static const std::string kNone;
  return s_ ? s_->dir : kNone;
}

GitSetup TaskBaseline::GitSetupUsed() const { return s_ ? s_->opts.git : GitSetup{}; }
std::string TaskBaseline::Head() const { return s_ ? s_->head : std::string(); }
std::vector<std::string> TaskBaseline::PreDirty() const {
  return s_ ? std::vector<std::string>(s_->preDirty.begin(), s_->preDirty.end()) : std::vector<std::string>{};
}
std::optional<std::vector<std::string>> TaskBaseline::NarrowedTo() const {
  return s_ ? s_->narrowedTo : std::nullopt;
}
std::optional<std::vector<std::string>> TaskBaseline::StatusNarrowedTo() const {
  return s_ ? s_->statusNarrowedTo : std::nullopt;
}
std::optional<std::vector<std::string>> TaskBaseline::OthersNarrowedTo() const {
  return s_ ? s_->othersNarrowedTo : std::nullopt;
}
int64_t TaskBaseline::UnsureSince() const {
  return s_ ? s_->startedAt - s_->opts.limits.folder_racy.count() : std::numeric_limits<int64_t>::max();
}
bool TaskBaseline::UntrackedFromRules() const { return s_ && s_->untrackedByRules; }
bool TaskBaseline::StartFromRules() const { return s_ && s_->startByRules; }
std::string TaskBaseline::Degraded() const { return s_ ? s_->degraded : std::string(); }
FsBaseline* TaskBaseline::Fs() const { return s_ ? s_->fs.get() : nullptr; }
std::string TaskBaseline::FsStats() const {
  return s_ && s_->fs ? s_->fs->Stats() : std::string(kNoBaselineStats);
}

void TaskBaseline::Close() {
  if (!s_) return;
  if (s_->fs) s_->fs->Close();
  if (s_->store) s_->store->Close();
}

void TaskBaseline::SetActorWrites(const std::vector<std::string>& paths, bool trusted) {
  if (!s_) return;
  s_->actorOK = trusted;
  s_->actorRel.clear();
  std::set<std::string> abs;
  for (const auto& p : paths) {
    if (IsAbs(p)) {
      std::string a = p;
      std::replace(a.begin(), a.end(), '\\', '/');
      // An absolute name inside the workspace is the workspace file.
      std::string rel;
      if (RelativeTo(s_->dir, a, &rel) && CleanRel(rel, &rel)) {
        s_->actorRel.insert(rel);
      } else {
        abs.insert(a);
      }
      continue;
    }
    std::string rel;
    s_->actorRel.insert(CleanRel(p, &rel) ? rel : p);
  }
  s_->actorAbs.assign(abs.begin(), abs.end());
}

void TaskBaseline::NoteTouchedKind(std::string_view path, bool process_write, char kind) {
  if (!s_) return;
  if (process_write && !path.empty() && !NotUserContent(path)) {
    std::string rel;
    PreimageStore* store = s_->Provider();
    if (CleanRel(path, &rel) && store != nullptr) {
      int n;
      {
        std::lock_guard<std::mutex> lock(s_->procMu);
        n = ++s_->procSeq[rel];
      }
      FileState st = StateBeneath(s_->dir, rel);
      if (st.regular) store->SnapNow(rel, rel + "#" + std::to_string(n), st.entry.Size, st.entry.MTime);
    }
  }
  if (s_->fs) s_->fs->NoteKind(path, process_write, kind);
}

std::vector<Preimage> TaskBaseline::ProcessPreimages(std::string_view path) {
  std::vector<Preimage> out;
  if (!s_) return out;
  std::string rel;
  if (!CleanRel(path, &rel)) return out;
  int n;
  {
    std::lock_guard<std::mutex> lock(s_->procMu);
    auto it = s_->procSeq.find(rel);
    n = it == s_->procSeq.end() ? 0 : it->second;
  }
  PreimageStore* store = s_->Provider();
  for (int i = 1; i <= n; ++i) out.push_back(store ? store->Get(rel + "#" + std::to_string(i)) : Preimage{});
  return out;
}

std::vector<std::string> TaskBaseline::WatchDirs() {
  return s_ && s_->fs ? s_->fs->WatchDirs() : std::vector<std::string>{};
}

Preimage TaskBaseline::PreimageFor(std::string_view rel) {
  if (!s_) return {};
  PreimageStore* store = s_->Provider();
  return store ? store->BaselineFor(std::string(rel)) : Preimage{};
}

std::optional<bool> TaskBaseline::SameAsIndex(std::string_view relv) {
  if (!s_ || !s_->isGit || relv.empty()) return std::nullopt;
  std::string rel(relv);
  Ctx c = WithTimeout(Ctx{}, s_->opts.limits.same_as_index);
  return SameAsIndexIn(rel, IndexObjectNames(c, s_->opts.git, s_->git, {rel}));
}

std::optional<bool> TaskBaseline::SameAsIndexIn(const std::string& rel, const std::map<std::string, std::string>& names) {
  auto it = names.find(rel);
  if (it == names.end()) return std::nullopt;
  auto fd = OpenBeneath(s_->dir, rel);
  if (!fd.ok()) return std::nullopt;
  std::optional<std::string> now = GitBlobName(*fd, it->second.size());
  if (!now) return std::nullopt;
  return *now == it->second;
}

std::set<std::string> TaskBaseline::SameAsBaselineOf(const std::vector<std::string>& rels) {
  std::set<std::string> same;
  if (!s_) return same;
  // The paths that are judged against the index are looked up there at once.
  std::vector<std::string> viaIndex;
  if (s_->isGit) {
    for (const auto& rel : rels) {
      if (!rel.empty() && !s_->preDirty.count(rel) && !PreimageFor(rel).ok()) viaIndex.push_back(rel);
    }
  }
  std::map<std::string, std::string> names;
  if (!viaIndex.empty()) names = IndexObjectNames(WithTimeout(Ctx{}, s_->opts.limits.same_as_index), s_->opts.git, s_->git, viaIndex);
  for (const auto& rel : rels) {
    if (SameAsBaselineWith(rel, &names)) same.insert(rel);
  }
  return same;
}

bool TaskBaseline::SameAsBaseline(std::string_view relv) { return SameAsBaselineWith(std::string(relv), nullptr); }

bool TaskBaseline::SameAsBaselineWith(const std::string& rel, const std::map<std::string, std::string>* names) {
  if (!s_) return false;
  Preimage p = PreimageFor(rel);
  if (p.ok()) {
    auto cur = OpenBeneath(s_->dir, rel);
    if (!cur.ok()) return false;
    // The snapshot holds exactly its size in bytes (PreimageFor gives only
    // such): a file of another length is not back to it, and neither is read.
    if (const FileState now = StateOfFile(*cur); now.regular && now.entry.Size != p.size) return false;
    auto a = Sha256File(*cur);
    auto b = FileSHA(p.file);
    return a.ok() && b.ok() && *a == *b;
  }
  if (s_->isGit && !s_->preDirty.count(rel)) {
    if (auto same = names ? SameAsIndexIn(rel, *names) : SameAsIndex(rel)) return *same;
  }
  if (!s_->startStamps) return false;
  auto it = s_->startStamps->find(rel);
  if (it == s_->startStamps->end()) return false;
  FileState st = StateBeneath(s_->dir, rel);
  return st.regular && st.entry.Size == it->second.size && st.entry.MTime == it->second.mtime;
}

namespace {

// Whether the file at `path` (not followed when it is a link) changed
// since `since` (CoarseClockNanos at the baseline): its inode change time,
// which no program can set back, is that late.
bool ChangedSince(const std::string& path, int64_t since) {
  const FileState st = StateOf(path);
  if (!st.exists || !st.regular || st.entry.CTime == 0) return false;
  return st.entry.CTime >= since;
}

struct Finishing {
  std::vector<vocab::FileChange> files;
  std::vector<std::string> external;
  vocab::ChangeSet cs;
  int64_t hunkTotal = 0;
};

}  // namespace

std::vector<vocab::FileChange> TaskBaseline::OutsideChanges(const Ctx& ctx, vocab::ChangeSet* cs,
                                                            int64_t* hunk_total) {
  std::vector<vocab::FileChange> out;
  if (!s_ || s_->actorAbs.empty()) return out;
  State& s = *s_;
  const Limits& lim = s.opts.limits;
  Ctx c = WithTimeout(ctx, lim.git_changes);
  std::map<std::string, std::string> topOf;  // folder -> top folder ("" when none)
  // What the Runtime says it wrote (its stream, its journals) is a claim:
  // a path counts as written only when the file system shows a change
  // made since the baseline began.
  std::vector<std::string> claimed;
  for (const auto& abs : s.actorAbs) {
    if (static_cast<int>(out.size()) >= lim.max_files) {
      cs->truncated = true;
      break;
    }
    std::string resolved = ResolveLinks(abs);
    if (!ChangedSince(abs, s.startedCoarse) && !ChangedSince(resolved, s.startedCoarse)) {
      claimed.push_back(abs);
      continue;
    }
    auto denied = [&](const std::string& p) {
      return s.opts.credential_root ? s.opts.credential_root(p) : vocab::UnderCredentialDenyRoot(p);
    };
    if (denied(abs) || denied(resolved)) {
      vocab::FileChange f;
      f.path = abs;
      f.attributed = true;
      f.baseline_note = "在工作区之外，而且在凭据目录里：只列出名字，不读它的内容（这条任务确实写过它）";
      out.push_back(std::move(f));
      ++cs->outside_count;
      continue;
    }
    std::string folder(base::DirName(abs));
    auto known = topOf.find(folder);
    if (known == topOf.end()) {
      GitTarget t;
      t.dir = folder;
      t.env = {"GIT_LITERAL_PATHSPECS=1"};
      GitResult r = TbGit(c, s.opts.git, t, {"rev-parse", "--show-toplevel"});
      known = topOf.emplace(folder, r.ok() ? std::string(base::Trim(r.out)) : std::string()).first;
    }
    const std::string& top = known->second;
    vocab::FileChange f;
    f.attributed = true;
    if (top.empty()) {
      f.path = abs;
      f.baseline_note = "在工作区之外，且不是 git 仓库，算不出逐行改动（这条任务确实写过它）";
      out.push_back(std::move(f));
      ++cs->outside_count;
      continue;
    }
    std::string rel;
    if (!RelativeTo(top, resolved, &rel)) continue;
    f.path = std::string(base::BaseName(top)) + "/" + rel;
    // Content is shown only inside the system trees the task declared.
    bool readable = s.opts.scope && !s.opts.scope->system_paths.empty() && s.opts.scope->SystemPathAllowed(resolved);
    auto base = s.outsideBase.find(top);
    if (base == s.outsideBase.end()) {
      GitTarget t;
      t.dir = top;
      GitResult r = TbGit(c, s.opts.git, t, {"rev-parse", "--verify", "-q", "HEAD"});
      base = s.outsideBase.emplace(top, r.ok() ? std::string(base::Trim(r.out)) : std::string()).first;
    }
    std::string rev = base->second.empty() ? "HEAD" : base->second;
    std::string shown = ShortRef(rev);
    GitTarget t;
    t.dir = top;
    t.env = {"GIT_LITERAL_PATHSPECS=1"};
    f.baseline_note = "在工作区之外（" + top + "），没有任务级基线，这里显示的是相对该仓库 " + shown + " 的全部改动";
    bool wantHunk = readable && *hunk_total < lim.hunk_budget;
    GitResult ns = TbGit(c, s.opts.git, t, {"diff", rev, "--numstat", "-z", "--no-renames", "--", rel});
    NumstatTable tab = ParseNumstatZ(ns.out);
    if (ns.ok() && !tab.empty()) {
      const NumStat& n = tab.begin()->second;
      f.added = ClampInt(n.added);
      f.deleted = ClampInt(n.deleted);
      f.binary = n.binary;
      if (!f.binary && wantHunk) {
        GitResult h = TbGit(c, s.opts.git, t,
                            {"diff", rev, "-U2", "--no-renames", "--src-prefix=a/", "--dst-prefix=b/", "--", rel});
        if (h.ok()) {
          f.hunk = ClipHunk(h.out);
          *hunk_total += static_cast<int64_t>(f.hunk.size());
        }
      }
    } else if (IsTrackedIn(c, s.opts.git, t, rel)) {
      f.baseline_note = "在工作区之外（" + top + "）。这条任务写过它，但相对基准 " + shown +
                        " 看不出差异 —— 多半是那些改动已经在这个仓库里提交了，这里给不出行数";
    } else {
      DiffOutcome d = DiffSides(c, s.opts.git, DiffSide::Null(), DiffSide::Outside(resolved), wantHunk);
      f.added = ClampInt(d.stat.added);
      f.deleted = ClampInt(d.stat.deleted);
      f.binary = d.stat.binary;
      if (!d.hunk.empty()) {
        f.hunk = d.hunk;
        *hunk_total += static_cast<int64_t>(f.hunk.size());
      }
    }
    if (!readable && (f.added || f.deleted)) {
      f.baseline_note = JoinNote(f.baseline_note, "它不在任务声明的范围内，只给行数，不给内容片段");
    }
    out.push_back(std::move(f));
    ++cs->outside_count;
  }
  for (std::size_t i = 0; i < out.size() && static_cast<int>(i) < kOutsideShown; ++i) cs->outside_paths.push_back(out[i].path);
  if (!claimed.empty()) {
    std::string shown;
    for (std::size_t i = 0; i < claimed.size() && static_cast<int>(i) < kOutsideShown; ++i) {
      shown += (i == 0 ? "" : "、") + claimed[i];
    }
    if (claimed.size() > static_cast<std::size_t>(kOutsideShown)) shown += " 等";
    cs->attribution_note = JoinNote(cs->attribution_note,
                                    "Runtime 自己说写过 " + std::to_string(claimed.size()) +
                                        " 个工作区外的路径，但文件系统上看不出这一趟改过它们 —— 只是它的说法，没有列进改动：" +
                                        shown);
  }
  return out;
}

namespace {

vocab::ChangeSet Finish(TaskBaseline& b, TaskBaseline::State& s, const Ctx& ctx, Finishing fin) {
  std::vector<vocab::FileChange> kept;
  std::vector<std::string> concurrent;
  if (s.actorOK) {
    for (auto& f : fin.files) {
      if (s.actorRel.count(f.path)) {
        f.attributed = true;
      } else {
        // Changed while the Runtime ran, without its word for it: someone
        // else's, or the Runtime's own writes it kept quiet about. Listed
        // either way, so that nothing it planted goes unseen.
        concurrent.push_back(f.path);
        f.attributed = false;
        f.baseline_note = JoinNote(f.baseline_note, "这一趟里变了，但 Runtime 没报说是它写的（也可能是别的程序改的）");
      }
      kept.push_back(std::move(f));
    }
  } else {
    for (auto& f : fin.files) {
      f.attributed = false;
      kept.push_back(std::move(f));
    }
    fin.cs.attribution_note =
        JoinNote(fin.cs.attribution_note,
                 "这家 Runtime 不报逐文件写入，下面这份是「任务期间变过的文件」，可能混着别的进程改的东西");
  }
  for (auto& f : b.OutsideChanges(ctx, &fin.cs, &fin.hunkTotal)) kept.push_back(std::move(f));
  std::sort(concurrent.begin(), concurrent.end());
  fin.cs.concurrent_count = static_cast<int>(concurrent.size());
  for (std::size_t i = 0; i < concurrent.size() && static_cast<int>(i) < kConcurrentShown; ++i) {
    fin.cs.concurrent_paths.push_back(concurrent[i]);
  }
  std::sort(fin.external.begin(), fin.external.end());
  fin.cs.external_count = static_cast<int>(fin.external.size());
  for (std::size_t i = 0; i < fin.external.size() && static_cast<int>(i) < kExternalShown; ++i) {
    fin.cs.external_paths.push_back(fin.external[i]);
  }
  std::string degraded = s.degraded;
  if (s.isGit && s.store) degraded = JoinNote(degraded, s.store->Degraded());
  fin.cs.attribution_note = JoinNote(fin.cs.attribution_note, degraded);
  if (fin.hunkTotal >= s.opts.limits.hunk_budget) fin.cs.truncated = true;
  fin.cs.files = std::move(kept);
  OrderAndCap(&fin.cs, s.opts.limits.max_files);
  return std::move(fin.cs);
}

}  // namespace

namespace {

// More paths than this, or more bytes of them, and the final numstat looks
// at the whole tree after all.
constexpr std::size_t kNarrowedMax = 2000;
constexpr std::size_t kNarrowedArgBytes = 128 * 1024;

// The tracked files of an index copy below a folder, in byte order. A copy
// never changes (IndexCopyFor), so one listing serves every round that
// reads the same copy; it is known by the copy's path and file identity.
struct TrackedFiles {
  std::string key;  // TrackedKey of the copy listed
  std::vector<std::string> paths;
};

std::string TrackedKey(const std::string& copy, const std::string& dir) {
  FileState st = StateOf(copy);
  if (!st.regular) return {};
  return copy + '\0' + dir + '\0' + std::to_string(st.entry.Dev) + ':' + std::to_string(st.entry.Ino) + ':' +
         std::to_string(st.entry.Size) + ':' + std::to_string(st.entry.MTime);
}

std::mutex g_trackedMu;
// The last listing of each folder.
std::map<std::string, std::shared_ptr<const TrackedFiles>>& TrackedCache() {
  static auto* cache = new std::map<std::string, std::shared_ptr<const TrackedFiles>>();
  return *cache;
}

std::shared_ptr<const TrackedFiles> KnownTracked(const std::string& copy, const std::string& dir) {
  const std::string key = TrackedKey(copy, dir);
  if (key.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(g_trackedMu);
  auto it = TrackedCache().find(dir);
  return it == TrackedCache().end() || it->second->key != key ? nullptr : it->second;
}

// Null when git could not list them.
std::shared_ptr<const TrackedFiles> ListTracked(const Ctx& c, const GitSetup& setup, const GitTarget& t,
                                                const std::string& copy) {
  const std::string key = TrackedKey(copy, t.dir);
  if (key.empty()) return nullptr;
  GitResult r = TbGit(c, setup, t, {"ls-files", "-z"});
  if (!r.ok() || r.truncated || TrackedKey(copy, t.dir) != key) return nullptr;
  auto files = std::make_shared<TrackedFiles>();
  files->key = key;
  files->paths = SplitPathsZ(r.out);
  std::sort(files->paths.begin(), files->paths.end());
  files->paths.erase(std::unique(files->paths.begin(), files->paths.end()), files->paths.end());
  std::lock_guard<std::mutex> lock(g_trackedMu);
  TrackedCache()[t.dir] = files;
  return files;
}

bool SameState(const FileState& a, const FileState& b) {
  return a.exists == b.exists && a.regular == b.regular && a.entry.Size == b.entry.Size &&
         a.entry.MTime == b.entry.MTime && a.entry.Dev == b.entry.Dev && a.entry.Ino == b.entry.Ino;
}

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The line diff of a file dirty before the task against its snapshot. The
// snapshot does not change, so the last diff holds while the file keeps the
// state it had then, unless that state was taken so soon after the file's
// last write that a later write could still carry the same time.
const DiffOutcome& PreDirtyDiff(TaskBaseline::State& s, const Ctx& c, const std::string& rel, const Preimage& snap,
                                const FileState& now, bool want_hunk) {
  auto it = s.preDiffs.find(rel);
  if (it != s.preDiffs.end()) {
    const TaskBaseline::State::PreDiff& last = it->second;
    const bool settled = !now.exists || now.entry.MTime < last.madeAt - s.opts.limits.folder_racy.count();
    const bool answered = last.outcome.compared || last.outcome.too_big;
    if (settled && answered && last.wantHunk == want_hunk && SameState(last.at, now)) {
      return last.outcome;
    }
  }
  TaskBaseline::State::PreDiff d;
  d.at = now;
  d.madeAt = WallNanos();
  d.wantHunk = want_hunk;
  DiffSide newSide = now.exists ? DiffSide::InWorkspace(s.dir, rel) : DiffSide::Null();
  d.outcome = DiffSides(c, s.opts.git, DiffSide::Ours(snap.file), newSide, want_hunk);
  return (s.preDiffs[rel] = std::move(d)).outcome;
}

// A workspace outside git: the files of the task's own writes with line
// hunks lead the kept list when its writes are trusted.
vocab::ChangeSet ChangesOutsideGit(TaskBaseline& b, TaskBaseline::State& s, const Ctx& ctx) {
  FsDelta d = s.fs ? s.fs->Delta(ctx, s.actorRel, s.actorOK ? s.opts.limits.max_files : 0) : NoBaselineDelta();
  if (!d.unavailable.empty()) return vocab::ChangeSet::Unavailable(d.unavailable);
  Finishing fin;
  fin.files = std::move(d.files);
  fin.cs.truncated = d.truncated;
  fin.cs.attribution_note = d.note;
  return Finish(b, s, ctx, std::move(fin));
}

// One change set of a git workspace: git's answers (the untracked files,
// the numstat of the tracked ones, the filter settings, the diffs of the
// files dirty before the task) are asked for side by side, narrowed by the
// walks around the run where they can vouch for paths, and then turned
// into the files' changes with their hunks.
class GitChangeSet {
 public:
  GitChangeSet(TaskBaseline& b, TaskBaseline::State& s, const Ctx& ctx, const RunWalks* walks)
      : b_(b), s_(s), ctx_(ctx), walks_(walks), lim_(s.opts.limits), setup_(s.opts.git) {}

  vocab::ChangeSet Make() {
    git_dir_ = s_.git.env[0].substr(8);
    if (!SameGitFolder()) {
      return vocab::ChangeSet::Unavailable("任务期间工作区的 git 仓库被挪走或换掉了，算不出逐行改动");
    }
    c_ = WithTimeout(ctx_, lim_.git_changes);
    t_ = s_.git;
    base_ = s_.head.empty() ? "HEAD" : s_.head;
    s_.changesAt = WallNanos();
    AskGit();
    if (!ns_.ok() && !s_.head.empty()) return vocab::ChangeSet::Unavailable("git diff 跑不起来，算不出逐行改动");
    CollectCandidates();
    Finishing fin;
    for (std::size_t i = 0; i < order_.size(); ++i) AddChange(i, fin);
    return Finish(b_, s_, ctx_, std::move(fin));
  }

 private:
  enum class Whole { kNotTried, kHave, kTooLarge };

  // The final set's own steps on the turn's trace (the live ticks' sets
  // stay off it).
  void Step(std::string_view what) const {
    if (walks_ != nullptr) platform::trace::Step(what);
  }

  // The git folder must still be the one of the start: one put in its
  // place (a .git file pointing at another repository) is not read.
  bool SameGitFolder() const {
    FileState gd = StateOf(git_dir_);
    return gd.dir && gd.entry.Dev == s_.gitDirID.Dev && gd.entry.Ino == s_.gitDirID.Ino;
  }

  // As at the start: the untracked files are listed beside the filter
  // settings and the diff of the tracked ones. The files dirty before the
  // task that have a snapshot are compared with it meanwhile too: that
  // needs none of the other answers. Their line diffs carry a hunk; one is
  // dropped below when the hunk budget has run out by then.
  void AskGit() {
    PlanUntrackedFromWalk();
    s_.untrackedByRules = false;
    s_.othersNarrowedTo.reset();
    if (!list_index_) lister_ = std::thread(&GitChangeSet::ListOthers, this, std::vector<std::string>());
    std::thread differ([this] { CompareDirtyFiles(); });
    StartTrackedListing();
    StartFilterSettings();
    std::thread narrowing;
    if (list_index_ && !copy_.empty()) narrowing = std::thread([this] { Narrow(); });
    if (list_index_) AnswerUntracked();
    if (narrowing.joinable()) narrowing.join();
    else Narrow();
    Step("final set: narrowed");
    s_.narrowedTo = only_;
    RunNumstat();
    Step("final set: numstat");
    if (lister_.joinable()) lister_.join();
    differ.join();
    Step("final set: git answered");
  }

  // With the walk after the run and what it left out, the untracked files
  // are listed only where it saw files the index copy does not hold and
  // where it did not look (git still applies every ignore rule to each);
  // else in the whole workspace, at once. Better still, when git's ignore
  // rules can be read here, the walk, the index copy and the rules answer
  // alone (UntrackedByRules).
  void PlanUntrackedFromWalk() {
    if (!(lim_.untracked_by_walk || lim_.untracked_by_rules) || !walks_ || !walks_->after ||
        !walks_->after_left_out) {
      return;
    }
    if (lim_.untracked_by_rules && !RulesFailedLastTime(s_.dir)) rules_ = RulesOf(setup_, s_.top, git_dir_);
    const std::string listCopy = (rules_ || lim_.untracked_by_walk) && s_.git.index ? s_.git.index->path() : "";
    if (!listCopy.empty()) list_index_ = IndexOfCopy(s_.git.dir, listCopy, IndexCopyKey(listCopy));
  }

  void ListOthers(std::vector<std::string> only) {
    std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
    if (!only.empty()) {
      args.push_back("--");
      args.insert(args.end(), only.begin(), only.end());
    }
    others_ = TbGit(c_, setup_, s_.git, std::move(args));
  }

  void CompareDirtyFiles() {
    for (const auto& p : s_.preDirty) {
      Preimage snap = b_.PreimageFor(p);
      if (!snap.ok()) continue;
      const bool same = b_.SameAsBaseline(p);
      same_at_start_[p] = same;
      if (!same) early_[p] = PreDirtyDiff(s_, c_, p, snap, StateBeneath(s_.dir, p), true);
    }
    Step("final set: dirty files compared");
  }

  // With the walks around the run, git is asked only about the paths they
  // cannot vouch for (NarrowByWalks), given three more things: git reads
  // the private index copy, which stays as it was made (TbGit); the tracked
  // files of that copy are known; and HEAD has not moved.
  void StartTrackedListing() {
    copy_ = walks_ && walks_->before && walks_->after && s_.trackedKnown && s_.git.index ? s_.git.index->path() : "";
    if (copy_.empty()) return;
    tracked_ = KnownTracked(copy_, s_.git.dir);
    if (!tracked_) listing_ = std::thread([this] { tracked_ = ListTracked(c_, setup_, s_.git, copy_); });
  }

  // The filter settings are read after the run, since the Runtime may have
  // rewritten the configuration, and beside the walk. Those the start read
  // hold while every file git reads them from keeps its stamp: no git run
  // for them then.
  void StartFilterSettings() {
    std::optional<std::vector<std::string>> kept;
    if (GitFactsMemory* memory = s_.opts.git_facts.get()) {
      std::optional<GitFacts> facts = memory->Recall(setup_, s_.dir);
      if (facts && facts->git_dir == git_dir_) kept = std::move(facts->filter_off);
    }
    // Its own cancellation only where it may be stopped (a child stays on
    // the parent's list until the parent ends: not one per live tick).
    filter_ctx_ = c_;
    if (!copy_.empty() && !kept) filter_ctx_.cancel = c_.cancel.Child();
    if (kept) {
      filter_off_ = std::move(*kept);
      return;
    }
    filters_ = std::thread([this] { filter_off_ = NeutralFilterConfig(filter_ctx_, setup_, s_.dir, s_.git.env); });
  }

  // The tracked paths the numstat is limited to; none: the whole tree.
  // Found beside the untracked files' answer: neither reads what the other
  // writes.
  void Narrow() {
    if (copy_.empty()) return;
    std::shared_ptr<const StampTable> after = walks_->after();
    if (listing_.joinable()) listing_.join();
    if (!after || !tracked_ || !SameHeadMarks(s_.headMarks, HeadMarksOf(git_dir_))) return;
    // What the narrowing reads of the walk after the run alone is found
    // while the walks are still being compared.
    std::optional<UnseenTracked> unseen;
    if (walks_->compared) {
      unseen = TrackedNotIn(*after, tracked_->paths, true);  // the listing is sorted
      Step("final set: unseen tracked files found");
    }
    std::shared_ptr<const vocab::StampComparison> compared = walks_->compared ? walks_->compared() : nullptr;
    if (compared && (compared->BeforeShared() != walks_->before || compared->AfterShared() != after)) {
      compared.reset();
    }
    const int64_t unsureSince = b_.UnsureSince();
    if (compared) {
      Step(unsureSince < compared->RecentSince() ? "final set: narrowing from the tables"
                                                 : "final set: narrowing from the comparison");
    }
    NarrowedPaths n =
        compared ? NarrowByComparison(*compared, tracked_->paths, s_.preDirty, unsureSince, kNarrowedMax,
                                      unseen ? &*unseen : nullptr)
                 : NarrowByWalks(*walks_->before, *after, tracked_->paths, s_.preDirty, unsureSince, kNarrowedMax);
    if (n.ok) KeepKnownToGit(std::move(n.paths));
  }

  // Git lists only what its index or the start commit holds; a path at
  // HEAD but not in the index was dirty at the start.
  void KeepKnownToGit(std::vector<std::string> paths) {
    only_.emplace();
    std::size_t bytes = 0;
    for (auto& p : paths) {
      if (!std::binary_search(tracked_->paths.begin(), tracked_->paths.end(), p) && !s_.preDirtyTracked.count(p)) {
        continue;
      }
      bytes += p.size() + 1;
      only_->push_back(std::move(p));
    }
    if (bytes > kNarrowedArgBytes) only_.reset();
  }

  // The untracked files from the walk after the run: from git's ignore
  // rules read here, else by git where the walk saw files the index does
  // not hold and where it did not look, else by git in the whole tree.
  void AnswerUntracked() {
    std::shared_ptr<const StampTable> after = walks_->after();
    std::shared_ptr<const std::vector<std::string>> leftOut = walks_->after_left_out();
    if (rules_ && after && leftOut && UntrackedFromRules(*after, *leftOut)) return;
    StatusPaths where;
    if (!lim_.untracked_by_walk) {
      lister_ = std::thread(&GitChangeSet::ListOthers, this, std::vector<std::string>());
    } else if (after && leftOut) {
      StartWalk w;
      w.files = after;
      w.left_out = *leftOut;
      StatusPathsInput in;
      in.index = list_index_.get();
      in.prefix = s_.prefix;
      in.walk = &w;
      in.untracked_only = true;
      where = PathsForStatus(in);
    }
    if (!where.ok) {
      if (!lister_.joinable()) lister_ = std::thread(&GitChangeSet::ListOthers, this, std::vector<std::string>());
      return;
    }
    s_.othersNarrowedTo = where.paths;
    // Nothing the index does not hold, nowhere left unseen: nothing
    // untracked.
    if (!where.paths.empty()) lister_ = std::thread(&GitChangeSet::ListOthers, this, std::move(where.paths));
  }

  bool UntrackedFromRules(const StampTable& after, const std::vector<std::string>& leftOut) {
    UntrackedInput un;
    un.index = &list_index_->index;
    un.prefix = s_.prefix;
    un.dir = s_.dir;
    un.files = &after;
    un.left_out = &leftOut;
    un.rules = rules_.get();
    UntrackedAnswer answer = UntrackedByRules(un);
    Step("final set: untracked by rules");
    NoteRulesAnswered(s_.dir, answer.ok);
    if (!answer.ok) return false;
    own_untracked_ = std::move(answer.paths);
    s_.othersNarrowedTo = std::vector<std::string>{};
    s_.untrackedByRules = true;
    return true;
  }

  void RunNumstat() {
    if (only_ && only_->empty()) {
      // Nothing git tracks can have changed: no diff to run, nor settings
      // to read for it.
      if (filters_.joinable()) {
        filter_ctx_.cancel.Cancel();
        filters_.join();
      }
      return;
    }
    if (filters_.joinable()) filters_.join();
    t_.filter_off = std::move(filter_off_);
    std::vector<std::string> args = {"diff", base_, "--numstat", "-z", "--no-renames", "--relative"};
    if (only_) {
      // A few paths: threads that look at the whole index ahead of the
      // diff would only cost their start.
      t_.filter_off->push_back("core.preloadIndex=false");
      args.push_back("--");
      args.insert(args.end(), only_->begin(), only_->end());
    }
    ns_ = TbGit(c_, setup_, t_, std::move(args));
  }

  // Every path that may have changed: in the numstat, untracked, or dirty
  // before the task.
  void CollectCandidates() {
    if (ns_.ok()) table_ = ParseNumstatZ(ns_.out);
    if (own_untracked_) {
      untracked_.insert(own_untracked_->begin(), own_untracked_->end());
    } else if (others_.ok()) {
      for (auto& p : SplitPathsZ(others_.out)) untracked_.insert(std::move(p));
    }
    std::set<std::string> cands;
    for (const auto& [p, n] : table_) cands.insert(p);
    cands.insert(untracked_.begin(), untracked_.end());
    cands.insert(s_.preDirty.begin(), s_.preDirty.end());
    order_.assign(cands.begin(), cands.end());
    // With the numstat limited to a few paths, so are the hunks: the whole
    // diff would look at every file again.
    whole_ = only_ ? Whole::kTooLarge : Whole::kNotTried;
  }

  // The change of the candidate `at`, added to `fin` when there is one.
  void AddChange(std::size_t at, Finishing& fin) {
    const std::string& p = order_[at];
    if (NotUserContent(p)) return;
    const bool pre = s_.preDirty.count(p) > 0;
    auto known = same_at_start_.find(p);
    if (pre && (known != same_at_start_.end() ? known->second : b_.SameAsBaseline(p))) {
      fin.external.push_back(p);
      return;
    }
    vocab::FileChange f;
    f.path = p;
    const bool budgetLeft = fin.hunkTotal < lim_.hunk_budget;
    Preimage snap = pre ? b_.PreimageFor(p) : Preimage{};
    if (pre && snap.ok()) {
      FromSnapshot(p, snap, budgetLeft, f);
    } else if (pre) {
      DirtyWithoutSnapshot(at, budgetLeft, f);
    } else if (untracked_.count(p)) {
      NewFile(p, budgetLeft, f);
    } else {
      FromNumstat(p, f);
      if (budgetLeft && !f.binary) f.hunk = RepoHunk(at);
    }
    if (!budgetLeft) f.hunk.clear();
    fin.hunkTotal += static_cast<int64_t>(f.hunk.size());
    if (f.added || f.deleted || f.binary || !f.hunk.empty() || !f.baseline_note.empty()) {
      fin.files.push_back(std::move(f));
    }
  }

  // A file dirty before the task, against its snapshot.
  void FromSnapshot(const std::string& p, const Preimage& snap, bool budgetLeft, vocab::FileChange& f) {
    auto made = early_.find(p);
    const DiffOutcome& d =
        made != early_.end() ? made->second : PreDirtyDiff(s_, c_, p, snap, StateBeneath(s_.dir, p), budgetLeft);
    f.added = ClampInt(d.stat.added);
    f.deleted = ClampInt(d.stat.deleted);
    f.binary = d.stat.binary;
    f.hunk = d.hunk;
    if (d.too_big) f.baseline_note = "文件太大，不逐行比较";
  }

  // A file dirty before the task that has no snapshot: against HEAD.
  void DirtyWithoutSnapshot(std::size_t at, bool budgetLeft, vocab::FileChange& f) {
    const std::string& p = order_[at];
    FromNumstat(p, f);
    f.baseline_note = "任务开始前它就有未提交改动，且没能快照，这里显示的是相对 HEAD 的全部改动";
    if (budgetLeft && !f.binary) f.hunk = RepoHunk(at);
    if (untracked_.count(p) && !f.binary && f.added == 0 && f.deleted == 0) {
      DiffOutcome d = DiffSides(c_, setup_, DiffSide::Null(), DiffSide::InWorkspace(s_.dir, p), budgetLeft);
      f.added = ClampInt(d.stat.added);
      f.binary = d.stat.binary;
      if (f.hunk.empty()) f.hunk = d.hunk;
    }
  }

  void NewFile(const std::string& p, bool budgetLeft, vocab::FileChange& f) {
    DiffOutcome d = DiffSides(c_, setup_, DiffSide::Null(), DiffSide::InWorkspace(s_.dir, p), budgetLeft);
    f.added = ClampInt(d.stat.added);
    f.binary = d.stat.binary;
    f.hunk = d.hunk;
    if (d.too_big) {
      FileState st = StateBeneath(s_.dir, p);
      f.baseline_note = "新建（" + HumanBytes(st.entry.Size) + "），太大，不逐行统计";
    } else if (d.unreadable) {
      FileState st = StateBeneath(s_.dir, p);
      if (st.exists && !st.regular && !st.dir) f.baseline_note = "新建的不是普通文件（符号链接之类），不跟着读它的内容";
    }
  }

  void FromNumstat(const std::string& p, vocab::FileChange& f) const {
    auto row = table_.find(p);
    if (row == table_.end()) return;
    f.added = ClampInt(row->second.added);
    f.deleted = ClampInt(row->second.deleted);
    f.binary = row->second.binary;
  }

  bool NeedsRepoHunk(const std::string& p) {
    if (untracked_.count(p)) return false;
    auto n = table_.find(p);
    if (n != table_.end() && n->second.binary) return false;
    if (s_.preDirty.count(p)) return !b_.PreimageFor(p).ok();
    return true;
  }

  // Hunks of tracked files come from one `git diff <base>` of the whole
  // tree, fetched at the first need. Naming paths makes git match every
  // index entry against them, which takes far longer than the whole diff
  // on a large tree; only when the whole diff is too large are they
  // fetched with `git diff <base> -- <paths...>` in batches, as the running
  // total still allows more.
  std::string RepoHunk(std::size_t at) {
    const std::string& p = order_[at];
    if (whole_ == Whole::kNotTried) FetchWholeDiff();
    if (whole_ != Whole::kHave && !fetched_.count(p)) FetchBatchFrom(at);
    auto it = sections_.find(p);
    return it == sections_.end() ? std::string() : ClipHunk(it->second);
  }

  void FetchWholeDiff() {
    GitResult r = TbGit(c_, setup_, t_,
                        {"diff", base_, "-U2", "--no-renames", "--relative", "-O/dev/null", "--src-prefix=a/",
                         "--dst-prefix=b/"},
                        {}, kWholeDiffCap);
    whole_ = r.ok() && !r.truncated ? Whole::kHave : Whole::kTooLarge;
    if (whole_ == Whole::kHave) KeepSections(r.out);
  }

  void FetchBatchFrom(std::size_t at) {
    const std::string& p = order_[at];
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    for (std::size_t i = at; i < order_.size() && batch.size() < kHunkBatch && bytes < kHunkBatchArgBytes; ++i) {
      if (NotUserContent(order_[i]) || fetched_.count(order_[i]) || !NeedsRepoHunk(order_[i])) continue;
      batch.push_back(order_[i]);
      bytes += order_[i].size() + 1;
    }
    GitResult r = DiffOf(batch);
    if (r.truncated && batch.size() > 1) {
      // Too much at once: this file alone.
      batch = {p};
      r = DiffOf(batch);
    }
    if (r.ok()) KeepSections(r.out);
    fetched_.insert(batch.begin(), batch.end());
    fetched_.insert(p);
  }

  GitResult DiffOf(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"diff", base_, "-U2", "--no-renames", "--relative", "-O/dev/null",
                                     "--src-prefix=a/", "--dst-prefix=b/", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    return TbGit(c_, setup_, t_, std::move(args), {}, 8u << 20);
  }

  void KeepSections(const std::string& patch) {
    for (auto& [path, text] : SplitPatchByFile(patch)) sections_[path] = std::move(text);
  }

  TaskBaseline& b_;
  TaskBaseline::State& s_;
  const Ctx& ctx_;
  const RunWalks* walks_;
  const Limits& lim_;
  const GitSetup& setup_;
  std::string git_dir_;
  Ctx c_;
  GitTarget t_;
  std::string base_;

  // What git and the walks answer.
  GitResult others_;
  std::shared_ptr<const ReadIndex> list_index_;
  std::unique_ptr<IgnoreRules> rules_;
  std::optional<std::vector<std::string>> own_untracked_;
  std::thread lister_;
  std::map<std::string, bool> same_at_start_;
  std::map<std::string, DiffOutcome> early_;
  std::string copy_;
  std::shared_ptr<const TrackedFiles> tracked_;
  std::thread listing_;
  Ctx filter_ctx_;
  std::vector<std::string> filter_off_;
  std::thread filters_;
  std::optional<std::vector<std::string>> only_;
  GitResult ns_;

  // The candidates and their hunks.
  NumstatTable table_;
  std::set<std::string> untracked_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> sections_;
  std::set<std::string> fetched_;
  Whole whole_ = Whole::kNotTried;
};

}  // namespace

const DiffOutcome* TaskBaseline::SnapshotDiffOf(std::string_view relv, const FileState& now) {
  if (!s_ || !s_->isGit) return nullptr;
  State& s = *s_;
  auto it = s.preDiffs.find(std::string(relv));
  if (it == s.preDiffs.end()) return nullptr;
  const State::PreDiff& last = it->second;
  // Made by the last Changes, or kept by it as settled.
  const bool fresh = last.madeAt >= s.changesAt;
  const bool settled = !now.exists || now.entry.MTime < last.madeAt - s.opts.limits.folder_racy.count();
  const bool answered = last.outcome.compared || last.outcome.too_big;
  if ((fresh || settled) && answered && last.wantHunk && SameState(last.at, now)) return &last.outcome;
  return nullptr;
}

vocab::ChangeSet TaskBaseline::Changes(const Ctx& ctx, const RunWalks* walks) {
  if (!s_) return vocab::ChangeSet::Unavailable(std::string(kNoTaskBaseline));
  if (!s_->isGit) return ChangesOutsideGit(*this, *s_, ctx);
  return GitChangeSet(*this, *s_, ctx, walks).Make();
}

void OrderAndCap(vocab::ChangeSet* cs, int max_files) {
  if (!cs->files) return;
  auto& files = *cs->files;
  std::stable_sort(files.begin(), files.end(), [](const vocab::FileChange& a, const vocab::FileChange& b) {
    if (a.attributed != b.attributed) return a.attributed;
    bool ah = !a.hunk.empty() && !a.binary, bh = !b.hunk.empty() && !b.binary;
    if (ah != bh) return ah;
    return a.path < b.path;
  });
  auto sum = [&](std::size_t n) {
    int64_t added = 0, deleted = 0;
    for (std::size_t i = 0; i < n && i < files.size(); ++i) {
      added += files[i].added;
      deleted += files[i].deleted;
    }
    cs->added = ClampInt(added);
    cs->deleted = ClampInt(deleted);
  };
  sum(files.size());
  if (static_cast<int>(files.size()) > max_files) {
    for (std::size_t i = static_cast<std::size_t>(max_files); i < files.size(); ++i) {
      if (!files[i].hash.empty() || !files[i].artifact_note.empty()) cs->artifacts_truncated = true;
    }
    files.resize(static_cast<std::size_t>(max_files));
    cs->truncated = true;
    sum(files.size());
  }
}

}  // namespace changes
