// How many git processes a task's baseline and the change sets of its ticks
// start, counted through a git program that logs each run before handing it
// to the real one.
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "changes/git_facts.h"
#include "changes/git_helpers.h"
#include "changes/reconcile.h"
#include "changes/safe_fs.h"
#include "changes/scan.h"
#include "changes/task_baseline.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::InitRepo;
using testing::Read;
using testing::Scratch;
using testing::SetMTime;
using testing::Write;

class GitRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = s_.Path("git-runs.log");
    wrapper_ = s_.Path("logging-git");
    std::ofstream(wrapper_) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_ << "'\nexec git \"$@\"\n";
    testing::SetMode(wrapper_, 0755);
  }
  // The runs logged since the last call, each as its subcommand (diffs and
  // rev-parse with the option that tells them apart).
  std::vector<std::string> Runs() {
    std::vector<std::string> out;
    std::istringstream in(Read(log_));
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ < seen_) continue;
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      std::size_t i = 0;
      while (i < w.size() && (w[i] == "-c" || w[i].rfind("--", 0) == 0)) i += w[i] == "-c" ? 2 : 1;
      if (i >= w.size()) continue;
      std::string run = w[i];
      for (const char* tell : {"--no-index", "--numstat", "--name-only", "-U2", "--show-toplevel", "HEAD"}) {
        if (run != "diff" && run != "rev-parse") break;
        if (std::find(w.begin() + static_cast<std::ptrdiff_t>(i), w.end(), tell) != w.end()) {
          run += std::string(" ") + tell;
          break;
        }
      }
      out.push_back(run);
    }
    seen_ = n;
    return out;
  }
  BaselineOptions Options() {
    BaselineOptions o;
    o.git = s_.Setup();
    o.git.program = wrapper_;
    o.store.temp_parent = s_.dir();
    o.limits.folder_racy = std::chrono::nanoseconds(0);
    return o;
  }
  Scratch s_;
  std::string ws_ = s_.Path("ws");
  std::string log_, wrapper_;
  std::size_t seen_ = 0;
};

using Names = std::vector<std::string>;
// The untracked files are listed beside other runs, so the runs of one
// step are compared in no particular order.
Names Sorted(Names n) {
  std::sort(n.begin(), n.end());
  return n;
}

