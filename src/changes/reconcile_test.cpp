/*
 * Checks how a task's change list is squared with the disk. The git tests share one course: walk
 * the folder, open a baseline on that walk, write files, report the writes, ask the baseline for
 * its change set, then walk again. The two walks must enclose the writes, because their differing
 * stamps are what the reconciliation and the merge work from. The other tests hand in stamp
 * tables, scanned files or touched paths directly, so they need no repository.
 */
#include "changes/reconcile.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "changes/test_util_test.h"
#include "platform/file.h"

namespace changes {
namespace {

using testing::Scratch;

// The pointer goes into cs.files, so it holds only until that vector changes. cs.files must have a
// value; a path not listed gives null, which the blob.o check relies on.
const vocab::FileChange* Find(const vocab::ChangeSet& cs, const std::string& path) {
  for (const auto& f : *cs.files)
    if (f.path == path) return &f;
  return nullptr;
}

// The baseline of the git work tree `w` with the walk `before` of it.
TaskBaseline GitBaseline(Scratch& s, const std::string& w, const StampTable& before) {
  // The baseline takes the same walk that the caller later compares with the second one, so both
  // start from one state of the folder.
  BaselineOptions opts;
  opts.git = s.Setup();
  return TaskBaseline::New(Ctx{}, w, before, opts);
}

TEST(Reconcile, IgnoredBuildOutputsMergedAndMissingFilesNamed) {
  Scratch s;
  std::string w = s.Path("w");
  testing::InitRepo(s, w, {{".gitignore", "build/\n"}, {"src/a.go", "package a\n"}});
  auto before = ArtifactScanDir(w);
  ASSERT_TRUE(before.ok());
  TaskBaseline base = GitBaseline(s, w, *before);
  ASSERT_TRUE(base.IsGit());

  testing::Write(w + "/src/a.go", "package a\n\nfunc A() {}\n");
  testing::Write(w + "/build/report.html", "<p>1</p>\n");
  testing::Write(w + "/build/app.log", "l1\nl2\n");
  testing::Write(w + "/build/blob.o", "obj");  // neither viewable nor reported: not merged
  // src/a.go and build/app.log are reported as written and report.html is not. That is what
  // separates the attributed entry from the unattributed one after the merge.
  base.SetActorWrites({"src/a.go", "build/app.log"}, true);
  vocab::ChangeSet cs = base.Changes(Ctx{});
  ASSERT_TRUE(cs.files.has_value());
  // Just src/a.go: the three files under build/ are ignored, so git does not list them.
  ASSERT_EQ(cs.files->size(), 1u);
  auto after = ArtifactScanDir(w);
  ASSERT_TRUE(after.ok());

  // Everything missing from the list is ignored by git: nothing to say.
  EXPECT_EQ(ReconcileTaskDiff(Ctx{}, base, &*before, &*after, cs), "");
  // With the list emptied, src/a.go is on disk but unlisted. The build files are unlisted too, yet
  // the note leaves them out because git ignores them.
  vocab::ChangeSet empty = cs;
  empty.files->clear();
  EXPECT_EQ(ReconcileTaskDiff(Ctx{}, base, &*before, &*after, empty),
            "DIFF_RECONCILIATION_FAILED：这条任务的改动清单与磁盘对不上 —— 下面这些文件在任务期间被写过，而屏幕上那份 "
            "diff 里没有它们：src/a.go");
  // A truncated list may lack files merely because it was cut, so a gap in it proves nothing and
  // the answer is "".
  empty.truncated = true;
  EXPECT_EQ(ReconcileTaskDiff(Ctx{}, base, &*before, &*after, empty), "");

  ScannedChanges scanned = ScanChanges(&*before, &*after);
  // Of the four files that moved, src/a.go is listed already and blob.o is passed over, which
  // leaves report.html and app.log.
  EXPECT_EQ(MergeScannedArtifacts(&cs, scanned.files, w, &base), 2);
  const vocab::FileChange* report = Find(cs, "build/report.html");
  const vocab::FileChange* log = Find(cs, "build/app.log");
  ASSERT_TRUE(report && log);
  EXPECT_FALSE(report->attributed);
  EXPECT_EQ(report->added, 1);
  EXPECT_NE(report->hunk.find("+<p>1</p>"), std::string::npos);
  EXPECT_NE(report->baseline_note.find("出自执行前后的目录对比"), std::string::npos);
  EXPECT_TRUE(log->attributed);
  // "l1\nl2\n" is a new file of two lines, so both count as added.
  EXPECT_EQ(log->added, 2);
  EXPECT_NE(log->baseline_note.find("Runtime 自己报过写入它"), std::string::npos);
  EXPECT_EQ(Find(cs, "build/blob.o"), nullptr);
  base.Close();
}

// Without line diffs the folder comparison is the list: what came or
// changed and what went, beside what the set lists already (a pipe put in
// place of a tracked file, say). A set with line diffs is left as it is.
TEST(Reconcile, WithoutLineDiffsTheFolderComparisonIsTheList) {
  vocab::ChangeSet cs = vocab::ChangeSet::Unavailable("git diff 跑不起来，算不出逐行改动");
  vocab::FileChange pipe;
  pipe.path = "code.py";
  pipe.kind = "fifo";
  cs.files = std::vector<vocab::FileChange>{pipe};
  vocab::FileChange made;
  made.path = "new.txt";
  made.size = 4;
  const StampTable after = {{"new.txt", {4, 1}}, {"kept.txt", {1, 1}}};
  // new.txt comes in from the scanned files and gone.txt because `after` lacks it: two. `after`
  // lacks code.py as well, but the set lists it already, and kept.txt is in neither input.
  EXPECT_EQ(ListFolderComparison(&cs, {made}, {"code.py", "gone.txt", "new.txt"}, after), 2);
  ASSERT_EQ(cs.files->size(), 3u);
  EXPECT_EQ(Find(cs, "code.py")->kind, "fifo");
  EXPECT_EQ(Find(cs, "new.txt")->size, 4);
  EXPECT_EQ(Find(cs, "gone.txt")->baseline_note, "这一趟没了的文件（出自执行前后的目录对比）");
  EXPECT_EQ(cs.unavailable, "git diff 跑不起来，算不出逐行改动");

  // Here the list is present though empty and no reason for unavailability is set, so it counts as
  // measured and gains nothing.
  vocab::ChangeSet measured;
  measured.files.emplace();
  EXPECT_EQ(ListFolderComparison(&measured, {made}, {"gone.txt"}, after), 0);
  EXPECT_TRUE(measured.files->empty());
}

// Files written again with the bytes they held, announced before the write
// as the tool server does: a tracked one, one dirty before the task and
// one untracked before it. New stamps, no change.
TEST(Reconcile, FilesRewrittenWithTheirOwnBytesAreNotMerged) {
  Scratch s;
  std::string w = s.Path("w");
  testing::InitRepo(s, w, {{"notes.md", "# notes\n"}, {"dirty.md", "a\n"}});
  testing::Write(w + "/dirty.md", "a\nb\n");
  testing::Write(w + "/draft.md", "draft\n");
  // Walked after dirty.md and draft.md were written, so their contents belong to the starting
  // state and not to the task.
  auto before = ArtifactScanDir(w);
  ASSERT_TRUE(before.ok());
  TaskBaseline base = GitBaseline(s, w, *before);
  ASSERT_TRUE(base.IsGit());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.md", "# notes\n"}, {"dirty.md", "a\nb\n"}, {"draft.md", "draft\n"}};
  std::vector<std::string> written;
  for (const auto& [path, content] : files) {
    base.NoteTouchedKind(path, true, 0);
    testing::Write(w + "/" + path, content);
    // The size stays the same, so the new time has to make the stamp differ from the one in
    // `before`.
    testing::SetMTime(w + "/" + path, 2000000000000000000);
    base.NoteTouchedKind(path, false, 'M');
    written.push_back(path);
  }
  base.SetActorWrites(written, true);
  vocab::ChangeSet cs = base.Changes(Ctx{});
  ASSERT_TRUE(cs.files.has_value());
  EXPECT_TRUE(cs.files->empty());
  auto after = ArtifactScanDir(w);
  ASSERT_TRUE(after.ok());
  ScannedChanges scanned = ScanChanges(&*before, &*after);
  // All three must show up as moved, or the merge below would have nothing to turn away and would
  // prove nothing.
  ASSERT_EQ(scanned.files.size(), 3u);
  EXPECT_EQ(MergeScannedArtifacts(&cs, scanned.files, w, &base), 0);
  for (const auto& f : *cs.files) ADD_FAILURE() << f.path << " merged";
  base.Close();
}

TEST(Reconcile, NoteNamesTenAndCountsTheRest) {
  std::vector<std::string> missing;
  // Twelve names, f111 down to f100, go in backwards, so the expected order shows the sorting. Ten
  // are named and 12 - 10 = 2 are counted.
  for (int i = 11; i >= 0; --i) missing.push_back(testing::Numbered("f", 100 + i));
  std::string note = ReconciliationNote(missing);
  EXPECT_NE(note.find("：f100、f101"), std::string::npos);
  EXPECT_NE(note.find("f109、…还有 2 个"), std::string::npos);
  EXPECT_EQ(note.find("f110"), std::string::npos);
  EXPECT_EQ(ReconciliationNote({}), "");
}

TEST(Reconcile, TouchedFilesOfAPlainFolderWithoutStamps) {
  Scratch s;
  std::string w = s.Path("w");
  testing::Write(w + "/keep.txt", "k\n");
  // No stamp table exists here, so the check has to rest on the paths announced to the baseline.
  TaskBaseline base = TaskBaseline::New(Ctx{}, w, std::nullopt, {});
  base.NoteTouchedKind("new.txt", true, 0);
  base.NoteTouchedKind("never.txt", true, 0);  // announced, never written: not missing
  testing::Write(w + "/new.txt", "n\n");
  vocab::ChangeSet cs;
  cs.files.emplace();
  EXPECT_NE(ReconcileTaskDiff(Ctx{}, base, nullptr, nullptr, cs).find("：new.txt"), std::string::npos);
  EXPECT_EQ(ReconcileTaskDiff(Ctx{}, base, nullptr, nullptr, cs).find("never.txt"), std::string::npos);
  vocab::FileChange f;
  f.path = "new.txt";
  cs.files->push_back(f);
  EXPECT_EQ(ReconcileTouched(base, cs), "");
  // A default-made baseline stands for no baseline at all: nothing can be judged, so there is no
  // note.
  TaskBaseline absent;
  EXPECT_EQ(ReconcileTaskDiff(Ctx{}, absent, nullptr, nullptr, cs), "");
  base.Close();
}

TEST(Reconcile, OneFileUnderTwoNamesIsMergedOnce) {
  Scratch s;
  std::string w = s.Path("w");
  testing::Write(w + "/a.html", "<b>x</b>\n");
  // Both names lead to one file, and the scan below lists both, but its single line may be counted
  // once.
  ASSERT_TRUE(platform::HardLink(w + "/a.html", w + "/b.html").ok());
  vocab::ChangeSet cs;
  std::vector<vocab::FileChange> scanned(2);
  scanned[0].path = "a.html";
  scanned[1].path = "b.html";
  EXPECT_EQ(MergeScannedArtifacts(&cs, scanned, w, nullptr), 1);
  ASSERT_EQ(cs.files->size(), 1u);
  EXPECT_EQ((*cs.files)[0].added, 1);
  EXPECT_EQ(MergeScannedArtifacts(nullptr, scanned, w, nullptr), 0);
}

}  // namespace
}  // namespace changes
