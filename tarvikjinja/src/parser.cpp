/*
 * Turns template text into a tree of statement and expression nodes by recursive descent. Tokens
 * come from the lexer on demand through a ring buffer that allows lookahead. parse_nodes collects
 * statements and hands if, for and set blocks to their own methods, which call back into it for
 * bodies and into parse_expression for expressions. The expression methods run from loosest to
 * tightest binding, and a node with children passes through seal once they are in place. A depth
 * counter bounds recursion and a height bounds finished trees; the first error ends the parse and
 * is returned as text.
 */
#include "tarvikjinja/parser.hpp"

#include <algorithm>
#include <utility>

namespace tarvikjinja {

using tarvik::unexpected;
template <class T>
using PResult = tarvik::Expected<T, std::string>;

// Fills the ring until token n is queued. n must stay below kQueue, or the write would wrap onto a
// token not yet consumed. End of input is queued as an empty optional and counts as an entry like
// a real token. The returned reference points into the ring, so it is only good until that slot is
// consumed or refilled.
const std::optional<TemplateToken>& TemplateParser::peek(std::size_t n) {
  while (size_ <= n) {
    queue_[(head_ + size_) % kQueue] = lexer_.next_token();
    ++size_;
  }
  return queue_[(head_ + n) % kQueue];
}

std::optional<TemplateToken> TemplateParser::next() {
  if (size_ > 0) {
    // Moving out leaves the slot holding a hollow token, so text reached through an earlier peek
    // reference must be read before this call.
    auto t = std::move(queue_[head_]);
    head_ = (head_ + 1) % kQueue;
    --size_;
    return t;
  }
  return lexer_.next_token();
}

// Consumes the token even when it is the wrong kind. Nothing is put back, which is fine because
// callers give up on the first error.
tarvik::Expected<void, std::string> TemplateParser::expect(TokenKind kind) {
  auto t = next();
  if (!t) return unexpected("Expected " + std::string(token_kind_name(kind)) + ", got EOF");
  if (t->kind != kind) return unexpected("Expected " + std::string(token_kind_name(kind)) + ", got " + t->fmt_debug());
  return {};
}

namespace {

ExprPtr make(TemplateExpr::Kind k) { return std::make_unique<TemplateExpr>(k); }

// Meant for the token right after a BlockStart: these keywords close or continue a block that some
// caller opened, so they are not statements themselves.
bool is_end_tag(const std::optional<TemplateToken>& t) {
  return t && (t->is(TokenKind::Elif) || t->is(TokenKind::Else) || t->is(TokenKind::EndIf) ||
               t->is(TokenKind::EndFor));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text, true) {}

  PResult<NodeList> parse_top() {
    auto nodes = TARVIK_TRY(parse_nodes());
    // parse_nodes leaves an end tag unread for the method that opened the block; at the top level
    // no block is open, so the tag is an error. A true is_end_tag also means peek(1) holds a
    // token, which makes the dereference below valid.
    if (p_.peek(0) && p_.peek(0)->is(TokenKind::BlockStart) && is_end_tag(p_.peek(1))) {
      return unexpected("Unexpected tag outside of an if or for block: " + p_.peek(1)->fmt_debug());
    }
    return nodes;
  }

 private:
  // Guards recursion depth for statements and expressions alike.
  struct DepthGuard {
    // A reference to the parser's own counter, so the destructor undoes the increment on every way
    // out, early error returns included.
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  };
  // Called just after a DepthGuard is built, so the current level is already counted. One pair of
  // parentheses costs three levels (parse_expression, parse_not, parse_unary): in "{{ ((x)) }}"
  // the x is read at depth 10, one for parse_nodes plus three times three.
  std::optional<std::string> too_deep() const {
    if (depth_ > kMaxNesting) return std::string("Template nesting is too deep");
    return std::nullopt;
  }

