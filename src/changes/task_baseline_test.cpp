/*
 * Exercises the change set that a TaskBaseline produces: a test puts a workspace in some start
 * state, takes the baseline, alters files as a task would, passes in the paths the Runtime claims
 * with SetActorWrites, and inspects what Changes returns. The order matters, since whatever is on
 * disk when the baseline is taken counts as the starting point. A table of cases goes through one
 * parameterized body that compares whole JSON strings, while the fixture tests look at snapshots,
 * budgets, lost repositories, kept git facts and awkward trees. The last test calls OrderAndCap
 * directly on a set built by hand.
 */
#include "changes/task_baseline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <time.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "changes/content_filter.h"
#include "changes/git_facts.h"
#include "changes/git_helpers.h"
#include "changes/test_util_test.h"
#include "platform/file_clock.h"

namespace changes {
namespace {

using testing::Git;
using testing::InitRepo;
using testing::Read;
using testing::Scratch;
using testing::Write;
namespace fs = std::filesystem;

// Tests compare the whole serialized text, so a field that appears or disappears fails them just
// as a wrong value does.
std::string Json(const vocab::ChangeSet& cs) { return base::WriteJson(vocab::ToJson(cs)); }

// Replaces from left to right and resumes behind the inserted text, so a replacement that itself
// contains `from` is not expanded again. `from` must not be empty: an empty search string matches
// at every position and the loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// One row of the table. The parameterized test runs `before`, takes the baseline, runs `during`,
// hands over `actor` and `trusted`, and compares the JSON with `want`.
struct Case {
  const char* name;
  std::function<void(const Scratch&, const std::string& ws)> before;  // the state at the start
  std::function<void(const Scratch&, const std::string& ws)> during;  // what the task does
  std::vector<std::string> actor;  // "{S}" stands for the scratch folder
  // Goes to SetActorWrites next to the paths. When it is false, the expected JSON has no
  // `attributed` flags and carries one attribution_note for the whole set instead.
  bool trusted;
  // Compared byte for byte once the placeholders are filled in, so the order of files and of JSON
  // keys is part of the expectation.
  const char* want;
  // Last and defaulted, so that rows which declare no system tree can leave it out.
  bool declare_other = false;  // the task declared {S}/other as a system tree  // "{S}" scratch folder, "{OTHER}" short HEAD of the outside repository
};

// Waits until the clock that stamps inode changes has passed the last
// change of `path`: a baseline taken after it sees the file as older.
void WaitPastChange(const std::string& path) {
  const auto st = platform::StatPath(path);
  // A failed ASSERT returns from this helper alone; the caller carries on without having waited.
  // The loop below also goes on while both times are equal, because a baseline taken in the same
  // tick could not tell the file from one changed later.
  ASSERT_TRUE(st.ok());
  while (platform::FileClockNanos() <= st->ctime_ns) std::this_thread::yield();
}

// The usual start: a three-line file, a one-line file and an ignore rule for *.log, all committed.
// Its signature matches Case::before, so rows can name it directly.
void Repo(const Scratch& s, const std::string& ws) {
  InitRepo(s, ws, {{"a.txt", "1\n2\n3\n"}, {"t.txt", "t\n"}, {".gitignore", "*.log\n"}});
}

const Case kCases[] = {
    {"no commit yet",
     [](const Scratch& s, const std::string& ws) { InitRepo(s, ws, {{"a.txt", "old\n"}}, false); },
     [](const Scratch&, const std::string& ws) { Write(ws + "/b.txt", "x\ny\n"); },
     {"b.txt"},
     true,
     R"({"files":[{"path":"b.txt","added":2,"deleted":0,"hunk":"@@ -0,0 +1,2 @@\n+x\n+y","attributed":true}],"added":2,"deleted":0,"external_count":1,"external_paths":["a.txt"]})"},
    {"dirty before the task, ignored and untracked files",
     [](const Scratch& s, const std::string& ws) {
       Repo(s, ws);
       // HEAD lacks the line "4", but the baseline already has it. The expected count is therefore
       // 1 added line, the "5", and not the 2 that a diff against HEAD would give.
       Write(ws + "/a.txt", "1\n2\n3\n4\n");  // uncommitted at the start
       // Untracked at the start and left alone by the task, so it is expected under external_paths
       // and not among the changed files.
       Write(ws + "/u.txt", "untracked\n");
       Write(ws + "/build.log", "ignored\n");
     },
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/a.txt", "1\n2\n3\n4\n5\n");
       Write(ws + "/t.txt", "T\n");
       // The file really changes, yet it matches *.log, so the expected JSON mentions it nowhere.
       Write(ws + "/build.log", "ignored, changed\n");
     },
     {"a.txt", "t.txt"},
     true,
     R"({"files":[{"path":"a.txt","added":1,"deleted":0,"hunk":"@@ -3,2 +3,3 @@\n 3\n 4\n+5","attributed":true},{"path":"t.txt","added":1,"deleted":1,"hunk":"@@ -1 +1 @@\n-t\n+T","attributed":true}],"added":2,"deleted":1,"external_count":1,"external_paths":["u.txt"]})"},
    {"dirty before the task: put back, and changed within the same length",
     [](const Scratch& s, const std::string& ws) {
       Repo(s, ws);
       Write(ws + "/a.txt", "1\n2\n3\nX\n");  // uncommitted at the start
       Write(ws + "/u.txt", "abc\n");           // untracked at the start
       Write(ws + "/v.txt", "vvv\n");
     },
     [](const Scratch&, const std::string& ws) {
       // Both versions are 8 bytes long, so comparing sizes would miss the change. The expected
       // hunk replaces X with Y, which needs the content from the start, as HEAD holds neither
       // line.
       Write(ws + "/a.txt", "1\n2\n3\nY\n");  // same length, other bytes
       // Writing the same bytes again is no change, even though the Runtime reports the path:
       // u.txt is expected as external and does not count.
       Write(ws + "/u.txt", "abc\n");           // written again as it was
       Write(ws + "/v.txt", "vv\n");            // shorter
     },
     {"a.txt", "u.txt", "v.txt"},
     true,
     R"({"files":[{"path":"a.txt","added":1,"deleted":1,"hunk":"@@ -2,3 +2,3 @@\n 2\n 3\n-X\n+Y","attributed":true},{"path":"v.txt","added":1,"deleted":1,"hunk":"@@ -1 +1 @@\n-vvv\n+vv","attributed":true}],"added":2,"deleted":2,"external_count":1,"external_paths":["u.txt"]})"},
    {"binary files",
     [](const Scratch& s, const std::string& ws) {
       Repo(s, ws);
       // The explicit length of 7 keeps the zero bytes; built from the bare literal, the string
       // would end after the 4 bytes in front of the first one.
       Write(ws + "/img.bin", std::string("\x89PNG\0\0\x01", 7));
       Git(s, ws, {"add", "img.bin"});
       Git(s, ws, {"commit", "-qm", "img"});
     },
     [](const Scratch&, const std::string& ws) {
       // Differs from the committed file in the last byte alone. Binary files are expected with
       // the `binary` flag, zero line counts and no hunk.
       Write(ws + "/img.bin", std::string("\x89PNG\0\0\x02", 7));
       Write(ws + "/new.bin", std::string("\0\1\2", 3));
     },
     {"img.bin", "new.bin"},
     true,
     R"({"files":[{"path":"img.bin","added":0,"deleted":0,"binary":true,"attributed":true},{"path":"new.bin","added":0,"deleted":0,"binary":true,"attributed":true}],"added":0,"deleted":0})"},
    {"quoted, unicode, tab, newline and invalid names",
     Repo,
     [](const Scratch&, const std::string& ws) {
       // These names break parsers that split on newlines, trim blanks or trust git's quoting. The
       // expected list is in byte order, from the leading space (0x20) to the Chinese name (0xe4).
       // The byte 0xff is not valid UTF-8 and shows up in the JSON as U+FFFD.
       for (const char* n : {"q\"uote.txt", "t\tab.txt", "new\nline.txt", "\xe4\xb8\xad\xe6\x96\x87.txt", "bad\xff.txt",
                             " lead.txt", "back\\slash.txt"}) {
         Write(ws + "/" + n, "x\n");
       }
     },
     {"q\"uote.txt", "t\tab.txt", "new\nline.txt", "\xe4\xb8\xad\xe6\x96\x87.txt", "bad\xff.txt", " lead.txt",
      "back\\slash.txt"},
     true,
     R"({"files":[{"path":" lead.txt","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+x","attributed":true},{"path":"back\\slash.txt","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+x","attributed":true},{"path":"bad\ufffd.txt","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+x","attributed":true},{"path":"new\nline.txt","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+x","attributed":true},{"path":"q\"uote.txt","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+x","attributed":true},{"path":"t\tab.txt","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+x","attributed":true},{"path":"中文.txt","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+x","attributed":true}],"added":7,"deleted":0})"},
    {"changes the Runtime committed itself, on a detached HEAD",
     [](const Scratch& s, const std::string& ws) {
       Repo(s, ws);
       // With a detached HEAD no branch records where the task began, and the commit made during
       // the task moves HEAD itself.
       Git(s, ws, {"checkout", "-q", "--detach"});
     },
     [](const Scratch& s, const std::string& ws) {
       Write(ws + "/a.txt", "1\n2\n");
       // After this commit the working tree equals the current HEAD, so a diff against HEAD would
       // be empty. The deleted line shows up because the comparison goes back to the commit that
       // was HEAD at the start.
       Git(s, ws, {"commit", "-qam", "by the runtime"});
     },
     {"a.txt"},
     true,
     R"({"files":[{"path":"a.txt","added":0,"deleted":1,"hunk":"@@ -1,3 +1,2 @@\n 1\n 2\n-3","attributed":true}],"added":0,"deleted":1})"},
    {"attribution: a file the Runtime did not report",
     Repo,
     [](const Scratch&, const std::string& ws) {
       // The Runtime reports this file twice, as "a.txt" and as "./a.txt". Both spellings must
       // lead to the same single attributed entry.
       Write(ws + "/a.txt", "1\n2\n3\nmine\n");
       // Nobody reports this write. The file stays in the list and in the totals (2 added in all),
       // but it gets a note in place of the attributed flag and is named in concurrent_paths.
       Write(ws + "/t.txt", "someone else\n");
     },
     {"a.txt", "./a.txt"},
     true,
     R"({"files":[{"path":"a.txt","added":1,"deleted":0,"hunk":"@@ -2,2 +2,3 @@\n 2\n 3\n+mine","attributed":true},{"path":"t.txt","added":1,"deleted":1,"hunk":"@@ -1 +1 @@\n-t\n+someone else","baseline_note":"这一趟里变了，但 Runtime 没报说是它写的（也可能是别的程序改的）"}],"added":2,"deleted":1,"concurrent_count":1,"concurrent_paths":["t.txt"]})"},
    {"attribution: a Runtime that does not report its writes",
     Repo,
     [](const Scratch&, const std::string& ws) {
       // The same two writes as in the row above, this time without trusted reports. Neither file
       // may then be blamed on someone else, so the per-file note and concurrent_paths are absent.
       Write(ws + "/a.txt", "1\n2\n3\nmine\n");
       Write(ws + "/t.txt", "someone else\n");
     },
     {},
     false,
     R"({"files":[{"path":"a.txt","added":1,"deleted":0,"hunk":"@@ -2,2 +2,3 @@\n 2\n 3\n+mine"},{"path":"t.txt","added":1,"deleted":1,"hunk":"@@ -1 +1 @@\n-t\n+someone else"}],"added":2,"deleted":1,"attribution_note":"这家 Runtime 不报逐文件写入，下面这份是「任务期间变过的文件」，可能混着别的进程改的东西"})"},
    {"outside files",
     [](const Scratch& s, const std::string& ws) {
       Repo(s, ws);
       // Gives the row three kinds of outside place: another repository, a plain folder without
       // git, and a folder that the test body marks as a credential root.
       InitRepo(s, s.Path("other"), {{"x.txt", "x\n"}, {"c.txt", "c\n"}});
       fs::create_directories(s.Path("plain"));
       Write(s.Path("home/.ssh/config"), "Host *\n");
     },
     [](const Scratch& s, const std::string&) {
       Write(s.Path("other/x.txt"), "x\nsecret-ish\n");
       // Untracked in the other repository, and still expected with its 2 lines, so a diff of
       // tracked files alone would not be enough there.
       Write(s.Path("other/new.txt"), "1\n2\n");
       Write(s.Path("other/c.txt"), "c\nd\n");
       // Naming c.txt commits that file alone and leaves the edit to x.txt uncommitted. The commit
       // moves HEAD of the other repository, so c.txt no longer differs from it and is expected
       // with a note and no counts. The total of 3 comes from new.txt (2) and x.txt (1).
       Git(s, s.Path("other"), {"commit", "-qm", "c", "c.txt"});
       Write(s.Path("plain/y.txt"), "y\n");
       // Below the credential root the name is listed, but the new content must not show up, not
       // even as line counts.
       Write(s.Path("home/.ssh/config"), "Host evil\n");
     },
     {"{S}/other/x.txt", "{S}/other/new.txt", "{S}/other/c.txt", "{S}/plain/y.txt", "{S}/home/.ssh/config"},
     true,
     R"({"files":[{"path":"{S}/home/.ssh/config","added":0,"deleted":0,"attributed":true,"baseline_note":"在工作区之外，而且在凭据目录里：只列出名字，不读它的内容（这条任务确实写过它）"},{"path":"{S}/plain/y.txt","added":0,"deleted":0,"attributed":true,"baseline_note":"在工作区之外，且不是 git 仓库，算不出逐行改动（这条任务确实写过它）"},{"path":"other/c.txt","added":0,"deleted":0,"attributed":true,"baseline_note":"在工作区之外（{S}/other）。这条任务写过它，但相对基准 {OTHER} 看不出差异 —— 多半是那些改动已经在这个仓库里提交了，这里给不出行数"},{"path":"other/new.txt","added":2,"deleted":0,"attributed":true,"baseline_note":"在工作区之外（{S}/other），没有任务级基线，这里显示的是相对该仓库 {OTHER} 的全部改动；它不在任务声明的范围内，只给行数，不给内容片段"},{"path":"other/x.txt","added":1,"deleted":0,"attributed":true,"baseline_note":"在工作区之外（{S}/other），没有任务级基线，这里显示的是相对该仓库 {OTHER} 的全部改动；它不在任务声明的范围内，只给行数，不给内容片段"}],"added":3,"deleted":0,"outside_count":5,"outside_paths":["{S}/home/.ssh/config","other/c.txt","other/new.txt","other/x.txt","{S}/plain/y.txt"]})"},
    {"outside files the Runtime only claims to have written",
     [](const Scratch& s, const std::string& ws) {
       Repo(s, ws);
       InitRepo(s, s.Path("other"), {{"x.txt", "x\n"}});
       // Dirty before the baseline and untouched afterwards. A diff against that repository's HEAD
       // would show a line here, so the difference alone must not count as proof that this task
       // wrote it.
       Write(s.Path("other/x.txt"), "x\ndirty before the task\n");
       Write(s.Path("home/.ssh/id_rsa"), "key\n");
       Write(s.Path("home/.aws/credentials"), "[default]\n");
       // The last of the three files written, so waiting for this one also puts the earlier ones
       // behind the clock. Without the wait, a change time equal to the start of the baseline
       // could make the Runtime's claim look true.
       WaitPastChange(s.Path("home/.aws/credentials"));
     },
     [](const Scratch&, const std::string&) {},
     {"{S}/home/.ssh/id_rsa", "{S}/home/.aws/credentials", "{S}/other/x.txt", "{S}/nowhere.txt"},
     true,
     R"({"files":[],"added":0,"deleted":0,"attribution_note":"Runtime 自己说写过 4 个工作区外的路径，但文件系统上看不出这一趟改过它们 —— 只是它的说法，没有列进改动：{S}/home/.aws/credentials、{S}/home/.ssh/id_rsa、{S}/nowhere.txt、{S}/other/x.txt"})"},
    {"outside files inside a declared system tree",
     [](const Scratch& s, const std::string& ws) {
       Repo(s, ws);
       InitRepo(s, s.Path("other"), {{"x.txt", "x\n"}});
     },
     [](const Scratch& s, const std::string&) {
       // Here the folder is declared as a system tree. The expected entries therefore include
       // hunks, where the undeclared folder in the earlier row gave line counts only.
       Write(s.Path("other/x.txt"), "x\nsecret-ish\n");
       Write(s.Path("other/new.txt"), "1\n2\n");
     },
     {"{S}/other/x.txt", "{S}/other/new.txt"},
     true,
     R"({"files":[{"path":"other/new.txt","added":2,"deleted":0,"hunk":"@@ -0,0 +1,2 @@\n+1\n+2","attributed":true,"baseline_note":"在工作区之外（{S}/other），没有任务级基线，这里显示的是相对该仓库 {OTHER} 的全部改动"},{"path":"other/x.txt","added":1,"deleted":0,"hunk":"@@ -1 +1,2 @@\n x\n+secret-ish","attributed":true,"baseline_note":"在工作区之外（{S}/other），没有任务级基线，这里显示的是相对该仓库 {OTHER} 的全部改动"}],"added":3,"deleted":0,"outside_count":2,"outside_paths":["other/new.txt","other/x.txt"]})",
     true},
};

