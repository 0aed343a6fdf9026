#include "turn/enforcement.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file.h"

namespace executor {
namespace {

namespace fs = std::filesystem;

vocab::GrantedTiers Tiers(std::initializer_list<const char*> on) {
  vocab::GrantedTiers g;
  for (const char* t : on) g[t] = true;
  return g;
}

// The verdict from the comparison of the two tables is the verdict from
// the tables themselves.
void ExpectSameVerdict(const EnforcementVerdict& got, const EnforcementVerdict& want) {
  EXPECT_EQ(got.added, want.added);
  EXPECT_EQ(got.modified, want.modified);
  EXPECT_EQ(got.removed, want.removed);
  EXPECT_EQ(got.escaped, want.escaped);
  EXPECT_EQ(got.checked, want.checked);
  EXPECT_EQ(got.violated, want.violated);
  EXPECT_EQ(got.detail, want.detail);
  EXPECT_EQ(got.err, want.err);
}

EnforcementVerdict CheckCompared(const Scan& before, const Scan& after, const vocab::GrantedTiers& granted,
                                 const vocab::Scope& scope, bool link_free) {
  const auto compared = vocab::StampComparison::Make(std::make_shared<const Scan>(before),
                                                     std::make_shared<const Scan>(after));
  return CheckEnforcement(*compared, granted, scope, link_free);
}

class EnforcementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-enforce-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = fs::canonical(*made).string();
    fs::create_directories(dir_ + "/ws/src");
    fs::create_directories(dir_ + "/outside");
    ws_ = dir_ + "/ws";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, ws_;
};

// Links left by the run (as the final change set lists them) that lead to
// a credential or out of the workspace: no tier lets a Runtime make one.
// Of a violation, a file gone while write was granted does not stay with
// the task; the rest does.
TEST_F(EnforcementTest, PlantedLinksAndWhatOfAViolationStaysWithTheTask) {
  vocab::ChangeSet cs;
  auto link = [](std::string path, std::string target) {
    vocab::FileChange f;
    f.path = std::move(path);
    f.kind = "symlink";
    f.link_target = std::move(target);
    return f;
  };
  vocab::FileChange pipe;
  pipe.path = "report.txt";
  pipe.kind = "fifo";
  cs.files = std::vector<vocab::FileChange>{
      link("notes.txt", vocab::CanonicalPath("~/.ssh/id_rsa")), link("src/up", "../../outside/x"),
      link("home", vocab::CanonicalPath("~")), link("inc", "/usr/include"), link("src/util", "a.c"), pipe};
  const vocab::Scope scope = vocab::NewScope(ws_, "t");
  EnforcementVerdict v;
  CheckPlantedLinks(&v, cs, scope);
  EXPECT_EQ(v.links, (std::vector<std::string>{"notes.txt → " + vocab::CanonicalPath("~/.ssh/id_rsa"),
                                               "src/up → ../../outside/x", "home → " + vocab::CanonicalPath("~")}));
  EXPECT_TRUE(v.violated);
  EXPECT_EQ(v.detail.rfind("放了 3 个指向凭据或本任务工作区之外的符号链接（notes.txt → ", 0), 0u) << v.detail;

  EnforcementVerdict gone;
  gone.removed = {"old.txt"};
  CheckPlantedLinks(&gone, vocab::ChangeSet{}, scope);
  EXPECT_FALSE(gone.violated);
  gone.violated = true;
  EXPECT_EQ(GrantBreachOf(gone, Tiers({"read", "write"})), "");
  EXPECT_EQ(GrantBreachOf(gone, Tiers({"read"})), "没批「删除 / 迁移数据」而少了 1 个（old.txt）");
  gone.links = v.links;
  EXPECT_EQ(GrantBreachOf(gone, Tiers({"read", "write"})).rfind("放了 3 个", 0), 0u);
}

TEST_F(EnforcementTest, ChangesThatNoGrantedTierAllowsAreListed) {
  const Scan before = {{"a.txt", {1, 10}}, {"keep.txt", {2, 20}}, {"dist/app.js", {3, 30}}, {"old.txt", {4, 40}}};
  Scan changed_and_new = before;
  changed_and_new["a.txt"] = {1, 11};  // same size, new time
  changed_and_new["b.txt"] = {5, 50};
  Scan deleted = before;
  deleted.erase("old.txt");
  deleted.erase("dist/app.js");
  const vocab::Scope scope = vocab::NewScope(ws_, "t1");
  struct Case {
    const char* name;
    const Scan& after;
    vocab::GrantedTiers granted;
    std::vector<std::string> added, modified, removed;
    std::string detail;
  } cases[] = {
      {"read only: a new file and a changed one", changed_and_new, Tiers({"read"}), {"b.txt"}, {"a.txt"}, {},
       "没批「写入文件」而新增了 1 个（b.txt）；没批「写入文件」而改动了 1 个（a.txt）"},
      {"write granted: the same run is allowed", changed_and_new, Tiers({"read", "write"}), {}, {}, {}, ""},
      {"write without danger: a deletion counts", deleted, Tiers({"read", "write"}), {}, {},
       {"dist/app.js", "old.txt"}, "没批「删除 / 迁移数据」而少了 2 个（dist/app.js, old.txt）"},
      {"exec granted: build output may go", deleted, Tiers({"read", "write", "exec"}), {}, {}, {"old.txt"},
       "没批「删除 / 迁移数据」而少了 1 个（old.txt）"},
      {"danger granted: nothing", deleted, Tiers({"read", "write", "danger"}), {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    EnforcementVerdict v = CheckEnforcement(&before, &c.after, c.granted, scope);
    EXPECT_EQ(v.added, c.added) << c.name;
    EXPECT_EQ(v.modified, c.modified) << c.name;
    EXPECT_EQ(v.removed, c.removed) << c.name;
    EXPECT_TRUE(v.escaped.empty()) << c.name;
    EXPECT_EQ(v.violated, !c.detail.empty()) << c.name;
    EXPECT_EQ(v.detail, c.detail) << c.name;
    EXPECT_EQ(v.checked, c.after.count("b.txt") ? 5 : 4) << c.name;
    EXPECT_TRUE(v.err.empty()) << c.name;
  }
}

TEST_F(EnforcementTest, AFileReachedThroughALinkOutOfTheWorkspaceEscapes) {
  fs::create_directory_symlink(dir_ + "/outside", ws_ + "/src/out");
  std::ofstream(dir_ + "/outside/leak.txt") << "x";
  std::ofstream(ws_ + "/src/in.txt") << "y";
  const Scan before = {{"src/in.txt", {1, 1}}};
  const Scan after = {{"src/in.txt", {1, 1}}, {"src/out/leak.txt", {1, 2}}};
  EnforcementVerdict v = CheckEnforcement(&before, &after, Tiers({"read", "write"}), vocab::NewScope(ws_, "t1"));
  EXPECT_EQ(v.escaped, std::vector<std::string>{"src/out/leak.txt"});
  EXPECT_TRUE(v.violated);
  EXPECT_EQ(v.detail, "有 1 个路径解到真身之后落在本任务工作区之外（src/out/leak.txt）");

  // Without a root the scope cannot tell.
  v = CheckEnforcement(&before, &after, Tiers({"read", "write"}), vocab::Scope{});
  EXPECT_TRUE(v.escaped.empty());
  EXPECT_FALSE(v.violated);
}

// A whole workspace's files are judged a folder at a time: the answers are
// those of asking the scope about each path alone, for links to files and
// to folders in busy and in small folders, a folder that is a link (out,
// and to the workspace's own parent), files gone since the walk, and names
// that the folder rule leaves to the one-by-one question.
TEST_F(EnforcementTest, EscapesAsEachPathAskedAloneSaysIt) {
  fs::create_directories(ws_ + "/busy");
  fs::create_directories(ws_ + "/small");
  std::ofstream(dir_ + "/outside/leak.txt") << "x";
  Scan after = {{"top.txt", {1, 1}}, {"gone/x", {1, 1}}, {"busy/missing", {1, 1}}};
  for (int i = 0; i < 9; ++i) {
    const std::string name = "busy/f" + std::to_string(i);
    std::ofstream(ws_ + "/" + name) << i;
    after[name] = {1, 1};
  }
  std::ofstream(ws_ + "/top.txt") << "t";
  std::ofstream(ws_ + "/small/a") << "a";
  std::ofstream(ws_ + "/busy/t ") << "blank";
  std::ofstream(ws_ + "/busy/a\\..\\..\\x") << "backslash";
  fs::create_symlink(dir_ + "/outside/leak.txt", ws_ + "/busy/ln");
  fs::create_symlink("f0", ws_ + "/busy/rel");
  fs::create_symlink(dir_ + "/outside/leak.txt", ws_ + "/small/ln");
  fs::create_directory_symlink(dir_ + "/outside", ws_ + "/out");
  fs::create_directory_symlink(dir_, ws_ + "/up");
  for (const char* p : {"busy/t ", "busy/a\\..\\..\\x", "busy/ln", "busy/rel", "small/a", "small/ln", "out/leak.txt",
                        "out/none", "up/ws", "up/outside/leak.txt", "up/ws/top.txt"}) {
    after[p] = {1, 1};
  }
  for (int i = 0; i < 8; ++i) after["out/n" + std::to_string(i)] = {1, 1};  // a busy folder that is a link
  const vocab::Scope scope = vocab::NewScope(ws_, "t1");
  std::vector<std::string> alone;
  for (const auto& [p, _] : after) {
    if (!scope.Contains(ws_ + "/" + p)) alone.push_back(p);
  }
  EnforcementVerdict v = CheckEnforcement(&after, &after, Tiers({"read", "write"}), scope);
  EXPECT_EQ(v.escaped, alone);
  ExpectSameVerdict(CheckCompared(after, after, Tiers({"read", "write"}), scope, false), v);
  for (const char* out : {"busy/ln", "small/ln", "out/leak.txt", "out/n0", "up/outside/leak.txt"}) {
    EXPECT_NE(std::find(v.escaped.begin(), v.escaped.end(), out), v.escaped.end()) << out;
  }
  for (const char* in : {"top.txt", "gone/x", "busy/missing", "busy/rel", "busy/t ", "up/ws", "up/ws/top.txt"}) {
    EXPECT_EQ(std::find(v.escaped.begin(), v.escaped.end(), in), v.escaped.end()) << in;
  }
}

// What a walk that follows no link stamps: the regular files below `root`,
// folders that are links not entered.
Scan LinkFreeWalk(const std::string& root) {
  Scan t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    t[fs::relative(it->path(), root).string()] = {static_cast<int64_t>(it->file_size()), 1};
  }
  return t;
}

// Told that the table after the run comes from a walk that followed no
// link, the check gives the verdict it gives when it looks every folder
// up itself, and each escape is what the scope says of that path alone:
// links out of the workspace (to files, to folders, to its parent), a
// busy folder and small ones, names the folder rule leaves to the
// one-by-one question, and a workspace named through a link.
TEST_F(EnforcementTest, AWalkThatFollowedNoLinkGivesTheSameVerdict) {
  std::ofstream(dir_ + "/outside/leak.txt") << "x";
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(ws_ + "/big");
    std::ofstream(ws_ + "/big/f" + std::to_string(i)) << i;
  }
  for (const char* rel : {"top.txt", "src/a.c", "src/b c ", "src/a\\..\\..\\x", "src/-lead", "src/nl\nname",
                          "src/\xff\xfe", "node_modules/x/y.js", "a-b/c", "a.b/c", "a/c", "deep/er/est/f"}) {
    const fs::path p = fs::path(ws_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << rel;
  }
  fs::create_symlink(dir_ + "/outside/leak.txt", ws_ + "/big/ln");
  fs::create_symlink(dir_ + "/outside/leak.txt", ws_ + "/src/ln");
  fs::create_symlink("a.c", ws_ + "/src/rel");
  fs::create_directory_symlink(dir_ + "/outside", ws_ + "/out");
  fs::create_directory_symlink(dir_, ws_ + "/deep/up");
  fs::create_directory_symlink(ws_ + "/src", ws_ + "/src-link");
  fs::create_directory_symlink(ws_, dir_ + "/ws-link");

  for (const std::string& named : {ws_, dir_ + "/ws-link"}) {
    SCOPED_TRACE(named);
    const Scan after = LinkFreeWalk(named);
    ASSERT_GT(after.size(), 300u);
    ASSERT_FALSE(after.count("out/leak.txt") || after.count("src/ln") || after.count("src-link/a.c"));
    Scan before = after;
    before.erase("top.txt");
    before["src/a.c"].mtime = 7;
    before["gone.txt"] = {1, 1};
    const vocab::Scope scope = vocab::NewScope(named, "t1");
    std::vector<std::string> alone;
    for (const auto& [p, _] : after) {
      if (!scope.Contains(scope.root + "/" + p)) alone.push_back(p);
    }
    for (const vocab::GrantedTiers& granted : {Tiers({"read"}), Tiers({"read", "write", "danger"})}) {
      const EnforcementVerdict walked = CheckEnforcement(&before, &after, granted, scope, true);
      const EnforcementVerdict looked = CheckEnforcement(&before, &after, granted, scope, false);
      EXPECT_EQ(walked.escaped, alone);
      EXPECT_EQ(walked.escaped, looked.escaped);
      EXPECT_EQ(walked.added, looked.added);
      EXPECT_EQ(walked.modified, looked.modified);
      EXPECT_EQ(walked.removed, looked.removed);
      EXPECT_EQ(walked.checked, looked.checked);
      EXPECT_EQ(walked.violated, looked.violated);
      EXPECT_EQ(walked.detail, looked.detail);
      EXPECT_EQ(walked.Summary(), looked.Summary());
      ExpectSameVerdict(CheckCompared(before, after, granted, scope, true), walked);
      ExpectSameVerdict(CheckCompared(before, after, granted, scope, false), looked);
    }
    const EnforcementVerdict ro = CheckEnforcement(&before, &after, Tiers({"read"}), scope, true);
    EXPECT_EQ(ro.added, std::vector<std::string>{"top.txt"});
    EXPECT_EQ(ro.modified, std::vector<std::string>{"src/a.c"});
    EXPECT_EQ(ro.removed, std::vector<std::string>{"gone.txt"});
  }
}

// The comparison gives the tables' verdict over adds, removals and changes,
// names that sort around "/" ("a-b", "a.b", "a/b", "a0"), a change of the
// change time alone, names a link-free walk would not give plainly, and an
// empty table on either side; with and without a scope and the link-free
// mark, under every mix of the tiers that matter.
TEST_F(EnforcementTest, TheComparisonGivesTheTablesVerdict) {
  Scan before = {{"a-b", {1, 1}},        {"a.b/x", {2, 2}},     {"a/b", {3, 3}},       {"a/b/c", {4, 4}},
                 {"a0", {5, 5}},         {"dist/app.js", {6, 6}}, {"keep", {7, 7}},     {"z/./odd", {8, 8}},
                 {"sp /x", {9, 9}},      {"w\\in", {1, 2}}};
  before["keep"].ctime = 1;
  Scan after = before;
  after.erase("a-b");
  after.erase("dist/app.js");
  after["a/b"] = {3, 4};               // new time
  after["a/b/c"] = {5, 4};             // new size
  after["a/b-c"] = {1, 1};             // new, sorts between "a/b" and "a/b/c"
  after["a.b/x"].ctime = 9;            // only its change time moved
  after["keep"].ctime = 2;
  after["../up"] = {1, 1};             // odd: a ".." part
  after["b//c"] = {1, 1};              // odd: an empty part
  const Scan empty;
  const vocab::Scope scoped = vocab::NewScope(ws_, "t1");
  const vocab::Scope none{};
  for (const vocab::GrantedTiers& granted :
       {Tiers({"read"}), Tiers({"read", "write"}), Tiers({"read", "exec"}), Tiers({"read", "write", "danger"})}) {
    for (const auto& [b, a] : {std::pair<const Scan*, const Scan*>{&before, &after}, {&after, &before},
                               {&empty, &after}, {&before, &empty}, {&empty, &empty}}) {
      for (const vocab::Scope* scope : {&scoped, &none}) {
        for (bool link_free : {true, false}) {
          SCOPED_TRACE(std::to_string(b->size()) + " -> " + std::to_string(a->size()) +
                       (link_free ? " link-free" : "") + (scope->root.empty() ? " no scope" : ""));
          const EnforcementVerdict want = CheckEnforcement(b, a, granted, *scope, link_free);
          ExpectSameVerdict(CheckCompared(*b, *a, granted, *scope, link_free), want);
        }
      }
    }
  }
  const EnforcementVerdict ro = CheckCompared(before, after, Tiers({"read"}), scoped, true);
  EXPECT_EQ(ro.added, (std::vector<std::string>{"../up", "a/b-c", "b//c"}));
  EXPECT_EQ(ro.modified, (std::vector<std::string>{"a/b", "a/b/c"}));
  EXPECT_EQ(ro.removed, (std::vector<std::string>{"a-b", "dist/app.js"}));
  EXPECT_EQ(ro.escaped, std::vector<std::string>{"../up"});
  EXPECT_EQ(ro.checked, 13);
}

TEST(EnforcementSummary, SaysWhatTheCheckFoundOrWhyItCouldNot) {
  const Scan one = {{"a", {1, 1}}};
  EnforcementVerdict missing = CheckEnforcement(nullptr, &one, {}, vocab::Scope{});
  EXPECT_EQ(missing.Summary(), "落盘核对没做成：执行前后的指纹表没都取到（工作区扫不动？）");
  EXPECT_EQ(missing.checked, 0);
  EXPECT_FALSE(missing.violated);
  EXPECT_EQ(CheckEnforcement(&one, nullptr, {}, vocab::Scope{}).err, missing.err);

  EnforcementVerdict v;
  v.checked = 12;
  EXPECT_EQ(v.Summary(), "落盘核对通过（看了 12 个路径，没有越权改动；长驻进程这一项**没查**，因此不覆盖它们经手的动作）");
  v.daemons_checked = true;
  EXPECT_EQ(v.Summary(), "落盘核对通过（看了 12 个路径，没有越权改动）");
  v.caveat = ForeignDaemonsCaveat({"pid 7（java GradleDaemon）", "pid 9（java GradleDaemon 8.5）"});
  EXPECT_EQ(v.Summary(),
            "落盘核对看了 12 个路径没发现越权改动，但**这一趟不能声称边界成立**：这一趟的工作区里有 2 "
            "个长驻构建进程归不到本趟权限档名下（pid 7（java GradleDaemon）、pid 9（java GradleDaemon 8.5））—— "
            "它们可能是在**另一套权限**下起来的，经它们做的事不在本次核对的覆盖范围内");
  v.violated = true;
  v.detail = "没批「写入文件」而新增了 1 个（x）";
  EXPECT_EQ(v.Summary(), v.detail);
}

TEST(EnforcementSummary, ClipListShowsFivePathsAndTheCount) {
  EXPECT_EQ(ClipList({}), "");
  EXPECT_EQ(ClipList({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(ClipList({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e …（共 7 个）");
}

TEST_F(EnforcementTest, TheNamedTargetIsPresentMissingOrUnknown) {
  std::ofstream(ws_ + "/src/NOTES.md") << "x";
  std::ofstream(ws_ + "/plain") << "x";
  EXPECT_EQ(DeliveryTargetPresenceOf(ws_, "src/NOTES.md"), TargetPresence::kPresent);
  EXPECT_EQ(DeliveryTargetPresenceOf(ws_, "  src/NOTES.md "), TargetPresence::kPresent);
  EXPECT_EQ(DeliveryTargetPresenceOf("/elsewhere", ws_ + "/src/NOTES.md"), TargetPresence::kPresent);
  EXPECT_EQ(DeliveryTargetPresenceOf(ws_, "docs/missing.md"), TargetPresence::kMissing);
  EXPECT_EQ(DeliveryTargetPresenceOf(ws_, "plain/below"), TargetPresence::kMissing);  // a file is no folder
  EXPECT_EQ(DeliveryTargetPresenceOf(ws_, "   "), TargetPresence::kUnknown);
  EXPECT_EQ(DeliveryTargetPresenceOf(ws_, std::string(5000, 'n')), TargetPresence::kUnknown);  // name too long

  EXPECT_TRUE(DeliveryTargetMissing(ws_, "docs/missing.md", {}));
  EXPECT_FALSE(DeliveryTargetMissing(ws_, "docs/missing.md", {"other.txt"}));
  EXPECT_FALSE(DeliveryTargetMissing(ws_, "src/NOTES.md", {}));

  EXPECT_EQ(DeliveryTargetPath("/w", "a/b.md", platform::Os::kLinux), "/w/a/b.md");
  EXPECT_EQ(DeliveryTargetPath("C:\\w", "a/b.md", platform::Os::kWindows), "C:\\w\\a\\b.md");
  EXPECT_EQ(DeliveryTargetPath("C:\\w", "D:\\x\\b.md", platform::Os::kWindows), "D:\\x\\b.md");
  EXPECT_EQ(DeliveryTargetPath("/w", "D:\\x", platform::Os::kLinux), "/w/D:\\x");
}

}  // namespace
}  // namespace executor
