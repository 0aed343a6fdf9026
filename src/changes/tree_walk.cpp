#include "changes/tree_walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "changes/content_filter.h"
#include "changes/folder_watch.h"
#include "changes/walk_memory.h"
#include "changes/walk_memory_state.h"
#include "platform/core/per_thread.h"
#include "platform/dir_list.h"

namespace changes {
namespace {

// Files of one folder examined by one thread at a time: a bigger folder is
// shared out in pieces of this size.
constexpr std::size_t kPiece = 256;

// Whether folder `a` sorts before folder `b` by the paths below them: as
// "a/" against "b/".
bool FolderBefore(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  if (int c = std::memcmp(a.data(), b.data(), common); c != 0) return c < 0;
  if (a.size() == b.size()) return false;
  if (a.size() < b.size()) return static_cast<unsigned char>('/') < static_cast<unsigned char>(b[common]);
  return static_cast<unsigned char>(a[common]) < static_cast<unsigned char>('/');
}

// Threads kept between walks. A resident agent walks the workspace twice a
// turn: starting and ending eight threads each time (their stacks mapped
// and unmapped) costs more than many of the walk's folders. A walk hands
// its helpers' work here and runs its own share meanwhile; whatever no kept
// thread has begun when its own share is done, it runs itself, so a walk
// never waits for a thread that another walk keeps busy.
class KeptThreads {
 public:
  static KeptThreads& Get() {
    static KeptThreads* pool = new KeptThreads;  // its threads live as long as the process
    return *pool;
  }

  // Runs every one of `jobs` beside `own` (on the calling thread) and
  // returns when all have ended.
  void RunBeside(std::vector<std::function<void()>> jobs, const std::function<void()>& own) {
    std::vector<std::shared_ptr<Job>> mine;
    mine.reserve(jobs.size());
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& fn : jobs) {
        auto job = std::make_shared<Job>();
        job->fn = std::move(fn);
        mine.push_back(job);
        queue_.push_back(std::move(job));
      }
      // A thread for each job no idle one can take, up to the limit. One
      // that cannot be started is not: the walk then runs more itself.
      while (idle_ + started_ < queue_.size() && threads_ < kMaxKept) {
        try {
          std::thread([this] { Serve(); }).detach();
        } catch (const std::system_error&) {
          break;
        }
        ++threads_;
        ++started_;
      }
    }
    cv_.notify_all();
    own();
    for (auto& job : mine) {
      int queued = kQueued;
      if (job->state.compare_exchange_strong(queued, kRunning)) {
        job->fn();
        Finish(*job);
      }
    }
    for (auto& job : mine) {
      std::unique_lock<std::mutex> lock(job->mu);
      job->cv.wait(lock, [&] { return job->done; });
    }
  }

 private:
  static constexpr std::size_t kMaxKept = 32;
  static constexpr int kQueued = 0, kRunning = 1;
  struct Job {
    std::function<void()> fn;
    std::atomic<int> state{kQueued};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  static void Finish(Job& job) {
    job.fn = nullptr;  // what it holds goes with the walk that gave it
    std::lock_guard<std::mutex> lock(job.mu);
    job.done = true;
    job.cv.notify_all();
  }
  void Serve() {
    std::unique_lock<std::mutex> lock(mu_);
    --started_;
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      int queued = kQueued;
      if (job->state.compare_exchange_strong(queued, kRunning)) {
        job->fn();
        Finish(*job);
      }
      job.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t idle_ = 0, started_ = 0, threads_ = 0;
};

// The state of the entry `name` of the open folder `dir`, the entry
// itself (a link is not followed), only the fields the tables keep. False
// when it cannot be examined.
bool Examine(const platform::OpenDir& dir, const char* name, FsEntry* e, platform::EntryKind* kind) {
  platform::FileInfo info;
  if (!dir.StatEntry(name, &info)) return false;
  *kind = info.kind;
  *e = EntryOfInfo(info);
  return true;
}

}  // namespace

struct TreeWalk::Tree {
  using Name = NameRef;
  struct Folder;
  struct File {
    Name name;
    bool marked = true;  // the second rules leave it and every folder above it in
    FsEntry entry;
  };
  struct Dir {
    Name name;
    Folder* folder = nullptr;
  };
  struct Folder {
    std::string rel;  // "" for the root
    bool alsoOut = false;  // the second rules leave it, or a folder above it, out
    std::string names;
    std::vector<File> files;  // by name
    std::vector<Dir> dirs;    // by name
    // A big folder's files while they are examined piece by piece, through
    // `dir` (the folder opened as `own`, or the root).
    platform::OpenDir own;
    const platform::OpenDir* dir = nullptr;
    std::vector<Name> waiting;
    std::vector<File> slots;
    std::vector<char> reported;
    std::atomic<std::size_t> piecesLeft{0};
    // What the hand-over's `ready` gave for the folder's files.
    std::shared_ptr<void> prepared;
    // `files`, `dirs` and `prepared` are final (set once, after the folder
    // was read).
    std::atomic<bool> done{false};

