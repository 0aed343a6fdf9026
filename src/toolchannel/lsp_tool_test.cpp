/*
 * Drives the LSP tool through DoLsp against small Go trees written to disk and compares its
 * answers and error flags, mostly as exact text. The fixture puts a well-formed file next to a
 * second file of the same package, one that does not parse, a text file and a subfolder, so an
 * answer shows which files were consulted. The tests cover the read operations, renaming with its
 * journal entry, and refusals for credential paths together with very large or badly encoded
 * sources. Granted builds the server with the tiers a test names.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "toolchannel/toolchannel_test_util.h"
#include "platform/file.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// The expected answers below quote these line numbers, so adding or removing a line here shifts
// them. Start appears as a method, as a function and inside a comment, which separates identifier
// matches from plain text matches.
constexpr const char* kMain =
    "package app\n"                          // 1
    "\n"                                     // 2
    "import \"fmt\"\n"                       // 3
    "\n"                                     // 4
    "type Server struct{ Name string }\n"    // 5
    "\n"                                     // 6
    "const limit, other = 1, 2\n"            // 7
    "\n"                                     // 8
    "var count int\n"                        // 9
    "func (s *Server) Start() { fmt.Println(s.Name) }\n"  // 10
    "\n"                                     // 11
    "func Start() {\n"                       // 12
    "\tcount++ // Start the count\n"         // 13
    "}\n";                                   // 14

class LspToolTest : public testing::ToolServerTest {
 protected:
  // Three of these files hold Start but must not show up as references from app: broken.go does
  // not parse, notes.txt fails the .go filter, and sub/deep.go lies in a folder the listing does
  // not descend into.
  void SetUp() override {
    ToolServerTest::SetUp();
    WriteText(ws_ + "/app/main.go", kMain);
    WriteText(ws_ + "/app/util.go", "package app\n\nfunc helper() { Start(); var s Server; s.Start() }\n");
    WriteText(ws_ + "/app/broken.go", "package app\nfunc Start( {\n");
    WriteText(ws_ + "/app/notes.txt", "Start Start Start\n");
    WriteText(ws_ + "/app/sub/deep.go", "package sub\nfunc Start() {}\n");
  }
  ToolResult Lsp(ToolServer& s, std::string op, std::string path, std::string symbol = "", std::string new_name = "") {
    return s.DoLsp(op, path, symbol, new_name);
  }
};

TEST_F(LspToolTest, ReadOperations) {
  auto s = Granted("read");
  struct Case {
    std::string op, path, symbol, want;
    bool error;
  } cases[] = {
      {"symbols", "app/main.go", "",
       "10\tmethod\tStart\n12\tfunc\tStart\n5\ttype\tServer\n7\tconst\tlimit\n7\tconst\tother\n9\tvar\tcount", false},
      {" symbols ", ws_ + "/app/main.go", "", "", false},  // blanks around the operation are fine
      {"definition", "app/main.go", " Start ", "10\tmethod\tStart", false},
      {"definition", "app/main.go", "nothing", "找不到符号 nothing 的定义", true},
      {"definition", "app/main.go", " ", "缺少 symbol", true},
      {"references", "app/main.go", "Start",
       "app/main.go:10\napp/main.go:12\napp/util.go:3\napp/util.go:3", false},  // comments, broken files, subfolders: no
      {"references", "app/none.go", "Name", "app/main.go:10\napp/main.go:5", false},  // only the folder is used
      {"references", "app/sub/deep.go", "missing", "没有找到符号 missing 的引用", false},
      {"diagnostics", "app/main.go", "", "无语法诊断", false},
      {"diagnostics", "app/broken.go", "", ws_ + "/app/broken.go:2:13: expected ')', found '{'", false},
      {"symbols", "app/broken.go", "", ws_ + "/app/broken.go:2:13: expected ')', found '{'", true},
      {"Symbols", "app/main.go", "", "未知 operation：Symbols（取 symbols / definition / references / diagnostics / rename）",
       true},
      {"symbols", "../outside.go", "", "越界：" + tmp_ + "/home/proj/outside.go 不在工作区 " + ws_ + " 内", true},
  };
  for (const auto& c : cases) {
    ToolResult r = Lsp(*s, c.op, c.path, c.symbol);
    EXPECT_EQ(r.is_error, c.error) << c.op << " " << c.path << ": " << r.text;
    // An empty want means that only the error flag is checked for that case.
    if (!c.want.empty()) {
      EXPECT_EQ(r.text, c.want) << c.op << " " << c.path;
    }
  }
  // Diagnostics returns a read failure as an ordinary answer, whereas symbols would flag the same
  // failure as an error.
  ToolResult missing = Lsp(*s, "diagnostics", "app/missing.go");
  EXPECT_FALSE(missing.is_error);
  EXPECT_NE(missing.text.find("no such file or directory"), std::string::npos) << missing.text;
  EXPECT_TRUE(Lsp(*s, "symbols", "app").is_error);  // a folder is no Go file
  EXPECT_TRUE(Journal().empty());
}

// The count of 3 covers the comment, the function and x.old, since the replacement works on text
// and not on parsed identifiers. The word older stays because the character after old is a word
// character.
TEST_F(LspToolTest, RenameRewritesOneFileWholeAndJournalsIt) {
  // The mode is set explicitly so that the later stat can show the rewrite keeps the permission
  // bits.
  WriteText(ws_ + "/app/r.go", "package app\n// old is here\nfunc old() { older(); x.old() }\n", 0640);
  auto s = Granted("write");  // read is not needed to rename
  ToolResult r = Lsp(*s, "rename", "app/r.go", "old", "fresh");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "已把 old 改名为 fresh（3 处）");
  EXPECT_EQ(ReadText(ws_ + "/app/r.go"), "package app\n// fresh is here\nfunc fresh() { older(); x.fresh() }\n");
  auto st = platform::StatPath(ws_ + "/app/r.go");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode, 0640u);
  auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].tool, "edit");
  EXPECT_EQ(j[0].path, "app/r.go");
  EXPECT_TRUE(j[0].ok);
  EXPECT_NE(j[0].hunk.find("+func fresh() { older(); x.fresh() }"), std::string::npos) << j[0].hunk;
  // No temporary file may remain beside the renamed one.
  for (const auto& f : fs::directory_iterator(ws_ + "/app")) {
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path();
  }

  // The first case relies on the rename above: old is gone by now, so nothing is replaced and the
  // rewrite reports an error. The others fail on their arguments before the file is read.
  struct Case {
    std::string symbol, new_name, want;
  } refusals[] = {
      {"old", "fresh", "文件里没有符号 old"},
      {"fresh", "1st", "symbol / new_name 要是合法 Go 标识符"},
      {"fresh", "a-b", "symbol / new_name 要是合法 Go 标识符"},
      {"fresh", "名字", "symbol / new_name 要是合法 Go 标识符"},
      {"", "x", "rename 需要 symbol 与 new_name"},
  };
  for (const auto& c : refusals) {
    ToolResult x = Lsp(*s, "rename", "app/r.go", c.symbol, c.new_name);
    EXPECT_TRUE(x.is_error);
    EXPECT_EQ(x.text, c.want);
  }
  EXPECT_EQ(Journal().size(), 1u);  // refusals change nothing and leave no line
  auto reader = Granted("read");
  EXPECT_EQ(Lsp(*reader, "rename", "app/r.go", "fresh", "x").text, "未授权「写入文件」这一档");
  EXPECT_TRUE(Lsp(*s, "rename", ".git/config", "a", "b").is_error);
}

TEST_F(LspToolTest, CredentialTreesAndHostileFiles) {
  // The workspace becomes the home folder, so .ssh lies inside it and the refusal must come from
  // the credential rule, not from the scope check.
  ws_ = home_;
  WriteText(home_ + "/.ssh/keys.go", "package keys\nvar Secret = 1\n");
  auto s = Granted("read,write");
  // The references operation refuses through ResolvePath and the others through ClassifyPath, yet
  // the wording must be identical.
  for (std::string op : {"symbols", "references", "diagnostics", "rename"}) {
    ToolResult r = Lsp(*s, op, ".ssh/keys.go", "Secret", "Other");
    EXPECT_TRUE(r.is_error) << op;
    EXPECT_EQ(r.text, "凭据拒绝：" + home_ + "/.ssh/keys.go 落在凭据 deny 根之下") << op;
  }
  EXPECT_EQ(ReadText(home_ + "/.ssh/keys.go"), "package keys\nvar Secret = 1\n");
  // A large file and one with invalid UTF-8.
  std::string big = "package big\n";
  while (big.size() < (10u << 20)) big += "var v" + std::to_string(big.size()) + " = \"" + std::string(64, 'x') + "\"\n";
  WriteText(home_ + "/big.go", big);
  ToolResult sym = Lsp(*s, "definition", "big.go", "v12");
  EXPECT_EQ(sym.text, "2\tvar\tv12");
  // The bytes ff and fe cannot occur in UTF-8, and c3 opens a two-byte sequence that 28 does not
  // continue.
  WriteText(home_ + "/bad.go", "package bad\nvar s = \"\xff\xfe\"\nvar \xc3\x28 = 1\n");
  ToolResult diag = Lsp(*s, "diagnostics", "bad.go");
  EXPECT_FALSE(diag.is_error);
  EXPECT_NE(diag.text.find("illegal UTF-8 encoding"), std::string::npos) << diag.text;
}

}  // namespace
}  // namespace toolchannel
