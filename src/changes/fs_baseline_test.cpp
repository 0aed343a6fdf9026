/*
 * Runs the folder baseline against real files in a scratch workspace. A typical case writes
 * starting files, creates the baseline, changes files, then asks for a delta and checks paths,
 * line counts, hunks, notes and the truncated flag. The order matters: the index and the snapshot
 * store must have finished before a case changes anything, or the starting state would not be
 * settled. Some cases pass limits that force the paths for slow walks, no snapshots or no time
 * left for line diffs. Many notes are compared as exact text, so rewording one means changing it
 * here too.
 */
#include "changes/fs_baseline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Scratch;
using testing::SetMTime;
using testing::Write;

class FsBaselineTest : public ::testing::Test {
 protected:
  // Waits for the index and the store before it returns, so that writes made by the case
  // afterwards count as changes and do not slip into the starting state. A baseline that is not ok
  // is handed back without waiting.
  std::shared_ptr<FsBaseline> Start(Limits limits = {}, bool with_git = true) {
    PreimageOptions o;
    o.temp_parent = s.dir();
    auto b = FsBaseline::New(w, limits, s.Setup(with_git), o);
    if (b->ok()) {
      b->index()->WaitEnded();
      b->store()->WaitIdle();
    }
    return b;
  }
  // For checks that do not depend on the order of the delta; if a path were listed twice, the
  // later entry would win.
  std::map<std::string, vocab::FileChange> ByPath(const FsDelta& d) {
    std::map<std::string, vocab::FileChange> m;
    for (const auto& f : d.files) m[f.path] = f;
    return m;
  }
  // Must stay declared before w, whose initializer calls s.Path.
  Scratch s;
  std::string w = s.Path("ws");
};

TEST_F(FsBaselineTest, CreatedChangedDeletedRenamedAndRewrittenFiles) {
  Write(w + "/keep.txt", "a\nb\nc\n");
  Write(w + "/edit.txt", "one\ntwo\n");
  Write(w + "/gone.txt", "x\ny\n");
  Write(w + "/old-name.txt", "moved\n");
  Write(w + "/same.txt", "same\n");
  auto b = Start();
  ASSERT_TRUE(b->ok());
  Write(w + "/new.txt", "n1\nn2\nn3");
  Write(w + "/empty.txt", "");
  Write(w + "/edit.txt", "one\nTWO\n");
  std::filesystem::remove(w + "/gone.txt");
  std::filesystem::rename(w + "/old-name.txt", w + "/new-name.txt");
  // The note makes the file a candidate, so its absence from the delta below shows that a touched
  // file with unchanged content is dropped.
  b->NoteKind("same.txt", true, 0);
  Write(w + "/same.txt", "same\n");  // identical bytes
  FsDelta d = b->Delta(Ctx{}, {});
  EXPECT_TRUE(d.unavailable.empty());
  EXPECT_FALSE(d.truncated);
  EXPECT_EQ(d.note, "");
  auto m = ByPath(d);
  // Checked before the lookups below, since operator[] inserts an empty entry for a missing path.
  // The five are new, empty, edit, gone and new-name.
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m["new.txt"].added, 3);
  // Three lines although the text holds only two newlines: the unterminated n3 counts as a line
  // and brings the marker at the end.
  EXPECT_EQ(m["new.txt"].hunk, "@@ -0,0 +1,3 @@\n+n1\n+n2\n+n3\n\\ No newline at end of file");
  EXPECT_EQ(m["empty.txt"].baseline_note, "新建（0 B，无文本行）");
  EXPECT_EQ(m["edit.txt"].added, 1);
  EXPECT_EQ(m["edit.txt"].deleted, 1);
  EXPECT_EQ(m["edit.txt"].hunk, "@@ -1,2 +1,2 @@\n one\n-two\n+TWO");
  EXPECT_EQ(m["gone.txt"].deleted, 2);
  EXPECT_EQ(m["new-name.txt"].baseline_note, "由 old-name.txt 改名而来；只改了名字，内容没变");
  EXPECT_FALSE(m.count("same.txt"));
  EXPECT_FALSE(m.count("old-name.txt"));
  // The five files written before Start; new.txt and empty.txt came later and do not count.
  EXPECT_NE(b->Stats().find("后台索引 文件=5"), std::string::npos) << b->Stats();
}