    // With a memory: what it holds of this folder when the folder's watch
    // vouches that its names did not change (null: listed afresh), and
    // what this walk leaves there for the next.
    WalkMemory::State::Folder* old = nullptr;
    bool keep = false;  // remembered after the walk
    uint64_t epoch = 0, dev = 0, ino = 0;
    std::vector<Name> cands;  // the regular-file candidates, by name
    std::vector<FsEntry> states;
    std::vector<FileVerdict> verdicts;
    std::vector<int32_t> watches;
    bool examineAll = false;  // a file in it was written or touched: none is vouched for by its watch
    std::vector<std::string> listOut;  // what the listing left out
    std::atomic<bool> differs{false};  // a candidate's state is not the one remembered
    // The states of regular files as the listing gave them, by the offset
    // of their names (where the system lists them with their states).
    std::unordered_map<uint32_t, FsEntry> listed;

    std::string_view NameOf(Name n) const { return std::string_view(names.data() + n.off, n.len); }
    const char* CName(Name n) const { return names.data() + n.off; }
    Name Keep(std::string_view name) {
      Name n{static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size())};
      names.append(name);
      names.push_back('\0');
      return n;
    }
  };

  std::deque<Folder> folders;  // [0] is the root; entries keep their place
  std::vector<std::string> leftOut;
  std::size_t count = 0, marked = 0, examined = 0;
  int64_t memoryWalk = 0;
  bool sameAsLast = false;

  // Every file in path order, in runs of one folder's files: `fn(folder,
  // from, to)`. Within a folder a file named N sorts against a subfolder D
  // as N does against "D/": everything below D comes together, in its
  // place. With `wait`, a folder is read only once it is done. `top` is
  // the root's folder.
  template <typename RunFn>
  static void Traverse(const Folder* top, const RunFn& fn, bool wait) {
    auto fileFirst = [](std::string_view file, std::string_view dir) {
      const std::size_t common = std::min(file.size(), dir.size());
      if (int c = std::memcmp(file.data(), dir.data(), common); c != 0) return c < 0;
      if (file.size() <= dir.size()) return true;
      return static_cast<unsigned char>(file[dir.size()]) < static_cast<unsigned char>('/');
    };
    struct Visit {
      const Folder* f;
      std::size_t file = 0, dir = 0;
    };
    auto ready = [wait](const Folder* f) {
      if (wait) {
        while (!f->done.load(std::memory_order_acquire)) f->done.wait(false, std::memory_order_acquire);
      }
      return f;
    };
    std::vector<Visit> stack{{ready(top)}};
    while (!stack.empty()) {
      Visit& v = stack.back();
      const Folder& f = *v.f;
      const std::size_t files = f.files.size();
      if (v.dir >= f.dirs.size()) {
        if (v.file < files) fn(f, v.file, files);
        stack.pop_back();
        continue;
      }
      // The files before the next subfolder, then that subfolder.
      const std::string_view dir = f.NameOf(f.dirs[v.dir].name);
      const std::size_t from = v.file;
      std::size_t to = from;
      while (to < files && fileFirst(f.NameOf(f.files[to].name), dir)) ++to;
      v.file = to;
      const Folder* child = f.dirs[v.dir++].folder;
      if (to > from) fn(f, from, to);
      stack.push_back({ready(child)});  // `v` is not used past this point
    }
  }
  static void EachFile(const Folder& f, std::size_t from, std::size_t to, const FileFn& fn) {
    for (std::size_t i = from; i < to; ++i) {
      const File& file = f.files[i];
      fn(f.rel, f.NameOf(file.name), file.entry, file.marked);
    }
  }
};

TreeWalk::TreeWalk() : t_(std::make_unique<Tree>()) {}
TreeWalk::~TreeWalk() = default;
TreeWalk::TreeWalk(TreeWalk&&) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&&) noexcept = default;

std::string_view TreeWalk::Files::folder() const { return static_cast<const Tree::Folder*>(f_)->rel; }
std::size_t TreeWalk::Files::size() const { return static_cast<const Tree::Folder*>(f_)->files.size(); }
std::string_view TreeWalk::Files::name(std::size_t i) const {
  const auto* f = static_cast<const Tree::Folder*>(f_);
  return f->NameOf(f->files[i].name);
}
const FsEntry& TreeWalk::Files::entry(std::size_t i) const {
  return static_cast<const Tree::Folder*>(f_)->files[i].entry;
}
bool TreeWalk::Files::marked(std::size_t i) const { return static_cast<const Tree::Folder*>(f_)->files[i].marked; }
bool TreeWalk::Files::remembered() const {
  const auto* f = static_cast<const Tree::Folder*>(f_);
  return f->old != nullptr && !f->differs.load(std::memory_order_relaxed);
}

std::size_t TreeWalk::files() const { return t_->count; }
std::size_t TreeWalk::marked_files() const { return t_->marked; }
const std::vector<std::string>& TreeWalk::left_out() const { return t_->leftOut; }
int64_t TreeWalk::memory_walk() const { return t_->memoryWalk; }
bool TreeWalk::same_as_last() const { return t_->sameAsLast; }