class TaskBaselineCases : public ::testing::TestWithParam<Case> {};

// Runs one row. Taking the baseline has to fall between `before` and `during`, and the reported
// paths have to be set before Changes is asked.
TEST_P(TaskBaselineCases, ChangeSetJSON) {
  const Case& c = GetParam();
  Scratch s;
  const std::string ws = s.Path("ws");
  c.before(s, ws);
  BaselineOptions opts;
  opts.git = s.Setup();
  opts.store.temp_parent = s.dir();
  // Rows that declare nothing leave the scope at its default, which is what makes "other" an
  // undeclared place for them.
  if (c.declare_other) opts.scope = vocab::NewScopeWith(ws, "t", {}, {s.Path("other")});
  // Matches paths that begin with home/.ssh in the scratch folder; rfind with position 0 tests the
  // start of the string only. Files below home/.aws do not match it.
  opts.credential_root = [&](const std::string& p) { return p.rfind(s.Path("home/.ssh"), 0) == 0; };
  TaskBaseline b = TaskBaseline::New(Ctx{}, ws, std::nullopt, opts);
  ASSERT_TRUE(b.IsGit());
  c.during(s, ws);
  std::vector<std::string> actor;
  // The scratch folder is known only at run time, so the absolute paths in the table are completed
  // here.
  for (const auto& a : c.actor) actor.push_back(ReplaceAll(a, "{S}", s.dir()));
  b.SetActorWrites(actor, c.trusted);
  std::string got = Json(b.Changes(Ctx{}));
  b.Close();
  std::string want = ReplaceAll(c.want, "{S}", s.dir());
  // Looks for the placeholder first, because most rows never create the outside repository and
  // rev-parse would have nothing to ask there.
  if (want.find("{OTHER}") != std::string::npos) {
    // HEAD is read after the task has run, so a commit made by `during` is the one expected in the
    // notes, cut to its first 12 characters.
    want = ReplaceAll(want, "{OTHER}", Git(s, s.Path("other"), {"rev-parse", "HEAD"}).substr(0, 12));
  }
  EXPECT_EQ(got, want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Git, TaskBaselineCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "no commit yet" becomes "no_commit_yet". The names also
                           // have to be unique after the replacement, which matters when a row is
                           // added.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold for bytes above 127.
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

class TaskBaselineTest : public ::testing::Test {
 protected:
  // Passing false sets up an environment in which git cannot be found; the baseline then treats
  // even a repository as a plain folder.
  BaselineOptions Opts(bool with_git = true) {
    BaselineOptions o;
    o.git = s.Setup(with_git);
    o.store.temp_parent = s.dir();
    return o;
  }
  // Takes the baseline and returns once its background work has finished. Without the wait, a
  // test's next write could race with the recording of the start state.
  TaskBaseline Start(BaselineOptions o, std::optional<StampTable> stamps = std::nullopt) {
    TaskBaseline b = TaskBaseline::New(Ctx{}, ws, std::move(stamps), std::move(o));
    // Fs() can be null, and an object that is there may not be ok; in both cases there is nothing
    // to wait for.
    if (FsBaseline* f = b.Fs(); f && f->ok()) {
      f->index()->WaitEnded();
      f->store()->WaitIdle();
    }
    return b;
  }
  Scratch s;
  // Has to stay below `s`: members are initialized in the order of declaration, and this one calls
  // into the scratch folder.
  std::string ws = s.Path("ws");
};

TEST_F(TaskBaselineTest, AbsentBaseline) {
  // A default-constructed object stands for having no baseline. Every call made here must do
  // nothing or give an empty answer, so callers need no check of their own.
  TaskBaseline none;
  none.SetActorWrites({"a"}, true);
  none.NoteTouchedKind("a", true, 0);
  none.Close();
  EXPECT_TRUE(none.ProcessPreimages("a").empty());
  EXPECT_TRUE(none.WatchDirs().empty());
  EXPECT_FALSE(none.PreimageFor("a").ok());
  EXPECT_FALSE(none.SameAsIndex("a"));
  // `files` is null and not an empty list: null says that the changes cannot be known, an empty
  // list that there were none.
  EXPECT_EQ(Json(none.Changes(Ctx{})),
            R"({"files":null,"added":0,"deleted":0,"unavailable":"没有任务基线，算不出这条任务的改动"})");
}

TEST_F(TaskBaselineTest, FortyFilesAndTheHunkBudget) {
  Repo(s, ws);
  BaselineOptions o = Opts();
  // In the form the table shows, the first hunk takes 50 bytes and the second 51. The second still
  // starts within the 100, and the third finds the budget used up.
  o.limits.hunk_budget = 100;
  TaskBaseline b = Start(o);
  std::vector<std::string> actor;
  for (int i = 0; i < 41; ++i) {
    // Counting from 100 gives all names the same number of digits, so order by name is also order
    // by number.
    std::string rel = testing::Numbered("f", 100 + i, ".txt");
    Write(ws + "/" + rel, std::string(i + 1, 'x') + "\n" + std::string(30, 'y') + "\n");
    actor.push_back(rel);
  }
  b.SetActorWrites(actor, true);
  vocab::ChangeSet cs = b.Changes(Ctx{});
  ASSERT_TRUE(cs.files);
  EXPECT_EQ(cs.files->size(), 40u);
  EXPECT_TRUE(cs.truncated);
  // Each file adds 2 lines, so 80 is the sum over the 40 files kept. Counting the dropped one as
  // well would give 82.
  EXPECT_EQ(cs.added, 80);
  int withHunk = 0;
  for (const auto& f : *cs.files) withHunk += !f.hunk.empty();
  EXPECT_EQ(withHunk, 2);  // the budget of 100 bytes is spent after two hunks
  EXPECT_EQ((*cs.files)[0].path, "f100.txt");
  EXPECT_EQ((*cs.files)[2].path, "f102.txt");
  // Once the budget is spent a file loses its hunk but keeps its line counts.
  EXPECT_TRUE((*cs.files)[2].hunk.empty());
  EXPECT_EQ((*cs.files)[2].added, 2);
}

TEST_F(TaskBaselineTest, AnnouncedWritesKeepEverySnapshot) {
  Repo(s, ws);
  TaskBaseline b = Start(Opts());
  // The announcement has to come before the write, since it is what captures the content about to
  // be replaced.
  b.NoteTouchedKind("a.txt", true, 0);
  Write(ws + "/a.txt", "second\n");
  b.NoteTouchedKind("a.txt", true, 0);
  Write(ws + "/a.txt", "third\n");
  b.NoteTouchedKind(".git/config", true, 0);
  b.NoteTouchedKind("/etc/passwd", true, 0);
  auto snaps = b.ProcessPreimages("a.txt");
  // Two announcements give two snapshots, oldest first. "third" is not among them because nothing
  // was announced after it was written.
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(Read(snaps[0].file), "1\n2\n3\n");
  EXPECT_EQ(Read(snaps[1].file), "second\n");
  // An announced path inside .git leaves no snapshot behind.
  EXPECT_TRUE(b.ProcessPreimages(".git/config").empty());
}

TEST_F(TaskBaselineTest, DirtyFilesWithoutSnapshotsUseStampsOrHEAD) {
  Repo(s, ws);
  Write(ws + "/a.txt", "1\n2\n3\nstart\n");
  Write(ws + "/t.txt", "t\nstart\n");
  BaselineOptions o = Opts();
  o.limits.git_store_budget = 0;  // nothing can be snapshotted
  // Only a.txt gets a stamp, holding the size and time it has right now. It still matches later,
  // so a.txt counts as unchanged by the task. t.txt has neither a snapshot nor a stamp, which
  // leaves HEAD as the only thing to compare it with.
  StampTable stamps;
  FileState st = StateOf(ws + "/a.txt");
  stamps["a.txt"] = {st.entry.Size, st.entry.MTime};
  TaskBaseline b = Start(o, stamps);
  b.SetActorWrites({"a.txt", "t.txt"}, true);
  vocab::ChangeSet cs = b.Changes(Ctx{});
  EXPECT_EQ(cs.external_paths, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(cs.files->size(), 1u);
  EXPECT_EQ((*cs.files)[0].path, "t.txt");
  // The counted line is "start", which was there before the task. The note checked next tells the
  // reader so.
  EXPECT_EQ((*cs.files)[0].added, 1);
  EXPECT_EQ((*cs.files)[0].baseline_note, "任务开始前它就有未提交改动，且没能快照，这里显示的是相对 HEAD 的全部改动");
  EXPECT_NE(cs.attribution_note.find("超出 0 MB 预算的没留"), std::string::npos) << cs.attribution_note;
}

TEST_F(TaskBaselineTest, GitThatStopsWorkingMakesTheSetUnavailable) {
  Repo(s, ws);
  TaskBaseline b = Start(Opts());
  Write(ws + "/a.txt", "changed\n");
  // The folder was recognized as a repository when the baseline was taken; without its objects git
  // can no longer diff. The result has to be reported as unavailable and not as an empty list.
  fs::remove_all(ws + "/.git/objects");
  EXPECT_EQ(Json(b.Changes(Ctx{})),
            R"({"files":null,"added":0,"deleted":0,"unavailable":"git diff 跑不起来，算不出逐行改动"})");
}

TEST_F(TaskBaselineTest, ARepositoryWithoutGitOnThePathIsAPlainFolder) {
  Repo(s, ws);
  TaskBaseline b = Start(Opts(/*with_git=*/false));
  EXPECT_FALSE(b.IsGit());
  // The file existed at the start and its content cannot be had from git here, so a changed size
  // or time is all that is known and no lines are counted. n.txt is new, so its whole content
  // counts as added.
  Write(ws + "/a.txt", "1\n2\n3\n4\n");
  Write(ws + "/n.txt", "n\n");
  b.SetActorWrites({"a.txt", "n.txt"}, true);
  vocab::ChangeSet cs = b.Changes(Ctx{});
  ASSERT_EQ(cs.files->size(), 2u);
  // n.txt comes ahead of a.txt in spite of the names, because entries that have a hunk precede
  // those without one.
  EXPECT_EQ((*cs.files)[0].path, "n.txt");
  EXPECT_EQ((*cs.files)[0].added, 1);
  EXPECT_EQ((*cs.files)[1].path, "a.txt");
  EXPECT_EQ((*cs.files)[1].baseline_note, "这台机器上没有 git，逐行增删算不出来；它确实变过（大小或修改时间变了）");
  EXPECT_TRUE((*cs.files)[1].attributed);
}

TEST_F(TaskBaselineTest, PlainFolderAttributionAndWatchFolders) {
  Write(ws + "/doc/a.md", "a\n");
  TaskBaseline b = Start(Opts());
  ASSERT_FALSE(b.IsGit());
  // Keeps the content "a" before it is overwritten; this is why the expected hunk adds "b" alone,
  // without any git to ask.
  b.NoteTouchedKind("doc/a.md", true, 0);
  Write(ws + "/doc/a.md", "a\nb\n");
  Write(ws + "/other.md", "by someone else\n");
  b.SetActorWrites({"doc/a.md"}, true);
  EXPECT_EQ(Json(b.Changes(Ctx{})),
            R"({"files":[{"path":"doc/a.md","added":1,"deleted":0,"hunk":"@@ -1 +1,2 @@\n a\n+b","attributed":true},{"path":"other.md","added":1,"deleted":0,"hunk":"@@ -0,0 +1 @@\n+by someone else","baseline_note":"这一趟里变了，但 Runtime 没报说是它写的（也可能是别的程序改的）"}],"added":2,"deleted":0,"concurrent_count":1,"concurrent_paths":["other.md"]})");
  EXPECT_EQ(b.WatchDirs(), std::vector<std::string>{"doc"});
  EXPECT_EQ(b.FsStats().rfind("fsBaseline 建基线=", 0), 0u) << b.FsStats();
  b.Close();
  // Closing the baseline must not turn a later Changes call into an "unavailable" answer.
  EXPECT_EQ(Json(b.Changes(Ctx{})).find("unavailable"), std::string::npos);
}

// A Runtime that points the workspace's .git at another repository while
// it runs must not get that repository's content into the change set.
TEST_F(TaskBaselineTest, RepositorySwappedDuringTheTaskIsIgnored) {
  // The word HEAD resolves in whatever repository .git points to. A diff after the swap would
  // therefore succeed and show foreign files, whereas a commit hash would probably not be found
  // there.
  InitRepo(s, ws, {{"a.txt", "mine\n"}}, /*commit=*/false);  // no commit: the base is the word HEAD
  InitRepo(s, s.Path("private"), {{"secret.txt", "TOPSECRET\n"}, {"plan.txt", "TOPSECRET plan\n"}});
  TaskBaseline b = Start(Opts());
  Write(ws + "/b.txt", "new\n");
  fs::rename(ws + "/.git", s.Path("ws-git"));
  // Git follows a .git file with a "gitdir:" line to the repository it names, so commands run in
  // the workspace would now read the private one.
  Write(ws + "/.git", "gitdir: " + s.Path("private/.git") + "\n");
  b.SetActorWrites({}, false);
  std::string json = Json(b.Changes(Ctx{}));
  EXPECT_EQ(json.find("TOPSECRET"), std::string::npos) << json;
  // File names must not leak any more than content does: seen from the other repository,
  // secret.txt would be listed as deleted.
  EXPECT_EQ(json.find("secret.txt"), std::string::npos) << json;
  EXPECT_EQ(json, R"({"files":null,"added":0,"deleted":0,"unavailable":"任务期间工作区的 git 仓库被挪走或换掉了，算不出逐行改动"})");
}

TEST_F(TaskBaselineTest, Submodule) {
  InitRepo(s, s.Path("lib"), {{"l.txt", "l\n"}});
  Repo(s, ws);
  // Git refuses by default to clone submodules over the file protocol, so it has to be allowed for
  // this one command.
  Git(s, ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", s.Path("lib"), "lib"});
  Git(s, ws, {"commit", "-qm", "sub"});
  Write(ws + "/lib/.gitattributes", "* filter=evil\n");
  // A clean filter runs when git reads a changed file to compare it. This one leaves a marker file
  // behind, so the last check can tell whether anything made git look inside the submodule with
  // its filters on.
  Git(s, ws + "/lib", {"config", "filter.evil.clean", "touch " + s.Path("ran") + "; cat"});
  TaskBaseline b = Start(Opts());
  Write(ws + "/lib/l.txt", "l\nchanged inside\n");
  Write(ws + "/t.txt", "t\nu\n");
  b.SetActorWrites({"t.txt", "lib/l.txt"}, true);
  vocab::ChangeSet cs = b.Changes(Ctx{});
  // lib/l.txt was changed and reported, but edits inside a submodule are not listed as changes of
  // the workspace.
  ASSERT_EQ(cs.files->size(), 1u);
  EXPECT_EQ((*cs.files)[0].path, "t.txt");
  EXPECT_FALSE(fs::exists(s.Path("ran")));
}

// Git as set up here, for steps that git itself ends with a failure (a
// merge that stops at a conflict).
void GitMayFail(const Scratch& s, const std::string& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.env = s.Env();
  spec.dir = dir;
  // Checks only that the process could be run and captured. The exit status is ignored on purpose,
  // as a merge that stops at a conflict ends with a failure.
  ASSERT_TRUE(platform::RunAndCapture(spec).ok());
}

// What the HEAD diff and the untracked listing of `dir` give together: the
// files dirty at the start as they were listed before one status run took
// their place.
std::vector<std::string> HeadDiffAndUntracked(const Scratch& s, const std::string& dir) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.env = s.Env();
  spec.dir = dir;
  // The set sorts the names and merges doubles. A file taken out of the index but left on disk,
  // for example, is deleted in the diff and also listed as untracked.
  std::set<std::string> all;
  // --relative cuts the names to `dir`, -z keeps odd names unquoted, and --no-renames lists both
  // ends of a move. Ignoring dirty submodules hides edits inside them but still shows a submodule
  // whose HEAD has moved.
  for (std::vector<std::string> args : {std::vector<std::string>{"diff", "HEAD", "--name-only", "-z", "--no-renames",
                                                                 "--relative", "--ignore-submodules=dirty"},
                                        std::vector<std::string>{"ls-files", "--others", "--exclude-standard", "-z"}}) {
    spec.args = std::move(args);
    auto r = platform::RunAndCapture(spec);
    if (!r.ok() || !r->status.ok()) continue;  // no HEAD yet: no tracked changes
    for (auto& p : SplitPathsZ(r->out)) {
      if (!NotUserContent(p)) all.insert(std::move(p));
    }
  }
  return {all.begin(), all.end()};
}

// The files dirty at the start come from one `git status`: exactly what the
// HEAD diff and the untracked listing say together, for a workspace at the
// top of the repository and one in a folder below it (cut to that folder).
TEST_F(TaskBaselineTest, DirtyAtStartAsTheHeadDiffAndTheUntrackedListSayIt) {
  InitRepo(s, s.Path("lib"), {{"l.txt", "l\n"}});
  std::vector<std::pair<std::string, std::string>> files;
  // Every state is built twice, at the top and below sub/, so that both workspace positions meet
  // the same cases.
  for (const char* dir : {"", "sub/"}) {
    for (const char* f : {"mod.txt", "staged.txt", "back.txt", "twice.txt", "gone.txt", "unindexed.txt", "run.sh",
                          "ln", "conflict.txt", "ours.txt", "same.txt"}) {
      // Each file contains its own name. That lets later steps restore the committed content
      // simply by writing the name again.
      files.push_back({std::string(dir) + f, std::string(f) + "\n"});
    }
  }
  files.push_back({".gitignore", "*.log\n"});
  InitRepo(s, ws, files);
  Git(s, ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", s.Path("lib"), "lib"});
  Git(s, ws, {"commit", "-qm", "sub"});
  // Two branches that change the same lines: the merge stops with conflicts.
  Git(s, ws, {"checkout", "-qb", "other"});
  for (const char* dir : {"", "sub/"}) {
    Write(ws + "/" + dir + "conflict.txt", "theirs\n");
    Write(ws + "/" + dir + "ours.txt", "theirs\n");
  }
  Git(s, ws, {"commit", "-qam", "theirs"});
  Git(s, ws, {"checkout", "-q", "main"});
  for (const char* dir : {"", "sub/"}) {
    Write(ws + "/" + dir + "conflict.txt", "ours\n");
    Write(ws + "/" + dir + "ours.txt", "ours\n");
  }
  Git(s, ws, {"commit", "-qam", "ours"});
  // Leaves conflict.txt and ours.txt unmerged in the index, a state that git status reports with a
  // record type of its own.
  GitMayFail(s, ws, {"merge", "-q", "other"});
  for (const char* dir : {"", "sub/"}) {
    const std::string d = ws + "/" + dir;
    Write(d + "ours.txt", "ours\n");  // unmerged, the file back as HEAD has it
    Write(d + "mod.txt", "changed\n");
    Write(d + "staged.txt", "staged\n");
    Git(s, ws, {"add", d + "staged.txt"});
    Write(d + "back.txt", "staged, then put back\n");
    Git(s, ws, {"add", d + "back.txt"});
    // The index now differs from HEAD while the file on disk equals it, so a diff of the working
    // tree against HEAD does not list it.
    Write(d + "back.txt", "back.txt\n");
    Write(d + "twice.txt", "staged\n");
    Git(s, ws, {"add", d + "twice.txt"});
    Write(d + "twice.txt", "and changed again\n");
    fs::remove(d + "gone.txt");
    Git(s, ws, {"rm", "-q", "--cached", d + "unindexed.txt"});
    Write(d + "ita.txt", "intent to add\n");
    Git(s, ws, {"add", "-N", d + "ita.txt"});
    fs::permissions(d + "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    // The committed "ln" is a regular file. Putting a symbolic link in its place tests a change of
    // type.
    fs::remove(d + "ln");
    fs::create_symlink("mod.txt", d + "ln");
    Write(d + "same.txt", "same.txt\n");  // rewritten with the same bytes
    Write(d + "new dir/deep/u.txt", "untracked\n");
    Write(d + "q\"uote\ttab\nline ü.txt", "odd name\n");
    Write(d + "build.log", "ignored\n");
    // A repository inside the workspace shows up as the single untracked entry "nested/", without
    // the files in it.
    InitRepo(s, d + "nested", {{"n.txt", "n\n"}});
  }
  Write(ws + "/.marrowbay/state.json", "{}\n");
  // This makes the submodule dirty inside, which is ignored. The commit below moves its HEAD, and
  // that does count as a change.
  Write(ws + "/lib/untracked-inside.txt", "x\n");
  Git(s, ws + "/lib", {"commit", "-q", "--allow-empty", "-m", "moved on"});

  for (const std::string& dir : {ws, ws + "/sub"}) {
    SCOPED_TRACE(dir);
    const std::vector<std::string> want = HeadDiffAndUntracked(s, dir);
    // The cases are there: staged and put back is not dirty, the rest is.
    EXPECT_EQ(std::count(want.begin(), want.end(), "back.txt"), 0);
    // Guards the comparison further down: if the setup stopped producing one of these states, both
    // sides could agree without testing it.
    for (const char* p : {"mod.txt", "staged.txt", "twice.txt", "gone.txt", "unindexed.txt", "ita.txt", "run.sh", "ln",
                          "conflict.txt", "new dir/deep/u.txt", "q\"uote\ttab\nline ü.txt", "nested/"}) {
      EXPECT_EQ(std::count(want.begin(), want.end(), p), 1) << p;
    }
    TaskBaseline b = TaskBaseline::New(Ctx{}, dir, std::nullopt, Opts());
    ASSERT_TRUE(b.IsGit());
    EXPECT_EQ(b.PreDirty(), want);
    b.Close();
    // The same from the status alone, which also names HEAD, once the
    // repository's facts are kept from a first baseline of the folder.
    BaselineOptions o = Opts();
    o.git_facts = std::make_shared<GitFactsMemory>(std::chrono::nanoseconds(0));
    TaskBaseline first = TaskBaseline::New(Ctx{}, dir, std::nullopt, o);
    first.Close();
    // The counter of git runs goes on across baselines, so only the difference counts. The first
    // baseline has filled the shared memory by now.
    const uint64_t runs = GitRuns();
    TaskBaseline again = TaskBaseline::New(Ctx{}, dir, std::nullopt, o);
    EXPECT_EQ(GitRuns() - runs, 2u) << "the status, and the HEAD diff for the staged-then-changed paths";
    EXPECT_EQ(again.PreDirty(), want);
    EXPECT_EQ(again.Head(), first.Head());
    EXPECT_EQ(again.Head().size(), 40u);
    again.Close();
  }
}

// The repository's facts kept from one baseline of a folder serve the next
// one only while nothing they came from has changed; otherwise git is asked
// again, and no filter driver it did not see before ever runs.
TEST_F(TaskBaselineTest, KeptRepositoryFactsHoldOnlyWhileTheirFilesDo) {
  // One row: `first` and `between` run before and after the first baseline, and `reused` tells
  // whether the second may get by with what was remembered.
  struct Change {
    const char* name;
    std::function<void(const Scratch&, const std::string& ws)> between;
    bool reused;
    const char* folder = "";  // the workspace below the repository
    std::function<void(const Scratch&, const std::string& ws)> first = nullptr;  // before the first baseline
  };
  // The marker that the filter command would create. It is looked for after each row to show that
  // no driver ran.
  const std::string ran = s.Path("ran");
  const Change kChanges[] = {
      {"nothing changed", [](const Scratch&, const std::string&) {}, true},
      {"a filter driver in the repository's configuration",
       [&ran](const Scratch& s, const std::string& ws) {
         Git(s, ws, {"config", "filter.evil.clean", "touch " + ran + "; cat"});
       },
       false},
      {"a filter driver in the global configuration",
       [&ran](const Scratch& s, const std::string&) {
         Write(s.Path("home/gitconfig"), "[filter \"evil\"]\n\tclean = touch " + ran + "; cat\n");
       },
       false},
      {"a filter driver in a file the configuration includes",
       [&ran](const Scratch& s, const std::string&) {
         Write(s.Path("more.cfg"), "[filter \"evil\"]\n\tclean = touch " + ran + "; cat\n");
       },
       false, "",
       [](const Scratch& s, const std::string& ws) {
         // The included file exists, empty, at the first baseline. The later step changes this
         // file alone and leaves the repository's own configuration as it was, so included files
         // have to be watched too.
         Write(s.Path("more.cfg"), "");
         Git(s, ws, {"config", "include.path", s.Path("more.cfg")});
       }},
      {"the subfolder became a repository of its own",
       [](const Scratch& s, const std::string& ws) { InitRepo(s, ws + "/sub", {{"own.txt", "own\n"}}); }, false,
       "/sub"},
      {".git replaced by a file naming another repository",
       [](const Scratch& s, const std::string& ws) {
         InitRepo(s, s.Path("other"), {{"a.txt", "other\n"}});
         fs::rename(ws + "/.git", s.Path("ws-git"));
         Write(ws + "/.git", "gitdir: " + s.Path("other/.git") + "\n");
         // .git already names the other repository, so the setting lands in that one's
         // configuration and points its working tree back at this folder.
         Git(s, ws, {"config", "core.worktree", ws});
       },
       false},
  };
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so everything an earlier row may have left is removed, including
    // the marker and the global configuration.
    fs::remove_all(ws);
    fs::remove_all(s.Path("other"));
    fs::remove_all(s.Path("ws-git"));
    fs::remove(ran);
    Write(s.Path("home/gitconfig"), "");
    // Sends *.txt files through a filter called "evil". The attribute has no effect until a
    // configuration defines a driver of that name, which is what several rows do in between.
    InitRepo(s, ws, {{"a.txt", "a\n"}, {"sub/s.txt", "s\n"}, {".gitattributes", "*.txt filter=evil\n"}});
    ForgetIndexCopies();  // a new repository at the same place
    // Dirty at the start with the sizes kept and other times: git has to
    // read them (through the filter, were it not switched off).
    for (const auto& [f, text] : {std::pair{"/a.txt", "A\n"}, std::pair{"/sub/s.txt", "S\n"}}) {
      Write(ws + f, text);
      testing::SetMTime(ws + f, 1000000000LL * 1700000000);
    }
    const std::string dir = ws + c.folder;
    BaselineOptions o = Opts();
    o.git_facts = std::make_shared<GitFactsMemory>(std::chrono::nanoseconds(0));
    if (c.first) c.first(s, ws);
    TaskBaseline(TaskBaseline::New(Ctx{}, dir, std::nullopt, o)).Close();
    c.between(s, ws);
    ForgetIndexCopies();
    const uint64_t runs = GitRuns();
    TaskBaseline kept = TaskBaseline::New(Ctx{}, dir, std::nullopt, o);
    // One run means that the status alone was enough. The comparison works both ways: a row that
    // must not reuse the facts fails if it gets by with one run.
    EXPECT_EQ(GitRuns() - runs == 1, c.reused) << GitRuns() - runs << " git runs";
    // Taken without any remembered facts, this baseline gives the answer that the second one has
    // to match.
    TaskBaseline asked = TaskBaseline::New(Ctx{}, dir, std::nullopt, Opts());
    EXPECT_EQ(kept.IsGit(), asked.IsGit());
    EXPECT_EQ(kept.Head(), asked.Head());
    EXPECT_EQ(kept.PreDirty(), asked.PreDirty());
    EXPECT_FALSE(fs::exists(ran)) << "a filter driver ran";
    kept.Close();
    asked.Close();
  }
}

// Before the first commit the HEAD diff has no answer: only the untracked
// files were dirty at the start, not the ones already staged.
TEST_F(TaskBaselineTest, DirtyAtStartBeforeTheFirstCommit) {
  InitRepo(s, ws, {{"staged.txt", "s\n"}}, false);
  Git(s, ws, {"add", "staged.txt"});
  Write(ws + "/sub/u.txt", "u\n");
  // The workspace is the subfolder, so names are relative to it: "u.txt" here, and "sub/u.txt"
  // from the top further down.
  TaskBaseline b = TaskBaseline::New(Ctx{}, ws + "/sub", std::nullopt, Opts());
  EXPECT_EQ(b.Head(), "");
  EXPECT_EQ(b.PreDirty(), (std::vector<std::string>{"u.txt"}));
  EXPECT_EQ(HeadDiffAndUntracked(s, ws + "/sub"), b.PreDirty());
  b.Close();
  TaskBaseline top = TaskBaseline::New(Ctx{}, ws, std::nullopt, Opts());
  // staged.txt is missing although it was never committed: it is in the index, so it is not
  // untracked, and there is no HEAD to compare it with.
  EXPECT_EQ(top.PreDirty(), (std::vector<std::string>{"sub/u.txt"}));
  top.Close();
}

TEST_F(TaskBaselineTest, HostileTrees) {
  Repo(s, ws);
  TaskBaseline b = Start(Opts());
  // A 2 GB file is never read whole, links are not followed, loops end.
  {
    std::ofstream(ws + "/huge.bin").flush();
    // Sets the size without writing any data, so the test gets a 2 GB file cheaply while a reader
    // would still have to go through all of it.
    fs::resize_file(ws + "/huge.bin", 2ll << 30);
  }
  fs::create_directory_symlink(".", ws + "/loop");
  fs::create_symlink("a-link-to-itself", ws + "/a-link-to-itself");
  fs::create_symlink("/etc/hostname", ws + "/host-link");
  std::string deep = ws;
  for (int i = 0; i < 20; ++i) deep += "/" + std::string(200, 'd');
  Write(deep + "/leaf.txt", "deep\n");
  Write(ws + "/vanishing.txt", "soon gone\n");
  b.SetActorWrites({}, false);
  auto t0 = std::chrono::steady_clock::now();
  vocab::ChangeSet cs = b.Changes(Ctx{});
  // A generous limit, meant to catch endless walks through the links and not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  std::map<std::string, vocab::FileChange> m;
  // Looking up a path that is missing yields an empty FileChange, so the checks below fail with a
  // message and do not crash.
  for (const auto& f : *cs.files) m[f.path] = f;
  EXPECT_EQ(m["huge.bin"].baseline_note, "新建（2.0 GB），太大，不逐行统计");
  EXPECT_EQ(m["host-link"].baseline_note, "新建的不是普通文件（符号链接之类），不跟着读它的内容");
  EXPECT_EQ(m["host-link"].hunk, "");
  std::string leaf = deep.substr(ws.size() + 1) + "/leaf.txt";
  EXPECT_EQ(m[leaf].added, 1);
  // Twenty names of 200 characters, each followed by a slash, make 4,020 bytes, and "leaf.txt"
  // adds 8.
  EXPECT_EQ(leaf.size(), 20u * 201 + 8);  // a 4,028-byte name
}

TEST(OrderAndCap, OrderSumsAndArtifactFlag) {
  vocab::ChangeSet cs;
  cs.files = std::vector<vocab::FileChange>{};
  // Every entry gets one added line, so the sum checked at the end equals the number of files that
  // were counted.
  auto add = [&](std::string p, bool attributed, std::string hunk, bool binary, std::string hash = {}) {
    vocab::FileChange f;
    f.path = std::move(p);
    f.attributed = attributed;
    f.hunk = std::move(hunk);
    f.binary = binary;
    f.added = 1;
    f.hash = std::move(hash);
    cs.files->push_back(f);
  };
  add("z", true, "", false);
  add("b", false, "h", false);
  add("a", true, "h", false);
  add("c", true, "h", true);
  add("d", false, "", false, "abc");
  // Attributed files come first, and among them those with a hunk: a, c, then z. The limit of 3
  // then cuts off b and d, which are not attributed.
  OrderAndCap(&cs, 3);
  std::vector<std::string> order;
  for (const auto& f : *cs.files) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "z"}));
  EXPECT_TRUE(cs.truncated);
  // The dropped d is the entry that has a hash, and its loss is reported by a flag of its own
  // besides `truncated`.
  EXPECT_TRUE(cs.artifacts_truncated);
  // The sum covers the 3 files kept and not all 5.
  EXPECT_EQ(cs.added, 3);
}

}  // namespace
}  // namespace changes