TEST_F(FsBaselineTest, LateFilesWithoutSnapshotsAndTouchedOnlyTicks) {
  Write(w + "/a.txt", "a\n");
  Limits l;
  l.rewalk_max = std::chrono::nanoseconds(-1);  // every walk counts as too slow to repeat
  l.fs_store_budget = 0;                         // no snapshots at all
  auto b = Start(l);
  Write(w + "/a.txt", "a\nmore\n");
  Write(w + "/unseen.txt", "nobody noted me\n");
  b->NoteKind("a.txt", false, kKindModified);
  FsDelta d = b->Delta(Ctx{}, {"a.txt"});
  // unseen.txt is left out: nobody noted it, and with repeat walks ruled out nothing else finds
  // it.
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files[0].path, "a.txt");
  EXPECT_EQ(d.files[0].baseline_note,
            "内容变了，大小仍是 7 B；这个文件没有内容基线（太大或所在卷不支持写时复制），逐行改动算不出来；"
            "这个文件是从文件系统事后发现的，没赶上拍它改动前的内容");
  // "a\n" is 2 bytes and "more\n" adds 5.
  EXPECT_EQ(d.files[0].size, 7);
  EXPECT_NE(d.note.find("工作区大到每一拍重扫一遍就会把实时 diff 拖住，所以这份清单只来自这条任务真正碰过的文件"), std::string::npos);
}

// When only `keep` files can be shown and the task's own writes with line
// hunks lead, the later ones of them get no line diff; the list says it is
// cut, and the files of others still follow.
TEST_F(FsBaselineTest, LineDiffsOnlyForTheFilesThatCanBeKept) {
  std::set<std::string> actor;
  // Numbers from 100 to 111 all have three digits, so path order and number order agree, which the
  // index checks below rely on.
  for (int i = 0; i < 12; ++i) {
    std::string rel = testing::Numbered("a", 100 + i);
    Write(w + "/" + rel, "x\n");
    actor.insert(rel);
  }
  Write(w + "/other.txt", "o\n");
  auto b = Start();
  for (const auto& rel : actor) Write(w + "/" + rel, "x\ny\n");
  Write(w + "/other.txt", "o\np\n");

  FsDelta all = b->Delta(Ctx{}, actor);
  EXPECT_EQ(all.files.size(), 13u);
  EXPECT_FALSE(all.truncated);
  FsDelta kept = b->Delta(Ctx{}, actor, 5);
  // Five files of the actor plus other.txt. The remaining seven are passed over, which is why the
  // delta is marked truncated.
  ASSERT_EQ(kept.files.size(), 6u);
  EXPECT_TRUE(kept.truncated);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kept.files[i].path, testing::Numbered("a", 100 + i));
    EXPECT_EQ(kept.files[i].added, 1);
    // Nothing was written between the two calls, so the limit may change how many files are listed
    // but not their hunks.
    EXPECT_EQ(kept.files[i].hunk, all.files[i].hunk);
  }
  EXPECT_EQ(kept.files[5].path, "other.txt");
  EXPECT_EQ(kept.files[5].added, 1);
}

TEST_F(FsBaselineTest, CapsAndTimeBudget) {
  // No file is written before Start here, so the folder has to be made first; a missing one gives
  // a baseline that is not ok.
  std::filesystem::create_directories(w);
  auto b = Start();
  for (int i = 0; i < 161; ++i) Write(w + "/f" + std::to_string(1000 + i), "x\ny\n");
  FsDelta d = b->Delta(Ctx{}, {});
  // One file more than the default limits let through, so the 161st is cut and the flag is set.
  EXPECT_EQ(d.files.size(), 160u);
  EXPECT_TRUE(d.truncated);

  Limits now;
  // A negative allowance is used up from the start, so no line diff is begun.
  now.delta_diff_start = std::chrono::nanoseconds(-1);
  PreimageOptions o;
  o.temp_parent = s.dir();
  auto late = FsBaseline::New(w, now, s.Setup(), o);
  late->index()->WaitEnded();
  late->store()->WaitIdle();
  Write(w + "/f1000", "x\ny\nz\n");
  FsDelta d2 = late->Delta(Ctx{}, {});
  // This baseline was taken after the 161 files existed, so they are its starting state and only
  // the rewritten f1000 differs. It is still listed, with a note in place of line counts.
  ASSERT_EQ(d2.files.size(), 1u);
  EXPECT_TRUE(d2.truncated);
  EXPECT_NE(d2.files[0].baseline_note.find("这一拍变动的文件太多，逐行 diff 没排到它；下一拍会接着算"), std::string::npos);
}

