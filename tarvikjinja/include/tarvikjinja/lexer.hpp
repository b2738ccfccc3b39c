// Template lexer: turns template text into tokens on demand.
//
// Text mode runs between tags; tag mode runs inside "{% ... %}" and
// "{{ ... }}". Comments ("{# ... #}") and the whitespace-control markers
// ("{%-", "-%}", "{{-", "-}}", "{#-", "-#}") are handled here, so the parser
// never sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvikjinja {

// Token kinds. Codes 0 to 39 are fixed; the operators and literals that real
// chat templates need beyond them were appended.
enum class TokenKind : std::uint8_t {
  Text = 0,
  BlockStart,
  BlockEnd,
  VarStart,
  VarEnd,
  If,
  Elif,
  Else,
  EndIf,
  For,
  In,
  EndFor,
  And,
  Or,
  Not,
  True,
  False,
  Set,
  Is,
  EqEq,
  Ne,
  Assign,
  Plus,
  Minus,
  Percent,
  Pipe,
  Dot,
  Colon,
  Lt,
  Gt,
  Le,
  Ge,
  LBracket,
  RBracket,
  LParen,
  RParen,
  Comma,
  Ident,
  StringLit,
  IntLit = 39,
  // Extensions.
  Tilde = 40,   // "~"
  Star,         // "*"
  Slash,        // "/"
  SlashSlash,   // "//"
  StarStar,     // "**"
  LBrace,       // "{"
  RBrace,       // "}"
  FloatLit,     // digits "." digits, optional exponent
};

struct TemplateToken {
  TemplateToken() = default;
  explicit TemplateToken(TokenKind k, std::string t = {}) : kind(k), text(std::move(t)) {}

  TokenKind kind = TokenKind::Text;
  std::string text;       // Text, Ident, StringLit
  std::int64_t ival = 0;  // IntLit
  double fval = 0;        // FloatLit

  // The token's textual form: BlockEnd, Ident("message"), IntLit(3).
  std::string fmt_debug() const;
  bool is(TokenKind k) const noexcept { return kind == k; }
  bool is_ident(std::string_view word) const noexcept { return kind == TokenKind::Ident && text == word; }
};

// The name of a kind as it appears in token forms ("BlockEnd").
std::string_view token_kind_name(TokenKind k) noexcept;

// "Some(<form>)" for a token, "None" for the end of input.
std::string fmt_optional_token(const std::optional<TemplateToken>& t);

class TemplateLexer {
 public:
  // The source must outlive the lexer. With `trim_blocks`, one line break
  // right after "%}" (and after a comment's "#}") is dropped. Line breaks of
  // the template ("\r\n", "\r") read as "\n", as the reference does.
  TemplateLexer(std::string_view source, bool trim_blocks);
  TemplateLexer(const TemplateLexer&) = delete;
  TemplateLexer& operator=(const TemplateLexer&) = delete;

  // The next token, or none when the stream is over (end of input, or an
  // unterminated string literal). Stays none once it was none.
  std::optional<TemplateToken> next_token();

 private:
  std::optional<TemplateToken> next_text();
  std::optional<TemplateToken> next_in_tag();
  void drop_line_break();
  void skip_whitespace();

  std::string normalized_;  // the source with its line breaks normalised, when it had "\r"
  std::string_view src_;
  std::size_t pos_ = 0;
  bool in_tag_ = false;
  bool trim_blocks_;
  bool trim_next_ = false;
  bool done_ = false;
  int brace_depth_ = 0;  // open "{" of dict literals inside the current tag
};

}  // namespace tarvikjinja