// A turn on a git project: the baseline, two ticks (the second with nothing
// changed since the first), the final change set and its check against the
// scans before and after the run.
TEST_F(GitRuns, BaselineTicksAndTheFinalCheck) {
  InitRepo(s_, ws_, {{"a.txt", "1\n2\n3\n"}, {"t.txt", "t\n"}, {"p.txt", "p\n"}, {".gitignore", "*.log\n"}});
  Write(ws_ + "/p.txt", "p\ndirty before\n");
  Write(ws_ + "/u.txt", "untracked\n");
  auto before = ArtifactScanDir(ws_);
  ASSERT_TRUE(before.ok());

  TaskBaseline b = TaskBaseline::New(Ctx{}, ws_, std::nullopt, Options());
  ASSERT_TRUE(b.IsGit());
  EXPECT_EQ(Sorted(Runs()), Sorted({"rev-parse --show-toplevel", "config", "status"}))
      << "the repository and its HEAD come from one rev-parse, what was dirty from one status";

  Write(ws_ + "/t.txt", "T\n");
  Write(ws_ + "/p.txt", "p\ndirty before\nand during\n");
  Write(ws_ + "/b.txt", "new\n");
  Write(ws_ + "/build.log", "ignored\n");
  SetMTime(ws_ + "/a.txt", 1'000'000'000'000'000'000);  // the same bytes, a new time
  b.SetActorWrites({"t.txt", "p.txt", "b.txt"}, false);

  vocab::ChangeSet first = b.Changes(Ctx{});
  const std::string json = base::WriteJson(vocab::ToJson(first));
  EXPECT_NE(json.find("+and during"), std::string::npos) << json;
  const Names whole = Runs();
  EXPECT_NE(std::find(whole.begin(), whole.end(), "ls-files"), whole.end()) << "without the walks git lists them";

  vocab::ChangeSet second = b.Changes(Ctx{});
  EXPECT_EQ(base::WriteJson(vocab::ToJson(second)), json);
  EXPECT_EQ(Sorted(Runs()), Sorted({"config", "diff --numstat", "ls-files", "diff -U2"}))
      << "the file dirty before the task did not change since the last tick: its diff is not made again";

  auto after = ArtifactScanDir(ws_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(ReconcileTaskDiff(Ctx{}, b, &*before, &*after, second), "");
  EXPECT_EQ(Runs(), (Names{"ls-files", "check-ignore"}))
      << "one look at the index for every file the scans saw change, whatever their number";
  b.Close();
}

// A file dirty before the task that the Runtime did not report writing
// stays in the change set (someone else may have changed it, or the Runtime
// kept quiet about it) with the line diff just made; the scans add nothing
// more and ask git nothing.
TEST_F(GitRuns, ScannedFileKeepsTheDiffJustMade) {
  InitRepo(s_, ws_, {{"a.txt", "a\n"}, {"notes.txt", "n\n"}});
  Write(ws_ + "/notes.txt", "n\ndirty before\n");
  auto before = ArtifactScanDir(ws_);
  ASSERT_TRUE(before.ok());
  TaskBaseline b = TaskBaseline::New(Ctx{}, ws_, std::nullopt, Options());
  ASSERT_TRUE(b.IsGit());
  Write(ws_ + "/notes.txt", "n\ndirty before\nby a command\n");
  b.SetActorWrites({}, true);
  vocab::ChangeSet cs = b.Changes(Ctx{});
  ASSERT_TRUE(cs.files.has_value());
  ASSERT_EQ(cs.files->size(), 1u);
  EXPECT_EQ(cs.concurrent_count, 1);
  auto after = ArtifactScanDir(ws_);
  ASSERT_TRUE(after.ok());
  Runs();
  vocab::ChangeSet merged = cs;
  EXPECT_EQ(MergeScannedArtifacts(&merged, ScanChanges(&*before, &*after).files, ws_, &b), 0);
  const vocab::FileChange& f = merged.files->front();
  EXPECT_EQ(f.path, "notes.txt");
  EXPECT_FALSE(f.attributed);
  EXPECT_EQ(f.added, 1);
  EXPECT_EQ(f.deleted, 0);
  EXPECT_NE(f.hunk.find("+by a command"), std::string::npos) << f.hunk;
  EXPECT_EQ(Runs(), Names{});
  b.Close();
}

// Whether files still hold what the index holds, answered for many at once
// with the names made here, in repositories of both object formats; the
// names are the ones git itself gives the same bytes.
TEST_F(GitRuns, FilesComparedWithTheIndexTogether) {
  for (const char* format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    const std::string ws = s_.Path(std::string("repo-") + format);
    std::filesystem::create_directories(ws);
    testing::Git(s_, ws, {"init", "-q", std::string("--object-format=") + format, "."});
    const std::vector<std::pair<std::string, std::string>> files = {
        {"same.txt", "a\nb\n"}, {"crlf.txt", "x\r\ny\r\n"}, {"empty", ""}, {"bin", std::string("\0\1\2", 3)},
        {"edited.txt", "old\n"}, {"gone.txt", "g\n"}, {"sub/deep name.txt", "d\n"}};
    for (const auto& [rel, data] : files) Write(ws + "/" + rel, data);
    Write(ws + "/.gitattributes", "*.txt text eol=crlf\n");
    testing::Git(s_, ws, {"add", "-A"});
    testing::Git(s_, ws, {"commit", "-qm", "start"});
    TaskBaseline b = TaskBaseline::New(Ctx{}, ws, std::nullopt, Options());
    ASSERT_TRUE(b.IsGit());
    for (const auto& [rel, data] : files) {
      auto fd = OpenBeneath(ws, rel);
      ASSERT_TRUE(fd.ok()) << rel;
      const std::string want = testing::Git(s_, ws, {"hash-object", "--no-filters", "--", rel});
      EXPECT_EQ(GitBlobName(*fd, std::string(format) == "sha1" ? 40 : 64).value_or("?") + "\n", want) << rel;
    }
    for (const auto& [rel, data] : files) Write(ws + "/" + rel, data);  // the same bytes again
    Write(ws + "/edited.txt", "new\n");
    std::filesystem::remove(ws + "/gone.txt");
    Write(ws + "/untracked.txt", "u\n");
    Runs();
    std::set<std::string> same = b.SameAsBaselineOf(
        {"same.txt", "crlf.txt", "empty", "bin", "edited.txt", "gone.txt", "sub/deep name.txt", "untracked.txt"});
    // The bytes are compared as they are: the index holds crlf.txt with its
    // line ends converted, so its bytes differ.
    EXPECT_EQ(same, (std::set<std::string>{"same.txt", "empty", "bin", "sub/deep name.txt"}));
    EXPECT_EQ(Runs(), (Names{"ls-files"}));
    for (const char* rel : {"same.txt", "edited.txt", "untracked.txt"}) {
      EXPECT_EQ(b.SameAsBaseline(rel), same.count(rel) > 0) << rel;
    }
    b.Close();
  }
}

// The turn's usual case: the project is committed, nothing is staged, and
// the Runtime writes new files. Once one baseline has learnt what is
// staged, the next one tells what is dirty from the walk beside it and the
// final set tells the untracked files from the walk after the run, both
// with git's ignore rules read here: no status and no listing of untracked
// files, and the same answers as git's.
TEST_F(GitRuns, UntrackedFilesToldWithoutGit) {
  InitRepo(s_, ws_, {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}, {".gitignore", "*.log\nnode_modules/\n"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  BaselineOptions o = Options();
  o.git_facts = std::make_shared<GitFactsMemory>(std::chrono::nanoseconds(0));
  o.start_walk = [this](std::chrono::milliseconds) -> std::shared_ptr<const StartWalk> {
    auto w = std::make_shared<StartWalk>();
    w->started_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto t = ScanDirBoth(ws_);
    if (!t.ok()) return nullptr;
    w->files = std::make_shared<const StampTable>(t->artifacts);
    w->left_out = t->left_out;
    return w;
  };
  TaskBaseline first = TaskBaseline::New(Ctx{}, ws_, std::nullopt, o);
  ASSERT_TRUE(first.IsGit());
  EXPECT_FALSE(first.StartFromRules()) << "nothing known of what is staged yet";
  first.Close();
  Runs();

  Write(ws_ + "/new-1.txt", "one\n");
  Write(ws_ + "/build.log", "ignored\n");
  Write(ws_ + "/node_modules/p/index.js", "ignored\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TaskBaseline b = TaskBaseline::New(Ctx{}, ws_, std::nullopt, o);
  ASSERT_TRUE(b.IsGit());
  EXPECT_TRUE(b.StartFromRules());
  EXPECT_EQ(Runs(), Names{}) << "no git process before the Runtime";
  EXPECT_EQ(b.PreDirty(), (Names{"new-1.txt"}));
  EXPECT_EQ(b.Head(), first.Head());

  auto before = ScanDirBoth(ws_);
  ASSERT_TRUE(before.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(ws_ + "/new-2.txt", "two\n");
  Write(ws_ + "/a.txt", "A\n");
  Write(ws_ + "/sub/x.log", "ignored\n");
  auto after = ScanDirBoth(ws_);
  ASSERT_TRUE(after.ok());
  RunWalks walks{std::make_shared<const StampTable>(before->artifacts),
                 [t = std::make_shared<const StampTable>(after->artifacts)] { return t; },
                 [l = std::make_shared<const Names>(after->left_out)] { return l; }};
  b.SetActorWrites({"new-2.txt", "a.txt"}, true);
  Runs();
  std::size_t logAt = Read(log_).size();
  // The runs since the last look that list untracked files.
  auto listings = [&] {
    const std::string log = Read(log_);
    std::istringstream in(log.substr(logAt));
    logAt = log.size();
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find(" --others") != std::string::npos || line.find(" status ") != std::string::npos;
    }
    return n;
  };
  const std::string told = base::WriteJson(vocab::ToJson(b.Changes(Ctx{}, &walks)));
  EXPECT_TRUE(b.UntrackedFromRules());
  EXPECT_EQ(listings(), 0) << "the untracked files come from the walk after the run";
  const std::string listed = base::WriteJson(vocab::ToJson(b.Changes(Ctx{})));
  EXPECT_FALSE(b.UntrackedFromRules());
  EXPECT_EQ(listings(), 1) << "without the walks git lists them";
  EXPECT_EQ(told, listed);
  EXPECT_NE(told.find("new-2.txt"), std::string::npos) << told;
  EXPECT_EQ(told.find("x.log"), std::string::npos) << told;
  b.Close();
}

// A walk that does not end within the wait at the start is not waited for
// on the next turns: their baselines ask git at once, as before.
TEST_F(GitRuns, AWalkTooSlowForTheStartIsNotWaitedForAgain) {
  InitRepo(s_, ws_, {{"a.txt", "a\n"}, {".gitignore", "*.log\n"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  BaselineOptions o = Options();
  o.git_facts = std::make_shared<GitFactsMemory>(std::chrono::nanoseconds(0));
  std::vector<std::chrono::milliseconds> waits;
  o.start_walk = [&waits](std::chrono::milliseconds wait) -> std::shared_ptr<const StartWalk> {
    waits.push_back(wait);
    return nullptr;  // still walking
  };
  Write(ws_ + "/new.txt", "n\n");
  for (int i = 0; i < 3; ++i) {
    TaskBaseline b = TaskBaseline::New(Ctx{}, ws_, std::nullopt, o);
    ASSERT_TRUE(b.IsGit());
    EXPECT_FALSE(b.StartFromRules());
    EXPECT_EQ(b.PreDirty(), (Names{"new.txt"}));
    b.Close();
  }
  const std::chrono::milliseconds byRules = std::max(o.limits.start_walk_wait, o.limits.start_walk_wait_by_rules);
  ASSERT_GT(byRules, o.limits.start_walk_wait);
  // The first baseline knows nothing staged yet and asks for no walk; the
  // second waits for it with the rules at hand; the third does not wait.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{byRules, o.limits.start_walk_wait}));
}

}  // namespace
}  // namespace changes