  // Completes a node whose children are in place: its height is one more
  // than its tallest child's. The loops that build chains ("a + b + c",
  // "x|f|g", "x.a.b") nest one node per step without recursing, so this is
  // where such a chain is refused: before it is tall enough to overflow the
  // stack of a render or of its own destruction.
  static PResult<ExprPtr> seal(ExprPtr e) {
    // Absent children are skipped, such as a missing else value or slice bound. In "a + b + c" the
    // node for a + b ends up one higher than its leaves and the outer sum two higher.
    int h = 0;
    auto child = [&h](const ExprPtr& c) {
      if (c) h = std::max<int>(h, c->height);
    };
    child(e->a);
    child(e->b);
    child(e->c);
    child(e->d);
    for (const auto& arg : e->args) child(arg.value);
    for (const auto& key : e->keys) child(key);
    // Refusing here keeps h + 1 at or below kMaxNesting, so the narrowing cast below depends on
    // that limit fitting in 16 bits.
    if (h >= kMaxNesting) return unexpected(std::string("Template nesting is too deep"));
    e->height = static_cast<std::uint16_t>(h + 1);
    return e;
  }

  const std::optional<TemplateToken>& peek(std::size_t n = 0) { return p_.peek(n); }
  bool peek_is(TokenKind k, std::size_t n = 0) { return peek(n) && peek(n)->is(k); }
  // Consumes the token only on a match; on false the queue position is unchanged, so callers can
  // try one kind after another.
  bool skip_if(TokenKind k) {
    if (!peek_is(k)) return false;
    p_.next();
    return true;
  }

  // Reads statements until the input ends or a token appears that cannot start one. When it stops
  // at a closing tag, both the BlockStart and the keyword are still queued, because parse_if and
  // parse_for look at them to decide what comes next.
  PResult<NodeList> parse_nodes() {
    DepthGuard g(depth_);
    if (auto e = too_deep()) return unexpected(*e);
    NodeList out;
    for (;;) {
      const auto& t = peek(0);
      if (!t) return out;
      if (t->is(TokenKind::BlockStart)) {
        const auto& t1 = peek(1);
        // This must be tested before the BlockStart is consumed further down, or the enclosing
        // block could no longer see its own end tag.
        if (is_end_tag(t1)) return out;
        if (t1 && t1->kind == TokenKind::Ident &&
            (t1->text == "endmacro" || t1->text == "endset" || t1->text == "endfilter")) {
          return out;
        }
      }
      if (t->is(TokenKind::Text)) {
        TemplateNode n(TemplateNode::Kind::Text);
        n.text = std::move(p_.next()->text);
        out.push_back(std::move(n));
        continue;
      }
      if (t->is(TokenKind::VarStart)) {
        p_.next();
        TemplateNode n(TemplateNode::Kind::Output);
        n.expr = TARVIK_TRY(parse_expression());
        TARVIK_TRY_VOID(p_.expect(TokenKind::VarEnd));
        out.push_back(std::move(n));
        continue;
      }
      if (t->is(TokenKind::BlockStart)) {
        p_.next();
        // The keyword is only peeked at here, since parse_if, parse_for and parse_set each begin
        // by expecting it themselves.
        const auto& kw = peek(0);
        if (!kw) return unexpected(std::string("Unexpected EOF inside block start"));
        if (kw->is(TokenKind::If)) {
          out.push_back(TARVIK_TRY(parse_if()));
        } else if (kw->is(TokenKind::For)) {
          out.push_back(TARVIK_TRY(parse_for()));
        } else if (kw->is(TokenKind::Set)) {
          out.push_back(TARVIK_TRY(parse_set()));
        } else if (kw->is_ident("break") || kw->is_ident("continue")) {
          // Saved now because kw refers to the queue slot that next() empties a few lines below.
          const bool brk = kw->text == "break";
          // The count covers enclosing for bodies only, so a break inside an if is accepted as
          // long as a for surrounds that if.
          if (loop_depth_ == 0) {
            return unexpected(std::string(brk ? "'break'" : "'continue'") + " outside of a for loop");
          }
          p_.next();
          TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
          out.emplace_back(brk ? TemplateNode::Kind::Break : TemplateNode::Kind::Continue);
        } else {
          return unexpected("Unexpected tag inside block: " + kw->fmt_debug());
        }
        continue;
      }
      return out;
    }
  }

