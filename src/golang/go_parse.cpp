// A recursive-descent parser of Go that follows the structure of the Go
// toolchain's own parser, so that it accepts and refuses the same files
// and reports the first error at the same place. It keeps only a small
// expression tree: enough to tell types from expressions where the
// grammar needs to.
#include "golang/go_parse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "golang/go_scan.h"

namespace golang {
namespace {

// Types and expressions share one set of kinds because the parser often cannot tell them apart at
// first: a[b] may be an index or a type instance. CheckExpr and CheckExprOrType sort them out
// later.
enum class N : uint8_t {
  kBad, kIdent, kBasicLit, kFuncLit, kCompositeLit, kParen, kSelector, kIndex, kIndexList, kSlice, kTypeAssert,
  kCall, kStar, kUnary, kBinary, kKeyValue, kArray, kStruct, kFunc, kInterface, kMap, kChan, kEllipsis,
};

// Offsets are byte positions in the source, with end just past the node. The child pointers do not
// own anything; they point into the NodeArena and die with the parser. On an identifier, flag has
// a further meaning: it is true only if a real identifier token was read, which AddDecl relies on.
struct Node {
  N k = N::kBad;
  std::size_t pos = 0, end = 0;
  Tok op = Tok::kIllegal;
  Node* x = nullptr;
  Node* y = nullptr;
  std::vector<Node*> args;
  bool flag = false;  // TypeAssert: ".(type)"; Call: "..." after the last argument
  int dir = 3;        // Chan: 1 send, 2 receive, 3 both
  std::size_t arrow = 0;
};

// The nodes of one parse, in blocks that grow as the file does: a few
// allocations a file instead of one every few nodes. Nodes stay where they
// are until the parse ends.
class NodeArena {
 public:
  // Block sizes double from 64: the first holds 64 nodes, the second 128, and from the eighth on
  // each holds 64 << 7 = 8192. Growing blocks_ moves only the owning pointers, not the arrays, so
  // the Node pointers handed out earlier stay valid.
  Node* New() {
    if (blocks_.empty() || used_ == size_) {
      size_ = std::size_t{64} << std::min<std::size_t>(blocks_.size(), 7);  // up to 8192
      blocks_.push_back(std::make_unique<Node[]>(size_));
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }

 private:
  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::size_t used_ = 0, size_ = 0;
};

enum class S : uint8_t { kBad, kExpr, kAssign, kLabeled, kSend, kIncDec, kOther, kEmpty };

// What is filled depends on k. An assignment has lhs, rhs, tok and tok_pos; the other forms that
// ParseSimpleStmt returns have x, the first expression. MakeExpr and IsTypeSwitchGuard read these
// to judge a header after it has been parsed.
struct Stmt {
  S k = S::kOther;
  std::size_t pos = 0;
  std::vector<Node*> lhs, rhs;
  Tok tok = Tok::kIllegal;
  std::size_t tok_pos = 0;
  Node* x = nullptr;
};

// Thrown to give up on the whole file, when too many errors have piled up or nesting is too deep.
// Parser::ParseFile catches it, so the errors, identifiers and declarations gathered so far remain
// in the result.
struct Bailout {};

constexpr int kMaxNest = 100000;   // as the toolchain's parser
constexpr int kMaxDepth = 1000;    // recursion this parser allows itself
constexpr int kLowestPrec = 0;

bool In(Tok t, std::initializer_list<Tok> set) { return std::find(set.begin(), set.end(), t) != set.end(); }

// Tokens at which Advance may resume after an error inside a function body. Each of them starts a
// statement, so parsing picks up at a sensible place.
const std::initializer_list<Tok> kStmtStart = {Tok::kBreak, Tok::kConst, Tok::kContinue, Tok::kDefer,
                                                Tok::kFallthrough, Tok::kFor, Tok::kGo, Tok::kGoto, Tok::kIf,
                                                Tok::kReturn, Tok::kSelect, Tok::kSwitch, Tok::kType, Tok::kVar};
const std::initializer_list<Tok> kDeclStart = {Tok::kConst, Tok::kType, Tok::kVar};
const std::initializer_list<Tok> kExprEnd = {Tok::kComma, Tok::kColon, Tok::kSemicolon,
                                              Tok::kRparen, Tok::kRbrack, Tok::kRbrace};

class Parser {
 public:
  // The scanner reports through a callback that holds this parser's address, so a Parser must stay
  // where it was built. The result is written through out as parsing goes on and must outlive the
  // parser.
  Parser(std::string_view src, ParseOptions opts, ParsedFile* out)
      : src_(src), opts_(opts), out_(out), scanner_(src, [this](std::size_t o, std::string m) { ScanError(o, std::move(m)); }) {}

  // An error in the first token or the package clause ends the parse at once, since the rest is
  // then unlikely to be Go. Imports are taken only in the first loop; a later import reaches
  // ParseDecl and is reported as an unexpected token there.
  void ParseFile() {
    try {
      Next();
      if (!out_->errors.empty()) return;
      Expect(Tok::kPackage);
      ParseIdent();
      ExpectSemi();
      if (!out_->errors.empty()) return;
      while (tok_ == Tok::kImport) ParseGenDecl(Tok::kImport, top_);
      while (tok_ != Tok::kEOF) ParseDecl(kDeclStart, true);
    } catch (const Bailout&) {
    }
  }

 private:
  // --- tokens and errors -----------------------------------------------------

  void Next() {
    // The end of the old token must be worked out before pos_ and lit_ are replaced. Identifiers,
    // literals and semicolons use the length of their text; operators and keywords use their fixed
    // spelling, so a ")" at offset 10 gives 11.
    prev_end_ = pos_ + lit_.size();
    if (tok_ != Tok::kIdent && !IsLiteral(tok_) && tok_ != Tok::kSemicolon) prev_end_ = pos_ + TokString(tok_).size();
    Token t = scanner_.Scan();
    tok_ = t.tok;
    pos_ = t.pos;
    lit_ = t.lit;
    // Recording names at the token level, in source order, catches the ones the tree drops, such
    // as field and parameter names.
    if (tok_ == Tok::kIdent) {
      out_->idents.push_back({pos_, lit_.size(), scanner_.LineForward(pos_)});
    }
  }

  void ScanError(std::size_t offset, std::string msg) { Add(offset, std::move(msg)); }

  // Stores an error without any filter. Scanner errors come here directly, so the limits in Error,
  // one per line and a maximum count, do not apply to them.
  void Add(std::size_t offset, std::string msg) {
    SyntaxError e;
    scanner_.Position(offset, &e.line, &e.column);
    e.message = std::move(msg);
    out_->errors.push_back(std::move(e));
  }

  // Unless all_errors is set, an error on the same line as the last stored one is dropped, because
  // it is often a consequence of it. The size test runs before storing, so eleven errors can be
  // kept, and the next one on another line ends the parse.
  void Error(std::size_t offset, std::string msg) {
    if (!opts_.all_errors) {
      int line = 0, col = 0;
      scanner_.Position(offset, &line, &col);
      if (!out_->errors.empty() && out_->errors.back().line == line) return;
      if (out_->errors.size() > 10) throw Bailout{};
    }
    Add(offset, std::move(msg));
  }

  // What was found is added only when the error is at the current token; for an earlier offset the
  // current token would be misleading. A semicolon that the scanner made from a line end is shown
  // as "newline", as in "expected ')', found newline".
  void ErrorExpected(std::size_t offset, std::string msg) {
    msg = "expected " + msg;
    if (offset == pos_) {
      if (tok_ == Tok::kSemicolon && lit_ == "\n") {
        msg += ", found newline";
      } else if (IsLiteral(tok_)) {
        msg += ", found " + std::string(lit_);
      } else {
        msg += ", found '" + std::string(TokString(tok_)) + "'";
      }
    }
    Error(offset, std::move(msg));
  }

  std::string Quoted(Tok t) { return "'" + std::string(TokString(t)) + "'"; }

  // Consumes the current token even when it is the wrong one, which keeps callers moving forward
  // after an error. The return value is the position of that token, so it does not tell whether
  // the match succeeded.
  std::size_t Expect(Tok t) {
    std::size_t p = pos_;
    if (tok_ != t) ErrorExpected(p, Quoted(t));
    Next();
    return p;
  }

  std::size_t Expect2(Tok t) {
    std::size_t p = pos_;
    if (tok_ != t) ErrorExpected(pos_, Quoted(t));
    Next();
    return p;
  }

  // A list broken over lines without a final comma gets an automatic semicolon at the line end. It
  // is reported as a missing comma and skipped, so that the closing token on the next line can
  // still match.
  std::size_t ExpectClosing(Tok t, const std::string& context) {
    if (tok_ != t && tok_ == Tok::kSemicolon && lit_ == "\n") {
      Error(pos_, "missing ',' before newline in " + context);
      Next();
    }
    return Expect(t);
  }