bool TreeWalk::Walk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads,
                    const ExcludeSet* also, const FileFn* in_order) {
  Handover hand;
  if (in_order) {
    hand.in_order = [in_order](const Files& files, std::size_t from, std::size_t to, void*) {
      Tree::EachFile(*static_cast<const Tree::Folder*>(files.f_), from, to, *in_order);
    };
  }
  return Walk(root, excludes, skip_not_user_content, threads, also, hand);
}

namespace {

// What a memory's folders hold depends on: the tree, the rules and what
// the hand-over prepares for a folder.
std::string MemoryKey(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content,
                      const ExcludeSet* also, const TreeWalk::Handover& hand) {
  std::string key = root;
  key.push_back('\0');
  key.push_back(skip_not_user_content ? '1' : '0');
  for (const ExcludeSet* set : {excludes, also}) {
    key.push_back('\0');
    if (!set) continue;
    for (const auto& rule : set->Rules) key.append(rule.Name).push_back('\1');
  }
  key.push_back('\0');
  if (hand.ready) key.append(hand.ready.target_type().name());
  return key;
}

}  // namespace

// One walk in progress: what its threads share.
struct TreeWalk::Run {
  using Folder = Tree::Folder;
  using Remembered = WalkMemory::State::Folder;

  // Work: a folder to list, or a piece of a big folder's files.
  struct Task {
    Folder* folder = nullptr;
    std::size_t from = 0, to = 0;
    bool list = true;
  };

  Run(Tree& t, const std::string& r, const ExcludeSet* ex, bool skip, const ExcludeSet* al, const Handover& h)
      : tree(t),
        root(r),
        base(!r.empty() && r.back() == '/' ? r : r + "/"),
        excludes(ex),
        also(al),
        skip_not_user_content(skip),
        hand(h) {}

  // The memory, when no other walk is using it.
  void TakeMemory(WalkMemory* m) {
    if (!m) return;
    memory = m;
    held = std::unique_lock<std::mutex>(memory->walking_, std::try_to_lock);
    // Another walk holds it for the whole of that walk: this one goes
    // without the memory. Anything else (the arming of waiting file
    // watches, a Forget) holds it only for moments: wait for it.
    if (!held.owns_lock() && !memory->walkHolds_.load()) held.lock();
    if (held.owns_lock()) {
      memory->walkHolds_ = true;
      mem = memory->s_.get();
    }
    std::lock_guard<std::mutex> lock(memory->figuresMu_);
    memory->figures_.busy = mem == nullptr;
  }

  ~Run() { Release(); }

  // The memory's lock, let go; the flag first, so that a walk that finds
  // the lock held then waits rather than going without.
  void Release() {
    if (!held.owns_lock()) return;
    memory->walkHolds_ = false;
    held.unlock();
  }

  bool OpenRoot() {
    auto opened = platform::OpenDir::Open(root, platform::Follow::kLinks);
    if (opened.ok()) {
      root_dir = std::move(*opened);
      return true;
    }
    if (mem) mem->folders.clear();
    return false;
  }

  // What the folder watches report since the last walk, and whether the
  // memory was made for this tree and these rules at all.
  void CollectChanges() {
    if (!mem) return;
    watcher = memory->watcher_.get();
    if (watcher) changed = watcher->Collect();
    std::string key = MemoryKey(root, excludes, skip_not_user_content, also, hand);
    const base::Result<platform::FileInfo> rootInfo = root_dir.Info();
    const bool rootKnown = rootInfo.ok();
    if (rootKnown && key == mem->key && mem->rootDev == rootInfo->device && mem->rootIno == rootInfo->inode) {
      return;
    }
    // Another tree, other rules, or another folder at the root's path:
    // the watches of the folders known so far say nothing of it.
    if (!mem->folders.empty()) {
      forgotten = 1;
      if (watcher) {
        watcher->Reset();
        changed = {};
      }
    }
    mem->folders.clear();
    mem->armPending = false;
    mem->root = root;
    mem->key = rootKnown ? std::move(key) : std::string();
    mem->rootDev = rootKnown ? rootInfo->device : 0;
    mem->rootIno = rootKnown ? rootInfo->inode : 0;
  }

  // A walk in a new epoch of the watches (the first through the memory, or
  // after a loss of events) lists and examines everything: it arms no file
  // watch, nor does any walk until those are armed (ArmWaitingFiles).
  void DecideDeferFiles() {
    defer_files = mem && watcher && watcher->running() &&
                 (mem->armPending || mem->folders.empty() || changed.epoch == 0 || changed.epoch != mem->epoch);
  }

  // The memory's folder at `rel` when the watch vouches that its names did
  // not change since it was listed.
  Remembered* VouchedFor(const std::string& rel) {
    if (!mem || changed.epoch == 0) return nullptr;
    auto it = mem->folders.find(rel);
    if (it == mem->folders.end() || it->second.epoch != changed.epoch || changed.relist.contains(rel)) return nullptr;
    return &it->second;
  }

