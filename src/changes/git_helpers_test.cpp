/*
 * Checks the helpers that read git's text output, count and hash files and make diffs, by
 * comparing their answers with fixed strings or with what a real git prints for the same bytes.
 * Tests that need files make their own Scratch and write into it; several then open the file
 * beneath it and hand the descriptor to the helper. Git is run with the same Scratch's Setup(), so
 * both sides look at the same content. The index copy test also depends on a cache that outlives
 * single calls, and empties it at its end.
 */
#include "changes/git_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/hash.h"
#include "changes/file_diff.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Scratch;
using testing::Write;

// Malformed quoting comes back whole, outer quotes included, rather than half decoded. An octal
// escape needs three digits and must fit in a byte: \303\244 gives the bytes 0xC3 0xA4, \12 before
// the closing quote is a digit short, and \777 is 511. In the trailing case the last quote is
// itself escaped, so the name has no closing quote.
TEST(GitOutput, UnquotePaths) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"\"a\\\"b\\\\c\\td\"", "a\"b\\c\td"},
      {"\"\\303\\244.txt\"", "\xc3\xa4.txt"},
      {"\"new\\nline\"", "new\nline"},
      {"\"bad\\qescape\"", "\"bad\\qescape\""},
      {"\"short\\12\"", "\"short\\12\""},
      {"\"big\\777\"", "\"big\\777\""},
      {"\"trailing\\\"", "\"trailing\\\""},
      {"\"", "\""},
      {"\"a\\bb\\v\\f\\r\\a\"", std::string("a\bb\v\f\r\a")},
  };
  for (const auto& c : cases) EXPECT_EQ(UnquoteGitPath(c.in), c.out) << c.in;
  EXPECT_EQ(SplitPaths("  a\n\"b\\tc\"\n\n"), (std::vector<std::string>{"a", "b\tc"}));
  // The length is given because the string holds zero bytes; 8 takes in the literal's own
  // terminator, so the input ends in two zeros and the empty piece between them must be dropped.
  // Unlike in the line form above, blanks and newlines stay part of the name.
  EXPECT_EQ(SplitPathsZ(std::string(" a\0b\nc\0", 8)), (std::vector<std::string>{" a", "b\nc"}));
}

TEST(GitOutput, Numstat) {
  // Six lines leave four rows: `short` has no columns and is dropped, and a.txt appears twice. A
  // dash in the count columns marks a binary file, while a column that is no number counts as zero
  // without spoiling the one beside it.
  NumstatTable t = ParseNumstat("3\t1\ta.txt\n-\t-\tbin.png\nx\t2\tbad.txt\nshort\n5\t0\ta.txt\n1\t1\t\"q\\tp\"\n");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t["a.txt"].added, 5);  // a later line replaces an earlier one
  EXPECT_TRUE(t["bin.png"].binary);
  EXPECT_EQ(t["bin.png"].added, 0);
  EXPECT_EQ(t["bad.txt"].added, 0);
  EXPECT_EQ(t["bad.txt"].deleted, 2);
  EXPECT_EQ(t.count("q\tp"), 1u);
  NumstatTable z = ParseNumstatZ(std::string("2\t0\tnew\nline\0-\t-\tb\0", 20));
  EXPECT_EQ(z["new\nline"].added, 2);
  EXPECT_TRUE(z["b"].binary);
}

TEST(GitOutput, ClipHunk) {
  std::string headers =
      "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\nnew file mode 100644\nsimilarity index 90%\n"
      "rename from y\nrename to x\n";
  EXPECT_EQ(ClipHunk(headers + "@@ -1 +1 @@\n-a\n+b\n"), "@@ -1 +1 @@\n-a\n+b");
  std::string exact(kHunkClip, 'x');
  EXPECT_EQ(ClipHunk(exact), exact);
  std::string clipped = ClipHunk(exact + "y");
  EXPECT_EQ(clipped, exact + "\n…（片段过长，已截断）");
  // A cut never splits a character.
  std::string wide(kHunkClip - 1, 'x');
  // The three-byte character starts on the last byte within the limit, so a cut at kHunkClip would
  // keep one byte of it. The cut moves back to kHunkClip - 1 instead.
  wide += "\xe4\xb8\xad";
  EXPECT_EQ(ClipHunk(wide), std::string(kHunkClip - 1, 'x') + "\n…（片段过长，已截断）");
}