  // Go lets the semicolon be left out before ")" or "}", so those pass without being consumed. A
  // comma is reported but taken as if it were the semicolon; after any other token the parser
  // skips to the next statement start.
  void ExpectSemi() {
    if (tok_ == Tok::kRparen || tok_ == Tok::kRbrace) return;
    switch (tok_) {
      case Tok::kComma:
        ErrorExpected(pos_, "';'");
        [[fallthrough]];
      case Tok::kSemicolon:
        Next();
        break;
      default:
        ErrorExpected(pos_, "';'");
        Advance(kStmtStart);
    }
  }

  // Returns true for a missing comma too, after reporting it, so the caller's loop steps over the
  // offending token and goes on. In f(a, newline, b, newline, ) the line end after b is reported
  // once, skipped by the caller's Next, and the ")" then ends the list.
  bool AtComma(const std::string& context, Tok follow) {
    if (tok_ == Tok::kComma) return true;
    if (tok_ != follow) {
      std::string msg = "missing ','";
      if (tok_ == Tok::kSemicolon && lit_ == "\n") msg += " before newline";
      Error(pos_, msg + " in " + context);
      return true;
    }
    return false;
  }

  void Advance(std::initializer_list<Tok> to) {
    for (; tok_ != Tok::kEOF; Next()) {
      if (!In(tok_, to)) continue;
      // A caller may fail again at the very token where it was told to resume. After the first
      // stop at a position, ten more are allowed; then the token is skipped. Without this count
      // two error paths could call each other at one place forever.
      if (pos_ == sync_pos_ && sync_cnt_ < 10) {
        ++sync_cnt_;
        return;
      }
      if (pos_ > sync_pos_ || !synced_) {
        sync_pos_ = pos_;
        sync_cnt_ = 0;
        synced_ = true;
        return;
      }
    }
  }

  // Nesting, counted as the toolchain counts it, and this parser's own
  // recursion, which stays well inside a thread's stack.
  struct Nest {
    Parser* p;
    explicit Nest(Parser* parser) : p(parser) {
      // If this constructor throws, its destructor does not run and the counts stay raised. That
      // has no effect, because Bailout ends the parse. Error may drop the message if the line
      // already has one, so the throw must not depend on it.
      if (++p->nest_ > kMaxNest || ++p->depth_ > kMaxDepth) {
        p->Error(p->pos_, "exceeded max nesting depth");
        throw Bailout{};
      }
    }
    ~Nest() {
      --p->nest_;
      --p->depth_;
    }
  };
  // A loop that nests one level deeper at each step (a chain of selectors,
  // calls or binary operators); the levels end with the loop.
  struct NestRun {
    Parser* p;
    int n = 0;
    explicit NestRun(Parser* parser) : p(parser) {}
    // Counts nest_ but not depth_, since a loop uses no extra stack. The step is added to n before
    // the limit is tested, so the destructor gives back exactly what was taken, even when this
    // throws.
    void Step() {
      ++n;
      if (++p->nest_ > kMaxNest) {
        p->Error(p->pos_, "exceeded max nesting depth");
        throw Bailout{};
      }
    }
    ~NestRun() { p->nest_ -= n; }
  };

  // The end set here is only provisional: it is where the last consumed token ended, which may lie
  // before pos. Callers set it properly with Finish once the node's last token has been read.
  Node* Make(N k, std::size_t pos) {
    Node* n = nodes_.New();
    n->k = k;
    n->pos = pos;
    n->end = prev_end_;
    return n;
  }
  Node* Finish(Node* n) {
    // The lower bound matters when nothing was consumed for the node: prev_end_ could then lie
    // before pos, and a length taken as end - pos would wrap round to a huge number.
    n->end = std::max(prev_end_, n->pos);
    return n;
  }
  Node* Bad(std::size_t from) { return Make(N::kBad, from); }

  // --- identifiers and lists -----------------------------------------------

  Node* ParseIdent() {
    std::size_t p = pos_;
    // When no identifier is there, Expect reports it and consumes the token, and the caller still
    // gets a node. The false flag on that node keeps AddDecl from listing the token as a declared
    // name.
    const bool real = tok_ == Tok::kIdent;
    if (real) {
      Next();
    } else {
      Expect(Tok::kIdent);
    }
    Node* id = Finish(Make(N::kIdent, p));
    id->flag = real;
    return id;
  }

  std::vector<Node*> ParseIdentList() {
    std::vector<Node*> list{ParseIdent()};
    while (tok_ == Tok::kComma) {
      Next();
      list.push_back(ParseIdent());
    }
    return list;
  }

  std::vector<Node*> ParseExprList() {
    std::vector<Node*> list{CheckExpr(ParseExpr())};
    while (tok_ == Tok::kComma) {
      Next();
      list.push_back(CheckExpr(ParseExpr()));
    }
    return list;
  }

  // Sets how "=" is read inside the list (see TokPrec). The old value is put back because lists
  // nest: a function literal on a right-hand side has statements with left-hand sides of their
  // own.
  std::vector<Node*> ParseList(bool in_rhs) {
    bool old = in_rhs_;
    in_rhs_ = in_rhs;
    auto list = ParseExprList();
    in_rhs_ = old;
    return list;
  }

  // --- types ------------------------------------------------------------------

  Node* ParseType() {
    // For places where a type is required. It returns a node in each case, a kBad one after an
    // error, whereas TryIdentOrType returns null and leaves it to the caller to decide whether the
    // absence matters.
    Node* t = TryIdentOrType();
    if (!t) {
      std::size_t p = pos_;
      ErrorExpected(p, "type");
      Advance(kExprEnd);
      return Bad(p);
    }
    return t;
  }

  Node* ParseQualifiedIdent(Node* ident) {
    Node* t = ParseTypeName(ident);
    if (tok_ == Tok::kLbrack) t = ParseTypeInstance(t);
    return t;
  }

  // Callers that have already read the first identifier, to find out what follows, pass it in;
  // null means read it here. Handles both T and pkg.T.
  Node* ParseTypeName(Node* ident) {
    if (!ident) ident = ParseIdent();
    if (tok_ == Tok::kPeriod) {
      Next();
      Node* s = Make(N::kSelector, ident->pos);
      s->x = ident;
      s->y = ParseIdent();
      return Finish(s);
    }
    return ident;
  }

  // The "[" has already been consumed. len is given when ParseTypeSpec had to read the expression
  // first to decide what it was. Otherwise "[]" leaves the length null, and "[...]" gets a
  // kEllipsis node, which CheckExprOrType later refuses outside a composite literal.
  Node* ParseArrayType(std::size_t lbrack, Node* len) {
    if (!len) {
      ++expr_lev_;
      if (tok_ == Tok::kEllipsis) {
        len = Make(N::kEllipsis, pos_);
        Next();
        Finish(len);
      } else if (tok_ != Tok::kRbrack) {
        len = ParseRhs();
      }
      --expr_lev_;
    }
    if (tok_ == Tok::kComma) {
      Error(pos_, "unexpected comma; expecting ]");
      Next();
    }
    Expect(Tok::kRbrack);
    Node* a = Make(N::kArray, lbrack);
    a->x = len;
    a->y = ParseType();
    return Finish(a);
  }

  // Returns the name (null when x turned out to be a type instance) and the type.
  std::pair<Node*, Node*> ParseArrayFieldOrTypeInstance(Node* x) {
    std::size_t lbrack = Expect(Tok::kLbrack);
    std::vector<Node*> args;
    if (tok_ != Tok::kRbrack) {
      ++expr_lev_;
      args.push_back(ParseRhsOrType());
      while (tok_ == Tok::kComma) {
        Next();
        args.push_back(ParseRhsOrType());
      }
      --expr_lev_;
    }
    Expect(Tok::kRbrack);
    if (args.empty()) {
      Node* a = Make(N::kArray, lbrack);
      a->y = ParseType();
      return {x, Finish(a)};
    }
    // With one argument, only the token after "]" decides. In "a [n]int" a type follows, so a is a
    // name and the type is an array of length n. In "List[int]" followed by ")" none does, so the
    // result is the instance, with a null name.
    if (args.size() == 1) {
      if (Node* elt = TryIdentOrType()) {
        Node* a = Make(N::kArray, lbrack);
        a->x = args[0];
        a->y = elt;
        return {x, Finish(a)};
      }
    }
    Node* inst = Make(args.size() == 1 ? N::kIndex : N::kIndexList, x->pos);
    inst->x = x;
    inst->args = args;
    if (args.size() == 1) inst->y = args[0];
    return {nullptr, Finish(inst)};
  }

  void ParseFieldDecl() {
    if (tok_ == Tok::kIdent) {
      Node* name = ParseIdent();
      // An identifier directly followed by ".", a tag, ";" or "}" is an embedded type, as in "T"
      // or "p.T". Otherwise it is the first of the field names, and a type must come after the
      // list.
      if (tok_ == Tok::kPeriod || tok_ == Tok::kString || tok_ == Tok::kSemicolon || tok_ == Tok::kRbrace) {
        if (tok_ == Tok::kPeriod) ParseQualifiedIdent(name);
      } else {
        std::size_t names = 1;
        while (tok_ == Tok::kComma) {
          Next();
          ParseIdent();
          ++names;
        }
        // Only a single name can be ambiguous here: "a [n]int" is a field, "T[int]" an embedded
        // instance. After "a, b" a "[" can only begin the shared type.
        if (names == 1 && tok_ == Tok::kLbrack) {
          ParseArrayFieldOrTypeInstance(name);
        } else {
          ParseType();
        }
      }
    } else {
      ParseType();
    }
    if (tok_ == Tok::kString) Next();
    ExpectSemi();
  }

