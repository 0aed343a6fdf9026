#include "changes/status_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "changes/git_facts.h"
#include "changes/task_baseline.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Git;
using testing::InitRepo;
using testing::Scratch;
using testing::SetMTime;
using testing::Write;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

constexpr int64_t kSecond = 1'000'000'000;

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The repository at the start. Every file carries a time well before the
// index, as in a project checked out a while ago (none is racily clean).
// Committed: plain files, odd names, an executable, a link, a dependency
// folder the walk leaves out, a submodule. Dirty: a file changed, a new
// file staged, a file changed and staged as it is; untracked and ignored
// files, an ignored folder.
void Start(const Scratch& s, const std::string& ws) {
  InitRepo(s, ws,
           {{"a.txt", "a\n"},
            {"b.txt", "b\n"},
            {"s.txt", "s\n"},
            {"sub/c.txt", "c\n"},
            {"sub/keep.txt", "keep\n"},
            {"node_modules/dep/index.js", "dep\n"},
            {"odd \"q\"\nname.txt", "q\n"},
            {"-dash.txt", "d\n"},
            {"run.sh", "echo\n"},
            {".gitignore", "*.log\nbuild/\n"}},
           false);
  InitRepo(s, ws + "/mod", {{"m.txt", "m\n"}});
  fs::create_symlink("a.txt", ws + "/link");
  testing::SetMode(ws + "/run.sh", 0755);
  const int64_t old = WallNow() - 100 * kSecond;
  auto setOld = [&] {
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory()) SetMTime(it->path().string(), old);
    }
  };
  setOld();
  Git(s, ws, {"add", "-A"});
  Git(s, ws, {"commit", "-qm", "start"});
  Write(ws + "/b.txt", "b\nchanged before\n");
  Write(ws + "/staged.txt", "staged\n");
  Write(ws + "/s.txt", "s\nstaged as it is\n");
  for (const char* f : {"b.txt", "staged.txt", "s.txt"}) SetMTime(ws + "/" + f, old);
  Git(s, ws, {"add", "staged.txt", "s.txt"});
  Write(ws + "/untracked.txt", "u\n");
  Write(ws + "/old.log", "ignored\n");
  Write(ws + "/build/out.o", "o\n");
}