TEST(GitOutput, PatchStatsAndSections) {
  // Inside the hunk `+++c` is an added line reading `++c`, not a file header, so `one` counts one
  // addition. The quoted header must be unquoted to give the key, and the name with a space has to
  // be found in an unquoted header where a blank also parts the two names.
  std::string diff =
      "diff --git a/one b/one\nindex 1..2 100644\n--- a/one\n+++ b/one\n@@ -1,2 +1,2 @@\n a\n-b\n+++c\n"
      "diff --git \"a/t\\tab\" \"b/t\\tab\"\nBinary files a/t\tab and b/t\tab differ\n"
      "diff --git a/sp ace b/sp ace\n--- a/sp ace\n+++ b/sp ace\n@@ -1 +1 @@\n-x\n+y\n";
  auto sections = SplitPatchByFile(diff);
  ASSERT_EQ(sections.size(), 3u);
  NumStat one = PatchStats(sections["one"]);
  EXPECT_EQ(one.added, 1);
  EXPECT_EQ(one.deleted, 1);
  EXPECT_TRUE(PatchStats(sections["t\tab"]).binary);
  EXPECT_EQ(ClipHunk(sections["sp ace"]), "@@ -1 +1 @@\n-x\n+y");
}

TEST(GitOutput, NullSideHunkMatchesGit) {
  Scratch s;
  const std::string contents[] = {"one line\n", "a\nb\nc", "x\r\ny\r\n", "\n\n", "only-no-newline", ""};
  int i = 0;
  for (const auto& c : contents) {
    std::string rel = "f" + std::to_string(i++);
    Write(s.Path(rel), c);
    auto fd = OpenBeneath(s.dir(), rel);
    ASSERT_TRUE(fd.ok());
    LineCount lc = CountLinesFile(*fd);
    GitRequest req;
    req.dir = s.dir();
    req.args = {"diff", "--no-index", "-U2", "/dev/null", s.Path(rel)};
    req.filter_off = std::vector<std::string>{};
    GitResult git = RunGit(Ctx{}, s.Setup(), req);
    EXPECT_EQ(NullSideHunk(*fd, lc.lines, false), ClipHunk(git.out)) << rel;
    req.args = {"diff", "--no-index", "-U2", s.Path(rel), "/dev/null"};
    git = RunGit(Ctx{}, s.Setup(), req);
    EXPECT_EQ(NullSideHunk(*fd, lc.lines, true), ClipHunk(git.out)) << rel;
    req.args = {"diff", "--no-index", "--numstat", "/dev/null", s.Path(rel)};
    NumstatTable t = ParseNumstat(RunGit(Ctx{}, s.Setup(), req).out);
    // The row is taken by position since git names it after the paths it was given, not `rel`. The
    // empty file is passed over so that begin() is not read from a table that may have no row.
    if (!c.empty()) {
      EXPECT_EQ(lc.lines, t.begin()->second.added) << rel;
    }
  }
}

// Without a ".git" entry or a bare repository anywhere above a folder git
// cannot find a repository for it, and is not asked.
TEST(GitOutput, WhetherGitMayFindARepository) {
  Scratch s;
  std::filesystem::create_directories(s.Path("plain/sub"));
  testing::InitRepo(s, s.Path("repo"), {{"a.txt", "a\n"}});
  std::filesystem::create_directories(s.Path("repo/deep/er"));
  // A `.git` file counts as much as a folder, even when it points nowhere: true means only that
  // git has to be asked.
  Write(s.Path("worktree/.git"), "gitdir: /elsewhere\n");
  std::filesystem::create_directories(s.Path("bare/objects"));
  std::filesystem::create_directories(s.Path("bare/refs"));
  Write(s.Path("bare/HEAD"), "ref: refs/heads/main\n");
  std::filesystem::create_directories(s.Path("bare/inside"));
  // The parents of this path as written hold no repository; only the link's target lies in one, so
  // links must be resolved before looking upwards.
  std::filesystem::create_directory_symlink(s.Path("repo/deep"), s.Path("plain/link-into-repo"));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", false},       {"plain/sub", false}, {"repo", true},        {"repo/deep/er", true},
      {"worktree", true},     {"bare/inside", true}, {"plain/link-into-repo", true},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(GitMayFindRepository(s.Path(rel)), want) << rel;
  // Where that says no, git agrees.
  EXPECT_FALSE(LocateGit(Ctx{}, s.Setup(), s.Path("plain/sub")).ok);
  EXPECT_TRUE(LocateGit(Ctx{}, s.Setup(), s.Path("repo/deep/er")).ok);
}