  // The next piece of work; false when there is none and none can come.
  bool NextTask(Task* task) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !queue.empty() || busy == 0; });
    if (queue.empty()) {
      cv.notify_all();
      return false;
    }
    *task = queue.front();
    queue.pop_front();
    ++busy;
    return true;
  }

  void TaskDone() {
    std::lock_guard<std::mutex> lock(mu);
    --busy;
    cv.notify_all();
  }

  // The walk's own thread and `threads - 1` helpers take work until none is
  // left; the hand-over's `in_order`, when given, runs beside them.
  void RunThreads(int threads);

  // What the next walk starts from: every folder reached this time, and no
  // other.
  void Remember();

  Tree& tree;
  const std::string& root;
  const std::string base;  // the root with a slash at its end
  const ExcludeSet* excludes;
  const ExcludeSet* also;
  const bool skip_not_user_content;
  const Handover& hand;

  platform::OpenDir root_dir;
  WalkMemory* memory = nullptr;
  std::unique_lock<std::mutex> held;
  WalkMemory::State* mem = nullptr;
  FolderWatcher* watcher = nullptr;
  FolderWatcher::Changes changed;
  int64_t forgotten = 0;
  bool defer_files = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue;
  int busy = 0;
};

// One thread's share of a walk: the folders and pieces it takes, and what
// it found, added to the tree when it is done.
struct TreeWalk::Worker {
  using Folder = Tree::Folder;
  using Name = Tree::Name;

  explicit Worker(Run& r) : run(r), tree(r.tree) {}

  // Takes work until none is left.
  void Serve() {
    Run::Task task;
    while (run.NextTask(&task)) {
      if (task.list) List(*task.folder);
      else ExaminePiece(*task.folder, task.from, task.to);
      run.TaskDone();
    }
    std::lock_guard<std::mutex> lock(run.mu);
    tree.count += reported;
    tree.marked += marked;
    tree.examined += examined_files;
    for (auto& p : passed) tree.leftOut.push_back(std::move(p));
  }

  const std::string& RelOf(const Folder& f, std::string_view name) {
    rel.assign(f.rel);
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    return rel;
  }

  void PrepareRules(const std::string& r, bool dir, int64_t size) {
    abs.assign(run.base).append(r);
    ctx.Rel = r;
    ctx.Abs = abs;
    ctx.IsDir = dir;
    ctx.Size = size;
    ctx.ParentLetThrough = true;  // its folder was entered: these rules let it through
  }

  bool Excluded(const std::string& r, bool dir, int64_t size) {
    if (run.skip_not_user_content && NotUserContent(r)) return true;
    if (!run.excludes) return false;
    PrepareRules(r, dir, size);
    return run.excludes->CheckIn(ctx) != nullptr;
  }

  // The second rules on the entry Excluded has just let through: its
  // context is ready (the first rules prepared it) and is only read.
  bool AlsoExcluded(const std::string& r, bool dir, int64_t size) {
    if (!run.also) return false;
    // Only asked below folders the second rules let through as well.
    if (!run.excludes) {
      PrepareRules(r, dir, size);
      return run.also->CheckIn(ctx) != nullptr;
    }
    return run.also->CheckPrepared(ctx) != nullptr;
  }

  // The candidate `i`, named `n`, of `f` (open as `dir`): reported into
  // `out`, or left out. Its remembered state holds while its watch vouches
  // for it; otherwise its watch is armed and then its state read (in that
  // order: a write between the two is reported), and the rules' verdicts on
  // it are taken from the memory while that state is the one remembered.
  bool ExamineFile(Folder& f, const platform::OpenDir& dir, std::size_t i, Name n, Tree::File* out) {
    out->name = n;
    if (f.old && !f.examineAll && f.old->verdicts[i] != FileVerdict::kUnsure && f.old->watches[i] >= 0 &&
        !run.changed.files.contains(f.old->watches[i])) {
      return TakeRememberedFile(f, i, n, out);
    }
    const int watch = run.watcher && f.keep && f.epoch != 0 && !run.defer_files
                          ? run.watcher->ArmFile(dir, f.CName(n), f.epoch)
                          : -1;
    ++examined_files;
    platform::EntryKind kind = platform::EntryKind::kOther;
    const bool examined = ListedOrExamined(f, dir, n, &out->entry, &kind);
    FileVerdict v = FileVerdict::kUnsure;
    if (examined && f.old && f.old->verdicts[i] != FileVerdict::kUnsure && SameState(f.old->states[i], out->entry)) {
      v = f.old->verdicts[i];
      TakeVerdict(f, n, v, out);
    } else {
      if (f.old) f.differs.store(true, std::memory_order_relaxed);
      v = JudgeFile(f, n, examined && kind == platform::EntryKind::kFile, out);
    }
    if (f.keep) {
      f.states[i] = out->entry;
      f.verdicts[i] = v;
      // A file of another file system (mounted over its name) may change
      // where this kernel does not see it: its watch vouches for nothing.
      f.watches[i] = v == FileVerdict::kUnsure || out->entry.Dev != f.dev ? -1 : watch;
    }
    return Reported(v);
  }