  // Branches are stored in source order, the if first and then each elif, while the else body is
  // kept apart. Every body is read by parse_nodes, which stops in front of the tag that the loop
  // below examines.
  PResult<TemplateNode> parse_if() {
    TARVIK_TRY_VOID(p_.expect(TokenKind::If));
    TemplateNode node(TemplateNode::Kind::If);
    {
      TemplateNode::Branch b;
      b.condition = TARVIK_TRY(parse_expression());
      TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
      b.body = TARVIK_TRY(parse_nodes());
      node.branches.push_back(std::move(b));
    }
    for (;;) {
      const auto& t = peek(0);
      if (!t) return unexpected(std::string("Unexpected EOF parsing if block"));
      if (!t->is(TokenKind::BlockStart)) {
        return unexpected("Expected tag start for control flow, got " + fmt_optional_token(t));
      }
      const auto& t1 = peek(1);
      if (t1 && t1->is(TokenKind::Elif)) {
        // Two tokens go: the BlockStart and the keyword. The references t and t1 must not be used
        // after this.
        p_.next();
        p_.next();
        TemplateNode::Branch b;
        b.condition = TARVIK_TRY(parse_expression());
        TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
        b.body = TARVIK_TRY(parse_nodes());
        node.branches.push_back(std::move(b));
        continue;
      }
      if (t1 && t1->is(TokenKind::Else)) {
        p_.next();
        p_.next();
        TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
        node.else_body = TARVIK_TRY(parse_nodes());
        // After else only endif is accepted, so a later elif or second else fails at the EndIf
        // check.
        TARVIK_TRY_VOID(p_.expect(TokenKind::BlockStart));
        TARVIK_TRY_VOID(p_.expect(TokenKind::EndIf));
        TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
        return node;
      }
      if (t1 && t1->is(TokenKind::EndIf)) {
        p_.next();
        p_.next();
        TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
        return node;
      }
      // Reached when the body was stopped by a tag belonging to something else, for example an
      // endfor inside an open if.
      return unexpected("Expected elif, else, or endif, got " + fmt_optional_token(t1));
    }
  }

  PResult<TemplateNode> parse_for() {
    TARVIK_TRY_VOID(p_.expect(TokenKind::For));
    TemplateNode node(TemplateNode::Kind::For);
    // Targets: "x", "k, v" or "(k, v)".
    const bool paren = skip_if(TokenKind::LParen);
    for (;;) {
      // Targets are read as bare tokens, not as expressions, because an expression parser would
      // take "x in xs" as a membership test and swallow the in.
      auto t = p_.next();
      if (!t || !t->is(TokenKind::Ident)) {
        return unexpected("Expected identifier for loop target, got " + fmt_optional_token(t));
      }
      node.targets.push_back(std::move(t->text));
      if (!skip_if(TokenKind::Comma)) break;
      // A trailing comma is accepted only within parentheses: "(k, v,)" passes, while "k, v, in"
      // fails because the next turn wants an identifier.
      if (paren && peek_is(TokenKind::RParen)) break;
    }
    if (paren) TARVIK_TRY_VOID(p_.expect(TokenKind::RParen));
    TARVIK_TRY_VOID(p_.expect(TokenKind::In));
    // parse_or and not parse_expression, which would read the loop filter as a conditional. In
    // "for x in xs if x > 0" this call returns xs and stops at the if, and the next line takes x >
    // 0 as the filter.
    node.expr = TARVIK_TRY(parse_or());
    if (skip_if(TokenKind::If)) node.filter = TARVIK_TRY(parse_expression());
    TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
    ++loop_depth_;
    // The result is checked by hand after the decrement; TARVIK_TRY here would return early on an
    // error and leave loop_depth_ one too high.
    auto body = parse_nodes();
    --loop_depth_;
    if (!body) return unexpected(std::move(body).error());
    node.body = std::move(body).value();
    TARVIK_TRY_VOID(p_.expect(TokenKind::BlockStart));
    // An else, elif or endif also stops parse_nodes, but only endfor gets past this point.
    TARVIK_TRY_VOID(p_.expect(TokenKind::EndFor));
    TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
    return node;
  }