TEST(FileLines, CountsAndBinarySniff) {
  Scratch s;
  struct Case {
    std::string data;
    int64_t lines;
    bool binary;
  };
  // The two sizes straddle the sniffed range. A zero at offset 7999 is within the first 8000 bytes
  // and makes the file binary with no lines counted; one at offset 8000 goes unseen and the file
  // is one unterminated line.
  std::string zeroAt7999(8000, 'a'), zeroAt8000(8001, 'a');
  zeroAt7999[7999] = '\0';
  zeroAt8000[8000] = '\0';
  const Case cases[] = {{"a\nb\nc", 3, false}, {"", 0, false}, {"a\n", 1, false}, {zeroAt7999, 0, true},
                        {zeroAt8000, 1, false}};
  for (const auto& c : cases) {
    Write(s.Path("f"), c.data);
    auto fd = OpenBeneath(s.dir(), "f");
    ASSERT_TRUE(fd.ok());
    LineCount lc = CountLinesFile(*fd);
    EXPECT_TRUE(lc.ok);
    EXPECT_EQ(lc.lines, c.lines) << c.data.size();
    EXPECT_EQ(lc.binary, c.binary) << c.data.size();
    EXPECT_EQ(LooksBinaryFile(*fd), c.binary);
  }
  EXPECT_EQ(HashPath(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(IsDevNullPath("NUL") && IsDevNullPath("/dev/null") && !IsDevNullPath("nul"));
  EXPECT_EQ(NullDevice(platform::Os::kWindows), "NUL");
  EXPECT_EQ(NullDevice(platform::Os::kLinux), "/dev/null");
}

// Whole-file reads go through a buffer sized by the file: files around its
// smallest and largest sizes, and larger than it, are hashed, counted and
// named as git names them, whole.
TEST(FileLines, WholeFileReadsAcrossTheirBufferSizes) {
  Scratch s;
  const std::size_t kib = 1024, mib = 1024 * kib;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, 64 * kib - 1, 64 * kib, 64 * kib + 1, mib - 1, mib,
                           mib + 7, 2 * mib + 3}) {
    std::string data;
    data.reserve(size);
    for (std::size_t i = 0; data.size() < size; ++i) data += "line " + std::to_string(i) + "\n";
    data.resize(size);  // the last line may end without a newline
    Write(s.Path("f"), data);
    auto fd = OpenBeneath(s.dir(), "f");
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(Sha256File(*fd).value_or("?"), base::Sha256Hex(data)) << size;
    const LineCount lc = CountLinesFile(*fd);
    const int64_t lines = std::count(data.begin(), data.end(), '\n') + (!data.empty() && data.back() != '\n');
    EXPECT_TRUE(lc.ok);
    EXPECT_EQ(lc.lines, lines) << size;
    GitRequest req;
    req.dir = s.dir();
    // Without filters git hashes the bytes as stored, as GitBlobName does, so attributes or
    // line-end settings cannot make the two differ. 40 is the length of a SHA-1 name in hex.
    req.args = {"hash-object", "--no-filters", "--", s.Path("f")};
    EXPECT_EQ(GitBlobName(*fd, 40).value_or("?") + "\n", RunGit(Ctx{}, s.Setup(), req).out) << size;
  }
}