  // The state of the file `n` of `f` as its listing gave it, or as it is
  // examined now.
  static bool ListedOrExamined(const Folder& f, const platform::OpenDir& dir, Name n, FsEntry* e,
                               platform::EntryKind* kind) {
    if (!f.listed.empty()) {
      if (auto it = f.listed.find(n.off); it != f.listed.end()) {
        *e = it->second;
        *kind = platform::EntryKind::kFile;
        return true;
      }
    }
    return Examine(dir, f.CName(n), e, kind);
  }

  static bool Reported(FileVerdict v) { return v == FileVerdict::kReported || v == FileVerdict::kReportedMarked; }

  // Nothing happened to the file since its state was read: not its
  // content, its times, its attributes, its names (the folder's watch
  // vouches for those here, the file's for its names elsewhere).
  bool TakeRememberedFile(Folder& f, std::size_t i, Name n, Tree::File* out) {
    const FileVerdict v = f.old->verdicts[i];
    out->entry = f.old->states[i];
    TakeVerdict(f, n, v, out);
    if (f.keep) {
      f.states[i] = out->entry;
      f.verdicts[i] = v;
      f.watches[i] = f.old->watches[i];
    }
    return Reported(v);
  }

  // A remembered verdict on the file `n` of `f`.
  void TakeVerdict(const Folder& f, Name n, FileVerdict v, Tree::File* out) {
    if (v == FileVerdict::kLeftOut) passed.push_back(RelOf(f, f.NameOf(n)));
    else out->marked = v == FileVerdict::kReportedMarked;
  }

  // The rules' verdict on the file `n` of `f`, examined afresh (`regular`:
  // it could be examined and is a regular file).
  FileVerdict JudgeFile(const Folder& f, Name n, bool regular, Tree::File* out) {
    const std::string& r = RelOf(f, f.NameOf(n));
    if (!regular) {
      passed.push_back(r);
      return FileVerdict::kUnsure;
    }
    if (Excluded(r, false, out->entry.Size)) {
      passed.push_back(r);
      return FileVerdict::kLeftOut;
    }
    out->marked = !f.alsoOut && !AlsoExcluded(r, false, out->entry.Size);
    return out->marked ? FileVerdict::kReportedMarked : FileVerdict::kReported;
  }

  // An entry the listing of `f` leaves out.
  void LeaveOut(Folder& f, const std::string& r) {
    passed.push_back(r);
    if (f.keep) f.listOut.push_back(r);
  }

  // A folder the first rules let through: its name is kept, with whether
  // the second rules leave it out.
  void KeepFolder(Folder& f, std::string_view name) {
    dirs_out.push_back(f.alsoOut || AlsoExcluded(rel, true, 0));
    dir_names.push_back(f.Keep(name));
  }

  void MarkDone(Folder& f) {
    if (!f.files.empty()) {
      // The files are those the memory's result was made from.
      if (f.old && f.old->prepared && !f.differs.load(std::memory_order_relaxed)) f.prepared = f.old->prepared;
      else if (run.hand.ready) f.prepared = run.hand.ready(Files(&f));
    }
    f.done.store(true, std::memory_order_release);
    f.done.notify_all();
  }

  void FinishPieces(Folder& f) {
    for (std::size_t i = 0; i < f.slots.size(); ++i) {
      if (f.reported[i]) {
        f.files.push_back(f.slots[i]);
        marked += f.slots[i].marked;
      }
    }
    f.slots = {};
    f.reported = {};
    f.waiting = {};
    f.own = platform::OpenDir();
    f.listed = {};
    MarkDone(f);
  }

