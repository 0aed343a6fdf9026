/*
 * Checks the Go parser against known inputs and, where gofmt is installed, against gofmt itself. A
 * table of broken sources drives the first test: a row is parsed in memory, its errors are
 * searched for the expected words, and the same bytes go to a temporary file so that both tools'
 * first error positions can be compared. The other tests parse a sample of the Go library sources,
 * check the declarations and identifiers reported for one small file, and make sure that deep
 * nesting and binary bytes end in an error.
 */
#include "golang/go_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/process.h"
#include "tests/support/os_helpers.h"

namespace golang {
namespace {

namespace fs = std::filesystem;

// An empty result means that gofmt was not found; the caller then leaves out the position
// comparison but still runs its other checks.
std::string Gofmt() {
  auto found = platform::LookPath("gofmt", "/usr/lib/go/bin:/usr/bin");
  return found.ok() ? *found : std::string();
}

// The first error gofmt -e reports for a file, as "line:col", or "" when
// it reports none.
std::string GofmtFirstError(const std::string& gofmt, const std::string& file) {
  platform::ProcessSpec spec;
  spec.program = gofmt;
  spec.args = {"-e", "-l", file};
  auto ran = platform::RunAndCapture(spec);
  // This text can equal neither a "line:col" nor "", so a failed run shows up as a mismatch that
  // carries the reason.
  if (!ran.ok()) return "gofmt did not run: " + ran.error().message();
  const std::string first = ran->err.substr(0, ran->err.find('\n'));
  // The match holds iterators into `first`, which is why that line is a named string and not a
  // temporary. From "/tmp/d/f.go:2:17: expected operand" the two groups give "2:17".
  std::smatch m;
  if (!std::regex_search(first, m, std::regex(":(\\d+):(\\d+): "))) return "";
  return m[1].str() + ":" + m[2].str();
}

// Has the same form as GofmtFirstError, with "" for no error, so the two results can be compared
// as plain strings.
std::string FirstError(const ParsedFile& f) {
  if (f.errors.empty()) return "";
  return std::to_string(f.errors[0].line) + ":" + std::to_string(f.errors[0].column);
}

// Bytes of every value, in a fixed order.
std::string Noise(std::size_t n) {
  std::string noise;
  // 7919 is odd, so the product taken modulo 256 runs through all 256 byte values before it
  // repeats: 0, 239, 222 and so on. The result is the same on every run, and it includes NUL, line
  // feeds and invalid UTF-8.
  for (std::size_t i = 0; i < n; ++i) noise += static_cast<char>((i * 7919) % 256);
  return noise;
}

struct Broken {
  const char* name;
  // A std::string because a source may contain a NUL byte; that row passes its length, 21,
  // explicitly, since a plain literal would be cut at the NUL.
  std::string src;
  // Matched as a prefix. When empty, the row checks the refusal and, with gofmt, the position, but
  // no wording.
  const char* message;  // one of the errors (the Go toolchain's words)
};

const std::vector<Broken>& BrokenFiles() {
  static const std::vector<Broken> files = {
      {"unclosed body", "package p\nfunc f() {\n", "expected '}', found 'EOF'"},
      {"define without value", "package p\nfunc f() { x := }\n", "expected operand, found '}'"},
      {"composite literal in if", "package p\nfunc f() { if x == T{} {} }\n", ""},
      {"raw array type as value", "package p\nvar x = [...]int\n", "expected expression"},
      {"illegal character", "package p\nfunc f() { x := 1 @ 2 }\n", "illegal character U+0040 '@'"},
      {"string not terminated", "package p\nvar s = \"abc\n", "string literal not terminated"},
      {"NUL byte", std::string("package p\nvar s = 1\0\n", 21), "illegal character NUL"},
      {"invalid UTF-8", "package p\nvar \xff = 1\n", "illegal UTF-8 encoding"},
      {"mixed parameters", "package p\nfunc f(a int, string) {}\n", "mixed named and unnamed parameters"},
      {"for without block", "package p\nfunc f() { for i := 0; i < 10; i++ }\n", ""},
      {"two expressions", "package p\nfunc f() { a, b++ }\n", "expected 1 expression"},
      {"unnamed type parameter", "package p\ntype T[P any, Q] struct{}\n", ""},
      {"import path", "package p\nimport \"a b\"\n", "invalid import path: \"a b\""},
      {"3-index slice", "package p\nfunc f() { _ = x[1:2:] }\n", "3rd index required in 3-index slice"},
      {"constant without value", "package p\nconst c\n", "missing constant value"},
      {"go without call", "package p\nfunc f() { go f }\n", "function must be invoked in go statement"},
      {"exponent", "package p\nvar x = 0x1p\n", "exponent has no digits"},
      {"octal digit", "package p\nvar y = 08\n", "invalid digit '8' in octal literal"},
      {"type switch with =", "package p\nfunc f() {\n\tswitch z = y.(type) {}\n}\n", "expected ':=', found '='"},
      {"method type parameters", "package p\nfunc (r T) m[P any]() {}\n", "method must have no type parameters"},
      {"missing comma", "package p\nvar x = map[string]int{\"a\": 1\n}\n",
       "missing ',' before newline in composite literal"},
      {"assignment as condition", "package p\nfunc f() { if x := 1 {} }\n", ""},
      {"rune literal", "package p\nvar r = 'ab'\n", "illegal rune literal"},
      {"comment not terminated", "package p\n/* open\n", "comment not terminated"},
      {"brace on next line", "package p\nfunc f()\n{\n}\n", "unexpected semicolon or newline before {"},
      {"label in expression", "package p\nfunc f() { x + y: }\n", "illegal label declaration"},
      {"stray else", "package p\nfunc f() { else {} }\n", "expected statement, found 'else'"},
      {"unclosed call", "package p\nfunc f() { g(1, 2\n}\n", "missing ',' before newline in argument list"},
      {"escape", "package p\nvar s = \"\\q\"\n", "unknown escape sequence"},
      {"byte order mark inside", "package p\nvar s = 1 \xEF\xBB\xBF\n", "illegal byte order mark"},
      {"binary noise", "package p\n" + Noise(200000), ""},
  };
  return files;
}

TEST(GoParseTest, BrokenFilesAreRefusedWhereTheGoToolchainRefusesThem) {
  const std::string gofmt = Gofmt();
  const std::string tmpl = vt_test::MakeTempFolder("vt-goparse-");
  ASSERT_FALSE(tmpl.empty());
  int compared = 0;
  for (const auto& b : BrokenFiles()) {
    ParsedFile f = Parse(b.src, {.all_errors = true});
    ASSERT_FALSE(f.ok()) << b.name;
    if (*b.message) {
      // rfind with start 0 can match only at the beginning, so this is a prefix test. Any error in
      // the list may match, not just the first.
      bool said = std::any_of(f.errors.begin(), f.errors.end(),
                              [&](const SyntaxError& e) { return e.message.rfind(b.message, 0) == 0; });
      EXPECT_TRUE(said) << b.name << ": " << f.errors[0].message;
    }
    if (gofmt.empty()) continue;
    std::string path = tmpl + "/f.go";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before gofmt reads it. Binary mode keeps the bytes exactly as they were parsed.
    std::ofstream(path, std::ios::binary) << b.src;
    EXPECT_EQ(FirstError(f), GofmtFirstError(gofmt, path)) << b.name << ": " << f.errors[0].message;
    ++compared;
  }
  // The folder is removed before the skip below, because GTEST_SKIP returns from the test.
  fs::remove_all(tmpl);
  if (gofmt.empty()) GTEST_SKIP() << "gofmt is not installed: the positions were not compared";
  EXPECT_EQ(compared, static_cast<int>(BrokenFiles().size()));
}

TEST(GoParseTest, TheGoStandardLibraryParses) {
  const fs::path root = "/usr/lib/go/src";
  if (!fs::exists(root)) GTEST_SKIP() << "no Go sources at " << root;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "testdata") {
      // Keeps the iterator from descending into this folder; such folders may hold Go files that
      // are broken on purpose.
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() == ".go") files.push_back(it->path());
  }
  // Directory iteration has no specified order, so sorting is what makes the sample the same from
  // run to run.
  std::sort(files.begin(), files.end());
  // Every 8th file keeps the test short while reaching every corner of the library.
  int parsed = 0;
  for (std::size_t i = 0; i < files.size(); i += 8) {
    auto f = ParseFile(files[i]);
    // The outer result must hold a value before it is dereferenced; the inner ok() on the next
    // line is the one that speaks of syntax errors.
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->ok()) << ErrorText(*f, files[i].string());
    ++parsed;
  }
  // Guards against a nearly empty tree passing unnoticed: with a step of 8, at least 801 files are
  // needed to reach 101 parses.
  EXPECT_GT(parsed, 100);
}

