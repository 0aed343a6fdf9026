#include "changes/final_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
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

std::string SetJson(const vocab::ChangeSet& cs) { return base::WriteJson(vocab::ToJson(cs)); }

int64_t MTimeOf(const std::string& path) {
  return testing::InfoOf(path).mtime_ns;
}

// What the task does in a repository, and the paths the final numstat is
// then limited to (nullopt: the whole tree).
struct Case {
  const char* name;
  std::function<void(const Scratch&, const std::string& ws)> during;
  std::optional<std::vector<std::string>> narrowed;
};

// The repository at the start: committed files (one in a dependency folder
// the walk leaves out, a link, an executable), one file already changed,
// one already staged, one untracked, one ignored.
void Start(const Scratch& s, const std::string& ws) {
  InitRepo(s, ws,
           {{"a.txt", "1\n2\n3\n"},
            {"b.txt", "b\n"},
            {"sub/c.txt", "c\n"},
            {"node_modules/dep/index.js", "dep\n"},
            {"odd name \"q\".txt", "q\n"},
            {"-dash.txt", "d\n"},
            {"run.sh", "echo\n"},
            {".gitignore", "*.log\n"}});
  fs::create_symlink("a.txt", ws + "/link");
  testing::SetMode(ws + "/run.sh", 0755);
  Git(s, ws, {"add", "-A"});
  Git(s, ws, {"commit", "-qm", "more"});
  Write(ws + "/b.txt", "b\nchanged before\n");
  Write(ws + "/staged.txt", "staged\n");
  Git(s, ws, {"add", "staged.txt"});
  Write(ws + "/untracked.txt", "u\n");
  Write(ws + "/old.log", "ignored\n");
}

using Paths = std::vector<std::string>;
// The files dirty at the start are always looked at; the untracked one is
// not something git's numstat can list.
Paths With(Paths extra) {
  Paths p = {"b.txt", "staged.txt"};
  p.insert(p.end(), extra.begin(), extra.end());
  std::sort(p.begin(), p.end());
  return p;
}
// The tracked files no walk sees (a link, a dependency folder).
const Paths kUnseen = {"link", "node_modules/dep/index.js"};
Paths Unseen(Paths extra) {
  Paths p = kUnseen;
  p.insert(p.end(), extra.begin(), extra.end());
  return With(p);
}