  PResult<TemplateNode> parse_set() {
    TARVIK_TRY_VOID(p_.expect(TokenKind::Set));
    TemplateNode node(TemplateNode::Kind::Set);
    auto t = p_.next();
    if (!t || !t->is(TokenKind::Ident)) {
      return unexpected("Expected identifier after 'set', got " + fmt_optional_token(t));
    }
    node.text = std::move(t->text);
    // A dotted target is joined into one string, so "set ns.count = 1" gives the node the text
    // "ns.count". Whoever uses the node has to split it again.
    while (skip_if(TokenKind::Dot)) {
      auto a = p_.next();
      if (!a || !a->is(TokenKind::Ident)) {
        return unexpected("Expected ident after '.' in set, got " + fmt_optional_token(a));
      }
      node.text += '.';
      node.text += a->text;
    }
    TARVIK_TRY_VOID(p_.expect(TokenKind::Assign));
    node.expr = TARVIK_TRY(parse_expression());
    TARVIK_TRY_VOID(p_.expect(TokenKind::BlockEnd));
    return node;
  }

  // Level 1: "a if c else b"; the else value may itself be conditional.
  PResult<ExprPtr> parse_expression() {
    DepthGuard g(depth_);
    if (auto e = too_deep()) return unexpected(*e);
    auto value = TARVIK_TRY(parse_or());
    while (skip_if(TokenKind::If)) {
      auto cond = make(TemplateExpr::Kind::Conditional);
      // Slot order matters to readers of the tree: a is the condition, b the value when it holds,
      // c the else value or null.
      cond->b = std::move(value);
      cond->a = TARVIK_TRY(parse_or());
      // Without else, the value is undefined when the condition is false.
      if (skip_if(TokenKind::Else)) cond->c = TARVIK_TRY(parse_expression());
      value = TARVIK_TRY(seal(std::move(cond)));
    }
    return value;
  }

  // Takes ownership of both operands; the operator loops feed the result back in as the next left
  // operand, which makes those operators group to the left.
  static PResult<ExprPtr> binop(BinOpKind op, ExprPtr l, ExprPtr r) {
    auto e = make(TemplateExpr::Kind::BinOp);
    e->op = op;
    e->a = std::move(l);
    e->b = std::move(r);
    return seal(std::move(e));
  }

  // Each level parses its operands with the next tighter one, so "a or b and c" becomes Or(a,
  // And(b, c)), and "a or b or c" becomes Or(Or(a, b), c).
  PResult<ExprPtr> parse_or() {
    auto l = TARVIK_TRY(parse_and());
    while (skip_if(TokenKind::Or)) {
      auto r = TARVIK_TRY(parse_and());
      l = TARVIK_TRY(binop(BinOpKind::Or, std::move(l), std::move(r)));
    }
    return l;
  }

  PResult<ExprPtr> parse_and() {
    auto l = TARVIK_TRY(parse_not());
    while (skip_if(TokenKind::And)) {
      auto r = TARVIK_TRY(parse_not());
      l = TARVIK_TRY(binop(BinOpKind::And, std::move(l), std::move(r)));
    }
    return l;
  }

  PResult<ExprPtr> parse_not() {
    DepthGuard g(depth_);
    if (auto e = too_deep()) return unexpected(*e);
    // A not directly followed by in is a prefix operator. Its operand is parsed by parse_not
    // again, so it covers a whole comparison: "not a == b" is Not(Eq(a, b)), and "not not a"
    // nests.
    if (peek_is(TokenKind::Not) && !peek_is(TokenKind::In, 1)) {
      p_.next();
      auto n = make(TemplateExpr::Kind::Not);
      n->a = TARVIK_TRY(parse_not());
      return seal(std::move(n));
    }
    return parse_comparison();
  }