  Node* ParseStructType() {
    std::size_t p = Expect(Tok::kStruct);
    Expect(Tok::kLbrace);
    while (tok_ == Tok::kIdent || tok_ == Tok::kMul || tok_ == Tok::kLparen) ParseFieldDecl();
    Expect(Tok::kRbrace);
    return Finish(Make(N::kStruct, p));
  }

  Node* ParsePointerType() {
    std::size_t p = Expect(Tok::kMul);
    Node* s = Make(N::kStar, p);
    s->x = ParseType();
    return Finish(s);
  }

  Node* ParseDotsType() {
    std::size_t p = Expect(Tok::kEllipsis);
    Node* e = Make(N::kEllipsis, p);
    e->x = ParseType();
    return Finish(e);
  }

  // One parsed entry of a parameter list. A name without a type is undecided: "x" may be a
  // parameter name or an unnamed type, and ParseParameterList settles that once it has seen the
  // whole list.
  struct Field {
    Node* name = nullptr;
    Node* typ = nullptr;
  };

  Field ParseParamDecl(Node* name, bool type_sets_ok) {
    Field f;
    Tok ptok = tok_;
    if (name) {
      // The name was consumed by the caller, so tok_ is already the token after it. Pretending to
      // be at an identifier leads into the right case, which puts the real token back from ptok
      // without scanning again.
      tok_ = Tok::kIdent;
    } else if (type_sets_ok && tok_ == Tok::kTilde) {
      return {nullptr, EmbeddedElem(nullptr)};
    }
    switch (tok_) {
      case Tok::kIdent:
        if (name) {
          f.name = name;
          tok_ = ptok;
        } else {
          f.name = ParseIdent();
        }
        switch (tok_) {
          case Tok::kIdent: case Tok::kMul: case Tok::kArrow: case Tok::kFunc: case Tok::kChan: case Tok::kMap:
          case Tok::kStruct: case Tok::kInterface: case Tok::kLparen:
            f.typ = ParseType();
            break;
          case Tok::kLbrack: {
            auto [n, t] = ParseArrayFieldOrTypeInstance(f.name);
            f.name = n;
            f.typ = t;
            break;
          }
          case Tok::kEllipsis:
            f.typ = ParseDotsType();
            return f;
          case Tok::kPeriod:
            f.typ = ParseQualifiedIdent(f.name);
            f.name = nullptr;
            break;
          case Tok::kTilde:
            if (type_sets_ok) {
              f.typ = EmbeddedElem(nullptr);
              return f;
            }
            break;
          case Tok::kOr:
            if (type_sets_ok) {
              f.typ = EmbeddedElem(f.name);
              f.name = nullptr;
              return f;
            }
            break;
          default:
            break;
        }
        break;
      case Tok::kMul: case Tok::kArrow: case Tok::kFunc: case Tok::kLbrack: case Tok::kChan: case Tok::kMap:
      case Tok::kStruct: case Tok::kInterface: case Tok::kLparen:
        f.typ = ParseType();
        break;
      case Tok::kEllipsis:
        f.typ = ParseDotsType();
        return f;
      default:
        ErrorExpected(pos_, "')'");
        Advance(kExprEnd);
    }
    // In a type parameter list a constraint may be a union that starts with any type, as in "P
    // []int | string". The first term has been read above, and the rest is folded on here.
    if (type_sets_ok && tok_ == Tok::kOr && f.typ) f.typ = EmbeddedElem(f.typ);
    return f;
  }

  // Parses ordinary parameters when closing is ")" and type parameters when it is "]". name0 and
  // typ0 carry a first entry that the caller has already read, with typ0 null if only the name is
  // known. Returns the number of entries, so 0 means an empty list.
  std::size_t ParseParameterList(Node* name0, Node* typ0, Tok closing) {
    const bool tparams = closing == Tok::kRbrack;
    const bool type_sets_ok = tparams;
    std::size_t p = name0 ? name0->pos : pos_;
    std::vector<Field> list;
    std::size_t named = 0;
    while (name0 || (tok_ != closing && tok_ != Tok::kEOF)) {
      Field par;
      if (typ0) {
        if (type_sets_ok) typ0 = EmbeddedElem(typ0);
        par = {name0, typ0};
      } else {
        par = ParseParamDecl(name0, type_sets_ok);
      }
      name0 = nullptr;
      typ0 = nullptr;
      if (par.name || par.typ) {
        list.push_back(par);
        if (par.name && par.typ) ++named;
      }
      if (!AtComma("parameter list", closing)) break;
      Next();
    }
    if (list.empty()) return 0;
    // With no named entry the list is made of types alone, as in (int, string). That is fine for
    // parameters, but a type parameter always needs a name and a constraint.
    if (named == 0) {
      if (tparams) Error(p, "all type parameters must be named");
    } else if (named != list.size()) {
      bool ok = true;
      Node* typ = nullptr;
      std::size_t missing = p;
      // Runs backwards to hand each type to the bare names before it. For "a, b int, c string"
      // there are two named entries of three: c has string, b has int, and a then takes int. For
      // "a int, string" the last entry has no type to its right, so the list is reported as mixed.
      for (std::size_t i = list.size(); i-- > 0;) {
        Field& par = list[i];
        if (par.typ) {
          typ = par.typ;
          if (!par.name) {
            ok = false;
            missing = par.typ->pos;
          }
        } else if (typ) {
          par.typ = typ;
        } else {
          ok = false;
          missing = par.name->pos;
        }
      }
      if (!ok) {
        if (tparams) {
          Error(missing, "all type parameters must be named");
        } else {
          Error(p, "mixed named and unnamed parameters");
        }
      }
    }
    return list.size();
  }

  // Returns whether type parameters were given.
  bool ParseParameters(bool accept_tparams, std::size_t* tparams_pos = nullptr) {
    bool has_tparams = false;
    // Where type parameters are syntactically possible but not allowed, callers still accept them
    // and use the stored position for a precise error. With accept_tparams false, a "[" fails at
    // the "(" expected below.
    if (accept_tparams && tok_ == Tok::kLbrack) {
      std::size_t opening = pos_;
      Next();
      std::size_t n = ParseParameterList(nullptr, nullptr, Tok::kRbrack);
      std::size_t rbrack = Expect(Tok::kRbrack);
      if (n == 0) {
        Error(rbrack, "empty type parameter list");
      } else {
        has_tparams = true;
        if (tparams_pos) *tparams_pos = opening;
      }
    }
    Expect(Tok::kLparen);
    if (tok_ != Tok::kRparen) ParseParameterList(nullptr, nullptr, Tok::kRparen);
    Expect(Tok::kRparen);
    return has_tparams;
  }

  void ParseResult() {
    if (tok_ == Tok::kLparen) {
      ParseParameters(false);
      return;
    }
    // A missing result is legal, so the null that TryIdentOrType returns is ignored.
    TryIdentOrType();
  }

  Node* ParseFuncType() {
    std::size_t p = Expect(Tok::kFunc);
    std::size_t tp = 0;
    if (ParseParameters(true, &tp)) Error(tp, "function type must have no type parameters");
    ParseResult();
    return Finish(Make(N::kFunc, p));
  }

  // Returns whether the spec is a method (has a name).
  bool ParseMethodSpec(Node** type_out) {
    Node* x = ParseTypeName(nullptr);
    *type_out = x;
    if (x->k == N::kIdent) {
      if (tok_ == Tok::kLbrack) {
        std::size_t lbrack = pos_;
        Next();
        ++expr_lev_;
        Node* e = ParseExpr();
        --expr_lev_;
        // Tells "m[P any](...)" from an embedded "T[int]". After the first identifier, a token
        // other than "," or "]" means a constraint follows, so this is a method with type
        // parameters. They are parsed in full and then refused, which keeps the parser in step for
        // the next member.
        if (e->k == N::kIdent && tok_ != Tok::kComma && tok_ != Tok::kRbrack) {
          ParseParameterList(e, nullptr, Tok::kRbrack);
          Expect(Tok::kRbrack);
          Error(lbrack, "interface method must have no type parameters");
          ParseParameters(false);
          ParseResult();
          return true;
        }
        // Here e is the first type argument. For "T[int]" the next token is "]", AtComma is false,
        // and the result is a kIndex; "T[int, string]" gives a kIndexList with both arguments.
        std::vector<Node*> list{e};
        if (AtComma("type argument list", Tok::kRbrack)) {
          ++expr_lev_;
          Next();
          while (tok_ != Tok::kRbrack && tok_ != Tok::kEOF) {
            list.push_back(ParseType());
            if (!AtComma("type argument list", Tok::kRbrack)) break;
            Next();
          }
          --expr_lev_;
        }
        ExpectClosing(Tok::kRbrack, "type argument list");
        Node* inst = Make(list.size() == 1 ? N::kIndex : N::kIndexList, x->pos);
        inst->x = x;
        inst->args = list;
        *type_out = Finish(inst);
        return false;
      }
      if (tok_ == Tok::kLparen) {
        ParseParameters(false);
        ParseResult();
        return true;
      }
      return false;
    }
    if (tok_ == Tok::kLbrack) *type_out = ParseTypeInstance(x);
    return false;
  }