const Case kCases[] = {
    {"nothing", [](const Scratch&, const std::string&) {}, Unseen({})},
    {"content of a tracked file", [](const Scratch&, const std::string& ws) { Write(ws + "/a.txt", "1\n2\n3\n4\n"); },
     Unseen({"a.txt"})},
    {"same size, modification time put back",
     [](const Scratch&, const std::string& ws) {
       const int64_t was = MTimeOf(ws + "/a.txt");
       Write(ws + "/a.txt", "1\nX\n3\n");
       SetMTime(ws + "/a.txt", was);
     },
     Unseen({"a.txt"})},
    {"mode only", [](const Scratch&, const std::string& ws) { testing::SetMode(ws + "/a.txt", 0755); },
     Unseen({"a.txt"})},
    {"mode taken away", [](const Scratch&, const std::string& ws) { testing::SetMode(ws + "/run.sh", 0644); },
     Unseen({"run.sh"})},
    {"deleted, renamed, odd names",
     [](const Scratch&, const std::string& ws) {
       fs::remove(ws + "/sub/c.txt");
       fs::rename(ws + "/odd name \"q\".txt", ws + "/moved.txt");
       Write(ws + "/-dash.txt", "d\ne\n");
     },
     Unseen({"-dash.txt", "odd name \"q\".txt", "sub/c.txt"})},
    {"a file becomes a link, a link a file",
     [](const Scratch&, const std::string& ws) {
       fs::remove(ws + "/b.txt");
       fs::create_symlink("a.txt", ws + "/b.txt");
       fs::remove(ws + "/link");
       Write(ws + "/link", "now a file\n");
     },
     Unseen({})},
    {"a link pointed elsewhere",
     [](const Scratch&, const std::string& ws) {
       fs::remove(ws + "/link");
       fs::create_symlink("sub/c.txt", ws + "/link");
     },
     Unseen({})},
    {"a file the walk leaves out", [](const Scratch&, const std::string& ws) { Write(ws + "/node_modules/dep/index.js", "x\n"); },
     Unseen({})},
    {"files dirty at the start changed again or put back",
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/b.txt", "b\n");
       Write(ws + "/staged.txt", "staged\nmore\n");
       Write(ws + "/untracked.txt", "u\nv\n");
     },
     Unseen({})},
    {"new files, one ignored, one under the dependency folder",
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/new.txt", "n\n");
       Write(ws + "/new.log", "ignored\n");
       Write(ws + "/node_modules/new.js", "n\n");
     },
     Unseen({})},
    {"ignore rules edited",
     [](const Scratch&, const std::string& ws) {
       Write(ws + "/.gitignore", "*.txt\n");
       Write(ws + "/.git/info/exclude", "sub/\n");
       Write(ws + "/sub/new.md", "n\n");
       Write(ws + "/new.md", "n\n");
     },
     Unseen({".gitignore"})},
    {"new folders, a repository inside, odd names",
     [](const Scratch& s, const std::string& ws) {
       Write(ws + "/fresh/dir/x.txt", "x\n");
       Write(ws + "/-new \"q\"\nline.txt", "n\n");
       Write(ws + "/sub/.DS_Store", "n\n");
       InitRepo(s, ws + "/inner", {{"i.txt", "i\n"}});
     },
     Unseen({})},
    {"staged by the Runtime",
     [](const Scratch& s, const std::string& ws) {
       Write(ws + "/a.txt", "1\n");
       Write(ws + "/added.txt", "added\n");
       Git(s, ws, {"add", "a.txt", "added.txt"});
       Git(s, ws, {"rm", "-q", "--cached", "sub/c.txt"});
     },
     Unseen({"a.txt"})},
    {"committed by the Runtime",
     [](const Scratch& s, const std::string& ws) {
       Write(ws + "/a.txt", "1\n");
       Git(s, ws, {"commit", "-qam", "by the Runtime"});
     },
     std::nullopt},
    {"switched to a new branch",
     [](const Scratch& s, const std::string& ws) { Git(s, ws, {"switch", "-q", "-c", "other"}); }, std::nullopt},
};

class NarrowedFinalSet : public ::testing::TestWithParam<Case> {};

