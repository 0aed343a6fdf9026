// The tokens of Go source text, with the language's automatic semicolons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace golang {

enum class Tok : uint8_t {
  kIllegal, kEOF, kComment,
  kIdent, kInt, kFloat, kImag, kChar, kString,
  kAdd, kSub, kMul, kQuo, kRem, kAnd, kOr, kXor, kShl, kShr, kAndNot,
  kAddAssign, kSubAssign, kMulAssign, kQuoAssign, kRemAssign, kAndAssign, kOrAssign, kXorAssign, kShlAssign,
  kShrAssign, kAndNotAssign,
  kLand, kLor, kArrow, kInc, kDec, kEql, kLss, kGtr, kAssign, kNot, kNeq, kLeq, kGeq, kDefine, kEllipsis,
  kLparen, kLbrack, kLbrace, kComma, kPeriod, kRparen, kRbrack, kRbrace, kSemicolon, kColon, kTilde,
  kBreak, kCase, kChan, kConst, kContinue, kDefault, kDefer, kElse, kFallthrough, kFor, kFunc, kGo, kGoto, kIf,
  kImport, kInterface, kMap, kPackage, kRange, kReturn, kSelect, kStruct, kSwitch, kType, kVar,
};

// How the token is written ("+", "func", "IDENT", "EOF").
std::string_view TokString(Tok t);
bool IsLiteral(Tok t);
int Precedence(Tok t);  // binary operators 1..5, others 0

struct Token {
  Tok tok = Tok::kIllegal;
  std::size_t pos = 0;    // byte offset
  std::string_view lit;   // identifiers and literals; ";" or "\n" for semicolons
};

class Scanner {
 public:
  using ErrorFn = std::function<void(std::size_t offset, std::string msg)>;
  Scanner(std::string_view src, ErrorFn on_error);
  Token Scan();
  // The 1-based line and byte column of an offset.
  void Position(std::size_t offset, int* line, int* column) const;
  // The line of an offset, for offsets asked in increasing order.
  int LineForward(std::size_t offset);

 private:
  void Next();
  unsigned char Peek() const;
  void Error(std::size_t offs, std::string msg) { on_error_(offs, std::move(msg)); }
  void SkipWhitespace();
  bool FindLineEnd();
  void SkipComment();
  std::string_view ScanIdentifier();
  Tok ScanNumber();
  int Digits(int base, long* invalid);
  bool ScanEscape(int32_t quote);
  void ScanRune();
  void ScanString();
  void ScanRawString();
  Tok Switch2(Tok t0, Tok t1);
  Tok Switch3(Tok t0, Tok t1, int32_t c2, Tok t2);
  Tok Switch4(Tok t0, Tok t1, int32_t c2, Tok t2, Tok t3);

  std::string_view src_;
  ErrorFn on_error_;
  int32_t ch_ = ' ';
  std::size_t offset_ = 0, rd_ = 0;
  bool insert_semi_ = false;
  std::vector<std::size_t> lines_{0};  // offsets where lines start
  std::size_t line_cursor_ = 0;
};

}  // namespace golang