  // Folds a union to the left: a | ~b | c becomes (a | ~b) | c. x is the first term if the caller
  // has read it, or null to read it here.
  Node* EmbeddedElem(Node* x) {
    if (!x) x = EmbeddedTerm();
    while (tok_ == Tok::kOr) {
      Node* b = Make(N::kBinary, x->pos);
      b->op = Tok::kOr;
      Next();
      b->x = x;
      b->y = EmbeddedTerm();
      x = Finish(b);
    }
    return x;
  }

  Node* EmbeddedTerm() {
    if (tok_ == Tok::kTilde) {
      Node* u = Make(N::kUnary, pos_);
      u->op = Tok::kTilde;
      Next();
      u->x = ParseType();
      return Finish(u);
    }
    Node* t = TryIdentOrType();
    if (!t) {
      std::size_t p = pos_;
      ErrorExpected(p, "~ term or type");
      Advance(kExprEnd);
      return Bad(p);
    }
    return t;
  }

  Node* ParseInterfaceType() {
    std::size_t p = Expect(Tok::kInterface);
    Expect(Tok::kLbrace);
    // Identifiers are tested first because they may be a method name or an embedded type, which
    // only ParseMethodSpec can tell. The loop stops at a token that can start no element, and the
    // Expect below reports it unless it is the closing brace.
    for (;;) {
      if (tok_ == Tok::kIdent) {
        Node* typ = nullptr;
        if (!ParseMethodSpec(&typ)) EmbeddedElem(typ);
        ExpectSemi();
      } else if (tok_ == Tok::kTilde) {
        EmbeddedElem(nullptr);
        ExpectSemi();
      } else if (Node* t = TryIdentOrType()) {
        EmbeddedElem(t);
        ExpectSemi();
      } else {
        break;
      }
    }
    Expect(Tok::kRbrace);
    return Finish(Make(N::kInterface, p));
  }

  Node* ParseMapType() {
    std::size_t p = Expect(Tok::kMap);
    Expect(Tok::kLbrack);
    ParseType();
    Expect(Tok::kRbrack);
    ParseType();
    return Finish(Make(N::kMap, p));
  }

  // Sets dir to 1 for "chan<- T" and 2 for "<-chan T", and leaves it at 3 for "chan T". The
  // arrow's position is kept because ParseUnaryExpr may have to assign arrows to other channels
  // afterwards.
  Node* ParseChanType() {
    Node* c = Make(N::kChan, pos_);
    if (tok_ == Tok::kChan) {
      Next();
      if (tok_ == Tok::kArrow) {
        c->arrow = pos_;
        Next();
        c->dir = 1;
      }
    } else {
      c->arrow = Expect(Tok::kArrow);
      Expect(Tok::kChan);
      c->dir = 2;
    }
    c->x = ParseType();
    return Finish(c);
  }

  // An empty list, "T[]", is reported but still gives a kIndex node without arguments, so callers
  // need no special case.
  Node* ParseTypeInstance(Node* typ) {
    std::size_t opening = Expect(Tok::kLbrack);
    ++expr_lev_;
    std::vector<Node*> list;
    while (tok_ != Tok::kRbrack && tok_ != Tok::kEOF) {
      list.push_back(ParseType());
      if (!AtComma("type argument list", Tok::kRbrack)) break;
      Next();
    }
    --expr_lev_;
    std::size_t closing = ExpectClosing(Tok::kRbrack, "type argument list");
    if (list.empty()) ErrorExpected(closing, "type argument list");
    Node* inst = Make(list.size() <= 1 ? N::kIndex : N::kIndexList, typ->pos);
    (void)opening;
    inst->x = typ;
    inst->args = list;
    if (!list.empty()) inst->y = list[0];
    return Finish(inst);
  }

  // Returns null, with nothing consumed and no error, if the current token cannot start a type.
  // Callers use that as a test for optional types. Most type forms come back here for their parts,
  // so the guard bounds input such as a long run of "*" or "[]".
  Node* TryIdentOrType() {
    Nest guard(this);
    switch (tok_) {
      case Tok::kIdent: {
        Node* t = ParseTypeName(nullptr);
        if (tok_ == Tok::kLbrack) t = ParseTypeInstance(t);
        return t;
      }
      case Tok::kLbrack: {
        std::size_t lbrack = Expect(Tok::kLbrack);
        return ParseArrayType(lbrack, nullptr);
      }
      case Tok::kStruct: return ParseStructType();
      case Tok::kMul: return ParsePointerType();
      case Tok::kFunc: return ParseFuncType();
      case Tok::kInterface: return ParseInterfaceType();
      case Tok::kMap: return ParseMapType();
      case Tok::kChan:
      case Tok::kArrow: return ParseChanType();
      case Tok::kLparen: {
        Node* par = Make(N::kParen, pos_);
        Next();
        par->x = ParseType();
        Expect(Tok::kRparen);
        return Finish(par);
      }
      default: return nullptr;
    }
  }

  // --- blocks -----------------------------------------------------------------

  void ParseStmtList() {
    while (tok_ != Tok::kCase && tok_ != Tok::kDefault && tok_ != Tok::kRbrace && tok_ != Tok::kEOF) ParseStmt();
  }

  void ParseBlockStmt() {
    Expect(Tok::kLbrace);
    ParseStmtList();
    Expect2(Tok::kRbrace);
  }

  // --- expressions ------------------------------------------------------------

  Node* ParseFuncTypeOrLit() {
    Node* typ = ParseFuncType();
    if (tok_ != Tok::kLbrace) return typ;
    // Inside a control header expr_lev_ is -1, which forbids composite literals after a plain
    // name. The body of a function literal is bracketed by its own braces, so raising the level to
    // 0 allows T{} there again.
    ++expr_lev_;
    ParseBlockStmt();
    --expr_lev_;
    Node* lit = Make(N::kFuncLit, typ->pos);
    lit->x = typ;
    return Finish(lit);
  }

  Node* ParseOperand() {
    switch (tok_) {
      // Only the bare name is taken, before TryIdentOrType could claim "a.b" or "a[b]" as a type;
      // ParsePrimaryExpr reads what follows. Other types are valid operands because a conversion
      // or a composite literal may begin with one.
      case Tok::kIdent: return ParseIdent();
      case Tok::kInt: case Tok::kFloat: case Tok::kImag: case Tok::kChar: case Tok::kString: {
        Node* lit = Make(N::kBasicLit, pos_);
        Next();
        return Finish(lit);
      }
      case Tok::kLparen: {
        Node* par = Make(N::kParen, pos_);
        Next();
        ++expr_lev_;
        par->x = ParseRhsOrType();
        --expr_lev_;
        Expect(Tok::kRparen);
        return Finish(par);
      }
      case Tok::kFunc: return ParseFuncTypeOrLit();
      default: break;
    }
    if (Node* t = TryIdentOrType()) return t;
    std::size_t p = pos_;
    ErrorExpected(p, "operand");
    Advance(kStmtStart);
    return Bad(p);
  }

  Node* ParseTypeAssertion(Node* x) {
    Expect(Tok::kLparen);
    Node* a = Make(N::kTypeAssert, x->pos);
    a->x = x;
    if (tok_ == Tok::kType) {
      // This flag marks x.(type), the form that IsTypeSwitchAssert looks for; in x.(T) the type is
      // in y instead.
      a->flag = true;
      Next();
    } else {
      a->y = ParseType();
    }
    Expect(Tok::kRparen);
    return Finish(a);
  }

  Node* ParseIndexOrSliceOrInstance(Node* x) {
    std::size_t lbrack = Expect(Tok::kLbrack);
    (void)lbrack;
    if (tok_ == Tok::kRbrack) {
      ErrorExpected(pos_, "operand");
      Next();
      Node* i = Make(N::kIndex, x->pos);
      i->x = x;
      return Finish(i);
    }
    ++expr_lev_;
    Node* index[3] = {nullptr, nullptr, nullptr};
    std::size_t colons[2] = {0, 0};
    std::vector<Node*> args;
    if (tok_ != Tok::kColon) index[0] = ParseRhsOrType();
    int ncolons = 0;
    if (tok_ == Tok::kColon) {
      // Takes at most two colons, noting where each stood so that a missing index can be reported
      // there. For a[1::3], index[0] is 1, index[1] stays null and index[2] is 3, so the error
      // "2nd index required" is placed at the first colon.
      while (tok_ == Tok::kColon && ncolons < 2) {
        colons[ncolons++] = pos_;
        Next();
        if (tok_ != Tok::kColon && tok_ != Tok::kRbrack && tok_ != Tok::kEOF) index[ncolons] = ParseRhs();
      }
    } else if (tok_ == Tok::kComma) {
      args.push_back(index[0]);
      while (tok_ == Tok::kComma) {
        Next();
        if (tok_ != Tok::kRbrack && tok_ != Tok::kEOF) args.push_back(ParseType());
      }
    }
    --expr_lev_;
    std::size_t rbrack = Expect(Tok::kRbrack);
    if (ncolons > 0) {
      if (ncolons == 2) {
        if (!index[1]) Error(colons[0], "2nd index required in 3-index slice");
        if (!index[2]) Error(colons[1], "3rd index required in 3-index slice");
      }
      (void)rbrack;
      Node* s = Make(N::kSlice, x->pos);
      s->x = x;
      return Finish(s);
    }
    Node* i = Make(args.empty() ? N::kIndex : N::kIndexList, x->pos);
    i->x = x;
    i->y = index[0];
    i->args = args;
    return Finish(i);
  }