  // Comparisons fold to the left like the other operators, so "1 < 2 < 3" is built as Lt(Lt(1, 2),
  // 3).
  PResult<ExprPtr> parse_comparison() {
    auto l = TARVIK_TRY(parse_additive());
    for (;;) {
      const auto& t = peek(0);
      if (!t) return l;
      BinOpKind op;
      switch (t->kind) {
        case TokenKind::EqEq: op = BinOpKind::Eq; break;
        case TokenKind::Ne: op = BinOpKind::Ne; break;
        case TokenKind::Lt: op = BinOpKind::Lt; break;
        case TokenKind::Gt: op = BinOpKind::Gt; break;
        case TokenKind::Le: op = BinOpKind::Le; break;
        case TokenKind::Ge: op = BinOpKind::Ge; break;
        case TokenKind::In: op = BinOpKind::In; break;
        case TokenKind::Not:
          // Without a following in, the not is no operator at this place, and it is left queued
          // for the caller.
          if (!peek_is(TokenKind::In, 1)) return l;
          // Drops the not; the shared next() after the switch then drops the in, so both spellings
          // leave the right operand at the front.
          p_.next();
          op = BinOpKind::NotIn;
          break;
        default: return l;
      }
      p_.next();
      auto r = TARVIK_TRY(parse_additive());
      l = TARVIK_TRY(binop(op, std::move(l), std::move(r)));
    }
  }

  PResult<ExprPtr> parse_additive() {
    auto l = TARVIK_TRY(parse_concat());
    for (;;) {
      BinOpKind op;
      if (skip_if(TokenKind::Plus)) {
        op = BinOpKind::Add;
      } else if (skip_if(TokenKind::Minus)) {
        op = BinOpKind::Sub;
      } else {
        return l;
      }
      auto r = TARVIK_TRY(parse_concat());
      l = TARVIK_TRY(binop(op, std::move(l), std::move(r)));
    }
  }

  // Concatenation binds tighter than plus and minus but looser than multiplication: "a ~ b + c" is
  // Add(Concat(a, b), c).
  PResult<ExprPtr> parse_concat() {
    auto l = TARVIK_TRY(parse_multiplicative());
    while (skip_if(TokenKind::Tilde)) {
      auto r = TARVIK_TRY(parse_multiplicative());
      l = TARVIK_TRY(binop(BinOpKind::Concat, std::move(l), std::move(r)));
    }
    return l;
  }

  PResult<ExprPtr> parse_multiplicative() {
    auto l = TARVIK_TRY(parse_pow());
    for (;;) {
      BinOpKind op;
      if (peek_is(TokenKind::Percent)) {
        op = BinOpKind::Mod;
      } else if (peek_is(TokenKind::Star)) {
        op = BinOpKind::Mul;
      } else if (peek_is(TokenKind::Slash)) {
        op = BinOpKind::Div;
      } else if (peek_is(TokenKind::SlashSlash)) {
        op = BinOpKind::FloorDiv;
      } else {
        return l;
      }
      p_.next();
      auto r = TARVIK_TRY(parse_pow());
      l = TARVIK_TRY(binop(op, std::move(l), std::move(r)));
    }
  }

  // Powers group to the left too, so "2 ** 3 ** 2" is Pow(Pow(2, 3), 2), numerically 64 and not
  // 512. The sign belongs to the operand: "-x ** 2" is Pow(Neg(x), 2).
  PResult<ExprPtr> parse_pow() {
    auto l = TARVIK_TRY(parse_unary(true));
    while (skip_if(TokenKind::StarStar)) {
      auto r = TARVIK_TRY(parse_unary(true));
      l = TARVIK_TRY(binop(BinOpKind::Pow, std::move(l), std::move(r)));
    }
    return l;
  }