TEST(GoParseTest, DeclarationsAndIdentifiers) {
  const std::string src =
      "package p\n"
      "\n"
      "import \"fmt\"\n"
      "\n"
      "type (\n"
      "\tT struct{ name string }\n"
      "\tList[E any] []E\n"
      ")\n"
      "\n"
      "const a, b = 1, 2\n"
      "var x int\n"
      "\n"
      "// name in a comment\n"
      "func (t *T) name() string { return t.name + \"name\" }\n"
      "\n"
      "func main() {\n"
      "name:\n"
      "\tfmt.Println(T{}.name())\n"
      "}\n";
  ParsedFile f = Parse(src);
  ASSERT_TRUE(f.ok()) << ErrorText(f, "f.go");
  std::vector<std::string> decls;
  for (const auto& d : f.decls) decls.push_back(std::to_string(d.line) + " " + d.kind + " " + d.name);
  EXPECT_EQ(decls, (std::vector<std::string>{"6 type T", "7 type List", "10 const a", "10 const b", "11 var x",
                                              "14 method name", "16 func main"}));
  std::vector<int> lines;
  for (const auto& id : f.idents) {
    if (src.substr(id.offset, id.size) == "name") lines.push_back(id.line);
  }
  EXPECT_EQ(lines, (std::vector<int>{6, 14, 14, 17, 18}));
}

TEST(GoParseTest, HostileInputEndsWithAnError) {
  // The parentheses balance, so depth is the sole reason to refuse this source.
  std::string deep = "package p\nvar x = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "\n";
  ParsedFile f = Parse(deep);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.errors[0].message, "exceeded max nesting depth");
  std::string nested_lits = "package p\nvar x = " + std::string(5000, '{') + "\n";
  EXPECT_FALSE(Parse(nested_lits).ok());
  EXPECT_EQ(ErrorText(Parse("func f() {}\n"), "f.go"), "f.go:1:1: expected 'package', found 'func'");
  // Binary data without all errors: the parse gives up early, with an error.
  EXPECT_FALSE(Parse("package p\n" + Noise(200000)).ok());
}

}  // namespace
}  // namespace golang