  Node* ParseCallOrConversion(Node* fun) {
    Expect(Tok::kLparen);
    ++expr_lev_;
    Node* c = Make(N::kCall, fun->pos);
    c->x = fun;
    bool ellipsis = false;
    // "..." may follow only the last argument, so seeing it ends the loop. The comma check still
    // runs once more, which lets f(a, b...,) keep its trailing comma.
    while (tok_ != Tok::kRparen && tok_ != Tok::kEOF && !ellipsis) {
      c->args.push_back(ParseRhsOrType());
      if (tok_ == Tok::kEllipsis) {
        ellipsis = true;
        Next();
      }
      if (!AtComma("argument list", Tok::kRparen)) break;
      Next();
    }
    --expr_lev_;
    ExpectClosing(Tok::kRparen, "argument list");
    c->flag = ellipsis;
    return Finish(c);
  }

  Node* ParseValue() {
    if (tok_ == Tok::kLbrace) return ParseLiteralValue(nullptr);
    return CheckExpr(ParseExpr());
  }

  Node* ParseElement() {
    Node* x = ParseValue();
    if (tok_ == Tok::kColon) {
      Next();
      Node* kv = Make(N::kKeyValue, x->pos);
      kv->x = x;
      kv->y = ParseValue();
      x = Finish(kv);
    }
    return x;
  }

  Node* ParseLiteralValue(Node* typ) {
    // The guard is needed because nested braces such as {{{}}} recurse through ParseElement and
    // ParseValue straight back to here, without passing the guard in ParseUnaryExpr. Such inner
    // literals have no type of their own, so typ is null and the node starts at the brace.
    Nest guard(this);
    std::size_t lbrace = Expect(Tok::kLbrace);
    ++expr_lev_;
    if (tok_ != Tok::kRbrace) {
      while (tok_ != Tok::kRbrace && tok_ != Tok::kEOF) {
        ParseElement();
        if (!AtComma("composite literal", Tok::kRbrace)) break;
        Next();
      }
    }
    --expr_lev_;
    ExpectClosing(Tok::kRbrace, "composite literal");
    Node* lit = Make(N::kCompositeLit, typ ? typ->pos : lbrace);
    lit->x = typ;
    return Finish(lit);
  }

  static Node* Unparen(Node* x) {
    while (x && x->k == N::kParen) x = x->x;
    return x;
  }

  // Lets through what can be a value, looking inside parentheses, and replaces a pure type such as
  // []int or map[K]V by a kBad node after reporting it. Since kBad itself passes, the same mistake
  // is not reported again further up.
  Node* CheckExpr(Node* x) {
    switch (Unparen(x)->k) {
      case N::kBad: case N::kIdent: case N::kBasicLit: case N::kFuncLit: case N::kCompositeLit: case N::kSelector:
      case N::kIndex: case N::kIndexList: case N::kSlice: case N::kTypeAssert: case N::kCall: case N::kStar:
      case N::kUnary: case N::kBinary:
        return x;
      default:
        ErrorExpected(x->pos, "expression");
        Node* b = Bad(x->pos);
        b->end = x->end;
        return b;
    }
  }

  // Accepts types as well as values, except for [...]T. That form is legal only with a literal
  // after it, and in [...]T{1, 2} the node is already a kCompositeLit by the time it gets here.
  Node* CheckExprOrType(Node* x) {
    Node* t = Unparen(x);
    if (t->k == N::kArray && t->x && t->x->k == N::kEllipsis) {
      Error(t->x->pos, "expected array length, found '...'");
      Node* b = Bad(x->pos);
      b->end = x->end;
      return b;
    }
    return x;
  }

  // Attaches selectors, calls, indexes and literal braces to an operand, from left to right.
  // ParseTypeSpec passes an identifier it has already consumed; otherwise x is null and the
  // operand is read here.
  Node* ParsePrimaryExpr(Node* x) {
    if (!x) x = ParseOperand();
    NestRun run(this);
    for (;;) {
      run.Step();
      switch (tok_) {
        case Tok::kPeriod: {
          Next();
          if (tok_ == Tok::kIdent) {
            Node* s = Make(N::kSelector, x->pos);
            s->x = CheckExprOrType(x);
            s->y = ParseIdent();
            x = Finish(s);
          } else if (tok_ == Tok::kLparen) {
            x = ParseTypeAssertion(CheckExpr(x));
          } else {
            ErrorExpected(pos_, "selector or type assertion");
            // A "}" is left in place, since it most likely closes the surrounding block; consuming
            // it would cause errors further on.
            if (tok_ != Tok::kRbrace) Next();
            Node* s = Make(N::kSelector, x->pos);
            s->x = x;
            x = Finish(s);
          }
          break;
        }
        case Tok::kLbrack:
          x = ParseIndexOrSliceOrInstance(CheckExpr(x));
          break;
        case Tok::kLparen:
          x = ParseCallOrConversion(CheckExprOrType(x));
          break;
        case Tok::kLbrace: {
          Node* t = Unparen(x);
          switch (t->k) {
            case N::kBad: case N::kIdent: case N::kSelector: case N::kIndex: case N::kIndexList:
              // In "if x == T {" the brace must open the block, not a literal T{...}. A negative
              // level marks such a header. Array, struct and map types need no such test, because
              // a brace after them can only start a literal.
              if (expr_lev_ < 0) return x;
              break;
            case N::kArray: case N::kStruct: case N::kMap:
              break;
            default:
              return x;
          }
          if (t != x) Error(t->pos, "cannot parenthesize type in composite literal");
          x = ParseLiteralValue(x);
          break;
        }
        default:
          return x;
      }
    }
  }

  Node* ParseUnaryExpr() {
    Nest guard(this);
    switch (tok_) {
      case Tok::kAdd: case Tok::kSub: case Tok::kNot: case Tok::kXor: case Tok::kAnd: case Tok::kTilde: {
        Node* u = Make(N::kUnary, pos_);
        u->op = tok_;
        Next();
        u->x = CheckExpr(ParseUnaryExpr());
        return Finish(u);
      }
      case Tok::kArrow: {
        std::size_t arrow = pos_;
        Next();
        Node* x = ParseUnaryExpr();
        // The operand was read first, so the arrow may belong to a channel type. For "<-chan<-
        // chan int" the operand is a send channel of chan int; moving each arrow one place to the
        // left gives <-chan (<-chan int). The loop goes on while the channel just changed was a
        // send channel, since its arrow still needs a new owner.
        if (x->k == N::kChan) {
          int dir = 1;
          Node* typ = x;
          while (typ && typ->k == N::kChan && dir == 1) {
            if (typ->dir == 2) ErrorExpected(typ->arrow, "'chan'");
            std::size_t a = typ->arrow;
            typ->pos = arrow;
            typ->arrow = arrow;
            arrow = a;
            dir = typ->dir;
            typ->dir = 2;
            typ = typ->x;
          }
          // The last channel gave up its arrow but its element is not a channel that could take
          // it, as in "<-chan<- int".
          if (dir == 1) ErrorExpected(arrow, "channel type");
          return x;
        }
        Node* u = Make(N::kUnary, arrow);
        u->op = Tok::kArrow;
        u->x = CheckExpr(x);
        return Finish(u);
      }
      case Tok::kMul: {
        Node* s = Make(N::kStar, pos_);
        Next();
        // "*" stands for both dereference and pointer type, so the operand may be a type here,
        // unlike with the other operators.
        s->x = CheckExprOrType(ParseUnaryExpr());
        return Finish(s);
      }
      default:
        return ParsePrimaryExpr(nullptr);
    }
  }

  std::pair<Tok, int> TokPrec() {
    Tok t = tok_;
    // On a right-hand side "=" is most likely a mistyped "==". Giving it that precedence keeps the
    // expression going, while tok_ itself is unchanged, so the Expect in ParseBinaryExpr reports
    // "expected '==', found '='".
    if (in_rhs_ && t == Tok::kAssign) t = Tok::kEql;
    return {t, Precedence(t)};
  }