  // with_filter is false for the operand of a sign, which leaves the filters to the outer call.
  // "-x|abs" therefore becomes the filter applied to Neg(x), not the negation of a filtered x.
  PResult<ExprPtr> parse_unary(bool with_filter) {
    DepthGuard g(depth_);
    if (auto e = too_deep()) return unexpected(*e);
    ExprPtr node;
    if (peek_is(TokenKind::Minus)) {
      p_.next();
      if (peek_is(TokenKind::IntLit)) {
        // A negative integer literal; the value wraps for the most negative one.
        node = make(TemplateExpr::Kind::IntLiteral);
        // Subtracting as unsigned avoids signed overflow, which is undefined. For 5 the difference
        // is 18446744073709551611, which converts back to -5.
        node->ival = static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(p_.next()->ival));
        // The sign is already part of the literal here, so a postfix applies to the negative
        // number; with other operands, as in "-x.y", the postfix binds first and the result is
        // negated.
        node = TARVIK_TRY(parse_postfix(std::move(node)));
      } else {
        node = make(TemplateExpr::Kind::Neg);
        node->a = TARVIK_TRY(parse_unary(false));
        node = TARVIK_TRY(seal(std::move(node)));
      }
    } else if (peek_is(TokenKind::Plus)) {
      p_.next();
      node = make(TemplateExpr::Kind::Pos);
      node->a = TARVIK_TRY(parse_unary(false));
      node = TARVIK_TRY(seal(std::move(node)));
    } else {
      node = TARVIK_TRY(parse_primary());
      node = TARVIK_TRY(parse_postfix(std::move(node)));
    }
    if (with_filter) node = TARVIK_TRY(parse_filters(std::move(node)));
    return node;
  }

  PResult<ExprPtr> parse_primary() {
    // Taken by value, so its text can be moved into a node after further tokens have been read.
    auto t = p_.next();
    if (!t) return unexpected(std::string("Expected expression, got None"));
    switch (t->kind) {
      case TokenKind::LParen: {
        if (skip_if(TokenKind::RParen)) return make(TemplateExpr::Kind::ListLiteral);
        // Plain parentheses leave no node of their own: "(a)" returns the tree of a. Only a comma
        // turns the group into a list, so "(a,)" is a list of one.
        auto e = TARVIK_TRY(parse_expression());
        if (peek_is(TokenKind::Comma)) {
          // A tuple: kept as a list.
          auto list = make(TemplateExpr::Kind::ListLiteral);
          list->args.push_back(CallArg{std::nullopt, std::move(e)});
          while (skip_if(TokenKind::Comma)) {
            if (peek_is(TokenKind::RParen)) break;
            list->args.push_back(CallArg{std::nullopt, TARVIK_TRY(parse_expression())});
          }
          e = TARVIK_TRY(seal(std::move(list)));
        }
        TARVIK_TRY_VOID(p_.expect(TokenKind::RParen));
        return e;
      }
      case TokenKind::LBracket: {
        auto list = make(TemplateExpr::Kind::ListLiteral);
        // Looking for the bracket on each turn allows both "[]" and a trailing comma. If a comma
        // is missing, as in "[1 2]", the loop ends and the expect below reports it; at end of
        // input parse_expression fails.
        while (!peek_is(TokenKind::RBracket)) {
          list->args.push_back(CallArg{std::nullopt, TARVIK_TRY(parse_expression())});
          if (!skip_if(TokenKind::Comma)) break;
        }
        TARVIK_TRY_VOID(p_.expect(TokenKind::RBracket));
        return seal(std::move(list));
      }
      case TokenKind::LBrace: {
        auto dict = make(TemplateExpr::Kind::DictLiteral);
        while (!peek_is(TokenKind::RBrace)) {
          // keys and args run in parallel: keys[i] belongs to args[i]. Repeated keys are all kept,
          // in source order.
          dict->keys.push_back(TARVIK_TRY(parse_expression()));
          TARVIK_TRY_VOID(p_.expect(TokenKind::Colon));
          dict->args.push_back(CallArg{std::nullopt, TARVIK_TRY(parse_expression())});
          if (!skip_if(TokenKind::Comma)) break;
        }
        TARVIK_TRY_VOID(p_.expect(TokenKind::RBrace));
        return seal(std::move(dict));
      }
      case TokenKind::Ident: {
        // The call form is tested before the constant names, so a name followed by "(" becomes a
        // Call whatever it spells.
        if (peek_is(TokenKind::LParen)) {
          p_.next();
          auto call = make(TemplateExpr::Kind::Call);
          call->name = std::move(t->text);
          call->args = TARVIK_TRY(parse_call_args());
          TARVIK_TRY_VOID(p_.expect(TokenKind::RParen));
          return seal(std::move(call));
        }
        // These spellings are matched here when they arrive as identifiers; the True and False
        // token kinds are handled further down.
        if (t->text == "True" || t->text == "False") {
          auto b = make(TemplateExpr::Kind::BoolLiteral);
          b->flag = t->text == "True";
          return b;
        }
        if (t->text == "none" || t->text == "None") return make(TemplateExpr::Kind::NullLiteral);
        auto v = make(TemplateExpr::Kind::Variable);
        v->name = std::move(t->text);
        return v;
      }
      case TokenKind::StringLit: {
        auto s = make(TemplateExpr::Kind::StringLiteral);
        s->name = std::move(t->text);
        // Adjacent string literals are one string.
        while (peek_is(TokenKind::StringLit)) s->name += p_.next()->text;
        return s;
      }
      case TokenKind::IntLit: {
        auto i = make(TemplateExpr::Kind::IntLiteral);
        i->ival = t->ival;
        return i;
      }
      case TokenKind::FloatLit: {
        auto f = make(TemplateExpr::Kind::FloatLiteral);
        f->fval = t->fval;
        return f;
      }
      case TokenKind::True:
      case TokenKind::False: {
        auto b = make(TemplateExpr::Kind::BoolLiteral);
        b->flag = t->is(TokenKind::True);
        return b;
      }
      default:
        return unexpected("Expected expression, got " + fmt_optional_token(t));
    }
  }