  void ExaminePiece(Folder& f, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (ExamineFile(f, *f.dir, i, f.waiting[i], &f.slots[i])) {
        f.reported[i] = 1;
        ++reported;
      }
    }
    if (f.piecesLeft.fetch_sub(1) == 1) FinishPieces(f);
  }

  // Lists the folder `f`, queues the folders below it and examines its
  // files (a big folder's in pieces that other threads may take).
  void List(Folder& f) {
    platform::OpenDir own;
    const platform::OpenDir* dir = &run.root_dir;
    if (!f.rel.empty()) {
      auto below = run.root_dir.Below(f.rel);
      if (!below.ok()) {
        passed.push_back(f.rel);
        MarkDone(f);
        return;
      }
      own = std::move(*below);
      dir = &own;
    }
    if (run.mem) WatchFolder(f, *dir);
    dir_names.clear();
    dirs_out.clear();
    file_names.clear();
    folder_order.clear();
    if (f.old) {
      TakeRememberedNames(f);
    } else {
      ReadNames(f, *dir);
      SortNames(f);
    }
    QueueFolders(f);
    if (f.keep) {
      f.cands = file_names;
      f.states.resize(file_names.size());
      f.verdicts.resize(file_names.size());
      f.watches.assign(file_names.size(), -1);
    }
    if (file_names.size() <= kPiece) {
      ExamineAll(f, *dir);
    } else {
      ShareOut(f, std::move(own));
    }
  }

  // The folder's watch is set before its entries are read; one the watch
  // vouches for must still be the folder that was listed (not, say,
  // another mounted over it).
  void WatchFolder(Folder& f, const platform::OpenDir& dir) {
    const base::Result<platform::FileInfo> info = dir.Info();
    if (!info.ok()) return;
    f.keep = true;
    f.dev = info->device;
    f.ino = info->inode;
    f.old = run.VouchedFor(f.rel);
    if (f.old && (f.old->dev != f.dev || f.old->ino != f.ino)) f.old = nullptr;
    f.epoch = f.old ? f.old->epoch : run.watcher ? run.watcher->Arm(dir, f.rel) : 0;
    f.examineAll = f.old != nullptr && run.changed.dirty.contains(f.rel);
  }

  // Its names, the rules' verdicts on its folders and what it leaves out,
  // as remembered: the folders already in the order they are handed over,
  // the files by name.
  void TakeRememberedNames(Folder& f) {
    const Run::Remembered& old = *f.old;
    f.names = old.names;
    for (const auto& d : old.dirs) {
      dir_names.push_back(d.name);
      dirs_out.push_back(d.alsoOut);
      folder_order.push_back(folder_order.size());
    }
    file_names = old.cands;
    for (const std::string& r : old.leftOut) passed.push_back(r);
  }

  // The folder's entries, read in large blocks.
  void ReadNames(Folder& f, const platform::OpenDir& dir) {
    platform::DirBlock& block = ListBlock();
    for (;;) {
      const base::Result<bool> more = dir.ReadBlock(&block);
      if (!more.ok()) f.keep = false;  // a folder that cannot be read further: not remembered
      if (!more.ok() || !*more) break;
      platform::DirBlockEntry e;
      while (block.Next(&e)) TakeEntry(f, dir, e);
    }
  }

  // One entry of the listing, of the kind the folder gives for it.
  void TakeEntry(Folder& f, const platform::OpenDir& dir, const platform::DirBlockEntry& e) {
    const std::string_view name(e.name);
    platform::EntryKind kind = e.kind;
    if (!e.kind_known) {
      // The file system does not say: look at the entry itself.
      FsEntry state;
      if (!Examine(dir, e.name, &state, &kind)) {
        passed.push_back(RelOf(f, name));
        f.keep = false;  // it may be examined next time
        return;
      }
    }
    switch (kind) {
      case platform::EntryKind::kDir: TakeFolder(f, name); break;
      case platform::EntryKind::kFile: {
        const Name n = f.Keep(name);
        file_names.push_back(n);
        if (e.info) f.listed.emplace(n.off, EntryOfInfo(*e.info));
        break;
      }
      default: LeaveOut(f, RelOf(f, name)); break;  // links, pipes, devices, sockets
    }
  }

  void TakeFolder(Folder& f, std::string_view name) {
    if (Excluded(RelOf(f, name), true, 0)) LeaveOut(f, rel);
    else KeepFolder(f, name);
  }

  void SortNames(const Folder& f) {
    // The folders below, to be listed in their turn, in path order (the
    // order in which they are handed over).
    folder_order.resize(dir_names.size());
    for (std::size_t i = 0; i < folder_order.size(); ++i) folder_order[i] = i;
    std::sort(folder_order.begin(), folder_order.end(), [&](std::size_t a, std::size_t b) {
      return FolderBefore(f.NameOf(dir_names[a]), f.NameOf(dir_names[b]));
    });
    // The names are put in order before the files are examined, which
    // keeps that order: the files come out by name.
    std::sort(file_names.begin(), file_names.end(), [&f](Name a, Name b) { return f.NameOf(a) < f.NameOf(b); });
  }

  void QueueFolders(Folder& f) {
    std::lock_guard<std::mutex> lock(run.mu);
    for (std::size_t i : folder_order) {
      const Name d = dir_names[i];
      Folder& child = tree.folders.emplace_back();
      child.rel = RelOf(f, f.NameOf(d));
      child.alsoOut = dirs_out[i] != 0;
      f.dirs.push_back({d, &child});
      run.queue.push_back({&child, 0, 0, true});
    }
    if (!dir_names.empty()) run.cv.notify_all();
  }

  void ExamineAll(Folder& f, const platform::OpenDir& dir) {
    f.files.reserve(file_names.size());
    for (std::size_t i = 0; i < file_names.size(); ++i) {
      Tree::File file;
      if (ExamineFile(f, dir, i, file_names[i], &file)) {
        f.files.push_back(file);
        ++reported;
        marked += file.marked;
      }
    }
    f.listed = {};
    MarkDone(f);
  }

  // A big folder: its files are shared out in pieces.
  void ShareOut(Folder& f, platform::OpenDir own) {
    f.waiting = std::move(file_names);
    file_names = {};
    f.slots.resize(f.waiting.size());
    f.reported.assign(f.waiting.size(), 0);
    f.own = std::move(own);
    f.dir = f.rel.empty() ? &run.root_dir : &f.own;  // the root stays open until the walk ends
    const std::size_t pieces = (f.waiting.size() + kPiece - 1) / kPiece;
    f.piecesLeft = pieces;
    {
      std::lock_guard<std::mutex> lock(run.mu);
      for (std::size_t p = 1; p < pieces; ++p) {
        run.queue.push_front({&f, p * kPiece, std::min(f.waiting.size(), (p + 1) * kPiece), false});
      }
      run.cv.notify_all();
    }
    ExaminePiece(f, 0, std::min(f.waiting.size(), kPiece));
  }

  // Each thread keeps its block for listing folders between walks.
  static platform::DirBlock& ListBlock() {
    struct Block {};
    return platform::PerThread<platform::DirBlock, Block>();
  }

  Run& run;
  Tree& tree;
  ExcludeCtx ctx;
  std::string abs, rel;
  std::vector<std::string> passed;
  std::vector<Name> dir_names, file_names;
  std::vector<char> dirs_out;
  std::vector<std::size_t> folder_order;
  std::size_t reported = 0, marked = 0, examined_files = 0;
};