  // Climbs by precedence: the right operand takes only operators that bind tighter than op, so a -
  // b - c becomes (a - b) - c, while in a + b * c the product is the right operand of the sum.
  // check is false only for ParseTypeSpec, where an operand may turn out to be a type in a
  // constraint.
  Node* ParseBinaryExpr(Node* x, int prec1, bool check) {
    if (!x) x = ParseUnaryExpr();
    NestRun run(this);
    for (;;) {
      run.Step();
      auto [op, oprec] = TokPrec();
      if (oprec < prec1) return x;
      Expect(op);
      Node* y = ParseBinaryExpr(nullptr, oprec + 1, check);
      if (check) {
        x = CheckExpr(x);
        y = CheckExpr(y);
      }
      Node* b = Make(N::kBinary, x->pos);
      b->op = op;
      b->x = x;
      b->y = y;
      x = Finish(b);
    }
  }

  Node* ParseExpr() { return ParseBinaryExpr(nullptr, kLowestPrec + 1, true); }

  Node* ParseRhs() {
    bool old = in_rhs_;
    in_rhs_ = true;
    Node* x = CheckExpr(ParseExpr());
    in_rhs_ = old;
    return x;
  }

  Node* ParseRhsOrType() {
    bool old = in_rhs_;
    in_rhs_ = true;
    Node* x = CheckExprOrType(ParseExpr());
    in_rhs_ = old;
    return x;
  }

  // --- statements ---------------------------------------------------------------

  enum Mode { kBasic, kLabelOk, kRangeOk };

  // Returns the statement and whether it is a range clause. mode says which extra forms the place
  // allows: a label in a statement list, a range clause in a for header. The left side is read
  // with in_rhs_ off, so that "=" ends it and is seen as an assignment below.
  std::pair<Stmt, bool> ParseSimpleStmt(Mode mode) {
    std::vector<Node*> x = ParseList(false);
    switch (tok_) {
      case Tok::kDefine: case Tok::kAssign: case Tok::kAddAssign: case Tok::kSubAssign: case Tok::kMulAssign:
      case Tok::kQuoAssign: case Tok::kRemAssign: case Tok::kAndAssign: case Tok::kOrAssign: case Tok::kXorAssign:
      case Tok::kShlAssign: case Tok::kShrAssign: case Tok::kAndNotAssign: {
        Stmt s;
        s.k = S::kAssign;
        s.pos = x[0]->pos;
        s.tok = tok_;
        s.tok_pos = pos_;
        Next();
        bool is_range = false;
        if (mode == kRangeOk && tok_ == Tok::kRange && (s.tok == Tok::kDefine || s.tok == Tok::kAssign)) {
          // The range clause is kept as a unary node with kRange, so that it fits into rhs like an
          // ordinary value.
          Node* u = Make(N::kUnary, pos_);
          u->op = Tok::kRange;
          Next();
          u->x = ParseRhs();
          s.rhs = {Finish(u)};
          is_range = true;
        } else {
          s.rhs = ParseList(true);
        }
        s.lhs = std::move(x);
        if (s.tok == Tok::kDefine) CheckAssignStmt(s);
        return {s, is_range};
      }
      default:
        break;
    }
    if (x.size() > 1) ErrorExpected(x[0]->pos, "1 expression");
    Stmt s;
    s.pos = x[0]->pos;
    s.x = x[0];
    switch (tok_) {
      case Tok::kColon: {
        std::size_t colon = pos_;
        Next();
        if (mode == kLabelOk && x[0]->k == N::kIdent) {
          s.k = S::kLabeled;
          // The labelled statement is parsed here, including its own semicolon. This is why
          // ParseStmt must not ask for another one when k is kLabeled.
          ParseStmt();
          return {s, false};
        }
        Error(colon, "illegal label declaration");
        s.k = S::kBad;
        return {s, false};
      }
      case Tok::kArrow:
        Next();
        ParseRhs();
        s.k = S::kSend;
        return {s, false};
      case Tok::kInc:
      case Tok::kDec:
        Next();
        s.k = S::kIncDec;
        return {s, false};
      default:
        s.k = S::kExpr;
        return {s, false};
    }
  }

  void CheckAssignStmt(const Stmt& s) {
    for (Node* x : s.lhs) {
      if (x->k != N::kIdent) ErrorExpected(x->pos, "identifier on left side of :=");
    }
  }

  // Checks that "go" or "defer" is followed by a call. "go f" is reported at the end of f, where
  // the parentheses are missing; a kBad node has already been reported and gets no second error.
  bool ParseCallExpr(const char* call_type) {
    Node* x = ParseRhsOrType();
    if (x->k == N::kCall) return true;
    if (x->k != N::kBad) Error(std::min(x->end, src_.size()), std::string("function must be invoked in ") + call_type + " statement");
    return false;
  }

  // Turns a header statement into the expression the header needs. Null stays null, for an absent
  // part. "if a = b {" gives "expected boolean expression, found assignment" with a hint, because
  // a composite literal without parentheses can also end up here.
  Node* MakeExpr(const Stmt* s, const char* want) {
    if (!s) return nullptr;
    if (s->k == S::kExpr) return CheckExpr(s->x);
    const char* found = s->k == S::kAssign ? "assignment" : "simple statement";
    Error(s->pos, std::string("expected ") + want + ", found " + found + " (missing parentheses around composite literal?)");
    return Bad(s->pos);
  }

  void ParseIfHeader() {
    if (tok_ == Tok::kLbrace) {
      Error(pos_, "missing condition in if statement");
      return;
    }
    int prev_lev = expr_lev_;
    // Marks the header so that "{" after a name opens the block. The old level is restored at the
    // end, since this if may itself be inside a function literal within another expression.
    expr_lev_ = -1;
    std::optional<Stmt> init;
    if (tok_ != Tok::kSemicolon) {
      if (tok_ == Tok::kVar) {
        Next();
        Error(pos_, "var declaration not allowed in 'IF' initializer");
      }
      init = ParseSimpleStmt(kBasic).first;
    }
    std::optional<Stmt> cond_stmt;
    bool semi = false;
    std::size_t semi_pos = 0;
    std::string_view semi_lit;
    if (tok_ != Tok::kLbrace) {
      if (tok_ == Tok::kSemicolon) {
        semi = true;
        semi_pos = pos_;
        semi_lit = lit_;
        Next();
      } else {
        Expect(Tok::kSemicolon);
      }
      if (tok_ != Tok::kLbrace) cond_stmt = ParseSimpleStmt(kBasic).first;
    } else {
      // No semicolon came, so in "if x {" the one statement read was the condition and not an
      // initializer.
      cond_stmt = init;
      init.reset();
    }
    if (cond_stmt) {
      MakeExpr(&*cond_stmt, "boolean expression");
    } else if (semi) {
      // For "if x" with the brace on the next line, the scanner has put a semicolon at the line
      // end. Its text tells that slip from a written "if x; {", where the condition is really
      // missing.
      if (semi_lit == "\n") {
        Error(semi_pos, "unexpected newline, expecting { after if clause");
      } else {
        Error(semi_pos, "missing condition in if statement");
      }
    }
    expr_lev_ = prev_lev;
  }

  void ParseIfStmt() {
    // "else if" calls this function directly rather than through ParseStmt, so a long chain needs
    // its own guard.
    Nest guard(this);
    Expect(Tok::kIf);
    ParseIfHeader();
    ParseBlockStmt();
    if (tok_ == Tok::kElse) {
      Next();
      if (tok_ == Tok::kIf) {
        ParseIfStmt();
      } else if (tok_ == Tok::kLbrace) {
        ParseBlockStmt();
        ExpectSemi();
      } else {
        ErrorExpected(pos_, "if statement or block");
      }
    } else {
      ExpectSemi();
    }
  }

  // type_switch decides how the list is read, as types or as expressions, so the switch header
  // must be classified before its first clause.
  void ParseCaseClause(bool type_switch) {
    if (tok_ == Tok::kCase) {
      Next();
      if (type_switch) {
        ParseType();
        while (tok_ == Tok::kComma) {
          Next();
          ParseType();
        }
      } else {
        ParseList(true);
      }
    } else {
      Expect(Tok::kDefault);
    }
    Expect(Tok::kColon);
    ParseStmtList();
  }

  static bool IsTypeSwitchAssert(const Node* x) { return x && x->k == N::kTypeAssert && x->flag; }

  // Recognizes x.(type) and v := x.(type). With "=" in place of ":=" the error is reported but the
  // answer is still true, so the cases are read as types and do not add errors of their own.
  bool IsTypeSwitchGuard(const Stmt* s) {
    if (!s) return false;
    if (s->k == S::kExpr) return IsTypeSwitchAssert(s->x);
    if (s->k == S::kAssign && s->lhs.size() == 1 && s->rhs.size() == 1 && IsTypeSwitchAssert(s->rhs[0])) {
      if (s->tok == Tok::kAssign) {
        Error(s->tok_pos, "expected ':=', found '='");
        return true;
      }
      return s->tok == Tok::kDefine;
    }
    return false;
  }

