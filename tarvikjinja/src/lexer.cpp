/*
 * Splits a template into tokens one call at a time, switching between two modes: plain text
 * outside tags and expression tokens inside them. next_token picks the mode from in_tag_, which an
 * opener sets and a closer clears, and both modes advance the shared cursor pos_ over src_.
 * Whitespace control is settled here, so text tokens arrive already trimmed and comments yield no
 * token. Malformed input does not throw: unknown characters are skipped, and an unterminated
 * string or comment ends the stream. The formatting functions at the top render tokens as readable
 * text.
 */
#include "tarvikjinja/lexer.hpp"

#include <charconv>
#include <cstdlib>

#include "tarvikjinja/value.hpp"
#include "unicode.hpp"

namespace tarvikjinja {

// The views point at string literals, so callers may keep them indefinitely. The switch has no
// default, which lets compilers that check enum switches flag a kind added without a name.
std::string_view token_kind_name(TokenKind k) noexcept {
  switch (k) {
    case TokenKind::Text: return "Text";
    case TokenKind::BlockStart: return "BlockStart";
    case TokenKind::BlockEnd: return "BlockEnd";
    case TokenKind::VarStart: return "VarStart";
    case TokenKind::VarEnd: return "VarEnd";
    case TokenKind::If: return "If";
    case TokenKind::Elif: return "Elif";
    case TokenKind::Else: return "Else";
    case TokenKind::EndIf: return "EndIf";
    case TokenKind::For: return "For";
    case TokenKind::In: return "In";
    case TokenKind::EndFor: return "EndFor";
    case TokenKind::And: return "And";
    case TokenKind::Or: return "Or";
    case TokenKind::Not: return "Not";
    case TokenKind::True: return "True";
    case TokenKind::False: return "False";
    case TokenKind::Set: return "Set";
    case TokenKind::Is: return "Is";
    case TokenKind::EqEq: return "EqEq";
    case TokenKind::Ne: return "Ne";
    case TokenKind::Assign: return "Assign";
    case TokenKind::Plus: return "Plus";
    case TokenKind::Minus: return "Minus";
    case TokenKind::Percent: return "Percent";
    case TokenKind::Pipe: return "Pipe";
    case TokenKind::Dot: return "Dot";
    case TokenKind::Colon: return "Colon";
    case TokenKind::Lt: return "Lt";
    case TokenKind::Gt: return "Gt";
    case TokenKind::Le: return "Le";
    case TokenKind::Ge: return "Ge";
    case TokenKind::LBracket: return "LBracket";
    case TokenKind::RBracket: return "RBracket";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Ident: return "Ident";
    case TokenKind::StringLit: return "StringLit";
    case TokenKind::IntLit: return "IntLit";
    case TokenKind::Tilde: return "Tilde";
    case TokenKind::Star: return "Star";
    case TokenKind::Slash: return "Slash";
    case TokenKind::SlashSlash: return "SlashSlash";
    case TokenKind::StarStar: return "StarStar";
    case TokenKind::LBrace: return "LBrace";
    case TokenKind::RBrace: return "RBrace";
    case TokenKind::FloatLit: return "FloatLit";
  }
  return "Unknown";
}

// Only kinds that carry a payload print one, so an integer token of 7 gives IntLit(7) while a plus
// sign gives just Plus. A new kind with a payload needs its own case, or its value is silently
// left out.
std::string TemplateToken::fmt_debug() const {
  std::string out(token_kind_name(kind));
  switch (kind) {
    case TokenKind::Text:
    case TokenKind::Ident:
    case TokenKind::StringLit:
      out += '(';
      out += debug_quote(text);
      out += ')';
      break;
    case TokenKind::IntLit:
      out += '(' + std::to_string(ival) + ')';
      break;
    case TokenKind::FloatLit:
      out += '(' + format_float(fval) + ')';
      break;
    default:
      break;
  }
  return out;
}

std::string fmt_optional_token(const std::optional<TemplateToken>& t) {
  return t ? "Some(" + t->fmt_debug() + ")" : std::string("None");
}

// Turns "\r\n" and a lone '\r' into '\n', so "a\r\nb\rc" is lexed as "a\nb\nc". When the source
// has no '\r', nothing is copied and src_ keeps viewing the caller's buffer, which must then
// outlive the lexer.
TemplateLexer::TemplateLexer(std::string_view source, bool trim_blocks) : src_(source), trim_blocks_(trim_blocks) {
  if (source.find('\r') != std::string_view::npos) {
    normalized_.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        normalized_ += '\n';
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        normalized_ += source[i];
      }
    }
    // Repointed only once the buffer is complete, because appending could still have moved its
    // storage.
    src_ = normalized_;
  }
}