void TreeWalk::Run::RunThreads(int threads) {
  queue.push_back({&tree.folders.front(), 0, 0, true});
  std::vector<std::function<void()>> helpers;
  // The root's place is taken before any thread may add folders.
  if (hand.in_order) {
    helpers.emplace_back([top = &tree.folders.front(), this] {
      Tree::Traverse(
          top,
          [this](const Folder& f, std::size_t from, std::size_t to) {
            hand.in_order(Files(&f), from, to, f.prepared.get());
          },
          true);
    });
  }
  auto work = [this] { Worker(*this).Serve(); };
  for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
  KeptThreads::Get().RunBeside(std::move(helpers), work);
}

void TreeWalk::Run::Remember() {
  WalkMemory::Figures figures;
  bool same = forgotten == 0 && !mem->folders.empty() && tree.folders.size() == mem->folders.size();
  for (const Folder& f : tree.folders) {
    if (!f.keep || !f.old || f.differs.load(std::memory_order_relaxed)) same = false;
  }
  std::unordered_map<std::string, Remembered> next;
  next.reserve(tree.folders.size());
  for (Folder& f : tree.folders) {
    if (!f.keep) continue;
    ++figures.folders;
    Remembered kept;
    if (f.old) {
      if (!f.differs.load(std::memory_order_relaxed)) ++figures.reused;
      kept = std::move(*f.old);
      f.old = nullptr;  // the memory's folders are replaced below
    } else {
      ++figures.listed;
      kept.epoch = f.epoch;
      kept.dev = f.dev;
      kept.ino = f.ino;
      kept.names = f.names;
      kept.dirs.reserve(f.dirs.size());
      for (const Tree::Dir& d : f.dirs) kept.dirs.push_back({d.name, d.folder->alsoOut});
      kept.cands = std::move(f.cands);
      kept.leftOut = std::move(f.listOut);
    }
    kept.states = std::move(f.states);
    kept.verdicts = std::move(f.verdicts);
    kept.watches = std::move(f.watches);
    kept.prepared = f.prepared;
    next.emplace(f.rel, std::move(kept));
  }
  mem->folders = std::move(next);
  mem->epoch = tree.folders.front().keep ? tree.folders.front().epoch : 0;
  mem->armPending = defer_files;
  ++memory->generation_;
  {
    std::lock_guard<std::mutex> lock(memory->figuresMu_);
    figures.walks = memory->figures_.walks + 1;
    figures.files = static_cast<int64_t>(tree.count);
    figures.examined = static_cast<int64_t>(tree.examined);
    figures.forgotten = memory->figures_.forgotten + forgotten;
    figures.armed_later = memory->figures_.armed_later;
    memory->figures_ = figures;
  }
  tree.memoryWalk = figures.walks;
  tree.sameAsLast = same;
  Release();
  if (defer_files) memory->ArmLater();
}

bool TreeWalk::Walk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads,
                    const ExcludeSet* also, const Handover& hand, WalkMemory* memory) {
  t_ = std::make_unique<Tree>();
  Run run(*t_, root, excludes, skip_not_user_content, also, hand);
  run.TakeMemory(memory);
  if (!run.OpenRoot()) return false;
  run.CollectChanges();
  run.DecideDeferFiles();
  t_->folders.emplace_back();
  run.RunThreads(threads <= 0 ? WalkThreads() : threads);
  std::sort(t_->leftOut.begin(), t_->leftOut.end());
  if (run.mem) run.Remember();
  return true;
}