  // Each step wraps what was built so far, so "a.b[0].c()" becomes a MethodCall of c on an Index
  // on an Attribute on a. Whatever is not a dot or an opening bracket ends the chain and stays
  // queued.
  PResult<ExprPtr> parse_postfix(ExprPtr node) {
    for (;;) {
      if (skip_if(TokenKind::Dot)) {
        auto t = p_.next();
        // Words that have their own token kind, such as in or if, are not Ident and so cannot
        // follow the dot.
        if (!t || !t->is(TokenKind::Ident)) {
          return unexpected("Expected identifier after '.', got " + fmt_optional_token(t));
        }
        if (skip_if(TokenKind::LParen)) {
          auto m = make(TemplateExpr::Kind::MethodCall);
          m->name = std::move(t->text);
          m->a = std::move(node);
          m->args = TARVIK_TRY(parse_call_args());
          TARVIK_TRY_VOID(p_.expect(TokenKind::RParen));
          node = TARVIK_TRY(seal(std::move(m)));
        } else {
          auto a = make(TemplateExpr::Kind::Attribute);
          a->name = std::move(t->text);
          a->a = std::move(node);
          node = TARVIK_TRY(seal(std::move(a)));
        }
      } else if (skip_if(TokenKind::LBracket)) {
        node = TARVIK_TRY(parse_subscript(std::move(node)));
      } else {
        return node;
      }
    }
  }

  // After "[": an index or a slice with optional start, end and step.
  PResult<ExprPtr> parse_subscript(ExprPtr base) {
    // The number of colons seen picks the slot to fill: "[1:2:3]" fills all three, and "[::2]"
    // only the last, leaving start and end null.
    ExprPtr parts[3];
    int colons = 0;
    for (;;) {
      if (peek_is(TokenKind::Colon)) {
        // Keeps the index into parts at 2 or less; a third colon is left for the expect to report.
        if (colons == 2) break;
        p_.next();
        ++colons;
        continue;
      }
      if (peek_is(TokenKind::RBracket)) break;
      // The slot is already filled, so two expressions stand side by side without a colon, and the
      // expect below rejects them.
      if (parts[colons]) break;
      parts[colons] = TARVIK_TRY(parse_expression());
    }
    TARVIK_TRY_VOID(p_.expect(TokenKind::RBracket));
    // A single colon is enough to make a slice, so "[:]" is a Slice with three null bounds, while
    // "[]" is an error.
    if (colons == 0) {
      if (!parts[0]) return unexpected(std::string("Expected expression, got Some(RBracket)"));
      auto i = make(TemplateExpr::Kind::Index);
      i->a = std::move(base);
      i->b = std::move(parts[0]);
      return seal(std::move(i));
    }
    auto s = make(TemplateExpr::Kind::Slice);
    s->a = std::move(base);
    s->b = std::move(parts[0]);
    s->c = std::move(parts[1]);
    s->d = std::move(parts[2]);
    return seal(std::move(s));
  }