  void ParseSwitchStmt() {
    Expect(Tok::kSwitch);
    std::optional<Stmt> s1, s2;
    if (tok_ != Tok::kLbrace) {
      int prev_lev = expr_lev_;
      expr_lev_ = -1;
      if (tok_ != Tok::kSemicolon) s2 = ParseSimpleStmt(kBasic).first;
      if (tok_ == Tok::kSemicolon) {
        Next();
        // A semicolon shows that the first statement was the initializer, so it moves to s1 and s2
        // is read anew for the tag. The tag may be absent, as in "switch x := f(); {".
        s1 = s2;
        s2.reset();
        if (tok_ != Tok::kLbrace) s2 = ParseSimpleStmt(kBasic).first;
      }
      expr_lev_ = prev_lev;
    }
    bool type_switch = IsTypeSwitchGuard(s2 ? &*s2 : nullptr);
    Expect(Tok::kLbrace);
    while (tok_ == Tok::kCase || tok_ == Tok::kDefault) ParseCaseClause(type_switch);
    Expect(Tok::kRbrace);
    ExpectSemi();
    if (!type_switch) MakeExpr(s2 ? &*s2 : nullptr, "switch expression");
  }

  // Handles a send (ch <- v), a receive with assignment (v, ok := <-ch) and a bare receive. The
  // left list is read first, and the token after it tells which form this is. Lists that are too
  // long are reported, and for an assignment cut to two before the check of names.
  void ParseCommClause() {
    if (tok_ == Tok::kCase) {
      Next();
      std::vector<Node*> lhs = ParseList(false);
      if (tok_ == Tok::kArrow) {
        if (lhs.size() > 1) ErrorExpected(lhs[0]->pos, "1 expression");
        Next();
        ParseRhs();
      } else if (tok_ == Tok::kAssign || tok_ == Tok::kDefine) {
        Tok t = tok_;
        if (lhs.size() > 2) {
          ErrorExpected(lhs[0]->pos, "1 or 2 expressions");
          lhs.resize(2);
        }
        Next();
        ParseRhs();
        if (t == Tok::kDefine) {
          Stmt s;
          s.lhs = lhs;
          CheckAssignStmt(s);
        }
      } else if (lhs.size() > 1) {
        ErrorExpected(lhs[0]->pos, "1 expression");
      }
    } else {
      Expect(Tok::kDefault);
    }
    Expect(Tok::kColon);
    ParseStmtList();
  }

  void ParseSelectStmt() {
    Expect(Tok::kSelect);
    Expect(Tok::kLbrace);
    while (tok_ == Tok::kCase || tok_ == Tok::kDefault) ParseCommClause();
    Expect(Tok::kRbrace);
    ExpectSemi();
  }

  void ParseForStmt() {
    Expect(Tok::kFor);
    std::optional<Stmt> s1, s2, s3;
    bool is_range = false;
    if (tok_ != Tok::kLbrace) {
      int prev_lev = expr_lev_;
      expr_lev_ = -1;
      if (tok_ != Tok::kSemicolon) {
        if (tok_ == Tok::kRange) {
          Next();
          ParseRhs();
          // "for range x" has no variables. An assignment with an empty lhs stands for it, so the
          // count check after the body passes.
          Stmt s;
          s.k = S::kAssign;
          s2 = s;
          is_range = true;
        } else {
          auto [s, r] = ParseSimpleStmt(kRangeOk);
          s2 = s;
          is_range = r;
        }
      }
      // A semicolon means the three-part form, and what was read as s2 was the initializer. For "i
      // := 0; i < 3; i++" that becomes s1, the comparison goes to s2 and the increment to s3. In
      // "for x {" s2 stays the condition.
      if (!is_range && tok_ == Tok::kSemicolon) {
        Next();
        s1 = s2;
        s2.reset();
        if (tok_ != Tok::kSemicolon) s2 = ParseSimpleStmt(kBasic).first;
        ExpectSemi();
        if (tok_ != Tok::kLbrace) s3 = ParseSimpleStmt(kBasic).first;
      }
      expr_lev_ = prev_lev;
    }
    ParseBlockStmt();
    ExpectSemi();
    if (is_range) {
      // Checked only here because ParseSimpleStmt accepts a list of any length; the error points
      // at the last variable.
      if (s2->lhs.size() > 2) ErrorExpected(s2->lhs.back()->pos, "at most 2 expressions");
      return;
    }
    MakeExpr(s2 ? &*s2 : nullptr, "boolean or range expression");
  }

  void ParseStmt() {
    Nest guard(this);
    switch (tok_) {
      case Tok::kConst: case Tok::kType: case Tok::kVar:
        ParseDecl(kStmtStart, false);
        break;
      case Tok::kIdent: case Tok::kInt: case Tok::kFloat: case Tok::kImag: case Tok::kChar: case Tok::kString:
      case Tok::kFunc: case Tok::kLparen: case Tok::kLbrack: case Tok::kStruct: case Tok::kMap: case Tok::kChan:
      case Tok::kInterface: case Tok::kAdd: case Tok::kSub: case Tok::kMul: case Tok::kAnd: case Tok::kXor:
      case Tok::kArrow: case Tok::kNot: {
        Stmt s = ParseSimpleStmt(kLabelOk).first;
        if (s.k != S::kLabeled) ExpectSemi();
        break;
      }
      case Tok::kGo:
      case Tok::kDefer: {
        const bool go = tok_ == Tok::kGo;
        Next();
        ParseCallExpr(go ? "go" : "defer");
        ExpectSemi();
        break;
      }
      case Tok::kReturn:
        Next();
        if (tok_ != Tok::kSemicolon && tok_ != Tok::kRbrace) ParseList(true);
        ExpectSemi();
        break;
      case Tok::kBreak: case Tok::kContinue: case Tok::kGoto: case Tok::kFallthrough: {
        Tok t = tok_;
        Next();
        if (t != Tok::kFallthrough && tok_ == Tok::kIdent) ParseIdent();
        ExpectSemi();
        break;
      }
      case Tok::kLbrace:
        ParseBlockStmt();
        ExpectSemi();
        break;
      case Tok::kIf: ParseIfStmt(); break;
      case Tok::kSwitch: ParseSwitchStmt(); break;
      case Tok::kSelect: ParseSelectStmt(); break;
      case Tok::kFor: ParseForStmt(); break;
      case Tok::kSemicolon: Next(); break;
      // ParseStmtList stops before "}", so this is reached from a label at the end of a block, as
      // in "L: }". The brace is left for the block to consume.
      case Tok::kRbrace: break;
      default: {
        ErrorExpected(pos_, "statement");
        Advance(kStmtStart);
      }
    }
  }

  // --- declarations -----------------------------------------------------------

  static bool ValidImport(std::string_view lit) {
    if (lit.size() < 2 || lit.front() != lit.back()) return false;  // an unterminated literal
    std::string_view s = lit.substr(1, lit.size() - 2);
    if (s.empty()) return false;
    if (lit.front() == '"' && s.find('\\') != std::string_view::npos) return true;  // escapes: left to the compiler
    // Rejects blanks, control characters and the listed punctuation, so "a b" is not a valid path
    // while "a/b-c" is. Bytes from 0x80 up pass, which allows names outside ASCII.
    for (unsigned char c : s) {
      if (c < 0x80 && (c <= ' ' || std::string_view("!\"#$%&'()*,:;<=>?[\\]^{|}`").find(static_cast<char>(c)) !=
                                       std::string_view::npos || c == 0x7f)) {
        return false;
      }
    }
    return s.find("\xEF\xBF\xBD") == std::string_view::npos;
  }

  void ParseImportSpec() {
    if (tok_ == Tok::kPeriod) {
      Next();
    } else if (tok_ == Tok::kIdent) {
      ParseIdent();
    }
    if (tok_ == Tok::kString) {
      if (!ValidImport(lit_)) Error(pos_, "invalid import path: " + std::string(lit_));
      Next();
    } else {
      Expect(Tok::kString);
    }
    ExpectSemi();
  }

  // iota is the position of the spec within its group, starting at 0. The first constant needs a
  // value; a later one may omit it and repeat the one before, but not if it gives a type. So in
  // "const ( a = 1; b )" b is accepted, while "b int" without a value is not.
  void ParseValueSpec(Tok keyword, int iota, bool top) {
    std::size_t p = pos_;
    std::vector<Node*> idents = ParseIdentList();
    Node* typ = TryIdentOrType();
    bool values = false;
    if (tok_ == Tok::kAssign) {
      Next();
      ParseList(true);
      values = true;
    }
    ExpectSemi();
    if (keyword == Tok::kVar && !typ && !values) Error(p, "missing variable type or initialization");
    if (keyword == Tok::kConst && !values && (iota == 0 || typ)) Error(p, "missing constant value");
    if (top) {
      for (Node* id : idents) AddDecl(keyword == Tok::kVar ? "var" : "const", id, id->pos);
    }
  }

  void ParseGenericType(std::size_t open, Node* name0, Node* typ0) {
    ParseParameterList(name0, typ0, Tok::kRbrack);
    Expect(Tok::kRbrack);
    (void)open;
    if (tok_ == Tok::kAssign) Next();
    ParseType();
  }