void WalkMemory::ArmWaitingFiles() {
  using Remembered = State::Folder;
  std::lock_guard<std::mutex> passes(armMu_);
  FolderWatcher* watcher = watcher_.get();
  if (!watcher) return;
  // `walking_` for a moment: a walk that finds it held waits for it.
  auto hold = [this] { return std::unique_lock<std::mutex>(walking_); };
  auto release = [](std::unique_lock<std::mutex>& lock) { lock.unlock(); };
  // A candidate whose remembered state is read again once its watch is armed.
  struct Waiting {
    std::size_t i = 0;
    std::string name;
    FsEntry state;
  };
  if (gone_) return;
  uint64_t generation = 0;
  std::string root;
  uint64_t rootDev = 0, rootIno = 0;
  std::vector<std::string> rels;
  {
    auto lock = hold();
    if (!s_->armPending) {
      release(lock);
      return;
    }
    generation = generation_;
    root = s_->root;
    rootDev = s_->rootDev;
    rootIno = s_->rootIno;
    for (const auto& [rel, f] : s_->folders) {
      if (f.epoch == 0) continue;
      for (std::size_t i = 0; i < f.cands.size(); ++i) {
        if (f.watches[i] < 0 && f.verdicts[i] != FileVerdict::kUnsure && f.states[i].Dev == f.dev) {
          rels.push_back(rel);
          break;
        }
      }
    }
    release(lock);
  }
  base::Result<platform::OpenDir> rootDir = platform::OpenDir::Open(root, platform::Follow::kLinks);
  const auto sameFolder = [](const platform::OpenDir& dir, uint64_t dev, uint64_t ino) {
    const base::Result<platform::FileInfo> info = dir.Info();
    return info.ok() && info->device == dev && info->inode == ino;
  };
  if (!rootDir.ok() || !sameFolder(*rootDir, rootDev, rootIno)) {
    rels.clear();  // another folder at the root's path: the next walk starts afresh
  }
  std::vector<Waiting> waiting;
  struct Armed {
    std::size_t i = 0;
    int id = -1;
    const Waiting* waiting = nullptr;
  };
  std::vector<Armed> armed;
  for (const std::string& rel : rels) {
    if (gone_) return;
    uint64_t epoch = 0, dev = 0, ino = 0;
    waiting.clear();
    {
      auto lock = hold();
      auto it = s_->folders.find(rel);
      if (it != s_->folders.end()) {
        const Remembered& f = it->second;
        epoch = f.epoch;
        dev = f.dev;
        ino = f.ino;
        for (std::size_t i = 0; i < f.cands.size(); ++i) {
          if (f.watches[i] < 0 && f.verdicts[i] != FileVerdict::kUnsure && f.states[i].Dev == f.dev) {
            waiting.push_back({i, std::string(f.names.data() + f.cands[i].off, f.cands[i].len), f.states[i]});
          }
        }
      }
      release(lock);
    }
    if (waiting.empty()) continue;
    std::optional<platform::OpenDir> below;
    if (!rel.empty()) {
      base::Result<platform::OpenDir> opened = rootDir->Below(rel);
      if (!opened.ok()) continue;  // the next walk lists it
      below = std::move(*opened);
    }
    const platform::OpenDir& dir = below ? *below : *rootDir;
    if (!sameFolder(dir, dev, ino)) {
      continue;  // not the folder remembered: the next walk lists it
    }
    // Armed first, then read: a file whose state is still the one the
    // walk read cannot have changed unseen since, and any later change is
    // reported on its watch.
    armed.clear();
    for (const Waiting& w : waiting) {
      if (gone_) return;
      const int id = watcher->ArmFile(dir, w.name.c_str(), epoch);
      if (id < 0) continue;
      FsEntry now;
      platform::EntryKind kind = platform::EntryKind::kOther;
      if (Examine(dir, w.name.c_str(), &now, &kind) && kind == platform::EntryKind::kFile && SameState(now, w.state)) {
        armed.push_back({w.i, id, &w});
      }
    }
    if (armed.empty()) continue;
    // A walk may have come meanwhile: a watch is kept for a file only when
    // the memory still holds the folder as it was and the state it
    // remembers for the file is still the one read after the arming (a
    // change since is reported on the watch).
    auto lock = hold();
    auto it = s_->folders.find(rel);
    if (it != s_->folders.end() && it->second.epoch == epoch && it->second.dev == dev && it->second.ino == ino) {
      Remembered& f = it->second;
      int64_t kept = 0;
      for (const Armed& a : armed) {
        if (a.i < f.cands.size() && f.watches[a.i] < 0 && f.verdicts[a.i] != FileVerdict::kUnsure &&
            f.NameIs(a.i, a.waiting->name) && SameState(f.states[a.i], a.waiting->state)) {
          f.watches[a.i] = a.id;
          ++kept;
        }
      }
      std::lock_guard<std::mutex> figures(figuresMu_);
      figures_.armed_later += kept;
    }
    release(lock);
  }
  auto lock = hold();
  // Every waiting file had its chance in this round (those refused
  // stay without a watch and are examined by every walk), unless a walk
  // came meanwhile and may have left more: that walk asked for another
  // round.
  if (generation_ == generation) s_->armPending = false;
  release(lock);
}

void TreeWalk::ForEach(
    const std::function<void(std::string_view folder, std::string_view name, const FsEntry&)>& fn) const {
  ForEachMarked([&fn](std::string_view folder, std::string_view name, const FsEntry& e, bool) { fn(folder, name, e); });
}

void TreeWalk::ForEachMarked(const FileFn& fn) const {
  if (t_->folders.empty()) return;
  Tree::Traverse(
      &t_->folders.front(),
      [&fn](const Tree::Folder& f, std::size_t from, std::size_t to) { Tree::EachFile(f, from, to, fn); }, false);
}

}  // namespace changes