TEST_F(FsBaselineTest, WithoutGitAndWithoutAFolder) {
  Write(w + "/m.txt", "1\n");
  auto b = Start({}, /*with_git=*/false);
  Write(w + "/m.txt", "1\n2\n");
  Write(w + "/n.txt", "new\n");
  auto m = ByPath(b->Delta(Ctx{}, {}));
  EXPECT_EQ(m["m.txt"].baseline_note, "这台机器上没有 git，逐行增删算不出来；它确实变过（大小或修改时间变了）");
  EXPECT_EQ(m["n.txt"].added, 1);  // counted without git

  auto none = FsBaseline::New(s.Path("missing"), {}, s.Setup());
  EXPECT_FALSE(none->ok());
  EXPECT_EQ(none->Delta(Ctx{}, {}).unavailable, "工作目录读不到，算不出这条任务改了什么");
  EXPECT_EQ(none->Stats(), "fsBaseline: 无");
  EXPECT_EQ(NoBaselineDelta().unavailable, "没有任务基线，算不出这条任务的改动");
}

// A file made during the task and reported only after it was written (a
// tool journal line, a folder listing) is new, with all its lines, even when
// it changes again after the report.
TEST_F(FsBaselineTest, AFileReportedAsNewAfterItWasWrittenCountsAllItsLines) {
  Write(w + "/keep.txt", "keep\n");
  auto b = Start();
  ASSERT_TRUE(b->ok());
  Write(w + "/hello.txt", "hello\n");
  b->NoteKind("hello.txt", false, kKindAdded);
  b->NoteKind("hello.txt", false, kKindModified);
  // Gives the second write a later modification time than the one the reports saw.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(w + "/hello.txt", "hello\nagain\n");
  FsDelta d = b->Delta(Ctx{}, {});
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files[0].path, "hello.txt");
  // Both lines count. Measured from the content at the time of the report, "hello\n", it would be
  // 1.
  EXPECT_EQ(d.files[0].added, 2);
  EXPECT_EQ(d.files[0].deleted, 0);
  EXPECT_EQ(d.files[0].baseline_note, "");
}

TEST_F(FsBaselineTest, LinksAndUnreadableFoldersAreNotFollowed) {
  Write(s.Path("secret/id_rsa"), "PRIVATE KEY\n");
  Write(w + "/ok.txt", "1\n");
  std::filesystem::create_directories(w + "/locked");
  Write(w + "/locked/in.txt", "hidden\n");
  std::filesystem::permissions(w + "/locked", std::filesystem::perms::none);
  auto b = Start();
  std::filesystem::create_directory_symlink(s.Path("secret"), w + "/escape");
  // Points back at the workspace itself, so a walk that followed links would descend into it again
  // and again.
  std::filesystem::create_directory_symlink(".", w + "/loop");
  std::ofstream(w + "/huge.bin").flush();
  // The file must exist before it can be resized. The ll suffix matters: 2 shifted left by 30 is
  // 2147483648, one more than a 32-bit int holds.
  std::filesystem::resize_file(w + "/huge.bin", 2ll << 30);
  b->NoteKind("huge.bin", false, kKindAdded);
  std::filesystem::create_symlink(s.Path("secret/id_rsa"), w + "/key-link");
  b->NoteKind("escape/id_rsa", true, 0);
  b->NoteKind("escape/id_rsa", false, kKindModified);
  b->NoteKind("key-link", false, kKindAdded);
  FsDelta d = b->Delta(Ctx{}, {});
  // Restored before the checks, so that the folder can be read and removed again whatever they
  // find.
  std::filesystem::permissions(w + "/locked", std::filesystem::perms::owner_all);
  std::map<std::string, vocab::FileChange> m;
  for (const auto& f : d.files) {
    m[f.path] = f;
    EXPECT_EQ(f.hunk.find("PRIVATE"), std::string::npos) << f.path;
    EXPECT_EQ(f.added, 0) << f.path;
  }
  EXPECT_EQ(m["huge.bin"].baseline_note,
            "新建（2.0 GB）；这个文件没有内容基线（太大或所在卷不支持写时复制），逐行改动算不出来；"
            "这个文件是从文件系统事后发现的，没赶上拍它改动前的内容");
  // The snapshots are searched as well as the delta: content behind a link must not be copied into
  // the store either.
  for (auto& e : std::filesystem::directory_iterator(b->store()->Dir())) {
    EXPECT_EQ(testing::Read(e.path()).find("PRIVATE"), std::string::npos);
  }
}

}  // namespace
}  // namespace changes