  // Tells whether an expression holds something that can only be a type, such as []int or ~T. A
  // plain name gives false, because it could be a constant too.
  static bool IsTypeElem(const Node* x) {
    switch (x->k) {
      case N::kArray: case N::kStruct: case N::kFunc: case N::kInterface: case N::kMap: case N::kChan: return true;
      case N::kBinary: return IsTypeElem(x->x) || IsTypeElem(x->y);
      case N::kUnary: return x->op == Tok::kTilde;
      case N::kParen: return IsTypeElem(x->x);
      default: return false;
    }
  }

  // Splits what was read as an expression into a type parameter name and its constraint. "P
  // *[]int" was read as P times []int and gives P and the pointer type *[]int. "N * M" could be an
  // array length, so it comes back whole with a null name, unless force says that a comma follows,
  // which no array length allows.
  std::pair<Node*, Node*> ExtractName(Node* x, bool force) {
    switch (x->k) {
      case N::kIdent: return {x, nullptr};
      case N::kBinary:
        if (x->op == Tok::kMul) {
          if (x->x->k == N::kIdent && (force || IsTypeElem(x->y))) {
            Node* s = Make(N::kStar, x->pos);
            s->x = x->y;
            return {x->x, s};
          }
        } else if (x->op == Tok::kOr) {
          // In "P *[]int | string" the name sits at the far left of the union, so it is taken out
          // of the left side. The union is then rebuilt in a new node without it, leaving *[]int |
          // string.
          auto [name, lhs] = ExtractName(x->x, force || IsTypeElem(x->y));
          if (name && lhs) {
            Node* op = Make(N::kBinary, x->pos);
            *op = *x;
            op->x = lhs;
            return {name, op};
          }
        }
        break;
      case N::kCall:
        if (x->x->k == N::kIdent && x->args.size() == 1 && !x->flag && (force || IsTypeElem(x->args[0]))) {
          return {x->x, x->args[0]};
        }
        break;
      default: break;
    }
    return {nullptr, x};
  }

  void ParseTypeSpec(bool top) {
    Node* name = ParseIdent();
    // Recorded before the type is read, so the declaration is listed even if an error later in it
    // ends the parse.
    if (top) AddDecl("type", name, name->pos);
    if (tok_ == Tok::kLbrack) {
      std::size_t lbrack = pos_;
      Next();
      if (tok_ == Tok::kIdent) {
        Node* x = ParseIdent();
        // An identifier with "[" after it, as in "type T[P []int]", is left as it is; reading on
        // would take it for an index into P.
        if (tok_ != Tok::kLbrack) {
          ++expr_lev_;
          Node* lhs = ParsePrimaryExpr(x);
          x = ParseBinaryExpr(lhs, kLowestPrec + 1, false);
          --expr_lev_;
        }
        auto [pname, ptype] = ExtractName(x, tok_ == Tok::kComma);
        // A name with a constraint, or a name not directly followed by "]", means type parameters:
        // "type T[P any]" stops at "any". "type T[N]int" has N and then "]", and "type T[N *
        // 2]int" yields no name, so both are arrays.
        if (pname && (ptype || tok_ != Tok::kRbrack)) {
          ParseGenericType(lbrack, pname, ptype);
        } else {
          ParseArrayType(lbrack, x);
        }
      } else {
        ParseArrayType(lbrack, nullptr);
      }
    } else {
      if (tok_ == Tok::kAssign) Next();
      ParseType();
    }
    ExpectSemi();
  }

  // Handles a single spec and a group in parentheses alike. Each spec takes its own final
  // semicolon, so only the group needs one more after its ")".
  void ParseGenDecl(Tok keyword, bool top) {
    Expect(keyword);
    auto spec = [&](int iota) {
      if (keyword == Tok::kImport) {
        ParseImportSpec();
      } else if (keyword == Tok::kType) {
        ParseTypeSpec(top);
      } else {
        ParseValueSpec(keyword, iota, top);
      }
    };
    if (tok_ == Tok::kLparen) {
      Next();
      for (int iota = 0; tok_ != Tok::kRparen && tok_ != Tok::kEOF; ++iota) spec(iota);
      Expect(Tok::kRparen);
      ExpectSemi();
    } else {
      spec(0);
    }
  }

  void ParseFuncDecl(bool top) {
    std::size_t p = Expect(Tok::kFunc);
    bool recv = false;
    if (tok_ == Tok::kLparen) {
      recv = true;
      ParseParameters(false);
    }
    Node* ident = ParseIdent();
    // The declaration is given the line of the "func" keyword, not that of the name, which may
    // come later after a long receiver.
    if (top) AddDecl(recv ? "method" : "func", ident, p);
    std::size_t tp = 0;
    if (ParseParameters(true, &tp) && recv) Error(tp, "method must have no type parameters");
    ParseResult();
    switch (tok_) {
      case Tok::kLbrace:
        ParseBlockStmt();
        ExpectSemi();
        break;
      // A function without a body is legal and ends here. A "{" after the semicolon means the
      // brace was put on the next line; the body is still parsed after the error, so that its
      // statements are not reported as bad declarations.
      case Tok::kSemicolon:
        Next();
        if (tok_ == Tok::kLbrace) {
          Error(pos_, "unexpected semicolon or newline before {");
          ParseBlockStmt();
          ExpectSemi();
        }
        break;
      default:
        ExpectSemi();
    }
  }

  // sync says where to resume after a token that starts no declaration: at declaration keywords on
  // the top level, at statement starts inside a function.
  void ParseDecl(std::initializer_list<Tok> sync, bool top) {
    switch (tok_) {
      case Tok::kConst: case Tok::kVar: case Tok::kType:
        ParseGenDecl(tok_, top);
        return;
      case Tok::kFunc:
        ParseFuncDecl(top);
        return;
      default:
        ErrorExpected(pos_, "declaration");
        Advance(sync);
    }
  }

  void AddDecl(const char* kind, const Node* name, std::size_t line_pos) {
    if (!name->flag) return;  // no name was there
    Decl d;
    d.kind = kind;
    d.name = std::string(src_.substr(name->pos, name->end - name->pos));
    int col = 0;
    scanner_.Position(line_pos, &d.line, &col);
    out_->decls.push_back(std::move(d));
  }

  std::string_view src_;
  ParseOptions opts_;
  ParsedFile* out_;
  Scanner scanner_;
  Tok tok_ = Tok::kIllegal;
  std::size_t pos_ = 0, prev_end_ = 0;
  std::string_view lit_;
  // Below zero while in the header of an if, switch or for; each bracket, parenthesis or function
  // body inside raises it by one. ParsePrimaryExpr reads it to decide what "{" means.
  int expr_lev_ = 0;
  bool in_rhs_ = false;
  // nest_ counts recursion and the steps of chained operators, against kMaxNest; depth_ counts
  // only the recursion guarded by Nest, against kMaxDepth.
  int nest_ = 0, depth_ = 0;
  std::size_t sync_pos_ = 0;
  int sync_cnt_ = 0;
  bool synced_ = false;
  const bool top_ = true;
  NodeArena nodes_;
};

}  // namespace

ParsedFile Parse(std::string_view source, ParseOptions opts) {
  ParsedFile f;
  Parser p(source, opts, &f);
  p.ParseFile();
  // Errors are not always found in source order: the check of a switch or for header, for
  // instance, runs after its body has been parsed. Sorting makes the first entry the earliest in
  // the file, which ErrorText depends on.
  std::stable_sort(f.errors.begin(), f.errors.end(), [](const SyntaxError& a, const SyntaxError& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.message < b.message;
  });
  return f;
}

// Gives an empty string when there are no errors. With three errors the text is the first one as
// name:line:column: message, followed by "(and 2 more errors)".
std::string ErrorText(const ParsedFile& f, std::string_view name) {
  if (f.errors.empty()) return {};
  const SyntaxError& e = f.errors.front();
  std::string out = std::string(name) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
  if (f.errors.size() > 1) out += " (and " + std::to_string(f.errors.size() - 1) + " more errors)";
  return out;
}

base::Result<std::string> ReadSource(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Error::FromErrno(errno, "open " + path);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    // Checked after each block of 64 KiB, so a huge or endless file is given up at most one block
    // past the limit rather than being read whole.
    if (text.size() > kMaxSourceBytes) {
      std::fclose(f);
      return base::Error::New("read " + path + ": 文件超过 " + std::to_string(kMaxSourceBytes >> 20) +
                              " MiB，不当作 Go 源文件解析");
    }
    // A short read means either the end of the file or a failure, and ferror tells which. errno is
    // saved before fclose, which may change it.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return base::Error::FromErrno(err, "read " + path);
  return text;
}

// Fails only if the file cannot be read; syntax errors are in the errors of a successful result,
// so callers must look there too. The text is moved into the result after parsing, and the
// recorded identifiers are offsets into it.
base::Result<ParsedFile> ParseFile(const std::string& path, ParseOptions opts) {
  auto text = ReadSource(path);
  if (!text.ok()) return text.error();
  ParsedFile parsed = Parse(*text, opts);
  parsed.source = std::move(*text);
  return parsed;
}

}  // namespace golang