// The end is sticky: after the first empty result, done_ makes later calls return empty without
// scanning again.
std::optional<TemplateToken> TemplateLexer::next_token() {
  if (done_) return std::nullopt;
  auto t = in_tag_ ? next_in_tag() : next_text();
  if (!t) done_ = true;
  return t;
}

// Removes at most one line break, and only if it is the very next thing; spaces before it keep it
// in place.
void TemplateLexer::drop_line_break() {
  if (src_.substr(pos_, 2) == "\r\n") {
    pos_ += 2;
  } else if (pos_ < src_.size() && src_[pos_] == '\n') {
    pos_ += 1;
  }
}

void TemplateLexer::skip_whitespace() {
  while (pos_ < src_.size()) {
    // Decoding advances a copy of the position, so the first non-whitespace character is left
    // unconsumed for the caller.
    std::size_t p = pos_;
    if (!uni::is_whitespace(uni::decode(src_, p))) break;
    pos_ = p;
  }
}

// Loops until there is a token to return, since comments and text trimmed down to nothing produce
// none. Text on both sides of a comment comes out as separate tokens: "a{# x #}b" gives Text a,
// then Text b.
std::optional<TemplateToken> TemplateLexer::next_text() {
  for (;;) {
    const std::string_view rest = src_.substr(pos_);
    if (rest.empty()) return std::nullopt;
    if (rest.starts_with("{#")) {
      // A comment. Its closer is searched from the opener's first character,
      // so "{#}" is a whole comment. "-#}" strips the whitespace after it.
      const auto close = rest.find("#}");
      if (close == std::string_view::npos) {
        // An unclosed comment swallows the remaining input, and the next pass then reports the
        // end.
        pos_ = src_.size();
        continue;
      }
      // The minimum of 4 keeps the opener's own dash from counting as the closer's. In "{#-#}" the
      // closer is found at 3, so nothing after it is trimmed; in "{#--#}" it is at 4 and the
      // second dash trims.
      const bool trim_after = close >= 4 && rest[close - 1] == '-';
      pos_ += close + 2;
      if (trim_after) {
        skip_whitespace();
      } else if (trim_blocks_) {
        drop_line_break();
      }
      continue;
    }
    std::size_t o = std::string_view::npos;
    // A '{' not followed by '%', '{' or '#' is ordinary text, as is one at the very end of the
    // input.
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == '{' && (rest[i + 1] == '%' || rest[i + 1] == '{' || rest[i + 1] == '#')) {
        o = i;
        break;
      }
    }
    if (o == std::string_view::npos) {
      pos_ = src_.size();
      return TemplateToken{TokenKind::Text, std::string(rest)};
    }
    if (o > 0) {
      std::string_view text = rest.substr(0, o);
      // The dash after an opener acts here, on the text before it: "a {%- if" yields "a". This
      // covers comment openers too.
      if (o + 2 < rest.size() && rest[o + 2] == '-') text = uni::strip(text, false, true);
      // Advances by the untrimmed length, so the stripped whitespace is consumed as well and the
      // opener is at the cursor on the next pass.
      pos_ += o;
      if (text.empty()) continue;
      return TemplateToken{TokenKind::Text, std::string(text)};
    }
    // A tag opener at the current position.
    // "{%-" trims the text before (done above); "{%+" only marks the tag.
    const bool dash = rest.size() > 2 && (rest[2] == '-' || (rest[1] == '%' && rest[2] == '+'));
    const bool block = rest[1] == '%';
    if (rest[1] == '#') continue;  // handled above
    pos_ += dash ? 3 : 2;
    in_tag_ = true;
    brace_depth_ = 0;
    return TemplateToken{block ? TokenKind::BlockStart : TokenKind::VarStart};
  }
}