// The final set made with the walks around the run is the one a look at the
// whole tree gives, and git is asked only about the paths expected.
TEST_P(NarrowedFinalSet, SameAsTheWholeTree) {
  const Case& c = GetParam();
  Scratch s;
  const std::string ws = s.Path("ws");
  Start(s, ws);
  // File times come from a coarse clock: what the task does must fall on a
  // later tick than what the start left (the baseline sees no file as
  // too fresh to judge here).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  BaselineOptions opts;
  opts.git = s.Setup();
  opts.store.temp_parent = s.dir();
  opts.limits.folder_racy = std::chrono::nanoseconds(0);
  opts.limits.untracked_by_walk = true;
  TaskBaseline b = TaskBaseline::New(Ctx{}, ws, std::nullopt, opts);
  ASSERT_TRUE(b.IsGit());
  auto before = ArtifactScanDir(ws);
  ASSERT_TRUE(before.ok());
  c.during(s, ws);
  auto after = ScanDirBoth(ws);
  ASSERT_TRUE(after.ok());
  const auto beforeTable = std::make_shared<const StampTable>(*before);
  const auto afterTable = std::make_shared<const StampTable>(after->artifacts);
  RunWalks walks{beforeTable, [t = afterTable] { return t; },
                 [l = std::make_shared<const Paths>(after->left_out)] { return l; }, {}};
  b.SetActorWrites({}, false);
  const std::string narrowed = SetJson(b.Changes(Ctx{}, &walks));
  const std::optional<Paths> asked = b.NarrowedTo();
  // The untracked files too are listed only where the walk cannot vouch
  // for what git would say.
  EXPECT_TRUE(b.OthersNarrowedTo().has_value()) << c.name;
  // The same from the two walks held side by side (from a minute before
  // the start on: every stamp the baseline may find unsure is listed).
  RunWalks held = walks;
  const int64_t minuteAgo = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                (std::chrono::system_clock::now() - std::chrono::minutes(1)).time_since_epoch())
                                .count();
  held.compared = [cmp = vocab::StampComparison::Make(beforeTable, afterTable, {minuteAgo})] { return cmp; };
  EXPECT_EQ(SetJson(b.Changes(Ctx{}, &held)), narrowed) << c.name;
  EXPECT_EQ(b.NarrowedTo(), asked) << c.name;
  const std::string whole = SetJson(b.Changes(Ctx{}));
  EXPECT_FALSE(b.NarrowedTo().has_value());
  EXPECT_FALSE(b.OthersNarrowedTo().has_value());
  b.Close();
  EXPECT_EQ(narrowed, whole) << c.name;
  EXPECT_EQ(asked, c.narrowed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Git, NarrowedFinalSet, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

StampTable Table(std::initializer_list<std::pair<const char*, FileStamp>> rows) {
  StampTable t;
  for (const auto& [p, st] : rows) t[p] = st;
  return t;
}

TEST(NarrowByWalks, WhatTheWalksCannotVouchFor) {
  const FileStamp old{3, 100, 100}, fresh{3, 100, 900};
  const StampTable before = Table({{"same.txt", old}, {"touched.txt", old}, {"gone.txt", old}, {"young.txt", fresh},
                                   {".git/HEAD", old}, {".marrowbay/state", old}});
  const StampTable after = Table({{"same.txt", old}, {"touched.txt", {3, 100, 200}}, {"new.txt", old},
                                  {"young.txt", fresh}, {".git/HEAD", {4, 101, 201}}, {".marrowbay/state", fresh}});
  NarrowedPaths n = NarrowByWalks(before, after, {"same.txt", "link", "vendor/x.go"}, {"dirty.txt"}, 500, 100);
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.paths, (Paths{"dirty.txt", "gone.txt", "link", "new.txt", "touched.txt", "vendor/x.go", "young.txt"}));

  // Tracked files the walks did not see are named, whether git lists them
  // in byte order (walked along both tables) or not (looked up one by one);
  // those either walk saw unchanged are not.
  const Paths sorted = {".a", "same", "same.txt", "same.txt2", "touched.txt", "u/v", "young.txt", "zz"};
  Paths shuffled = sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  for (const Paths& tracked : {sorted, shuffled}) {
    NarrowedPaths t = NarrowByWalks(before, after, tracked, {}, 500, 100);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.paths, (Paths{".a", "gone.txt", "new.txt", "same", "same.txt2", "touched.txt", "u/v", "young.txt",
                              "zz"}));
  }

  // Too many paths, or a stamp without its change time: the whole tree.
  EXPECT_FALSE(NarrowByWalks(before, after, {}, {}, 500, 3).ok);
  const StampTable unknown = Table({{"same.txt", {3, 100, 0}}});
  EXPECT_FALSE(NarrowByWalks(unknown, unknown, {}, {}, 500, 100).ok);
}

TEST(HeadMarks, MovingHeadChangesThem) {
  Scratch s;
  const std::string ws = s.Path("ws");
  InitRepo(s, ws, {{"a.txt", "a\n"}});
  const HeadMarks start = HeadMarksOf(ws + "/.git");
  EXPECT_TRUE(SameHeadMarks(start, HeadMarksOf(ws + "/.git")));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Git(s, ws, {"commit", "-q", "--allow-empty", "-m", "next"});
  EXPECT_FALSE(SameHeadMarks(start, HeadMarksOf(ws + "/.git")));
  EXPECT_FALSE(SameHeadMarks(HeadMarks{}, HeadMarks{}));
}

}  // namespace
}  // namespace changes
