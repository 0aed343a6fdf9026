// A parser of Go source files, for the tool channel's code intelligence:
// it checks a file's syntax the way the Go toolchain's own parser does
// (scanner and grammar, generics included), and gives what the tools ask
// of a file: its top-level declarations with their lines and every
// identifier with its line. It builds no full syntax tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace golang {

struct Decl {
  std::string kind;  // "type", "const", "var", "func" (no receiver), "method"
  std::string name;
  int line = 0;      // of the name; of the func keyword for functions and methods
};

struct Ident {
  std::size_t offset = 0;  // of the name in the source
  std::size_t size = 0;
  int line = 0;
};

struct SyntaxError {
  int line = 0;
  int column = 0;  // 1-based, in bytes
  std::string message;
};

struct ParsedFile {
  std::vector<Decl> decls;    // top-level, in file order
  std::vector<Ident> idents;  // every identifier, in file order
  // Sorted by position. Without `all_errors`, like the Go parser's default:
  // one error a line and no more than about ten.
  std::vector<SyntaxError> errors;
  // The text parsed, when ParseFile read it (the identifiers point into it).
  std::string source;
  bool ok() const { return errors.empty(); }
  std::string_view Name(const Ident& id) const { return std::string_view(source).substr(id.offset, id.size); }
};

struct ParseOptions {
  bool all_errors = false;
};

ParsedFile Parse(std::string_view source, ParseOptions opts = {});

// "name:line:col: message", with " (and N more errors)" when there are more.
std::string ErrorText(const ParsedFile& f, std::string_view name);

// Source files larger than this are not parsed.
inline constexpr std::size_t kMaxSourceBytes = 64u << 20;

// Reads a source file whole: its text, or the read failure (a folder and an
// over-large file included).
base::Result<std::string> ReadSource(const std::string& path);
// Reads and parses a file; the parsed file keeps the text.
base::Result<ParsedFile> ParseFile(const std::string& path, ParseOptions opts = {});

}  // namespace golang