namespace {
// ASCII digits only, which is what the number conversions below can parse.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Matches whole words and is case-sensitive, so "iffy" and "True" are both plain identifiers.
TokenKind keyword(std::string_view w) noexcept {
  if (w == "if") return TokenKind::If;
  if (w == "elif") return TokenKind::Elif;
  if (w == "else") return TokenKind::Else;
  if (w == "endif") return TokenKind::EndIf;
  if (w == "for") return TokenKind::For;
  if (w == "in") return TokenKind::In;
  if (w == "endfor") return TokenKind::EndFor;
  if (w == "and") return TokenKind::And;
  if (w == "or") return TokenKind::Or;
  if (w == "not") return TokenKind::Not;
  if (w == "true") return TokenKind::True;
  if (w == "false") return TokenKind::False;
  if (w == "set") return TokenKind::Set;
  if (w == "is") return TokenKind::Is;
  return TokenKind::Ident;
}
}  // namespace

// Tries closers first, then two-character operators, single characters, strings, numbers and
// words. Closers must lead because "-%}" would otherwise split into Minus, Percent and RBrace.
std::optional<TemplateToken> TemplateLexer::next_in_tag() {
  for (;;) {
    skip_whitespace();
    if (pos_ >= src_.size()) return std::nullopt;
    const std::string_view rest = src_.substr(pos_);
    auto simple = [&](TokenKind k, std::size_t len) {
      pos_ += len;
      return TemplateToken{k};
    };
    // Closers. Inside a dict literal's braces "}}" closes braces, not the tag.
    if (brace_depth_ == 0) {
      if (rest.starts_with("-%}")) {
        pos_ += 3;
        in_tag_ = false;
        // Strips all following whitespace, including several line breaks, whereas trim_blocks_
        // drops one at most.
        skip_whitespace();
        return TemplateToken{TokenKind::BlockEnd};
      }
      if (rest.starts_with("+%}")) {  // a block end that keeps the line break after it
        pos_ += 3;
        in_tag_ = false;
        return TemplateToken{TokenKind::BlockEnd};
      }
      if (rest.starts_with("%}")) {
        pos_ += 2;
        in_tag_ = false;
        if (trim_blocks_) drop_line_break();
        return TemplateToken{TokenKind::BlockEnd};
      }
      if (rest.starts_with("-}}")) {
        pos_ += 3;
        in_tag_ = false;
        skip_whitespace();
        return TemplateToken{TokenKind::VarEnd};
      }
      if (rest.starts_with("}}")) {
        pos_ += 2;
        in_tag_ = false;
        return TemplateToken{TokenKind::VarEnd};
      }
    }
    const char c = rest[0];
    const char n = rest.size() > 1 ? rest[1] : '\0';
    // Two-character operators go before the switch; otherwise "<=" would come out as Lt followed
    // by Assign.
    if (c == '=' && n == '=') return simple(TokenKind::EqEq, 2);
    if (c == '!' && n == '=') return simple(TokenKind::Ne, 2);
    if (c == '<' && n == '=') return simple(TokenKind::Le, 2);
    if (c == '>' && n == '=') return simple(TokenKind::Ge, 2);
    if (c == '*' && n == '*') return simple(TokenKind::StarStar, 2);
    if (c == '/' && n == '/') return simple(TokenKind::SlashSlash, 2);
    switch (c) {
      case '+': return simple(TokenKind::Plus, 1);
      case '-': return simple(TokenKind::Minus, 1);
      case '|': return simple(TokenKind::Pipe, 1);
      case '.': return simple(TokenKind::Dot, 1);
      case '[': return simple(TokenKind::LBracket, 1);
      case ']': return simple(TokenKind::RBracket, 1);
      case '(': return simple(TokenKind::LParen, 1);
      case ')': return simple(TokenKind::RParen, 1);
      case ',': return simple(TokenKind::Comma, 1);
      case '%': return simple(TokenKind::Percent, 1);
      case ':': return simple(TokenKind::Colon, 1);
      case '<': return simple(TokenKind::Lt, 1);
      case '>': return simple(TokenKind::Gt, 1);
      case '=': return simple(TokenKind::Assign, 1);
      case '~': return simple(TokenKind::Tilde, 1);
      case '*': return simple(TokenKind::Star, 1);
      case '/': return simple(TokenKind::Slash, 1);
      case '{':
        ++brace_depth_;
        return simple(TokenKind::LBrace, 1);
      case '}':
        // A stray '}' still gives a token but leaves the depth at zero, since any other value
        // would stop closers from being recognised.
        if (brace_depth_ > 0) --brace_depth_;
        return simple(TokenKind::RBrace, 1);
      default: break;
    }
    if (c == '\'' || c == '"') {
      // Works byte by byte, which is fine for UTF-8 because quote and backslash bytes never occur
      // inside a multi-byte character. The other quote style needs no escape.
      std::string value;
      std::size_t p = pos_ + 1;
      for (;;) {
        if (p >= src_.size()) return std::nullopt;  // unterminated: the stream ends here
        const char ch = src_[p];
        if (ch == c) break;
        if (ch == '\\') {
          if (p + 1 >= src_.size()) return std::nullopt;
          const char e = src_[p + 1];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            // Any other escaped character stands for itself, which covers quotes and backslashes;
            // "\d" becomes "d".
            default: value += e; break;
          }
          p += 2;
          continue;
        }
        value += ch;
        ++p;
      }
      pos_ = p + 1;
      return TemplateToken{TokenKind::StringLit, std::move(value)};
    }
    if (is_digit(c)) {
      // Here e marks the end of the integer digits and f the end of the whole literal. For "1.5e3"
      // e is 1 and f ends at 5, giving the float 1500.
      std::size_t e = 0;
      while (e < rest.size() && is_digit(rest[e])) ++e;
      std::size_t f = e;
      bool is_float = false;
      // A digit must follow the dot, so "1.foo" is the integer 1, then Dot, then an identifier.
      if (f + 1 < rest.size() && rest[f] == '.' && is_digit(rest[f + 1])) {
        is_float = true;
        ++f;
        while (f < rest.size() && is_digit(rest[f])) ++f;
      }
      if (f < rest.size() && (rest[f] == 'e' || rest[f] == 'E')) {
        // The exponent is scanned with a separate index and accepted only if it has digits. "1e5"
        // is a float, but "1e" gives the integer 1 and leaves "e" to become an identifier.
        std::size_t g = f + 1;
        if (g < rest.size() && (rest[g] == '+' || rest[g] == '-')) ++g;
        if (g < rest.size() && is_digit(rest[g])) {
          while (g < rest.size() && is_digit(rest[g])) ++g;
          is_float = true;
          f = g;
        }
      }
      if (is_float) {
        TemplateToken t{TokenKind::FloatLit};
        // The copy supplies the terminating null that strtod needs, as a view has none.
        t.fval = std::strtod(std::string(rest.substr(0, f)).c_str(), nullptr);
        pos_ += f;
        return t;
      }
      TemplateToken t{TokenKind::IntLit};
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + e, v);
      t.ival = ec == std::errc() ? v : 0;  // out of range reads as 0
      pos_ += e;
      return t;
    }
    std::size_t p = pos_;
    // Decoding moves p past the character, so p serves both as the start of the rest of a word and
    // as the position to resume from when the character is skipped.
    const char32_t cp = uni::decode(src_, p);
    if (cp == '_' || uni::is_alpha(cp)) {
      std::size_t end = p;
      while (end < src_.size()) {
        std::size_t q = end;
        const char32_t d = uni::decode(src_, q);
        if (d != '_' && !uni::is_alnum(d)) break;
        end = q;
      }
      std::string word(src_.substr(pos_, end - pos_));
      pos_ = end;
      const TokenKind k = keyword(word);
      if (k == TokenKind::Ident) return TemplateToken{TokenKind::Ident, std::move(word)};
      return TemplateToken{k};
    }
    pos_ = p;  // an unrecognised character is skipped
  }
}

}  // namespace tarvikjinja
