/*
 * Tests glob matching at two levels: the pure matcher on plain strings, then `DoGlob` on real
 * folders. Tool tests write files under the fixture's `ws_` and compare the listing as one exact
 * string, so path order, relative form and the truncation line are all pinned together. The later
 * cases cover refused starts, the limit and entry budget, and how links and credential folders are
 * treated.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "toolchannel/glob_match.h"
#include "toolchannel/toolchannel_test_util.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

TEST(GlobMatchTest, Segments) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.go", "main.go", true},       {"*.go", "main.GO", false},    {"*", "", true},
      {"?.txt", "é.txt", true},        {"?.txt", "ab.txt", false},    {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},         {"[^a-c]x", "dx", true},       {"[^a-c]x", "ax", false},
      {"[]x", "x", false},             {"[a-", "a", false},           {"a[", "a", false},
      {"*[z-a]*", "abc", false},       {"a*b*c", "aXXbYYc", true},    {"a*b*c", "aXXbYY", false},
      {"\\*", "\\x", true},           {"te?t_*.py", "test_a.py", true},
  };
  // A malformed class fails before matching begins, so `*[z-a]*` is false although its first star
  // could take all of `abc`. `é` is two bytes but one `?`, and a backslash is an ordinary
  // character, so `\*` matches `\x`.
  for (const auto& c : cases) EXPECT_EQ(GlobMatchSegment(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  EXPECT_TRUE(GlobMatch("**/*.go", "a.go"));
  EXPECT_TRUE(GlobMatch("**/*.go", "x/y/a.go"));
  EXPECT_FALSE(GlobMatch("*.go", "x/a.go"));
  // Here `**` takes no segment at all: `src` and `test_a.py` are adjacent in the path.
  EXPECT_TRUE(GlobMatch("src/**/test_*.py", "src/test_a.py"));
  EXPECT_TRUE(GlobMatch("a/**/b/**/c", "a/x/b/y/z/c"));
  EXPECT_FALSE(GlobMatch("a/**/b/**/c", "a/x/c/y/b"));
  // Many "**" against a deep path stays cheap.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  // Nine pattern segments against 201 path segments cost about 1,800 steps, since each pattern
  // segment makes one pass over the path.
  EXPECT_FALSE(GlobMatch("**/**/**/**/**/**/**/**/x", deep + "y"));
  EXPECT_TRUE(GlobMatch("**/**/**/**/**/**/**/**/x", deep + "x"));
}

class GlobToolTest : public testing::ToolServerTest {
 protected:
  void Tree() {
    for (const char* f : {"main.go", "Upper.GO", "a1.go", "a/b.go", "a/c/d.go", "src/test_x.py", "src/lib/test_y.py",
                          "src/lib/other.py", "docs/readme.md"}) {
      WriteText(ws_ + "/" + f, "x");
    }
    // A folder whose name fits `*.go`; it must not show up in the listings.
    fs::create_directories(ws_ + "/dir.go");
  }
  // Fails the test on a tool error, so refusals have to call `DoGlob` directly. Finding no match
  // is not an error, and limit 0 selects the default.
  std::string Glob(const std::string& pattern, int64_t limit = 0) {
    auto s = Granted("read");
    ToolResult r = s->DoGlob(pattern, limit);
    EXPECT_FALSE(r.is_error) << pattern << ": " << r.text;
    return r.text;
  }
};

TEST_F(GlobToolTest, PatternsListFilesRelativeToTheWorkspace) {
  Tree();
  // Results are sorted by whole path, byte by byte: `a/b.go` precedes `a1.go` because `/` sorts
  // below `1`.
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"**/*.go", "a/b.go\na/c/d.go\na1.go\nmain.go"},  // folders never listed, even when they match
      {"*.go", "a1.go\nmain.go"},
      {"*.GO", "Upper.GO"},
      {"src/**/test_*.py", "src/lib/test_y.py\nsrc/test_x.py"},
      {"a/c/d.go", "a/c/d.go"},  // a plain name of an existing file
      {ws_ + "/a/*.go", "a/b.go"},
      {"  a/*.go ", "a/b.go"},
      {"[a-b]*/**/*.go", "a/b.go\na/c/d.go"},
      {"**/*.rs", "没有匹配 **/*.rs 的文件"},
      {"nowhere/**/*.go", "没有匹配 nowhere/**/*.go 的文件"},
      {"**/**/**/**/d.go", "a/c/d.go"},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern), c.want) << c.pattern;
}

TEST_F(GlobToolTest, Refusals) {
  Tree();
  auto none = Server("", WriteGate({}));
  EXPECT_EQ(none->DoGlob("**/*.go", 0).text, "未授权「读取」这一档");
  EXPECT_TRUE(none->DoGlob("**/*.go", 0).is_error);
  auto s = Granted("read");
  EXPECT_EQ(s->DoGlob("   ", 0).text, "缺少 pattern");
  for (std::string p : {std::string("../*"), std::string("../../**/*"), std::string("/etc/*"), std::string("/*"),
                        std::string("/**/passwd")}) {
    ToolResult r = s->DoGlob(p, 0);
    EXPECT_TRUE(r.is_error) << p;
    EXPECT_EQ(r.text.rfind("越界：", 0), 0u) << p << ": " << r.text;
  }
}

