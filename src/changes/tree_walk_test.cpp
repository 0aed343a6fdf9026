#include "changes/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "changes/scan.h"
#include "changes/test_util_test.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_copy.h"

namespace changes {
namespace {

using testing::Scratch;
using testing::Write;
namespace fs = std::filesystem;

// What a walk reports, by path: every field a table keeps.
using Seen = std::map<std::string, std::tuple<int64_t, int64_t, int64_t, uint64_t, uint32_t>>;

std::pair<std::vector<std::string>, Seen> ByTreeWalk(const std::string& root, const ExcludeSet* rules, bool skip,
                                                     int threads, std::vector<std::string>* left_out = nullptr) {
  TreeWalk walk;
  EXPECT_TRUE(walk.Walk(root, rules, skip, threads));
  std::vector<std::string> order;
  Seen seen;
  walk.ForEach([&](std::string_view folder, std::string_view name, const FsEntry& e) {
    std::string rel(folder);
    if (!rel.empty()) rel += '/';
    rel += name;
    order.push_back(rel);
    seen[rel] = {e.Size, e.MTime, e.CTime, e.Ino, e.Mode};
  });
  EXPECT_EQ(walk.files(), order.size());
  if (left_out) *left_out = walk.left_out();
  return {order, seen};
}

Seen ByFolderWalk(const std::string& root, const ExcludeSet* rules, bool skip) {
  Seen seen;
  EXPECT_TRUE(FsWalkParallel(root, rules, skip, 3, [&](std::vector<WalkedFile>& files) {
    for (const auto& f : files) seen[f.rel] = {f.entry.Size, f.entry.MTime, f.entry.CTime, f.entry.Ino, f.entry.Mode};
    return true;
  }));
  return seen;
}

// A tree with what the rules and the walk treat apart: links (to files,
// to folders, dangling, and one standing for the whole tree's name), a
// pipe, names that sort around "/", odd bytes in names, folders the rules
// leave out at the top and deep down, files the rules leave out by name,
// version-control internals, our bookkeeping, and one folder big enough to
// be shared out among threads.
void MakeTree(const std::string& w) {
  for (const char* rel : {"a.b", "a-", "a0", "a/x", "a/y/z", "a/y.txt", "ab/c", "a-dir/f", "a.d/g", "a/y-z/w",
                          "src/main.c", "src/app.apk",
                          "-lead", "sp ace/q\"uote", "nl\nname/f", "ü/é.txt", "tab\tname", ".env", ".env.example",
                          "node_modules/x/y.js", "deep/er/node_modules/z.js", "deep/er/keep.txt", "build/out.o",
                          "dist/app.js", ".git/HEAD", ".git/objects/ab/cd", ".git/refs/heads/main",
                          ".marrowbay/state.json", "vendor/v.go", "x.pem"}) {
    Write(w + "/" + rel, rel);
  }
  for (int i = 0; i < 700; ++i) Write(w + "/big/f" + std::to_string(i), std::string(static_cast<std::size_t>(i % 7), 'x'));
  fs::create_symlink(w + "/src/main.c", w + "/src/link.c");
  fs::create_directory_symlink(w + "/a", w + "/alink");
  fs::create_symlink(w + "/nowhere", w + "/dangling");
  fs::create_directory_symlink("/etc", w + "/deep/etc");
  ASSERT_TRUE(platform::MakeFifo(w + "/a/pipe").ok());
  ASSERT_TRUE(platform::SetPathMode(w + "/src/main.c", 0755).ok());
}

TEST(TreeWalk, SameFilesAndStampsAsTheFolderWalkInPathOrder) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeTree(w);
  const ExcludeSet art = ArtifactScanExcludes(), tree = FingerprintExcludes();
  struct Case {
    const char* name;
    const ExcludeSet* rules;
    bool skip;
    int threads;
  };
  for (const Case& c : {Case{"artifact rules", &art, false, 4}, Case{"fingerprint rules", &tree, false, 2},
                        Case{"no rules, not our content", nullptr, true, 1}, Case{"no rules", nullptr, false, 8}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> leftOut;
    auto [order, seen] = ByTreeWalk(w, c.rules, c.skip, c.threads, &leftOut);
    EXPECT_EQ(seen, ByFolderWalk(w, c.rules, c.skip));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "files come in byte order of the whole path";
    EXPECT_EQ(order.size(), seen.size());
    EXPECT_TRUE(seen.count("big/f699") && seen.count("nl\nname/f") && seen.count("sp ace/q\"uote"));
    EXPECT_EQ(std::get<4>(seen.at("src/main.c")) & 0777, 0755u);
    for (const char* never : {"src/link.c", "alink/x", "dangling", "deep/etc/hostname", "a/pipe"}) {
      EXPECT_FALSE(seen.count(never)) << never;
    }
    EXPECT_TRUE(std::is_sorted(leftOut.begin(), leftOut.end()));
    for (const char* passed : {"src/link.c", "alink", "dangling", "deep/etc", "a/pipe"}) {
      EXPECT_TRUE(std::binary_search(leftOut.begin(), leftOut.end(), passed)) << passed;
    }
  }
  // What the artifact rules leave out is named, the folder and not what
  // is in it.
  std::vector<std::string> leftOut;
  ByTreeWalk(w, &art, false, 4, &leftOut);
  for (const char* passed : {"node_modules", "deep/er/node_modules", ".env", "x.pem", ".git/objects", ".marrowbay",
                             "vendor", "build/out.o"}) {
    EXPECT_TRUE(std::binary_search(leftOut.begin(), leftOut.end(), passed)) << passed;
  }
  for (const char* kept : {"node_modules/x/y.js", ".git/objects/ab/cd", "dist", "build", ".git", "a"}) {
    EXPECT_FALSE(std::binary_search(leftOut.begin(), leftOut.end(), kept)) << kept;
  }

  TreeWalk none;
  EXPECT_FALSE(none.Walk(s.Path("nope"), &art, false));
  EXPECT_FALSE(none.Walk(w + "/a.b", &art, false)) << "a file is no tree to walk";
}

// Held against a second set of rules as it goes, the walk marks the files
// that set lets through (with every folder above them), and hands all of
// them over in path order while it walks: the same files, marks and order
// as a look at the finished walk.
TEST(TreeWalk, MarksAndHandsOverInPathOrderWhileItWalks) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeTree(w);
  for (int i = 0; i < 300; ++i) Write(w + "/big/dist/d" + std::to_string(i), "d");
  Write(w + "/big/p.apk", "p");
  const ExcludeSet art = ArtifactScanExcludes(), tree = FingerprintExcludes();
  auto treeTable = ScanDir(w);
  ASSERT_TRUE(treeTable.ok());
  using Seen = std::vector<std::pair<std::string, bool>>;
  for (int threads : {1, 2, 4, 8}) {
    SCOPED_TRACE(threads);
    Seen during, after;
    auto rel = [](std::string_view folder, std::string_view name) {
      return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
    };
    const TreeWalk::FileFn collect = [&](std::string_view folder, std::string_view name, const FsEntry&, bool marked) {
      during.emplace_back(rel(folder, name), marked);
    };
    TreeWalk walk;
    ASSERT_TRUE(walk.Walk(w, &art, false, threads, &tree, &collect));
    walk.ForEachMarked([&](std::string_view folder, std::string_view name, const FsEntry&, bool marked) {
      after.emplace_back(rel(folder, name), marked);
    });
    EXPECT_EQ(during, after);
    EXPECT_EQ(during.size(), walk.files());
    EXPECT_TRUE(std::is_sorted(during.begin(), during.end()));
    std::vector<std::string> marked;
    for (const auto& [p, m] : during) {
      if (m) marked.push_back(p);
    }
    EXPECT_EQ(marked.size(), walk.marked_files());
    std::vector<std::string> expected;
    for (const auto& [p, _] : *treeTable) expected.push_back(p);
    EXPECT_EQ(marked, expected);
    EXPECT_LT(marked.size(), during.size()) << "build output and packages are walked but not marked";
  }
  // Without a second set every file is marked.
  TreeWalk plain;
  ASSERT_TRUE(plain.Walk(w, &art, false, 3));
  EXPECT_EQ(plain.marked_files(), plain.files());
}

// Folders an ordinary user cannot list or enter are left out, as the
// folder walk leaves them out, and named.
TEST(TreeWalk, UnreadableFoldersAsAnOrdinaryUser) {
  Scratch s;
  const std::string w = s.Path("ws");
  MakeTree(w);
  Write(w + "/closed/secret", "s");
  Write(w + "/unlisted/known", "k");
  Write(w + "/noentry/sub/f", "f");
  ASSERT_TRUE(platform::SetPathMode(s.dir(), 0755).ok());
  ASSERT_TRUE(platform::SetPathMode(w + "/closed", 0).ok());
  ASSERT_TRUE(platform::SetPathMode(w + "/unlisted", 0311).ok());  // entered, not listed
  ASSERT_TRUE(platform::SetPathMode(w + "/noentry", 0644).ok());   // listed, not entered
  platform::CopyOptions ordinary_user;
  if (platform::RunningAsSuperuser()) ordinary_user.group_id = ordinary_user.user_id = 65534;
  auto run = platform::RunInCopy([&](std::string& verdict) {
    const ExcludeSet art = ArtifactScanExcludes();
    std::vector<std::string> leftOut;
    auto [order, seen] = ByTreeWalk(w, &art, false, 4, &leftOut);
    verdict = seen == ByFolderWalk(w, &art, false) ? "same" : "differ";
    for (const char* p : {"closed", "unlisted", "noentry/sub"}) {
      if (!std::binary_search(leftOut.begin(), leftOut.end(), p)) verdict += std::string(" missing:") + p;
    }
    if (seen.count("closed/secret") || seen.count("unlisted/known") || seen.count("noentry/sub/f")) verdict += " saw";
    if (!seen.count("big/f1")) verdict += " lost";
    return true;
  }, ordinary_user);
  for (const char* d : {"closed", "unlisted", "noentry"}) (void)platform::SetPathMode(w + "/" + d, 0755);
  if (!run.ok() && run.error().Is("unsupported")) GTEST_SKIP() << run.error().message();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->Text().value_or(run->Text().error().message()), "same");
}

}  // namespace
}  // namespace changes