TEST(FileLines, ManyPairsAsOneByOneInOneGitRun) {
  Scratch s;
  std::string big;
  for (int i = 0; i < 400; ++i) big += "line " + std::to_string(i) + "\n";
  std::string bigChanged = big;
  bigChanged.replace(bigChanged.find("line 200"), 8, "LINE 200");
  // old content, new content ("-" for a missing workspace file)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\nc\n", "a\nB\nc\n"},
      {"same\n", "same\n"},
      {"no newline", "no newline\nat end"},
      {"x\r\ny\r\n", "x\ny\n"},
      {std::string("bin\0ary", 7), std::string("bin\0arY", 7)},
      {big, bigChanged},
      {"", "now text\n"},
      {"gone\n", "-"},
  };
  std::vector<DiffPair> pairs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string snap = s.Path("snap/" + std::to_string(i)), rel = "ws/f" + std::to_string(i);
    Write(snap, cases[i].first);
    if (cases[i].second != "-") Write(s.Path(rel), cases[i].second);
    pairs.push_back({DiffSide::Ours(snap), DiffSide::InWorkspace(s.dir(), rel)});
  }
  // Pairs 8 and 9 have a null side, so they can be counted from their one file without git; the
  // last check of this test relies on pair 8 being here.
  pairs.push_back({DiffSide::Null(), DiffSide::InWorkspace(s.dir(), "ws/f0")});
  pairs.push_back({DiffSide::Ours(s.Path("snap/0")), DiffSide::Null()});
  // The counter is read right around the batch call, since the DiffSides calls further down may
  // start git themselves.
  uint64_t before = GitRuns();
  std::vector<DiffOutcome> many = DiffManySides(Ctx{}, s.Setup(), pairs);
  EXPECT_EQ(GitRuns() - before, 1u);
  ASSERT_EQ(many.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    DiffOutcome one = DiffSides(Ctx{}, s.Setup(), pairs[i].old_side, pairs[i].new_side, true);
    EXPECT_EQ(many[i].compared, one.compared) << i;
    EXPECT_EQ(many[i].unreadable, one.unreadable) << i;
    EXPECT_EQ(many[i].stat.added, one.stat.added) << i;
    EXPECT_EQ(many[i].stat.deleted, one.stat.deleted) << i;
    EXPECT_EQ(many[i].stat.binary, one.stat.binary) << i;
    EXPECT_EQ(many[i].hunk, one.hunk) << i;
  }
  EXPECT_EQ(many[0].hunk, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c");
  EXPECT_TRUE(many[4].stat.binary);
  EXPECT_TRUE(many[7].unreadable);

  // Without git every pair of two files says so; the others are still counted.
  std::vector<DiffOutcome> noGit = DiffManySides(Ctx{}, s.Setup(false), pairs);
  EXPECT_TRUE(noGit[0].unavailable);
  EXPECT_TRUE(noGit[5].unavailable);
  EXPECT_EQ(noGit[8].stat.added, 3);
}

TEST(FileLines, HumanBytes) {
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1024), "1.0 KB");
  EXPECT_EQ(HumanBytes(1048576), "1.0 MB");
  EXPECT_EQ(HumanBytes(1073741824), "1.0 GB");
  EXPECT_EQ(HumanBytes(0), "0 B");
}

TEST(IndexCopy, ReusedWhileTheIndexStandsAndMadeAgainOnceItChanged) {
  Scratch s;
  testing::InitRepo(s, s.Path("r"), {{"a", "1\n"}});
  IndexCopyRef first = IndexCopyFor(s.Setup(), s.Path("r"));
  ASSERT_TRUE(first);
  EXPECT_NE(first->path().find("marrowbay-gitindex-"), std::string::npos);
  EXPECT_EQ(IndexCopyFor(s.Setup(), s.Path("r")), first) << "the index did not change";
  Write(s.Path("r/b"), "2\n");
  testing::Git(s, s.Path("r"), {"add", "b"});
  IndexCopyRef second = IndexCopyFor(s.Setup(), s.Path("r"));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first) << "the index changed";
  EXPECT_EQ(IndexCopyFor(s.Setup(), s.Path("r")), second);
  // The copy a holder keeps stays until it lets go.
  const std::string old = first->path();
  EXPECT_TRUE(std::filesystem::exists(old));
  // `second` has taken the place of `first` as the current copy, so this was the last reference
  // and the file goes with it.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(old));
  // What git reads through the new copy knows the staged file.
  GitTarget t;
  t.dir = s.Path("r");
  t.index = second;
  EXPECT_EQ(TbGit(Ctx{}, s.Setup(), t, {"ls-files"}).out, "a\nb\n");

  EXPECT_FALSE(IndexCopyFor(s.Setup(), s.Path("plain")));
  const std::string current = second->path();
  // The cache holds its own reference to the current copy, so the file outlives the caller's;
  // ForgetIndexCopies is what drops it here.
  second.reset();
  EXPECT_TRUE(std::filesystem::exists(current)) << "the current copy is kept for the next round";
  ForgetIndexCopies();
  EXPECT_FALSE(std::filesystem::exists(current));
}

}  // namespace
}  // namespace changes