TEST_F(GlobToolTest, LimitsAndTruncation) {
  // Numbering from 10000 keeps five digits, so name order equals creation order. 5001 files are
  // one more than the largest limit allowed.
  for (int i = 0; i < 5001; ++i) WriteText(ws_ + "/many/f" + std::to_string(10000 + i) + ".txt", "");
  auto s = Granted("read");
  auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n') + 1; };
  for (int64_t limit : {0, -3}) {
    ToolResult r = s->DoGlob("many/*.txt", limit);
    // 500 paths plus the truncation line.
    EXPECT_EQ(lines(r.text), 501);
    EXPECT_NE(r.text.find("（只列了前 500 条"), std::string::npos);
  }
  ToolResult big = s->DoGlob("many/*.txt", 10000);
  EXPECT_EQ(lines(big.text), 5001);
  EXPECT_NE(big.text.find("（只列了前 5000 条"), std::string::npos);
  EXPECT_EQ(s->DoGlob("many/f10000.txt", 1).text, "many/f10000.txt");  // exactly one: no truncation line
  // Exactly as many as the limit: nothing more to say.
  EXPECT_EQ(s->DoGlob("many/f1000[01].txt", 2).text, "many/f10000.txt\nmany/f10001.txt");
  // The third match, `f10002.txt`, is not listed but sets the truncation flag.
  EXPECT_EQ(s->DoGlob("many/f1000[0-2].txt", 2).text,
            "many/f10000.txt\nmany/f10001.txt\n（只列了前 2 条，还有更多没列出来 —— 收窄 pattern 或调大 limit）");

  // The walk stops after its entry budget; what it found so far is listed.
  ServerLimits small;
  // The start folder uses one of the four, leaving three files; the fourth file exceeds the budget
  // and ends the walk.
  small.glob_max_entries = 4;
  std::map<std::string, bool> g{{"read", true}};
  auto capped = Server("read", WriteGate(g), small);
  EXPECT_EQ(capped->DoGlob("many/*.txt", 0).text,
            "many/f10000.txt\nmany/f10001.txt\nmany/f10002.txt\n（只列了前 3 条，还有更多没列出来 —— 收窄 pattern 或调大 limit）");
  // The file exists, but a literal name is found by walking its parent, and the budget ends long
  // before it. With nothing collected, no truncation line is added.
  EXPECT_EQ(capped->DoGlob("many/f15000.txt", 0).text, "没有匹配 many/f15000.txt 的文件");
}

TEST_F(GlobToolTest, LinksAndCredentialTreesStayClosed) {
  // The workspace is the home folder: its credential trees are inside it.
  ws_ = home_;
  WriteText(home_ + "/.ssh/id_rsa", "KEY");
  WriteText(home_ + "/.aws/credentials", "KEY");
  WriteText(home_ + "/code/main.go", "x");
  WriteText(tmp_ + "/outside/secret.go", "x");
  fs::create_directory_symlink(tmp_ + "/outside", home_ + "/code/out");     // a folder outside
  fs::create_symlink(tmp_ + "/outside/secret.go", home_ + "/code/s.go");    // a file outside
  fs::create_symlink(home_ + "/code/main.go", home_ + "/code/inside.go");   // a file inside
  fs::create_directory_symlink(home_ + "/code", home_ + "/code/loop");      // a loop
  auto s = Granted("read");
  ToolResult all = s->DoGlob("**/*", 0);
  EXPECT_FALSE(all.is_error) << all.text;
  // `code/loop` points inside the workspace, so it is listed as an entry but not entered. `out`
  // and `s.go` lead outside and are dropped.
  EXPECT_EQ(all.text, "code/inside.go\ncode/loop\ncode/main.go");
  ToolResult cred = s->DoGlob(".ssh/*", 0);
  EXPECT_TRUE(cred.is_error);
  EXPECT_EQ(cred.text.rfind("凭据拒绝：", 0), 0u) << cred.text;
  // With the outside link as the literal start, the call is an error, not an empty listing.
  EXPECT_TRUE(s->DoGlob("code/out/*.go", 0).is_error);
}

// Links are followed at the start of a walk, though not below it, and paths are still shown
// relative to the workspace as it was named.
TEST_F(GlobToolTest, AWorkspaceReachedThroughALinkIsWalked) {
  WriteText(ws_ + "/a.go", "x");
  std::string link = tmp_ + "/ws-link";
  fs::create_directory_symlink(ws_, link);
  ws_ = link;
  EXPECT_EQ(Glob("**/*.go"), "a.go");
}

}  // namespace
}  // namespace toolchannel