// The index entry of a path.
const GitIndexEntry* EntryOf(const ReadIndex& idx, const std::string& path) {
  for (const auto& e : idx.index.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}
GitIndexEntry* EntryOf(ReadIndex* idx, const std::string& path) {
  return const_cast<GitIndexEntry*>(EntryOf(static_cast<const ReadIndex&>(*idx), path));
}

// The walk's stamp of a file set to what the index holds for it: the walk
// then vouches for it unless another rule names it.
void StampAsIndexed(StartWalk* w, const ReadIndex& idx, const std::string& path, bool keep_inode) {
  const GitIndexEntry* e = EntryOf(idx, path);
  ASSERT_NE(e, nullptr) << path;
  auto files = std::make_shared<StampTable>(*w->files);
  FileStamp& f = (*files)[path];
  f.size = e->size;
  f.mtime = e->mtime_s * kSecond + e->mtime_ns;
  f.ctime = e->ctime_s * kSecond + e->ctime_ns;
  if (!keep_inode) f.ino = e->ino;
  f.mode = e->mode;
  w->files = files;
}

struct Case {
  const char* name;
  std::function<void(const Scratch&, const std::string& ws)> during;
  // For the cases a real clock cannot make at will: what the walk and the
  // index read are then made to say.
  std::function<void(StartWalk*, ReadIndex*)> injected;
};

const Case kCases[] = {
    {"clean", [](const Scratch&, const std::string&) {}, nullptr},
    {"content changed with size and time put back",
     [](const Scratch&, const std::string& ws) {
       const int64_t was = testing::InfoOf(ws + "/a.txt").mtime_ns;
       Write(ws + "/a.txt", "A\n");
       SetMTime(ws + "/a.txt", was);
     },
     nullptr},
    {"chmod", [](const Scratch&, const std::string& ws) { testing::SetMode(ws + "/a.txt", 0755); }, nullptr},
    {"exec bit taken", [](const Scratch&, const std::string& ws) { testing::SetMode(ws + "/run.sh", 0644); }, nullptr},
    {"deleted", [](const Scratch&, const std::string& ws) { fs::remove(ws + "/sub/c.txt"); }, nullptr},
    {"staged file changed again", [](const Scratch&, const std::string& ws) { Write(ws + "/s.txt", "s\n"); }, nullptr},
    {"untracked plain, ignored, in an ignored folder",
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/sub/new.txt", "n\n");
       Write(ws + "/sub/new.log", "n\n");
       Write(ws + "/build/deep/new.o", "n\n");
       Write(ws + "/fresh/dir/new.txt", "n\n");
     },
     nullptr},
    {"in folders and names the walk leaves out",
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/node_modules/new.js", "n\n");
       Write(ws + "/sub/node_modules/x/y.js", "n\n");
       Write(ws + "/sub/.DS_Store", "n\n");
     },
     nullptr},
    {".gitignore edited", [](const Scratch&, const std::string& ws) { Write(ws + "/.gitignore", "build/\n"); },
     nullptr},
    {"submodule moved, a repository inside",
     [](const Scratch& s, const std::string& ws) {
       Write(ws + "/mod/m.txt", "m2\n");
       Git(s, ws + "/mod", {"commit", "-qam", "next"});
       Write(ws + "/mod/untracked.txt", "u\n");
       InitRepo(s, ws + "/sub/inner", {{"i.txt", "i\n"}});
     },
     nullptr},
    {"file replaced by a link, link by a file",
     [](const Scratch&, const std::string& ws) {
       fs::remove(ws + "/a.txt");
       fs::create_symlink("b.txt", ws + "/a.txt");
       fs::remove(ws + "/link");
       Write(ws + "/link", "a file now\n");
     },
     nullptr},
    {"odd names",
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/odd \"q\"\nname.txt", "Q\n");
       fs::rename(ws + "/-dash.txt", ws + "/-moved.txt");
       Write(ws + "/new \"q\"\nline.txt", "n\n");
     },
     nullptr},
    // A change within the clock tick of the index: the file's stat data is
    // what the index holds, only its content differs.
    {"racily clean",
     [](const Scratch&, const std::string& ws) { Write(ws + "/a.txt", "A\n"); },
     [](StartWalk* w, ReadIndex* idx) {
       // The entry younger than the others, the index written a second
       // after it.
       GitIndexEntry* e = EntryOf(idx, "a.txt");
       ASSERT_NE(e, nullptr);
       e->mtime_s += 50;
       StampAsIndexed(w, *idx, "a.txt", false);
       idx->file_mtime = e->mtime_s * kSecond + e->mtime_ns + kSecond;
     }},
    // A file put in place of another within one clock tick: only its inode
    // tells.
    {"replaced, same times",
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/a.tmp", "A\n");
       fs::rename(ws + "/a.tmp", ws + "/a.txt");
     },
     [](StartWalk* w, ReadIndex* idx) { StampAsIndexed(w, *idx, "a.txt", true); }},
};

std::string Status(const Scratch& s, const std::string& ws, const std::string& index, const Paths* only) {
  GitRequest req;
  req.dir = ws;
  req.env = {"GIT_DIR=" + ws + "/.git", "GIT_WORK_TREE=" + ws, "GIT_LITERAL_PATHSPECS=1", "GIT_INDEX_FILE=" + index};
  req.args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--no-renames", "--branch", "--"};
  if (only) {
    req.args.insert(req.args.end(), only->begin(), only->end());
  } else {
    req.args.push_back(".");
  }
  GitResult r = RunGit(Ctx{}, s.Setup(), req);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.out;
}