  // Filters and tests after a unary operand: "x | f(args)", "x is [not] t args".
  PResult<ExprPtr> parse_filters(ExprPtr node) {
    for (;;) {
      if (skip_if(TokenKind::Pipe)) {
        auto t = p_.next();
        if (!t || !t->is(TokenKind::Ident)) {
          return unexpected("Expected filter name after '|', got " + fmt_optional_token(t));
        }
        auto f = make(TemplateExpr::Kind::Filter);
        f->name = std::move(t->text);
        f->a = std::move(node);
        if (skip_if(TokenKind::LParen)) {
          f->args = TARVIK_TRY(parse_call_args());
          TARVIK_TRY_VOID(p_.expect(TokenKind::RParen));
        }
        node = TARVIK_TRY(seal(std::move(f)));
      } else if (skip_if(TokenKind::Is)) {
        auto test = make(TemplateExpr::Kind::Test);
        // Records the negation in the node itself, so "x is not none" is one Test with flag set
        // and not a Not around a Test.
        test->flag = skip_if(TokenKind::Not);
        auto t = p_.next();
        if (t && t->is(TokenKind::Ident)) {
          test->name = std::move(t->text);
        } else if (t && t->is(TokenKind::True)) {
          test->name = "true";
        } else if (t && t->is(TokenKind::False)) {
          test->name = "false";
        } else if (t && (t->is(TokenKind::In))) {
          test->name = "in";
        } else {
          return unexpected("Expected test name after 'is', got " + fmt_optional_token(t));
        }
        test->a = std::move(node);
        if (skip_if(TokenKind::LParen)) {
          test->args = TARVIK_TRY(parse_call_args());
          TARVIK_TRY_VOID(p_.expect(TokenKind::RParen));
        } else if (const auto& n = peek(0);
                   n && (n->is(TokenKind::Ident) || n->is(TokenKind::StringLit) || n->is(TokenKind::IntLit) ||
                         n->is(TokenKind::FloatLit) || n->is(TokenKind::LBracket) || n->is(TokenKind::LBrace) ||
                         n->is(TokenKind::True) || n->is(TokenKind::False))) {
          // One argument without parentheses: "x is divisibleby 3".
          auto arg = TARVIK_TRY(parse_primary());
          arg = TARVIK_TRY(parse_postfix(std::move(arg)));
          test->args.push_back(CallArg{std::nullopt, std::move(arg)});
        }
        node = TARVIK_TRY(seal(std::move(test)));
      } else {
        return node;
      }
    }
  }

  // After "(": arguments up to (not including) ")"; a trailing comma is allowed.
  PResult<std::vector<CallArg>> parse_call_args() {
    std::vector<CallArg> args;
    if (peek_is(TokenKind::RParen)) return args;
    for (;;) {
      CallArg a;
      // The second token decides: "b=1" is a named argument, while "b == 1" or "b" alone must go
      // to parse_expression with its name still queued.
      if (peek_is(TokenKind::Ident) && peek_is(TokenKind::Assign, 1)) {
        a.name = std::move(p_.next()->text);
        p_.next();
      }
      a.value = TARVIK_TRY(parse_expression());
      args.push_back(std::move(a));
      if (!skip_if(TokenKind::Comma)) return args;
      if (peek_is(TokenKind::RParen)) return args;
    }
  }

  TemplateParser p_;
  // One counter for bodies and expressions together, because both use up the same call stack.
  int depth_ = 0;
  int loop_depth_ = 0;
};

}  // namespace

// Uses a new Parser on each call, so the depth and loop counts start from zero.
tarvik::Expected<NodeList, std::string> parse_template(std::string_view text) {
  Parser p(text);
  return p.parse_top();
}

}  // namespace tarvikjinja
