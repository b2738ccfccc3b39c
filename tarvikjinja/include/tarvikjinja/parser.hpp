// Template parser and syntax tree.
//
// `parse_template` turns a chat template into a list of statements. The
// grammar is the part of the Jinja language that chat templates use:
// text, output tags, if/elif/else, for loops (with unpacking, a filter
// condition, break and continue), set (also `set ns.attr = ...`),
// conditional expressions, the arithmetic, comparison, membership and
// logic operators, tests with arguments, filters, method calls, list and
// dict literals and function calls with keyword arguments.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarvikjinja/lexer.hpp"

namespace tarvikjinja {

// Codes 0 to 12 are fixed; the further operators were appended.
enum class BinOpKind : std::uint8_t {
  Eq = 0,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  Add,
  Sub,
  Mod,
  And,
  Or,
  In,
  NotIn = 12,
  Mul,
  Div,
  FloorDiv,
  Pow,
  Concat,  // "~"
};

struct TemplateExpr;
using ExprPtr = std::unique_ptr<TemplateExpr>;

// One call argument; keyword arguments keep their name.
struct CallArg {
  std::optional<std::string> name;
  ExprPtr value;
};

struct TemplateExpr {
  // Codes 0 to 12 are fixed; the further kinds were appended.
  enum class Kind : std::uint8_t {
    StringLiteral = 0,
    IntLiteral,
    BoolLiteral,
    Variable,
    Attribute,
    Index,
    Slice,
    BinOp,
    Not,
    Test,
    Conditional,
    Filter,
    Call = 12,
    FloatLiteral,
    NullLiteral,
    ListLiteral,  // items in `args`
    DictLiteral,  // keys in `keys`, values in `args`
    Neg,          // unary minus of `a`
    Pos,          // unary plus of `a`
    MethodCall,   // `a.name(args)`
  };

  Kind kind;
  std::string name;        // text of StringLiteral; name of Variable, Attribute, Test, Filter, Call, MethodCall
  std::int64_t ival = 0;   // IntLiteral
  double fval = 0;         // FloatLiteral
  bool flag = false;       // BoolLiteral value; Test negated
  BinOpKind op = BinOpKind::Eq;
  // The longest path from this node down to a leaf (1 for a leaf). The
  // parser bounds it by `kMaxNesting`, since evaluating and destroying a
  // tree recurse along that path.
  std::uint16_t height = 1;
  // Operands by kind: Attribute/Filter/MethodCall/Test/Not/Neg/Pos base in a;
  // Index: a[b]; Slice: a[b:c:d] (b, c, d optional); BinOp: a op b;
  // Conditional: b if a else c.
  ExprPtr a, b, c, d;
  std::vector<CallArg> args;  // Filter, Test, Call, MethodCall arguments; list items; dict values
  std::vector<ExprPtr> keys;  // DictLiteral keys

  explicit TemplateExpr(Kind k) : kind(k) {}
};

struct TemplateNode;
using NodeList = std::vector<TemplateNode>;

struct TemplateNode {
  enum class Kind : std::uint8_t { Text, Output, For, If, Set, Break, Continue };
  struct Branch {
    ExprPtr condition;
    NodeList body;
  };

  Kind kind;
  std::string text;                  // Text; Set target ("x" or "ns.found")
  ExprPtr expr;                      // Output; For iterable; Set value
  std::vector<std::string> targets;  // For loop variables (several when unpacking)
  ExprPtr filter;                    // For: optional `if` condition
  NodeList body;                     // For body
  std::vector<Branch> branches;      // If: condition and body per if/elif
  std::optional<NodeList> else_body; // If: else body

  explicit TemplateNode(Kind k) : kind(k) {}
};

// Nesting of statements and expressions beyond this depth is a parse error:
// both the parser's recursion and the height of an expression tree (a chain
// such as "a + b + c" or "x|f|g" nests one node per operator) are bounded.
inline constexpr int kMaxNesting = 200;

// The token cursor: the lexer plus a look-ahead queue (at most two tokens
// ahead are ever looked at).
class TemplateParser {
 public:
  TemplateParser(std::string_view source, bool trim_blocks) : lexer_(source, trim_blocks) {}
  const std::optional<TemplateToken>& peek(std::size_t n = 0);
  std::optional<TemplateToken> next();
  // Takes the next token and requires the given kind.
  tarvik::Expected<void, std::string> expect(TokenKind kind);

 private:
  static constexpr std::size_t kQueue = 4;
  TemplateLexer lexer_;
  std::array<std::optional<TemplateToken>, kQueue> queue_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Parses a template with the lexer's trim_blocks on. Returns the statements
// or the parse error text.
tarvik::Expected<NodeList, std::string> parse_template(std::string_view text);

}  // namespace tarvikjinja