// The paths of a status whose index entry differs from HEAD.
Paths StagedIn(const std::string& status) {
  Paths out;
  std::string_view rest = status;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    int fields = rec.rfind("1 ", 0) == 0 && rec[2] != '.' ? 8 : rec.rfind("u ", 0) == 0 ? 10 : 0;
    std::size_t at = 0;
    for (int i = 0; i < fields && at != std::string_view::npos; ++i) at = rec.find(' ', at) + 1;
    if (fields > 0) out.emplace_back(rec.substr(at));
  }
  return out;
}

class NarrowedStatus : public ::testing::TestWithParam<Case> {};

// The status naming only what the walk cannot vouch for says, byte for
// byte, what the status of the whole tree says.
TEST_P(NarrowedStatus, SameAsTheWholeTree) {
  const Case& c = GetParam();
  Scratch s;
  const std::string ws = s.Path("ws");
  Start(s, ws);
  // The private copy is made at a turn's start and kept; the tree changes
  // after it.
  const std::string copy = s.Path("index-copy");
  fs::copy_file(ws + "/.git/index", copy);
  const std::string atStart = Status(s, ws, copy, nullptr);
  const Paths staged = StagedIn(atStart);
  EXPECT_EQ(staged, (Paths{"s.txt", "staged.txt"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.during(s, ws);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  StartWalk walk;
  walk.started_at = WallNow();
  auto tables = ScanDirBoth(ws);
  ASSERT_TRUE(tables.ok());
  walk.files = std::make_shared<const StampTable>(tables->artifacts);
  walk.left_out = tables->left_out;
  std::optional<ReadIndex> idx = ReadGitIndex(copy);
  ASSERT_TRUE(idx);
  StatusPathsInput in;
  in.index = &*idx;
  in.walk = &walk;
  in.staged = &staged;
  in.settle_ns = 0;
  if (c.injected) {
    c.injected(&walk, &*idx);
    in.settle_ns = 2 * kSecond;
    walk.started_at = WallNow() + 10 * kSecond;
  }
  const StatusPaths only = PathsForStatus(in);
  ASSERT_TRUE(only.ok) << only.why;
  std::string named;
  for (const auto& p : only.paths) named += "[" + p + "] ";
  // Files the walk vouches for are not named.
  for (const char* untouched : {"sub/keep.txt", "sub", ".gitignore"}) {
    if (std::string_view(c.name) != ".gitignore edited") {
      EXPECT_EQ(std::count(only.paths.begin(), only.paths.end(), untouched), 0) << untouched << " in " << named;
    }
  }
  EXPECT_EQ(Status(s, ws, copy, &only.paths), Status(s, ws, copy, nullptr)) << c.name << "\nnamed: " << named;
  if (std::string_view(c.name) == "clean") {
    EXPECT_EQ(only.paths, (Paths{"b.txt", "build", "link", "mod", "node_modules", "old.log", "s.txt", "staged.txt",
                                 "untracked.txt"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Git, NarrowedStatus, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

// Below the top of the work tree: paths are named from the workspace, and
// a ".git" in the workspace folder itself is no place to reason about.
TEST(PathsForStatus, PrefixCapsAndDoubt) {
  ReadIndex idx;
  auto entry = [](std::string path, uint32_t mode = 0100644) {
    GitIndexEntry e;
    e.path = std::move(path);
    e.mode = mode;
    e.size = 1;
    e.ino = 7;
    e.mtime_s = e.ctime_s = 100;
    return e;
  };
  idx.index.entries = {entry("other/x.txt"), entry("ws/a.txt"), entry("ws/d/b.txt"), entry("ws/m", 0160000)};
  idx.file_mtime = 1000 * kSecond;
  const FileStamp same{1, 100 * kSecond, 100 * kSecond, 7, 0100644};
  StartWalk walk;
  walk.files = std::make_shared<const StampTable>(
      StampTable{{"a.txt", same}, {"d/b.txt", same}, {"d/new/x.txt", same}, {"m/f.txt", same}});
  walk.left_out = {"d/.DS_Store"};
  walk.started_at = 2000 * kSecond;
  const Paths none;
  StatusPathsInput in{&idx, "ws/", &walk, &none};
  StatusPaths got = PathsForStatus(in);
  ASSERT_TRUE(got.ok) << got.why;
  EXPECT_EQ(got.paths, (Paths{"d/.DS_Store", "d/new", "m"}));

  // A stamp without its inode, a ".git" in the workspace folder below the
  // top, too many paths: only the whole tree can tell.
  auto noInode = std::make_shared<StampTable>(*walk.files);
  (*noInode)["a.txt"].ino = 0;
  StartWalk w2 = walk;
  w2.files = noInode;
  in.walk = &w2;
  EXPECT_FALSE(PathsForStatus(in).ok);
  StartWalk w3 = walk;
  w3.left_out.push_back(".git");
  in.walk = &w3;
  EXPECT_FALSE(PathsForStatus(in).ok);
  in.prefix = "";
  idx.index.entries = {entry("a.txt"), entry("d/b.txt"), entry("m", 0160000)};
  EXPECT_TRUE(PathsForStatus(in).ok) << "the top's own .git";
  in.walk = &walk;
  in.max_paths = 2;
  EXPECT_FALSE(PathsForStatus(in).ok);
  // The index is paired with the walk in path order: one out of order is
  // not reasoned about.
  in.max_paths = 512;
  idx.index.entries = {entry("d/b.txt"), entry("a.txt")};
  EXPECT_FALSE(PathsForStatus(in).ok);
  UntrackedInput un;
  un.index = &idx.index;
  un.dir = "/nowhere";
  un.files = walk.files.get();
  un.left_out = &walk.left_out;
  auto rules = IgnoreRules::Load({"/nowhere", "/nowhere/.git", {}});
  ASSERT_TRUE(rules);
  un.rules = rules.get();
  EXPECT_FALSE(UntrackedByRules(un).ok);
}

// A baseline whose status could be limited lists what a look at the whole
// tree lists; the first one in a process learns what is staged.
TEST(NarrowedStatus, BaselineDirtyListIsTheWholeTreeOne) {
  Scratch s;
  const std::string ws = s.Path("ws");
  Start(s, ws);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  BaselineOptions opts;
  opts.git = s.Setup();
  opts.store.temp_parent = s.dir();
  opts.limits.folder_racy = std::chrono::nanoseconds(0);
  opts.git_facts = std::make_shared<GitFactsMemory>(std::chrono::nanoseconds(0));
  std::atomic<int> walks{0};
  opts.start_walk = [&](std::chrono::milliseconds) -> std::shared_ptr<const StartWalk> {
    ++walks;
    auto w = std::make_shared<StartWalk>();
    w->started_at = WallNow();
    auto t = ScanDirBoth(ws);
    if (!t.ok()) return nullptr;
    w->files = std::make_shared<const StampTable>(t->artifacts);
    w->left_out = t->left_out;
    return w;
  };
  TaskBaseline first = TaskBaseline::New(Ctx{}, ws, std::nullopt, opts);
  EXPECT_FALSE(first.StatusNarrowedTo()) << "nothing known of what is staged yet";
  first.Close();
  EXPECT_EQ(walks.load(), 0);
  Write(ws + "/sub/new.txt", "n\n");
  Write(ws + "/a.txt", "A\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TaskBaseline second = TaskBaseline::New(Ctx{}, ws, std::nullopt, opts);
  ASSERT_TRUE(second.StatusNarrowedTo());
  EXPECT_EQ(walks.load(), 1);
  opts.start_walk = nullptr;
  TaskBaseline whole = TaskBaseline::New(Ctx{}, ws, std::nullopt, opts);
  EXPECT_FALSE(whole.StatusNarrowedTo());
  EXPECT_EQ(second.PreDirty(), whole.PreDirty());
  EXPECT_EQ(second.Head(), whole.Head());
  EXPECT_EQ(second.PreDirty(), (Paths{"a.txt", "b.txt", "s.txt", "staged.txt", "sub/new.txt", "untracked.txt"}));
  second.Close();
  whole.Close();
}

}  // namespace
}  // namespace changes
