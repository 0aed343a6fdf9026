// The untracked files told from the walk, the index and the ignore rules
// read here, held against what git itself lists for the same tree: the
// same paths byte for byte, or no answer (the caller then asks git).
#include "changes/ignore_rules.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "changes/content_filter.h"
#include "changes/git_index.h"
#include "changes/scan.h"
#include "changes/status_paths.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Git;
using testing::InitRepo;
using testing::Scratch;
using testing::Write;
using Paths = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;

// "@home/" places a file in the test's home folder, "@git/" in the
// repository's git folder; other paths are below the work tree.
std::string Place(const Scratch& s, const std::string& top, const std::string& p) {
  // "@home/gitconfig" becomes "home/gitconfig" below the scratch folder and "@git/info/exclude"
  // becomes ".git/info/exclude" below the top. The substr offsets, 6 and 5, are the lengths of the
  // two markers, so they must change together with them.
  if (p.rfind("@home/", 0) == 0) return s.Path("home/" + p.substr(6));
  if (p.rfind("@git/", 0) == 0) return top + "/.git/" + p.substr(5);
  return top + "/" + p;
}

// Cuts the output of git's -z options, where a NUL ends each record and names are not quoted.
// "a\0b\0" gives {"a", "b"}: after the last NUL `at` equals the size, so no empty record is added.
// A last record without its NUL is still kept.
Paths SplitZ(const std::string& out) {
  Paths v;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\0', at);
    if (end == std::string::npos) end = out.size();
    v.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return v;
}

// What git lists as untracked in `ws` (relative to it), both ways the
// turn asks, without the paths a change set never shows.
struct GitSays {
  Paths ls_files, status;
};
// Runs both listings in `ws`, drops what NotUserContent names, and sorts them so that they can be
// compared as plain vectors. The two commands print paths from different starting points, which is
// why only the status paths lose a prefix here.
GitSays AskGit(const Scratch& s, const std::string& top, const std::string& ws) {
  GitSays g;
  for (auto& p : SplitZ(Git(s, ws, {"ls-files", "--others", "--exclude-standard", "-z"}))) {
    if (!NotUserContent(p)) g.ls_files.push_back(p);
  }
  // For a top of "/r/repo" and a workspace "/r/repo/sub" this is "sub/"; the +1 steps over the
  // slash. At the top itself it is empty and nothing is stripped.
  const std::string prefix = ws == top ? "" : ws.substr(top.size() + 1) + "/";
  // --untracked-files=all names each file, where the default would show a new folder as one entry
  // and never equal the ls-files list. The "." keeps the listing to the workspace, though the
  // paths still start from the top of the repository.
  for (auto& rec : SplitZ(Git(s, ws, {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--", "."}))) {
    // In the v2 format "? " marks an untracked path; records for changed tracked files start
    // differently and are passed over.
    if (rec.rfind("? ", 0) != 0) continue;
    std::string p = rec.substr(2);
    EXPECT_EQ(p.compare(0, prefix.size(), prefix), 0) << p;
    p = p.substr(prefix.size());
    if (!NotUserContent(p)) g.status.push_back(p);
  }
  std::sort(g.ls_files.begin(), g.ls_files.end());
  std::sort(g.status.begin(), g.status.end());
  return g;
}

// Gathers what the rules need in three steps: the index, the walk and the ignore rules. A step
// that fails returns an answer that carries only `why`, with the failing step named at its start,
// so a failed test tells where it stopped.
UntrackedAnswer AskRules(const Scratch& s, const std::string& top, const std::string& ws) {
  UntrackedAnswer none;
  std::string why;
  std::optional<ReadIndex> index = ReadGitIndex(top + "/.git/index", &why);
  if (!index) {
    none.why = "index: " + why;
    return none;
  }
  auto walk = ScanDirBoth(ws);
  if (!walk.ok()) {
    none.why = "walk failed";
    return none;
  }
  // The rules are loaded for the top even when the workspace is a folder below it, because ignore
  // files above the workspace count too: in the "sub" fixture the top's "/sub/top-only.txt" hides
  // a file inside the workspace.
  std::unique_ptr<IgnoreRules> rules = IgnoreRules::Load({top, top + "/.git", s.Env()}, &why);
  if (!rules) {
    none.why = "rules: " + why;
    return none;
  }
  // The input only points at the index, the walk and the rules, which are locals of this function.
  // They have to stay in scope until UntrackedByRules returns.
  UntrackedInput in;
  in.index = &index->index;
  in.prefix = ws == top ? "" : ws.substr(top.size() + 1) + "/";
  in.dir = ws;
  in.files = &walk->artifacts;
  in.left_out = &walk->left_out;
  in.rules = rules.get();
  return UntrackedByRules(in);
}

// One repository and the expected kind of result. The table fills the fields by position, so a new
// field belongs at the end with a default; otherwise the existing rows would shift or fail to
// compile.
struct Fixture {
  const char* name;
  Files tracked;  // committed
  Files files;    // written after the commit
  Files links = {};  // link -> target, after the commit
  std::string workspace = "";  // below the top; "" for the top
  bool answered = true;   // false: git must be asked
  std::vector<std::vector<std::string>> git_setup = {};  // git commands run after the commit
};

const Fixture kFixtures[] = {
    {"blank lines, comments, trailing spaces and escapes",
     {{"README", "r\n"}},
     {{".gitignore", "\n# a comment\n*.log   \nkeep\\ \n\\#hash\n\\!bang\nsp\\ ace\n  \n"},
      {"a.log", ""}, {"keep", ""}, {"keep ", ""}, {"#hash", ""}, {"#other", ""}, {"!bang", ""}, {"!other", ""},
      {"sp ace", ""}, {"x.txt", ""}, {"d/b.log", ""}},
     {}},
    {"negation, and none below an ignored folder",
     {{"README", "r\n"}},
     {{".gitignore", "build/\n!build/keep.txt\n*.tmp\n!important.tmp\nlogs/*\n!logs/keep.log\n"},
      {"build/a.txt", ""}, {"build/keep.txt", ""}, {"x.tmp", ""}, {"important.tmp", ""}, {"sub/important.tmp", ""},
      {"sub/y.tmp", ""}, {"logs/a.log", ""}, {"logs/keep.log", ""}},
     {}},
    {"anchoring and folder-only patterns",
     {{"README", "r\n"}},
     {{".gitignore", "/top.txt\nmid/leaf.txt\ndoc/\n/anchored/\n"}, {"top.txt", ""}, {"sub/top.txt", ""},
      {"mid/leaf.txt", ""}, {"sub/mid/leaf.txt", ""}, {"doc/x", ""}, {"sub/doc/y", ""}, {"a/doc", ""},
      {"anchored/z", ""}, {"sub/anchored/z", ""}},
     {}},
    {"wildcards and bracket sets",
     {{"README", "r\n"}},
     {{".gitignore", "*.[oa]\n?.c\nfile[0-9].txt\n[!x]y.md\n[^q]z\n[a-c-]r\n*\\?\n"}, {"a.o", ""}, {"b.a", ""},
      {"c.so", ""}, {"x.c", ""}, {"xy.c", ""}, {"file1.txt", ""}, {"filex.txt", ""}, {"ay.md", ""}, {"xy.md", ""},
      {"az", ""}, {"qz", ""}, {"br", ""}, {"-r", ""}, {"dr", ""}, {"what?", ""}, {"what", ""}},
     {}},
    {"double stars in their three forms",
     {{"README", "r\n"}},
     {{".gitignore", "**/logs\n**/cache/*.bin\nout/**\na/**/b\nfoo**/bar\n"}, {"logs/x", ""}, {"sub/logs/y", ""},
      {"cache/1.bin", ""}, {"deep/cache/2.bin", ""}, {"cache/x/3.bin", ""}, {"out/x", ""}, {"out/sub/y", ""},
      {"a/b", ""}, {"a/x/b", ""}, {"a/x/y/b", ""}, {"a/bb", ""}, {"foox/bar", ""}, {"foo/bar", ""},
      {"foo/x/bar", ""}},
     {}},
    {"nested ignore files, the deeper one first",
     {{"README", "r\n"}, {"sub/tracked.gen", "t\n"}},
     {{".gitignore", "*.gen\n"}, {"sub/.gitignore", "!keep.gen\n/local.txt\n"}, {"sub/deep/.gitignore", "*.txt\n"},
      {"a.gen", ""}, {"sub/keep.gen", ""}, {"sub/other.gen", ""}, {"sub/local.txt", ""}, {"sub/x/local.txt", ""},
      {"sub/deep/a.txt", ""}, {"sub/deep/b.md", ""}},
     {}},
    {"a workspace below the top",
     {{"README", "r\n"}, {"sub/tracked.txt", "t\n"}},
     {{".gitignore", "*.gen\n/sub/top-only.txt\n"}, {"sub/.gitignore", "!keep.gen\n"}, {"a.gen", ""},
      {"sub/keep.gen", ""}, {"sub/other.gen", ""}, {"sub/top-only.txt", ""}, {"sub/new.txt", ""},
      {"other/new.txt", ""}},
     {},
     "sub"},
    {"the repository's exclude file and the user's default one",
     {{"README", "r\n"}},
     {{"@git/info/exclude", "# local\n*.secret\n!keep.secret\n!both.bak\n"}, {"@home/.config/git/ignore", "*.bak\n"},
      {".gitignore", "!again.bak\n"}, {"a.secret", ""}, {"keep.secret", ""}, {"a.bak", ""}, {"again.bak", ""},
      {"both.bak", ""}, {"a.txt", ""}},
     {}},
    {"core.excludesFile replaces the default one",
     {{"README", "r\n"}},
     {{"@home/gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = \"~/my ignore\" ; where\n"},
      {"@home/my ignore", "*.mine\n"}, {"@home/.config/git/ignore", "*.bak\n"}, {"x.mine", ""}, {"x.bak", ""}},
     {}},
    {"links, odd names and what the walk leaves out",
     {{"README", "r\n"}, {"sub/s.txt", "s\n"}},
     {{".gitignore", "*.lnk\nlinkdir/\nnode_modules/\n"}, {"a b.txt", ""}, {"new\nline.txt", ""},
      {"bad\xff.txt", ""}, {"#lead", ""}, {"!lead", ""}, {"tab\there", ""}, {"node_modules/p/index.js", ""},
      {"lib.so", ""}, {".env", ""}, {".DS_Store", ""}, {".marrowbay/state", ""}, {"x.pyc", ""}},
     {{"link-to-dir", "sub"}, {"dangling", "nowhere"}, {"ign.lnk", "README"}, {"linkdir", "sub"}}},
    {"tracked files in an ignored folder",
     {{"README", "r\n"}, {"gen/kept.txt", "k\n"}},
     {{".gitignore", "gen/\n"}, {"gen/new.txt", ""}, {"gen/kept.txt", "changed\n"}},
     {}},
    {"carriage returns and a byte order mark",
     {{"README", "r\n"}},
     {{".gitignore", "\xEF\xBB\xBF*.crlf\r\nsecond\r\n"}, {"a.crlf", ""}, {"second", ""}, {"second\r", ""},
      {"x", ""}},
     {}},
    {"class names: git is asked",
     {{"README", "r\n"}},
     {{".gitignore", "[[:digit:]]*\n"}, {"1.txt", ""}},
     {},
     "",
     false},
    {"core.ignoreCase: git is asked",
     {{"README", "r\n"}},
     {{".gitignore", "*.LOG\n"}, {"a.log", ""}},
     {},
     "",
     false,
     {{"config", "core.ignoreCase", "true"}}},
    {"includes: git is asked",
     {{"README", "r\n"}},
     {{"@home/gitconfig", "[include]\n\tpath = more\n"}, {"@home/more", "[core]\nexcludesFile = /nowhere\n"},
      {"x.txt", ""}},
     {},
     "",
     false},
    {"a repository inside: git is asked",
     {{"README", "r\n"}},
     {{"inner/a.txt", ""}, {"b.txt", ""}},
     {},
     "",
     false,
     {{"init", "-q", "inner"}}},
    {"a linked ignore file: git is asked",
     {{"README", "r\n"}},
     {{"rules", "*.txt\n"}, {"a.txt", ""}},
     {{".gitignore", "rules"}},
     "",
     false},
    {"a left-out folder the rules keep: git is asked",
     {{"README", "r\n"}},
     {{"node_modules/p/index.js", ""}},
     {},
     "",
     false},
};

class UntrackedVersusGit : public ::testing::TestWithParam<Fixture> {};

// Builds the tree in a fixed order: the commit, the git commands, the files, then the links. What
// is written after the commit is untracked unless its path was committed, and that includes the
// .gitignore files themselves, which therefore show up in the lists.
TEST_P(UntrackedVersusGit, SameListOrNoAnswer) {
  const Fixture& f = GetParam();
  Scratch s;
  const std::string top = s.Path("repo");
  InitRepo(s, top, f.tracked);
  // These come before the files, so "init -q inner" has made the nested repository by the time
  // inner/a.txt is written into it.
  for (const auto& cmd : f.git_setup) Git(s, top, cmd);
  // A path that was committed is overwritten and stays tracked: gen/kept.txt is changed here but
  // must not be listed, although its folder is ignored.
  for (const auto& [p, data] : f.files) Write(Place(s, top, p), data);
  for (const auto& [link, target] : f.links) {
    std::filesystem::create_directories(std::filesystem::path(Place(s, top, link)).parent_path());
    std::error_code ec;
    // The target is stored as given and need not exist, which the "dangling" link relies on. A
    // relative target is resolved from the folder of the link.
    std::filesystem::create_symlink(target, Place(s, top, link), ec);
    ASSERT_FALSE(ec) << link;
  }
  const std::string ws = f.workspace.empty() ? top : top + "/" + f.workspace;
  const GitSays git = AskGit(s, top, ws);
  // Once the two listings are equal, comparing our paths with ls_files alone below covers status
  // as well.
  EXPECT_EQ(git.ls_files, git.status) << "git's two listings agree";
  const UntrackedAnswer ours = AskRules(s, top, ws);
  if (f.answered) {
    // Stops here when there is no answer, so that the log shows the reason and not a list of
    // missing paths. The comparison after it is on order too: our paths must come sorted by bytes,
    // as AskGit sorts git's.
    ASSERT_TRUE(ours.ok) << ours.why;
    EXPECT_EQ(ours.paths, git.ls_files);
  } else {
    EXPECT_FALSE(ours.ok) << "answered where git must be asked";
  }
}

// Test names may hold only letters, digits and underscores and must differ within the suite, so
// "blank lines, comments" turns into "blank_lines__comments". Two rows that differ only in
// punctuation would clash. The cast is needed because isalnum is undefined for negative char
// values.
INSTANTIATE_TEST_SUITE_P(Fixtures, UntrackedVersusGit, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

// Random patterns in random places against random trees (seeded): the same
// list as git's, or no answer.
TEST(UntrackedVersusGitRandom, SeededTrees) {
  const char* segs[] = {"a", "b", "ab", "*", "?", "a*", "*.c", "[ab]", "[!a]*", "**", "d", "e", "x\\ y", "[a-c]*"};
  const char* dirs[] = {"", "d/", "e/", "d/e/", "d/f/", "e/d/"};
  const char* names[] = {"a", "b", "ab", "a.c", "b.txt", "x y", "ba", "c"};
  int answered = 0;
  const int rounds = 40;
  for (int seed = 1; seed <= rounds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(static_cast<unsigned>(seed));
    // Takes the remainder of the raw generator output because the standard fixes the numbers of
    // mt19937, while those of uniform_int_distribution differ between libraries. The slight bias
    // of the remainder does not matter here.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto pattern = [&] {
      std::string p;
      if (pick(4) == 0) p += "!";
      if (pick(3) == 0) p += "/";
      const int parts = 1 + pick(3);
      for (int i = 0; i < parts; ++i) {
        if (i) p += "/";
        p += segs[pick(std::size(segs))];
      }
      if (pick(4) == 0) p += "/";
      return p;
    };
    Scratch s;
    const std::string top = s.Path("repo");
    Files tracked = {{"README", "r\n"}};
    for (int i = 0; i < 3; ++i) {
      // The "t" before the name keeps tracked files apart from the untracked ones written later,
      // as no entry of `names` starts with it: "d/tab" is tracked, "d/ab" is not.
      tracked.push_back({std::string(dirs[pick(std::size(dirs))]) + "t" + names[pick(std::size(names))], "t\n"});
    }
    InitRepo(s, top, tracked);
    for (const char* where : {".gitignore", "d/.gitignore", "@git/info/exclude"}) {
      std::string text;
      // Draws none to three patterns per file, so empty ignore files are covered as well. pick
      // runs once, in the loop's start.
      for (int i = pick(4); i > 0; --i) text += pattern() + "\n";
      Write(Place(s, top, where), text);
    }
    // There are 48 possible paths and a path can be drawn twice, in which case the same empty file
    // is written again; a tree may thus have fewer than 14 of these files.
    for (int i = 0; i < 14; ++i) {
      Write(top + "/" + dirs[pick(std::size(dirs))] + names[pick(std::size(names))], "");
    }
    const GitSays git = AskGit(s, top, top);
    const UntrackedAnswer ours = AskRules(s, top, top);
    // Declining is allowed for a single tree, but it is not counted, and the check after the loop
    // limits how often it may happen.
    if (!ours.ok) continue;
    ++answered;
    EXPECT_EQ(ours.paths, git.ls_files) << "patterns:\n"
                                        << testing::Read(top + "/.gitignore") << "--\n"
                                        << testing::Read(top + "/d/.gitignore") << "--\n"
                                        << testing::Read(top + "/.git/info/exclude");
  }
  // With 40 rounds the bound is 30, so at least 31 trees need an answer. Without this, rules that
  // refuse everything would pass the test.
  EXPECT_GT(answered, rounds * 3 / 4) << "most trees are answered without git";
}

// git's own matcher on the forms that reach it.
TEST(WildMatch, Forms) {
  struct Case {
    const char* pattern;
    const char* text;
    // When set, a slash is matched only by a slash or by "**" standing alone between slashes: "*"
    // matches "foo/bar" without the flag and not with it.
    bool pathname;
    bool match;
  };
  const Case cases[] = {
      {"foo", "foo", true, true},          {"foo", "bar", true, false},        {"*", "foo/bar", false, true},
      {"*", "foo/bar", true, false},       {"f*/bar", "foo/bar", true, true},  {"**/bar", "bar", true, true},
      {"**/bar", "a/b/bar", true, true},   {"a/**", "a/b/c", true, true},      {"a/**", "a", true, false},
      {"a/**/b", "a/b", true, true},       {"a/**/b", "a/x/y/b", true, true},  {"a**b", "a/x/b", true, false},
      {"a**b", "axb", true, true},         {"?", "/", true, false},            {"?", "/", false, true},
      {"[a-c]", "b", true, true},          {"[!a-c]", "b", true, false},       {"[^a-c]", "d", true, true},
      {"[]]", "]", true, true},            {"[a-]", "-", true, true},          {"[\\]]", "]", true, true},
      {"\\*", "*", true, true},            {"\\*", "x", true, false},          {"foo\\", "foo", true, false},
      {"[ab", "a", true, false},           {"*.c", ".c", true, true},          {"**", "", true, true},
      {"x/*/y", "x/a/b/y", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildMatch(c.pattern, c.text, c.pathname), c.match)
        << c.pattern << " ~ " << c.text << (c.pathname ? " (pathname)" : "");
  }
}

// What the parser refuses rather than guess at.
TEST(IgnorePatterns, RefusedForms) {
  std::vector<IgnorePattern> out;
  EXPECT_TRUE(ParseIgnorePatterns("a\n!b/\n\\#c\n", "", &out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[1].negative);
  EXPECT_TRUE(out[1].dir_only);
  // The "!" and the trailing slash have moved into the flags and are gone from the pattern. The
  // backslash of "\#c" on the next line stays, because the matcher is what resolves escapes.
  EXPECT_EQ(out[1].pattern, "b");
  EXPECT_EQ(out[2].pattern, "\\#c");
  // The length of 4 is needed to get the NUL into the string; without it the text would end after
  // "a". The last entry is one character over the longest line accepted.
  const std::string refused[] = {"[[:alpha:]]\n", std::string("a\0b\n", 4), std::string(kIgnoreLineMax + 1, 'x')};
  for (const std::string& bad : refused) {
    std::vector<IgnorePattern> v;
    EXPECT_FALSE(ParseIgnorePatterns(bad, "", &v)) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace changes
