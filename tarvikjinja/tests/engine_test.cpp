// Lexer token streams, parser errors and syntax trees, value rules and
// evaluation results of the template engine.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>

#include "tarvikjinja/tarvikjinja.hpp"

namespace tarvikjinja {
namespace {

// Joins the debug forms of the tokens with single spaces, so a whole token stream can be compared
// as one string. The loop ends at the first empty result, and the guard stops it after 1000
// tokens, so a lexer that no longer advances shows up as a mismatch and not as a hang.
std::string tokens(std::string_view text, bool trim_blocks = true) {
  TemplateLexer lx(text, trim_blocks);
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto t = lx.next_token();
    if (!t) break;
    if (!out.empty()) out += ' ';
    out += t->fmt_debug();
  }
  return out;
}

TEST(Lexer, TokenStreams) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The expected text holds what the lexer yields up to its end, including where it gives up. An
  // unterminated string such as 'abc ends the stream right after VarStart, and an integer too
  // large for 64 bits becomes IntLit(0), neither of them with an error from the lexer. Whitespace
  // control leaves no token of its own: its effect is seen only in the neighbouring Text tokens.
  const Case cases[] = {
      {"a  {%- if x -%}  b", "Text(\"a\") BlockStart If Ident(\"x\") BlockEnd Text(\"b\")"},
      // trim_blocks drops one line break after a block tag, never after an output tag.
      {"{% if x %}\nA", "BlockStart If Ident(\"x\") BlockEnd Text(\"A\")"},
      {"{% if x %}\r\nA", "BlockStart If Ident(\"x\") BlockEnd Text(\"A\")"},
      // A raw line break of the source reads as "\n"; an escaped "\r" stays.
      {"a\r\nb\rc{{ 'x\r' ~ 'y\\r' }}",
       "Text(\"a\\nb\\nc\") VarStart StringLit(\"x\\n\") Tilde StringLit(\"y\\r\") VarEnd"},
      {"{%+ if x +%}\nA", "BlockStart If Ident(\"x\") BlockEnd Text(\"\\nA\")"},
      {"{% if x %}\n\nA", "BlockStart If Ident(\"x\") BlockEnd Text(\"\\nA\")"},
      {"{{ x }}\nA", "VarStart Ident(\"x\") VarEnd Text(\"\\nA\")"},
      // Comments: "{#-" strips before, "-#}" strips after; a comment's line break goes too.
      {"x {# c #}\ny", "Text(\"x \") Text(\"y\")"},
      {"x {#- c #} y", "Text(\"x\") Text(\" y\")"},
      {"x {# c -#} y", "Text(\"x \") Text(\"y\")"},
      {"x {# never closed", "Text(\"x \")"},
      {"{#}x", "Text(\"x\")"},
      // "-%}" strips only the whitespace right after it.
      {"{%- if a -%}  {{ b }}  c", "BlockStart If Ident(\"a\") BlockEnd VarStart Ident(\"b\") VarEnd Text(\"  c\")"},
      {"{% if a -%}{{ b }}  c", "BlockStart If Ident(\"a\") BlockEnd VarStart Ident(\"b\") VarEnd Text(\"  c\")"},
      {"{{ x -}}  \n y", "VarStart Ident(\"x\") VarEnd Text(\"y\")"},
      {"{{ x - 1 }}", "VarStart Ident(\"x\") Minus IntLit(1) VarEnd"},
      {"{{ 'a\\'b' }}", "VarStart StringLit(\"a'b\") VarEnd"},
      {"{{ \"it's\\n\" }}", "VarStart StringLit(\"it's\\n\") VarEnd"},
      {"{{ 'a\\qb' }}", "VarStart StringLit(\"aqb\") VarEnd"},
      {"{{ 'abc }}", "VarStart"},
      {"{{ 99999999999999999999 }}", "VarStart IntLit(0) VarEnd"},
      {"{{ -1 }}", "VarStart Minus IntLit(1) VarEnd"},
      {"{{ True }}{{ true }}", "VarStart Ident(\"True\") VarEnd VarStart True VarEnd"},
      {"{{ a * b / c // d ** e ~ f }}",
       "VarStart Ident(\"a\") Star Ident(\"b\") Slash Ident(\"c\") SlashSlash Ident(\"d\") StarStar Ident(\"e\") "
       "Tilde Ident(\"f\") VarEnd"},
      {"{{ 1.5 + 2e3 + x.y }}", "VarStart FloatLit(1.5) Plus FloatLit(2000.0) Plus Ident(\"x\") Dot Ident(\"y\") VarEnd"},
      // "}}" inside a dict literal closes braces, not the tag.
      {"{{ {'a': {'b': 1}} }}",
       "VarStart LBrace StringLit(\"a\") Colon LBrace StringLit(\"b\") Colon IntLit(1) RBrace RBrace VarEnd"},
      {"{{ a ? b }}", "VarStart Ident(\"a\") Ident(\"b\") VarEnd"},  // unknown characters are skipped
      {"{{ naïve_1 }}", "VarStart Ident(\"naïve_1\") VarEnd"},
      {"%} }} #}", "Text(\"%} }} #}\")"},
      {"{%", "BlockStart"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.input), c.want) << c.input;
  // With trim_blocks off, the line break after a block tag stays in the text, in contrast to the
  // same input in the table.
  EXPECT_EQ(tokens("{% if x %}\nA", false), "BlockStart If Ident(\"x\") BlockEnd Text(\"\\nA\")");
}

TEST(Lexer, TokenFormsEscapeTheirPayload) {
  // The length 8 is given because the text contains a zero byte: a, tab, quote, backslash, CR, LF,
  // zero and b. Built from a plain C string, the payload would end before the zero byte.
  EXPECT_EQ(TemplateToken(TokenKind::Text, std::string("a\t\"\\\r\n\0b", 8)).fmt_debug(),
            "Text(\"a\\t\\\"\\\\\\r\\n\\0b\")");
  EXPECT_EQ(TemplateToken(TokenKind::StringLit, "e\xCC\x81\x01").fmt_debug(), "StringLit(\"e\\u{301}\\u{1}\")");
  // The parser's messages use these two forms where it looks at a token that may not exist, which
  // is why some texts below say "got Some(VarEnd)" and others "got VarEnd".
  EXPECT_EQ(fmt_optional_token(std::nullopt), "None");
  EXPECT_EQ(fmt_optional_token(TemplateToken(TokenKind::RParen)), "Some(RParen)");
}

// Turns both outcomes into a string, so a template that unexpectedly parses shows up as "(parsed)"
// in the comparison.
std::string parse_error(std::string_view text) {
  auto r = parse_template(text);
  return r ? std::string("(parsed)") : r.error();
}

TEST(Parser, ErrorTexts) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The texts are compared in full, so a change of wording or of the place where an error is
  // noticed fails here. End of input is reported as "EOF" where a certain token was required and
  // as "None" where an expression was to start. The unterminated string reaches the second form
  // because the lexer simply yields no more tokens.
  const Case cases[] = {
      {"{{ a b }}", "Expected VarEnd, got Ident(\"b\")"},
      {"{{ }}", "Expected expression, got Some(VarEnd)"},
      {"{{ a", "Expected VarEnd, got EOF"},
      {"{{ 'abc }}", "Expected expression, got None"},
      {"{{ (a }}", "Expected RParen, got VarEnd"},
      {"{% if a %}x", "Unexpected EOF parsing if block"},
      {"{% if a %}x{% endfor %}", "Expected elif, else, or endif, got Some(EndFor)"},
      {"{% if a %}x{% else %}y{% else %}z{% endif %}", "Expected EndIf, got Else"},
      {"{% if a %}x{% else %}y{% elif b %}z{% endif %}", "Expected EndIf, got Elif"},
      {"{% macro m() %}", "Unexpected tag inside block: Ident(\"macro\")"},
      {"{% %}", "Unexpected tag inside block: BlockEnd"},
      {"x{%", "Unexpected EOF inside block start"},
      {"{% for x in xs %}a{% else %}b{% endfor %}", "Expected EndFor, got Else"},
      {"{% for x in xs %}a{% endif %}", "Expected EndFor, got EndIf"},
      {"{% for 1 in xs %}{% endfor %}", "Expected identifier for loop target, got Some(IntLit(1))"},
      {"{% for x, in xs %}{% endfor %}", "Expected identifier for loop target, got Some(In)"},
      {"{% set 1 = 2 %}", "Expected identifier after 'set', got Some(IntLit(1))"},
      {"{% set ns. = 1 %}", "Expected ident after '.' in set, got Some(Assign)"},
      {"{% set x %}y", "Expected Assign, got BlockEnd"},
      {"{{ x is 5 }}", "Expected test name after 'is', got Some(IntLit(5))"},
      {"{{ x | 5 }}", "Expected filter name after '|', got Some(IntLit(5))"},
      {"{{ x.5 }}", "Expected identifier after '.', got Some(IntLit(5))"},
      {"{{ x[] }}", "Expected expression, got Some(RBracket)"},
      {"{{ x[1 2] }}", "Expected RBracket, got IntLit(2)"},
      // A closing or else tag that no if or for claims is an error.
      {"A{% endif %}B", "Unexpected tag outside of an if or for block: EndIf"},
      {"A{% else %}B", "Unexpected tag outside of an if or for block: Else"},
      {"{% for x in y %}{% endfor %}{% endfor %}", "Unexpected tag outside of an if or for block: EndFor"},
      {"{% break %}", "'break' outside of a for loop"},
      {"{% if x %}{% continue %}{% endif %}", "'continue' outside of a for loop"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.want) << c.input;
}

TEST(Parser, NestingIsBounded) {
  // The parentheses are balanced, so the template is valid apart from its depth and the nesting
  // bound is the one reason to refuse it.
  const std::string deep_parens = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  EXPECT_EQ(parse_error(deep_parens), "Template nesting is too deep");
  std::string deep_ifs;
  // None of these blocks is closed. The expected text shows that the depth error is raised on the
  // way down, before the parser could complain about the missing endif.
  for (int i = 0; i < 5000; ++i) deep_ifs += "{% if x %}";
  EXPECT_EQ(parse_error(deep_ifs), "Template nesting is too deep");
  std::string nots = "{{ " + std::string() ;
  // Prefix operators nest without any bracket, so a bound that counted brackets alone would miss
  // this input.
  for (int i = 0; i < 5000; ++i) nots += "not ";
  EXPECT_EQ(parse_error(nots + "x }}"), "Template nesting is too deep");
  // Ordinary depth parses.
  EXPECT_EQ(parse_error("{{ " + std::string(40, '(') + "1" + std::string(40, ')') + " }}"), "(parsed)");
}

// Chains that the parser builds in a loop nest one node per link. Each link
// below is one operator, filter, access or test; `want` is what the chain
// renders to at the bound.
struct Chain {
  // The leaf that the chain starts from. It counts as one level, so a chain of n links has height
  // n + 1.
  const char* head;
  const char* link;
  const char* want;
};
// The results assume kMaxNesting - 1 links, which is 199: 1 plus 199 ones gives 200, and 500 less
// 199 gives 301. Changing the bound means changing these two results. In the "is defined" chain x
// is missing from the context, so the innermost test gives False, but the next one tests that
// False, which is a defined value, and the chain ends as True.
const Chain kChains[] = {
    {"1", " + 1", "200"},        {"500", " - 1", "301"},         {"'a'", " ~ ''", "a"},
    {"1", " * 1", "1"},          {"2", " / 1", "2.0"},           {"7", " // 1", "7"},
    {"7", " % 4", "3"},          {"1", " ** 1", "1"},            {"true", " == true", "True"},
    {"true", " != false", "True"}, {"'a'", " not in 'x'", "True"}, {"true", " and true", "True"},
    {"false", " or false", "False"}, {"' a '", "|trim", "a"},     {"x", ".a", ""},
    {"'abc'", ".strip()", "abc"}, {"'abc'", "[0]", "a"},          {"'abc'", "[0:]", "abc"},
    {"x", " is defined", "True"}, {"1", " if true", "1"},
};

// Two links on the first entry give "{{ 1 + 1 + 1 }}". The want field plays no part here, so
// callers that need just the text may leave it empty.
std::string chain(const Chain& c, int links) {
  std::string s = "{{ ";
  s += c.head;
  for (int i = 0; i < links; ++i) s += c.link;
  return s + " }}";
}

TEST(Parser, ChainsAreBoundedLikeNesting) {
  for (const auto& c : kChains) {
    // A chain far past the bound has to end with an error too. If the parser went on building, the
    // tree would be 50001 levels high, and code that walks it recursively would need a matching
    // stack.
    EXPECT_EQ(parse_error(chain(c, 50000)), "Template nesting is too deep") << c.link;
    // This is the first refused length: 200 links on top of the leaf make 201 levels. One link
    // fewer gives a height of exactly kMaxNesting and must parse, so the two checks pin the bound
    // from both sides.
    EXPECT_EQ(parse_error(chain(c, kMaxNesting)), "Template nesting is too deep") << c.link;
    auto nodes = parse_template(chain(c, kMaxNesting - 1));
    ASSERT_TRUE(nodes.has_value()) << c.link << ": " << nodes.error();
    EXPECT_EQ((*nodes)[0].expr->height, kMaxNesting) << c.link;
    // Rendering the highest accepted tree shows that evaluation copes with whatever height the
    // parser lets through.
    auto out = render_template(*nodes, {});
    ASSERT_TRUE(out.has_value()) << c.link << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.link;
  }
}

// The reference points into the tree owned by the node list, so the caller must keep the parse
// result alive while using it. The checks do not stop the function, as fatal assertions need a
// void return type. The list must therefore not be empty, since its first node is read in any
// case.
const TemplateExpr& output_expr(const NodeList& nodes) {
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].kind, TemplateNode::Kind::Output);
  return *nodes[0].expr;
}

TEST(Parser, SyntaxTrees) {
  using EK = TemplateExpr::Kind;
  {
    // A named argument may come before a positional one, and the trailing comma does not add a
    // third argument.
    auto n = parse_template("{{ f(a=1, 2,) }}");
    ASSERT_TRUE(n.has_value());
    const auto& e = output_expr(*n);
    ASSERT_EQ(e.kind, EK::Call);
    EXPECT_EQ(e.name, "f");
    ASSERT_EQ(e.args.size(), 2u);
    EXPECT_EQ(e.args[0].name, "a");
    EXPECT_EQ(e.args[0].value->ival, 1);
    EXPECT_FALSE(e.args[1].name.has_value());
    EXPECT_EQ(e.args[1].value->ival, 2);
  }
  {
    // The operation applied last is the root, so the tree reads from the outside in: the filter,
    // then the method call, then the variable.
    auto n = parse_template("{{ x.strip() | upper }}");
    ASSERT_TRUE(n.has_value());
    const auto& e = output_expr(*n);
    ASSERT_EQ(e.kind, EK::Filter);
    EXPECT_EQ(e.name, "upper");
    ASSERT_EQ(e.a->kind, EK::MethodCall);
    EXPECT_EQ(e.a->name, "strip");
    EXPECT_EQ(e.a->a->kind, EK::Variable);
  }
  {
    // Here "not a == b" negates the whole comparison, while "not in" is a single operator. "is
    // not" is stored as a test with its flag set, without a Not node around it. The word true is
    // accepted as a test name although the lexer has a token of its own for it. In "5 - -3" the
    // second minus belongs to the literal, which is why the right operand holds -3.
    auto n = parse_template("{{ not a == b }}{{ a not in b }}{{ a is not none }}{{ a is true }}{{ 5 - -3 }}");
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size(), 5u);
    EXPECT_EQ((*n)[0].expr->kind, EK::Not);
    EXPECT_EQ((*n)[0].expr->a->op, BinOpKind::Eq);
    EXPECT_EQ((*n)[1].expr->op, BinOpKind::NotIn);
    EXPECT_EQ((*n)[2].expr->kind, EK::Test);
    EXPECT_EQ((*n)[2].expr->name, "none");
    EXPECT_TRUE((*n)[2].expr->flag);
    EXPECT_EQ((*n)[3].expr->name, "true");
    EXPECT_EQ((*n)[4].expr->op, BinOpKind::Sub);
    EXPECT_EQ((*n)[4].expr->b->ival, -3);
  }
  {
    // The target "ns.found" is kept as one string with its dot. The "if v" after the iterable is
    // taken as the filter of the loop and not as an inline condition on d|items.
    auto n = parse_template("{% set ns.found = true %}{% for k, v in d|items if v %}{% endfor %}");
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size(), 2u);
    EXPECT_EQ((*n)[0].kind, TemplateNode::Kind::Set);
    EXPECT_EQ((*n)[0].text, "ns.found");
    EXPECT_EQ((*n)[1].targets, (std::vector<std::string>{"k", "v"}));
    ASSERT_TRUE((*n)[1].filter != nullptr);
  }
  {
    // Filters and tests bind tighter than arithmetic; '+' before comparison.
    auto n = parse_template("{{ a + b|length > 1 }}");
    ASSERT_TRUE(n.has_value());
    const auto& e = output_expr(*n);
    // The expected shape is (a + (b|length)) > 1, checked from the root down to the filter on the
    // right side of the addition.
    EXPECT_EQ(e.op, BinOpKind::Gt);
    EXPECT_EQ(e.a->op, BinOpKind::Add);
    EXPECT_EQ(e.a->b->kind, EK::Filter);
  }
}

TEST(Values, TruthinessEqualityAndForms) {
  // TemplateValue::null() and the default value are two different kinds, null and undefined. Both
  // are false, and fmt_debug prints both as Null.
  for (const auto& v : {TemplateValue(0), TemplateValue(""), TemplateValue(TemplateArray{}), TemplateValue(TemplateMap{}),
                        TemplateValue::null(), TemplateValue(), TemplateValue(0.0), TemplateValue(false)}) {
    EXPECT_FALSE(is_truthy(v)) << fmt_debug(v);
  }
  // A string is true when it is not empty, whatever it spells, so "0" and "False" count as true.
  for (const auto& v : {TemplateValue("0"), TemplateValue("False"), TemplateValue(-1), TemplateValue(0.5)}) {
    EXPECT_TRUE(is_truthy(v)) << fmt_debug(v);
  }
  // Values of different kinds are unequal except for integers against floats, so 1 and true differ
  // here although Python holds them equal.
  EXPECT_FALSE(TemplateValue(1) == TemplateValue(true));
  EXPECT_TRUE(TemplateValue(1) == TemplateValue(1.0));
  EXPECT_TRUE(TemplateValue::null() == TemplateValue::null());
  EXPECT_FALSE(TemplateValue::null() == TemplateValue(0));
  EXPECT_TRUE(TemplateValue(TemplateArray{1}) == TemplateValue(TemplateArray{1}));
  // Map equality compares the sizes and then looks up each key in the other map, so the order of
  // insertion does not matter.
  EXPECT_TRUE(TemplateValue(TemplateMap{{"a", 1}, {"b", "x"}}) == TemplateValue(TemplateMap{{"b", "x"}, {"a", 1}}));

  EXPECT_EQ(fmt_debug(TemplateValue("hi")), "String(\"hi\")");
  EXPECT_EQ(fmt_debug(TemplateValue(-3)), "Int(-3)");
  EXPECT_EQ(fmt_debug(TemplateValue(true)), "Bool(true)");
  EXPECT_EQ(fmt_debug(TemplateValue(TemplateArray{1, "a"})), "Array([Int(1), String(\"a\")])");
  EXPECT_EQ(fmt_debug(TemplateValue(TemplateMap{{"role", "user"}})), "Map({\"role\": String(\"user\")})");
  EXPECT_EQ(fmt_debug(TemplateValue::null()), "Null");
  EXPECT_EQ(fmt_debug(TemplateValue()), "Null");

  // The layout depends on the decimal exponent. It is -4 for 0.0001, which is written out as "0.",
  // three zeros and the digit 1. It is -5 for 1e-5 and 16 for 1e16, both outside the range -4 to
  // 15, so these use scientific form with at least two exponent digits. The last product overflows
  // to infinity.
  for (auto [d, want] : std::vector<std::pair<double, const char*>>{
           {1.0, "1.0"}, {0.1, "0.1"}, {1e-5, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"}, {123456789012345.6, "123456789012345.6"},
           {-2.5, "-2.5"}, {1.0 / 3, "0.3333333333333333"}, {1e300 * 1e10, "inf"}}) {
    EXPECT_EQ(format_float(d), want);
  }
}

TEST(Values, CopiesAreIndependentButNamespacesAreShared) {
  TemplateMap inner{{"k", "v"}};
  TemplateValue a(TemplateArray{TemplateValue(inner)});
  // The clone compares equal but has storage of its own, which the two addresses below show. A
  // plain copy of the value would share the array.
  TemplateValue deep = a.clone();
  EXPECT_TRUE(deep == a);
  EXPECT_NE(&deep.as_array(), &a.as_array());

  TemplateValue ns = TemplateValue::namespace_object({{"x", 1}});
  TemplateValue alias = ns;  // the same object
  // Insert replaces the value of an existing key. The change is visible through the alias because
  // copying a namespace value copies the pointer to its map and not the map.
  ns.namespace_map()->insert("x", TemplateValue(2));
  EXPECT_EQ(alias.as_map().find("x")->as_int(), 2);
  // Cloning gives the namespace a new map, so this value keeps the 2 that was there at the time
  // when the original moves on to 3.
  TemplateValue separate = ns.clone();
  ns.namespace_map()->insert("x", TemplateValue(3));
  EXPECT_EQ(separate.as_map().find("x")->as_int(), 2);
}

TEST(Values, ArraysAndMapsKnowWhetherTheyHoldANamespace) {
  const TemplateValue ns = TemplateValue::namespace_object({{"x", 1}});
  TemplateValue with(TemplateArray{ns});
  TemplateValue without(TemplateArray{TemplateValue(TemplateMap{{"k", "v"}})});
  // Each array takes its flag from the flags of its elements when it is constructed, so one turn
  // costs two lookups. If contains_namespace walked the value instead, the checks below would
  // never finish.
  for (int i = 0; i < 64; ++i) {  // shared halves: 2^64 paths down to the namespace
    with = TemplateValue(TemplateArray{with, with});
    without = TemplateValue(TemplateArray{without, without});
  }
  EXPECT_TRUE(ns.contains_namespace());
  EXPECT_TRUE(with.contains_namespace());
  // A map collects the same flag as its entries are inserted, so the namespace is noticed through
  // an array held in a map as well.
  EXPECT_TRUE(TemplateValue(TemplateMap{{"a", 1}, {"b", with}}).contains_namespace());
  // The same deep sharing without a namespace must answer false. A search could stop early on a
  // hit, but it would have to visit all paths to be sure of a miss.
  EXPECT_FALSE(without.contains_namespace());
  EXPECT_FALSE(TemplateValue(TemplateMap{{"b", without}}).contains_namespace());
  EXPECT_FALSE(TemplateValue("text").contains_namespace());
}

TEST(Values, ACopyCopiesEachSharedPartOnce) {
  const TemplateValue ns = TemplateValue::namespace_object({{"x", 1}});
  TemplateValue a(TemplateArray{ns, TemplateValue(TemplateMap{{"k", "v"}})});
  // The clone remembers the copy made for each storage address. It therefore makes 21 array copies
  // and 2 map copies here, where a plain recursive copy would make over a million.
  for (int i = 0; i < 20; ++i) a = TemplateValue(TemplateArray{a, a});  // 2^20 paths to the namespace
  const TemplateValue copy = a.clone();
  const TemplateValue* c = &copy;
  const TemplateValue* o = &a;
  // Both pointers go down through the first element in step. After 20 steps they stand at the
  // innermost array, the one that holds the namespace and the plain map.
  for (int i = 0; i < 20; ++i, c = &c->as_array()[0], o = &o->as_array()[0]) {
    // At each level the copy must have new storage, and its two halves must still be one array, as
    // they are in the original.
    EXPECT_NE(&c->as_array(), &o->as_array()) << i;
    EXPECT_EQ(&c->as_array()[0].as_array(), &c->as_array()[1].as_array()) << i;
  }
  EXPECT_TRUE(*c == *o);
  // The plain map next to the namespace is copied as well, so the clone shares no map storage with
  // its source.
  EXPECT_NE(&c->as_array()[1].as_map(), &o->as_array()[1].as_map());
  // The namespace is copied too: a change to the copy does not reach it.
  c->as_array()[0].namespace_map()->insert("x", TemplateValue(2));
  // The original still reads 1, as the insert went into the copied map.
  EXPECT_EQ(o->as_array()[0].as_map().find("x")->as_int(), 1);
  // The insert above went down through element 0 at each level, while this walk goes through
  // element 1. Finding the 2 here shows that both paths lead to one copied namespace and not to
  // two.
  const TemplateValue* other = &copy;  // the copy's last path to its namespace
  for (int i = 0; i < 20; ++i) other = &other->as_array()[1];
  EXPECT_EQ(other->as_array()[0].as_map().find("x")->as_int(), 2);
}

// One row of the tables below. The pointers are normally string literals; where the text is built
// at run time, the strings behind them must outlive the call to check.
struct RenderCase {
  const char* tmpl;
  const char* want;  // output, or the error text after "!"
};

// The one variable of these cases, the flag, leaves messages as an empty array, which is still
// defined and differs from a missing name.
TemplateMap sample_context(bool empty_messages = false) {
  TemplateArray msgs;
  if (!empty_messages) {
    // The spaces around c1 give the trimming filters and methods something to remove.
    msgs.emplace_back(TemplateMap{{"role", "user"}, {"content", " c1 "}});
    msgs.emplace_back(TemplateMap{{"role", "assistant"}, {"content", "c2"}});
  }
  TemplateArray items{1, 2, 3, 4, 5};
  // Here x is present with a null value, so it is defined and yet none. The keys of doc are
  // inserted as b and then a, which lets the tests tell insertion order from sorted order.
  return TemplateMap{{"messages", TemplateValue(std::move(msgs))},
                     {"items", TemplateValue(std::move(items))},
                     {"x", TemplateValue::null()},
                     {"doc", TemplateValue(TemplateMap{{"b", "<é>"}, {"a", TemplateArray{1, 2.5, true}}})}};
}

// The first character of want selects the kind of check, so want must not be null, and an output
// that starts with "!" cannot be expressed. A failed ASSERT leaves just this helper, so the
// caller's loop goes on with the next row.
void check(const RenderCase& c, const TemplateMap& ctx) {
  auto nodes = parse_template(c.tmpl);
  ASSERT_TRUE(nodes.has_value()) << c.tmpl << ": " << nodes.error();
  auto out = render_template(*nodes, ctx);
  if (c.want[0] == '!') {
    ASSERT_FALSE(out.has_value()) << c.tmpl << " rendered " << *out;
    EXPECT_EQ(out.error(), c.want + 1) << c.tmpl;
  } else {
    ASSERT_TRUE(out.has_value()) << c.tmpl << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.tmpl;
  }
}

TEST(Render, VariablesIndexesAndSlices) {
  // Negative indexes count from the end, so with two messages -1 is the last one and -3 is out of
  // bounds. An index written as a string is accepted for '1' and '+0' but not for '-1'. Slices
  // clamp their ends and do not fail: items[:99] gives all 5 items and items[3:1] none. In
  // items[-1:0:-2] the positions are 4 and 2, and position 0 is excluded, hence "5,3". Strings are
  // indexed by character and not by byte.
  const RenderCase cases[] = {
      {"{{ nothing_here }}|{{ nothing_here.attr }}", "|"},
      {"{{ nothing_here[0] }}", "!Invalid index access: Null[Int(0)]"},
      {"{{ messages[-1].content }}", "c2"},
      {"{{ messages[5] }}", "!Index 5 out of bounds (len=2)"},
      {"{{ messages[-3] }}", "!Index -3 out of bounds (len=2)"},
      {"{{ messages['1'].role }}|{{ messages['+0'].role }}", "assistant|user"},
      {"{{ messages['x'] }}", "!Array index must be integer, got 'x'"},
      {"{{ messages['-1'] }}", "!Array index must be integer, got '-1'"},
      {"{{ messages['9'] }}", "!Index 9 out of bounds"},
      {"{{ messages[0]['role'] }}{{ messages[0].missing }}", "user"},
      {"{{ 5[0] }}", "!Invalid index access: Int(5)[Int(0)]"},
      {"{{ 'héllo'[1] }}{{ 'héllo'[-1] }}", "éo"},
      {"{{ 'abc'[1:] }}|{{ 'abc'[::-1] }}|{{ 'héllo'[1:3] }}", "bc|cba|él"},
      {"{{ items[1:3]|length }} {{ items[-2:]|length }} {{ items[:99]|length }} {{ items[3:1]|length }}", "2 2 5 0"},
      {"{{ items[::-1]|join(',') }}|{{ items[::2]|join(',') }}|{{ items[-1:0:-2]|join(',') }}", "5,4,3,2,1|1,3,5|5,3"},
      {"{{ items[::0] }}", "!Slice step cannot be zero"},
      {"{{ 5[1:] }}", "5"},
      {"{{ [1, 'a'][1] }}{{ {'k': 'v'}['k'] }}{{ (1, 2)|length }}", "av2"},
      {"{{ [] }}", "!Cannot render complex type Array([])"},
      {"{{ messages[0] }}", "!Cannot render complex type Map({\"role\": String(\"user\"), \"content\": String(\" c1 \")})"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

TEST(Render, OperatorsAndIntegerEdges) {
  // Integer results wrap at 64 bits: the largest value plus 1 becomes the smallest, twice the
  // largest gives -2, and 2 ** 64 gives 0. Division rounds down, so -7 // 2 is -4, and the
  // remainder takes the sign of the divisor: -7 % 3 is 2 and 7 % -3 is -2. Plain C++ division
  // rounds towards zero and would give -3 and -1 for the first two. The smallest integer divided
  // by -1 has its own row because the true quotient does not fit.
  const RenderCase cases[] = {
      {"{{ 'a' + 1 }}", "!'+' unsupported for String(\"a\") and Int(1)"},
      {"{{ [1] - 1 }}", "!'-' unsupported for Array([Int(1)]) and Int(1)"},
      {"{{ 'a' % 2 }}", "!'%' unsupported for String(\"a\") and Int(2)"},
      {"{{ 7 % 0 }}", "!Modulo by zero"},
      {"{{ 7 // 0 }}", "!Division by zero"},
      {"{{ 7 / 0 }}", "!Division by zero"},
      {"{{ -7 % 3 }} {{ 7 % -3 }} {{ -7 // 2 }} {{ 7 // 2 }}", "2 -2 -4 3"},
      {"{{ 9223372036854775807 + 1 }}", "-9223372036854775808"},
      {"{{ -9223372036854775807 - 2 }}", "9223372036854775807"},
      {"{{ (-9223372036854775807 - 1) % -1 }} {{ (-9223372036854775807 - 1) // -1 }}", "0 -9223372036854775808"},
      {"{{ 9223372036854775807 * 2 }} {{ 2 ** 64 }} {{ 2 ** 10 }} {{ -(-9223372036854775807 - 1) }}",
       "-2 0 1024 -9223372036854775808"},
      {"{{ 3 / 2 }} {{ 4 / 2 }} {{ 2 ** -1 }} {{ 1.5 * 2 }}", "1.5 2.0 0.5 3.0"},
      {"{{ 'ab' * 3 }}{{ 2 * 'c' }}{{ 'x' * -1 }}", "abababcc"},
      {"{{ 'x' * 9223372036854775807 }}", "!Repetition result is too large"},
      {"{{ 'a' ~ 1 ~ true ~ none ~ nothing }}", "a1TrueNone"},
      {"{{ 'a' < 'b' }} {{ 2 < 10 }} {{ 'a' < 1 }} {{ 1 < 1.5 }}", "True True False True"},
      {"{{ true and 'x' }}|{{ '' or 0 }}|{{ 0 and nothing[0] }}|{{ 1 or nothing[0] }}", "x|0|0|1"},
      {"{{ 'ab' in 'cabd' }} {{ 1 in 'a1' }} {{ 'role' in messages[0] }} {{ 'x' in 5 }} {{ 'x' not in 5 }}",
       "True False True False True"},
      {"{{ 2 in items }} {{ 9 in items }} {{ '' in 'abc' }}", "True False True"},
      {"{{ 1 == true }} {{ none == none }} {{ [1, 2] == [1, 2] }} {{ 1 != 2 }}", "False True True True"},
      {"{{ 'x' if false }}|{{ 'a' if false else 'b' if true else 'c' }}", "|b"},
      // Unary minus binds tighter than a filter: -x|f is f(-x).
      {"{{ -(items|length) }} {{ +3 }} {{ -3|abs }}", "-5 3 3"},
      {"{{ -items|length }}", "!Unary '-' unsupported for Array([Int(1), Int(2), Int(3), Int(4), Int(5)])"},
      {"{{ -'a' }}", "!Unary '-' unsupported for String(\"a\")"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

TEST(Render, ShortCircuitGuardsAnEmptyList) {
  // The context has no messages, so the length test is false and the right side of "and" must not
  // be evaluated. Evaluating it would index an empty array, which is an error and not a false
  // value.
  check({"{% if messages|length > 0 and messages[0].role == 'system' %}sys{% else %}none{% endif %}", "none"},
        sample_context(true));
}

TEST(Render, Tests) {
  // A null value is defined and is none, while a missing name is undefined and is not none. The
  // tests "true" and "false" ask for the boolean itself, so 1 is not true. Arguments may follow a
  // test with or without parentheses. The names of built-in functions count as defined although
  // the context does not hold them, and a test on the wrong kind of value is an error for "odd".
  const RenderCase cases[] = {
      {"{{ x is defined }} {{ x is none }} {{ nothing is defined }} {{ nothing is none }} {{ nothing is undefined }}",
       "True True False False True"},
      {"{{ 3 is odd }} {{ 3 is not odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(2) }}",
       "True False True True False"},
      {"{{ 'a' is string }} {{ 1 is number }} {{ 1.5 is float }} {{ 1 is integer }} {{ true is boolean }}",
       "True True True True True"},
      {"{{ items is iterable }} {{ 'a' is sequence }} {{ doc is mapping }} {{ items is mapping }}", "True True True False"},
      {"{{ true is true }} {{ 1 is true }} {{ false is false }} {{ 0 is false }}", "True False True False"},
      {"{{ 2 is equalto 2 }} {{ 'a' is eq('b') }} {{ 3 is gt 2 }} {{ 2 is in items }}", "True False True True"},
      {"{{ raise_exception is defined }} {{ strftime_now is defined }} {{ nope is defined }}", "True True False"},
      {"{{ 'abc' is lower }} {{ 'aBc' is lower }} {{ 'ABC' is upper }}", "True False True"},
      {"{{ 3 is frobnicated }}", "!Unknown test 'frobnicated'"},
      {"{{ 'a' is odd }}", "!Test 'odd' needs an integer, got String(\"a\")"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

TEST(Render, FiltersAndMethods) {
  // The default filter replaces undefined values, and it replaces empty or null ones just when its
  // second argument is true, so none|default('x') stays None. The tojson filter sorts keys, which
  // puts a before b for doc, while keys() and items keep insertion order and give "ba". Rounding
  // 2.675 to two places gives 2.67 because the nearest double lies slightly below 2.675, and 2.5
  // rounds to the even neighbour 2.0.
  const RenderCase cases[] = {
      {"{{ ' a '|trim }}|{{ 'xxaxx'|trim('x') }}|{{ 'é'|length }}|{{ 'ß'|upper }}|{{ 5|upper }}", "a|a|1|SS|5"},
      {"{{ nothing|default('x') }}|{{ none|default('x') }}|{{ ''|d }}|{{ ''|default('x', true) }}|{{ false|default('x') }}",
       "x|None||x|False"},
      {"{{ messages|count }} {{ messages[0]|length }} {{ 5|length }}", "2 2 0"},
      {"{{ messages[0].content.strip() }}|{{ messages[0].content|trim }}|{{ '  x  '.lstrip() }}|{{ 'xyx'.rstrip('x') }}",
       "c1|c1|x  |xy"},
      {"{{ 'a,b,,c'.split(',')|join('|') }}|{{ ' a  b '.split()|join('|') }}|{{ 'a b c'.split(' ', 1)|join('|') }}",
       "a|b||c|a|b|a|b c"},
      {"{{ 'a b c'.rsplit(' ', 1)|join('|') }}|{{ 'Hello'.startswith('He') }}|{{ 'Hello'.endswith(('x', 'lo')) }}",
       "a b|c|True|True"},
      {"{{ 'aaa'.replace('a', 'b', 2) }}|{{ 'ab'|replace('', '-') }}|{{ 'x-y'.title() }}|{{ 'hi,yo'|title }}",
       "bba|-a-b-|X-Y|Hi,yo"},
      {"{{ 'héllo'.find('l') }} {{ 'banana'.count('an') }} {{ '-'.join(['a', 'b']) }} {{ 'mIx'|capitalize }}",
       "2 2 a-b Mix"},
      {"{{ doc|tojson }}", "{\"a\": [1, 2.5, true], \"b\": \"\\u003c\\u00e9\\u003e\"}"},
      {"{{ {'k': [1, {}]}|tojson(indent=2) }}", "{\n  \"k\": [\n    1,\n    {}\n  ]\n}"},
      {"{{ '🙂'|tojson }} {{ none|tojson }} {{ \"'&\"|tojson }}", "\"\\ud83d\\ude42\" null \"\\u0027\\u0026\""},
      {"{{ items|first }}{{ items|last }}{{ items|sum }}{{ items|max }}{{ items|min }}{{ 'abc'|first }}", "151551a"},
      {"{{ messages|map(attribute='role')|join(',') }}|{{ ['a', 'b']|map('upper')|join }}", "user,assistant|AB"},
      {"{{ messages|selectattr('role', 'equalto', 'user')|list|length }}{{ messages|rejectattr('role', 'eq', 'user')|map(attribute='content')|first }}",
       "1c2"},
      {"{{ items|select('odd')|join }}{{ items|reject('odd')|join }}{{ [0, 1, '', 'a']|select|list|length }}", "13524" "2"},
      {"{{ doc|items|map('first')|join }}|{{ doc.keys()|join }}|{{ doc.get('zz', 'dflt') }}|{{ doc|dictsort|map('first')|join }}",
       "ba|ba|dflt|ab"},
      {"{{ ['b', 'A', 'c']|sort|join }}{{ [3, 1, 2]|sort(reverse=true)|join }}{{ ['a', 'A', 'b']|unique|join }}", "Abc321ab"},
      {"{{ '42'|int + 1 }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ '2.5'|float }} {{ 3|float }} {{ -3|abs }}",
       "43 4 0 7 2.5 3.0 3"},
      {"{{ 2.675|round(2) }} {{ 2.5|round }} {{ 1.2|round(0, 'ceil') }} {{ [1, 2]|string }} {{ none|string }}",
       "2.67 2.0 2.0 [1, 2] None"},
      {"{{ 'a\nb\n\nc'|indent(2) }}|{{ 'a\nb'|indent(2, true) }}", "a\n  b\n\n  c|  a\n  b"},
      {"{{ '<a href=\"x\">'|e }} {{ 'one two  three'|wordcount }} {{ [3, 4]|reverse|join }}",
       "&lt;a href=&#34;x&#34;&gt; 3 43"},
      {"{{ 'x'|frob }}", "!Unknown filter 'frob'"},
      {"{{ 'x'.frob() }}", "!Unknown method 'frob' for String(\"x\")"},
      {"{{ items.append(6) }}", "!Unknown method 'append' for Array([Int(1), Int(2), Int(3), Int(4), Int(5)])"},
      {"{{ nothing.strip() }}", "!Unknown method 'strip' for Null"},
      {"{{ 'a'.split('') }}", "!empty separator"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

TEST(Render, StatementsLoopsAndScopes) {
  // A variable set inside a loop body is gone after the loop: n prints as 5 in both turns and as 1
  // afterwards. An assignment to a namespace attribute survives, so ns.n reaches 2 after two
  // messages. A loop filter runs before the loop counters are set, which is why filtering 1 to 5
  // for odd numbers gives indexes 1 to 3 and a length of 3. An error discards the text rendered
  // before it, as the unpacking row shows.
  const RenderCase cases[] = {
      {"{% for m in not_defined %}x{% endfor %}", ""},
      {"{% for c in 'abc' %}x{% endfor %}", "!Expected array for loop, got String(\"abc\")"},
      {"{% for m in messages %}{{ loop.index }}/{{ loop.last }} {% endfor %}", "1/False 2/True "},
      {"{% for i in items %}{{ loop.index0 }}{{ loop.first }}{{ loop.length }}{{ loop.revindex }}{{ loop.revindex0 }};{% endfor %}",
       "0True554;1False543;2False532;3False521;4False510;"},
      {"{% for i in items %}{{ loop.previtem }}<{{ i }}>{{ loop.nextitem }} {% endfor %}", "<1>2 1<2>3 2<3>4 3<4>5 4<5> "},
      {"{% for i in items if i is odd %}{{ loop.index }}:{{ i }}/{{ loop.length }} {% endfor %}", "1:1/3 2:3/3 3:5/3 "},
      {"{% for i in items %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 4 %}{% break %}{% endif %}{{ i }}{% endfor %}",
       "13"},
      {"{% for k, v in {'a': 1, 'b': 2}|items %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
      {"{% for a, b in [[1, 2], [3]] %}{{ a }}{% endfor %}", "!Cannot unpack Array([Int(3)]) into 2 loop variables"},
      {"{% for i in [1] %}{% for j in [2, 3] %}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}", "121"},
      {"{% set n = 1 %}{% for m in messages %}{% set n = 5 %}{{ n }}{% endfor %}{{ n }}", "551"},
      {"{% for m in messages %}{% set inner = 'i' %}{% endfor %}[{{ inner }}]", "[]"},
      {"{% set outer = 'o' %}{% for m in messages %}{{ outer }}{% endfor %}", "oo"},
      {"{% set items = 'shadow' %}{{ items }}", "shadow"},
      {"{% for items in [7] %}{{ items }}{% endfor %}{{ items|length }}", "75"},
      {"{% if false %}a{% elif 0 %}b{% elif 'x' %}c{% else %}d{% endif %}", "c"},
      {"{% set ns = namespace(found=false, n=0) %}{% for m in messages %}{% set ns.found = true %}{% set ns.n = ns.n + 1 %}{% endfor %}{{ ns.found }}{{ ns.n }}",
       "True2"},
      {"{% set ns = namespace() %}{% set ns.index = 3 %}{{ ns.index % 2 }}", "1"},
      {"{% set d = {'a': 1} %}{% set d.a = 2 %}", "!Cannot assign to attribute of non-namespace value d (Map({\"a\": Int(1)}))"},
      {"{{ raise_exception('no system role') }}after", "!no system role"},
      {"{{ nope() }}", "!Unknown function 'nope'"},
      {"{{ range(3)|join }}{{ range(1, 7, 2)|join }}{{ range(3, 0, -1)|join }}", "012135321"},
      {"{{ range(9223372036854775807)|length }}", "!range() result is too large"},
      {"{{ dict(a=1).a }}{{ namespace({'b': 2}).b }}", "12"},
      {"{{ -9223372036854775807 - 1 }}|{{ true }}|{{ none }}|{{ nothing }}", "-9223372036854775808|True|None|"},
      {"a {#- note #}\n{{- 'b' -}}\n c", "ab" "c"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

// A template comes from a model file: what one render may build is bounded.
TEST(Render, BoundsOnWhatATemplateMayBuild) {
  // Each row grows in a different way: by nesting, by doubling text, by doubling a list, by one
  // repetition, by total output and by loop turns. Doubling one byte 40 times would give 2^40
  // bytes, and the two nested ranges would run 2^40 empty turns. In the last row the copy is taken
  // before ns.a becomes 2 and before the key me exists, so ns.me.a is 1 and ns.me.me is undefined.
  const RenderCase cases[] = {
      {"{% set ns = namespace(x=1) %}{% for i in range(300) %}{% set ns.x = [ns.x] %}{% endfor %}",
       "!Value nesting is too deep"},
      {"{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "!Result is too large"},
      {"{% set ns = namespace(l=[1]) %}{% for i in range(40) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       "!Result is too large"},
      {"{{ ['abcdefgh'] * 10000000 }}", "!Repetition result is too large"},
      {"{% for i in range(1000) %}{{ 'x' * 16777216 }}{% endfor %}", "!Rendered text is too large"},
      {"{% for i in range(1048576) %}{% for j in range(1048576) %}{% endfor %}{% endfor %}",
       "!Template loops ran too many iterations"},
      // A namespace stored into itself is stored as a copy, so values hold no cycles.
      {"{% set ns = namespace(a=1) %}{% set ns.me = ns %}{% set ns.a = 2 %}{{ ns.me.a }}{{ ns.me.me is defined }}{{ ns|tojson }}",
       "1False{\"a\": 2, \"me\": {\"a\": 1}}"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

// The total work of one render is budgeted: steps and bytes built, and
// values whose shared parts would make their text or comparison explode.
TEST(Render, TheWorkOfOneRenderIsBounded) {
  // In the first row each turn builds 2^24 bytes, so the budget of 2^28 is gone after about 16 of
  // the 1000 turns. In the row that compares a with d, adding [] gives d's inner array storage of
  // its own. Without that, the inner arrays would be the same object and compare equal at once. As
  // it is, each pair is charged 300000 steps, and the comparison stops after about a hundred
  // pairs.
  const RenderCase cases[] = {
      {"{% set s = 'x' * 8388608 %}{% for i in range(1000) %}{% set t = s + s %}{% endfor %}",
       "!Template render exceeded its work budget of 268435456 bytes built"},
      {"{% set m = range(300000)|list %}{% for i in range(1000000) %}{% if 299999 in m %}{% endif %}{% endfor %}",
       "!Template render exceeded its work budget of 33554432 steps"},
      {"{{ range(1000000)|unique|length }}", "!Template render exceeded its work budget of 33554432 steps"},
      {"{% set b = range(300000) %}{% set a = [b] * 300000 %}{% set d = [b + []] * 300000 %}{{ a == d }}",
       "!Template render exceeded its work budget of 33554432 steps"},
      {"{% set b = range(300000) %}{{ ([b] * 300000)|tojson }}", "!Result is too large"},
      {"{% set b = range(300000) %}{{ ([b] * 300000)|string }}", "!Result is too large"},
      {"{% set b = range(300000) %}{{ ([b] * 300000) ~ '' }}", "!Result is too large"},
      // Budgeted work that stays below the limits renders as before.
      {"{% set m = range(1000)|list %}{% for i in range(1000) %}{% if 999 in m %}x{% endif %}{% endfor %}|{{ "
       "range(3000)|unique|length }}",
       nullptr},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) {
    // A null want marks the row whose expected output is put together in code. It must be handled
    // here, because check reads the first character of want.
    if (c.want) {
      check(c, ctx);
      continue;
    }
    auto nodes = parse_template(c.tmpl);
    ASSERT_TRUE(nodes.has_value());
    auto out = render_template(*nodes, ctx);
    ASSERT_TRUE(out.has_value()) << out.error();
    // The loop makes 1000 searches in a list of 1000 items, about a million item comparisons,
    // which is far below the limit of 33554432 steps.
    EXPECT_EQ(*out, std::string(1000, 'x') + "|3000");
  }
  // An error that shows a value whose shared parts are huge shows the
  // beginning of it.
  auto nodes = parse_template("{% set b = range(300000) %}{{ ([b] * 300000) + 1 }}");
  ASSERT_TRUE(nodes.has_value());
  auto out = render_template(*nodes, ctx);
  ASSERT_FALSE(out.has_value());
  // A reverse search that may start at position 0 alone tests whether the message begins with this
  // text, without scanning the rest of it.
  EXPECT_EQ(out.error().rfind("'+' unsupported for Array([Array([Int(0), Int(1), ", 0), 0u);
  // Written out in full, the left operand would hold 300000 times 300000 numbers, so a message
  // below 4 MiB proves that the form was cut.
  EXPECT_LT(out.error().size(), std::size_t{4} << 20);
}

// Used to write out repeated template source. A count of zero or less gives an empty string.
std::string repeat_text(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Templates whose values share their parts (a loop making `[a, a]` from `a`
// doubles the value's size at each turn while building two slots) end
// within a fraction of a second: with the text of the result, or with the
// error of the budget they exceed.
TEST(Render, SharedValuesCostWhatIsBuiltNotTheirSize) {
  // The members are std::string because some templates are put together at run time. The rows
  // outlive the calls to check, so the pointers passed to it stay valid.
  struct Case {
    std::string tmpl;
    std::string want;  // output, or the error text after "!"
  };
  // The first two rows end in arrays of two slots at both places they look, so each prints 2
  // twice. In the last row the array holds a namespace, so it is cloned at each assignment. Each
  // turn then pays for 100000 new slots, even though all of them refer to one copied namespace.
  const Case cases[] = {
      // Assigning to a namespace looks for namespaces inside the value
      // without walking it.
      {"{% set ns = namespace(a=[]) %}{% for i in range(28) %}{% set ns.a = [ns.a, ns.a] %}{% endfor %}"
       "{{ ns.a|length }}{{ ns.a[1][1][1]|length }}",
       "22"},
      // A value holding a namespace is stored into a namespace as a copy:
      // each of its parts is copied once, and the copy is charged.
      {"{% set ns = namespace() %}{% set a = [namespace(v=1)] %}" + repeat_text("{% set a = [a, a] %}", 40) +
           "{% set ns.x = a %}{{ ns.x|length }}{{ ns.x[1][0][1][0][0]|length }}",
       "22"},
      {"{% set ns = namespace() %}{% set a = [namespace()] * 100000 %}{% for i in range(2000) %}{% set ns.x = a %}"
       "{% endfor %}",
       "!Template render exceeded its work budget of 268435456 bytes built"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) {
    check({c.tmpl.c_str(), c.want.c_str()}, ctx);
  }
}

// The bytes a render builds are counted at what they take in memory, and
// a large array is refused before it is built: these renders fail within a
// fraction of a second and a few hundred megabytes (the first used to reach
// 2 GB over 4 s, the second 1.6 GB over 17 s).
TEST(Render, BytesBuiltAreCountedAtTheMemoryTheyTake) {
  // One-character strings keep their text inside the slot, so the slots are what costs here:
  // 16000000 of them pass 268435456 bytes at 17 bytes each, and a slot must have room for a
  // std::string. Strings of 2600 bytes live on the heap and count for at least 2617 bytes each. An
  // array of 6000 then takes about 15.7 million bytes, so 20 arrays exceed the budget and 10 stay
  // below it.
  const RenderCase cases[] = {
      {"{{ ('a' * 16000000)|list|map('upper')|list|length }}",
       "!Template render exceeded its work budget of 268435456 bytes built"},
      {"{% set a = ('aB' * 8000000)|list %}{{ a|sort(case_sensitive=false)|length }}",
       "!Template render exceeded its work budget of 268435456 bytes built"},
      {"{% set a = 'a,' * 8000000 %}{{ a.split(',')|length }}",
       "!Template render exceeded its work budget of 268435456 bytes built"},
      // The strings an array holds count at the size of their heap blocks.
      {"{% set s = 'x' * 2600 %}{% for i in range(20) %}{% set a = [s] * 6000 %}{% endfor %}",
       "!Template render exceeded its work budget of 268435456 bytes built"},
      {"{% set s = 'x' * 2600 %}{% for i in range(10) %}{% set a = [s] * 6000 %}"
       "{% if loop.last %}{{ a|length }}{% endif %}{% endfor %}",
       "6000"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) {
    check(c, ctx);
  }
}

// A sort is charged for its comparisons before it starts, so one that the
// budget cannot pay for fails at once (it used to run for seconds), and
// compares keys made once for each element.
TEST(Render, SortsArePaidForBeforeTheyRun) {
  // Sorting two million items takes about 2000000 times 21, or 42 million, comparisons, which is
  // more than the 33554432 steps of the budget. Keys that differ just in case count as equal by
  // default and keep their input order, also in a reversed sort: b, a, B, A becomes b, B, a, A.
  // The rows with B, a and b under the key k show the same rule, giving 2, 1, 3.
  const RenderCase cases[] = {
      {"{% set a = ('aB' * 1000000)|list %}{{ a|sort(case_sensitive=false)|length }}",
       "!Template render exceeded its work budget of 33554432 steps"},
      {"{{ ['b', 'A', 'C']|sort|join }}{{ ['b', 'A', 'C']|sort(case_sensitive=true)|join }}"
       "{{ ['b', 'a', 'B', 'A']|sort(reverse=true)|join }}",
       "AbCACbbBaA"},
      {"{{ [{'k': 'B', 'i': 1}, {'k': 'a', 'i': 2}, {'k': 'b', 'i': 3}]|sort(attribute='k')|map(attribute='i')|join }}",
       "213"},
      {"{{ {'b': 1, 'A': 2, 'c': 0}|dictsort|map('first')|join }}{{ {'b': 1, 'A': 2, 'c': 0}|dictsort(true)|map('first')|join }}"
       "{{ {'b': 1, 'A': 2, 'c': 0}|dictsort(by='value', reverse=true)|map('first')|join }}",
       "AbcAbcAbc"},
      {"{{ ['b', 'A', 'C']|max }}{{ ['b', 'A', 'C']|min }}{{ ['b', 'A', 'C']|max(case_sensitive=true) }}"
       "{{ ([{'n': 'B'}, {'n': 'a'}]|min(attribute='n')).n }}",
       "CAba"},
      // Errors show the keys as they were, not lower-cased.
      {"{{ ['B', 1]|sort }}", "!Cannot compare Int(1) and String(\"B\")"},
      {"{{ [{'k': 'B'}, {'k': 1}]|sort(attribute='k') }}", "!Cannot compare Int(1) and String(\"B\")"},
      {"{{ ['B', 1]|max }}", "!Cannot compare Int(1) and String(\"B\")"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) {
    check(c, ctx);
  }
}

// An error message shows each value in it up to 200 bytes, then "...":
// a value whose shared parts spell out a huge tree used to make a message of
// megabytes.
TEST(Render, ErrorTextsShowTheStartOfLargeValues) {
  // After 40 doublings the value has 2^40 paths to its empty innermost array, so neither its full
  // text nor a full walk over it is possible.
  const std::string doubled = "{% set a = [] %}" + repeat_text("{% set a = [a, a] %}", 40);
  // The first 200 bytes of a form (given long enough), then "...".
  auto cut = [](const std::string& form) { return form.substr(0, 200) + "..."; };
  // There are 41 openings, one for the innermost array and one for each doubling. At 7 bytes each
  // they come to 287 bytes, enough to fill the 200 that are shown, so the form never reaches a
  // closing bracket.
  const std::string a = cut(repeat_text("Array([", 41));
  struct Case {
    std::string tmpl;
    std::string want;
  };
  // In the row with é, the text up to and including x takes 9 bytes and 95 letters of 2 bytes
  // bring it to 199. Byte 200 is then the second half of the next letter, so the cut moves back to
  // 199. In the row with 190 x's the quotes and the name add 10 bytes, which makes exactly 200 and
  // is still shown whole.
  const Case cases[] = {
      {doubled + "{{ a - a }}", "'-' unsupported for " + a + " and " + a},
      {doubled + "{{ [a, 1]|sort }}", "Cannot compare Int(1) and " + a},
      {doubled + "{{ a }}", "Cannot render complex type " + a},
      {doubled + "{{ {'k': a}.frob() }}", "Unknown method 'frob' for " + cut("Map({\"k\": " + repeat_text("Array([", 41))},
      {"{{ ('x' * 1000000) - 1 }}", "'-' unsupported for " + cut("String(\"" + std::string(200, 'x')) + " and Int(1)"},
      // A cut never splits a character.
      {"{{ ('x' ~ 'é' * 1000).frob() }}", "Unknown method 'frob' for String(\"x" + repeat_text("é", 95) + "..."},
      // Forms up to the bound are shown whole.
      {"{{ ('x' * 190) - 1 }}", "'-' unsupported for String(\"" + std::string(190, 'x') + "\") and Int(1)"},
      {"{{ [1, 'a', {'k': none}] - 1 }}", "'-' unsupported for Array([Int(1), String(\"a\"), Map({\"k\": Null})]) and Int(1)"},
  };
  const auto ctx = sample_context();
  // The string made for the error text is a temporary that lives until the end of this statement,
  // which covers the whole call to check.
  for (const auto& c : cases) check({c.tmpl.c_str(), ("!" + c.want).c_str()}, ctx);
}

// find and count take Python's start and end; indent pads with any width
// but refuses a result past the bound on built strings (it used to cap the
// width at 256 and not bound the result); strftime_now writes formats of any
// length up to that bound (it used to give '' past 512 bytes).
TEST(Render, StringHelpersAtTheirEdges) {
  // Positions count characters, and a negative start counts from the end: in 'héllo' a start of -2
  // means position 3, where the second l stands. An empty needle is found at the end of the text
  // but not beyond it, so start 3 gives 3 and start 100 gives -1. The indent filter leaves the
  // first line alone, hence 303 characters for a width of 300. For the same reason a huge width
  // does no harm to a text of one line.
  const RenderCase cases[] = {
      {"{{ 'abc'.find('', 100) }} {{ 'abc'.find('', 3) }} {{ 'abc'.find('a', 1) }} {{ 'héllo'.find('l', -2) }} "
       "{{ 'abc'.find('c', 0, 2) }} {{ 'abc'.find('', 2, 1) }} {{ 'abc'.find('c', none, 100) }}",
       "-1 3 -1 3 -1 -1 2"},
      {"{{ 'aaaa'.count('a', 1) }} {{ 'abc'.count('', 1, 2) }} {{ 'abc'.count('', 100) }} "
       "{{ 'ab ab ab'.count('ab', -5, -1) }} {{ 'héllo'.count('', -2) }}",
       "3 2 0 1 3"},
      {"{{ 'abc'.find('b', 'x') }}", "!find() positions must be integers, got String(\"x\")"},
      {"{{ ('a\nb'|indent(300))|length }} {{ 'a\n\nb'|indent(-3) }} {{ 'a\nb'|indent('> ') }} "
       "{{ 'a'|indent(9223372036854775807) }}",
       "303 a\n\nb a\n> b a"},
      {"{{ ('a\nb'|indent(15000000))|length }}", "15000003"},
      {"{{ 'a\nb'|indent(16777216) }}", "!Result is too large"},
      {"{{ 'a\nb'|indent(9223372036854775807) }}", "!Result is too large"},
      {"{{ ('a\n' * 100000)|indent(250) }}", "!Result is too large"},
      {"{{ strftime_now('%c' * 200)|length > 4000 }} {{ strftime_now('x' * 1000) == 'x' * 1000 }} "
       "[{{ strftime_now('') }}] {{ strftime_now('%%' * 600)|length }}",
       "True True [] 600"},
      {"{{ strftime_now('x' * 16777216) }}", "!Result is too large"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

// sum adds its items one by one, so summing texts or lists builds a longer
// one at each item: each partial sum is charged, and a sum the budget cannot
// pay for stops (it used to run for hours).
TEST(Render, SumsOfTextsAndListsAreCharged) {
  // Adding n lists of one item builds partial sums of 1, 2, 3 and so on up to n items. For 20000
  // lists that is about 200 million slots in all, although the final result has just 20000. The
  // last row stays at about a million slots for its lists and so remains within the budget.
  const RenderCase cases[] = {
      {"{{ ([[1]] * 20000)|sum(start=[])|length }}", "!Template render exceeded its work budget of 268435456 bytes built"},
      {"{{ (['x' * 1000] * 4000)|sum(start='')|length }}",
       "!Template render exceeded its work budget of 268435456 bytes built"},
      {"{{ ([[1, 2]] * 1000)|sum(start=[])|length }} {{ (['ab'] * 1000)|sum(start='')|length }} {{ [1, 2.5]|sum }}",
       "2000 2000 3.5"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) {
    check(c, ctx);
  }
}

// A filter that tests each item against a long list or text stops once the
// tests have exhausted the budget; text searches are charged for the bytes
// they go through (these used to run for seconds to hours).
TEST(Render, FiltersTestingEachItemStopAtTheBudget) {
  // The numbers are turned into strings, and a string never equals an integer, so each search in
  // the first row has to go through all 100000 items of m. In the last row a and b occur in 'abc'
  // and x does not, which gives 2, and removing 3 and 4 from ten numbers leaves 8.
  const RenderCase cases[] = {
      {"{% set m = range(100000)|list %}{{ range(10000)|map('string')|select('in', m)|list|length }}",
       "!Template render exceeded its work budget of 33554432 steps"},
      {"{% set s = 'a' * 1000 * 1000 %}{{ range(100000)|map('string')|reject('in', s)|list|length }}",
       "!Template render exceeded its work budget of 33554432 steps"},
      {"{{ ['a', 'b', 'x']|select('in', 'abc')|list|length }}{{ range(10)|reject('in', [3, 4])|list|length }}", "28"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) {
    check(c, ctx);
  }
}

// A join's text is bounded like every built string: a long separator
// between many items used to take memory until the process was killed.
TEST(Render, JoinsStopAtTheBoundOnBuiltStrings) {
  // The separator counts once between two items. Three items with a separator of 8000000 bytes
  // make 16000003 bytes and pass, while five items with one of 16000000 would need 64000005. The
  // third row has an empty separator, so there the items alone exceed the bound.
  const RenderCase cases[] = {
      {"{{ range(1000)|join('x' * 1000 * 16000) }}", "!Result is too large"},
      {"{{ ('x' * 1000 * 16000).join(['a', 'b', 'c', 'd', 'e']) }}", "!Result is too large"},
      {"{{ ['x' * 1000 * 9000, 'y' * 1000 * 9000]|join }}", "!Result is too large"},
      {"{{ (range(3)|join('x' * 1000 * 8000))|length }} {{ ('-' * 1000 * 8000).join(['a', 'b', 'c'])|length }}",
       "16000003 16000003"},
  };
  const auto ctx = sample_context();
  for (const auto& c : cases) check(c, ctx);
}

// Searching text, and stripping a set of characters, take time linear in the
// lengths: a long repetitive needle or character set used to take hours.
TEST(Render, SearchesAndStripsAreLinear) {
  std::string set;  // 100,000 distinct characters from U+4E00 on
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 100000; ++cp) {
    // Surrogate code points have no valid UTF-8 form, so they are left out of the set.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    if (cp < 0x10000) {
      // The range starts at U+4E00, above the characters of one or two bytes, so the lead byte is
      // either that of a three-byte or that of a four-byte form. The last two continuation bytes
      // are common to both and are added after the branch.
      set += static_cast<char>(0xE0 | (cp >> 12));
    } else {
      set += static_cast<char>(0xF0 | (cp >> 18));
      set += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    }
    set += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    set += static_cast<char>(0x80 | (cp & 0x3F));
  }
  // The range ends above U+FFFF, so its last character takes four bytes. As it stands at the very
  // end of the set, it is the worst choice for a strip that searches the set from the start for
  // each character of the text.
  const std::string last = set.substr(set.size() - 4);
  std::string text;
  for (int i = 0; i < 200000; ++i) text += last;
  text += "x";
  TemplateMap ctx{{"chars", TemplateValue(set)}, {"text", TemplateValue(text)}};
  // The needle is four million a's followed by a b, and the text to search has no b. A simple
  // search would compare millions of characters at each position before it fails. The joined text
  // h ~ n has 16000001 bytes and contains the needle exactly at 12000000. The x at the end of text
  // stops both strips, which leaves "x" on one side and 200001 characters on the other.
  auto nodes = parse_template(
      "{% set n = 'a' * 4000000 ~ 'b' %}{% set h = 'a' * 12000000 %}{{ n in h }} {{ h.split(n)|length }} "
      "{{ h.count(n) }} {{ h.replace(n, 'x')|length }} {{ h.find(n) }} {{ (h ~ n).find(n) }} "
      "{{ text.lstrip(chars) }} {{ (text ~ chars).rstrip(chars)|length }}");
  ASSERT_TRUE(nodes.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto out = render_template(*nodes, ctx);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "False 1 0 12000000 -1 12000000 x " + std::to_string(200001));
  // The limit is generous so that a slow machine still passes, yet a search that takes the product
  // of the two lengths would go far beyond it. The steady clock is not affected by changes to the
  // system time.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// Runs f on a thread whose whole stack is `bytes` long.
void on_stack_of(std::size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // The C interface takes a plain function pointer, so the lambda captures nothing and gets the
  // callable through the void pointer.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &f),
            0);
  // The thread works on a pointer to the parameter f, so this function must not return before the
  // thread has ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Whatever the nesting bounds let through is parsed, rendered and destroyed
// within a stack far smaller than a server thread's 8 MiB (the deepest of
// these shapes uses about 260 KiB).
TEST(Render, TreesAtTheBoundFitInASmallStack) {
  // One link less than the bound gives the highest expression that parses, so the shapes below can
  // put a full-height expression inside nested blocks.
  const std::string plus_chain = chain({"1", " + 1", ""}, kMaxNesting - 1);
  const std::string trim_chain = chain({"' a '", "|trim", ""}, kMaxNesting - 1);
  struct Shape {
    std::function<std::string(int)> make;
    std::function<std::string(int)> want;
  };
  // Each make function writes a template with n levels, and want gives its output for the same n.
  // The blocks and loops run their body once, so they print what the chain alone would print. The
  // additions give n + 1, the nested lists have a length of 1 at any depth, and the minus signs
  // cancel in pairs.
  const Shape shapes[] = {
      {[&](int n) { return repeat_text("{% if true %}", n) + plus_chain + repeat_text("{% endif %}", n); },
       [](int) { return std::string("200"); }},
      {[&](int n) { return repeat_text("{% for i in [1] %}", n) + trim_chain + repeat_text("{% endfor %}", n); },
       [](int) { return std::string("a"); }},
      {[](int n) { return "{{ " + repeat_text("1 + (", n) + "1" + repeat_text(")", n) + " }}"; },
       [](int n) { return std::to_string(n + 1); }},
      {[](int n) { return "{{ " + repeat_text("[", n) + "1" + repeat_text("]", n) + "|length }}"; },
       [](int) { return std::string("1"); }},
      {[](int n) { return "{{ " + repeat_text("- ", n) + "1 }}"; },
       [](int n) { return n % 2 ? std::string("-1") : std::string("1"); }},
  };
  // The thread gets 1 MiB. Parsing, rendering and the destruction of the trees all take place
  // inside the lambda, so all of them run on the small stack. A failed ASSERT in it leaves the
  // lambda and with it the remaining shapes.
  on_stack_of(std::size_t{1} << 20, [&] {
    for (const auto& shape : shapes) {
      // The loop below raises n until n + 1 levels no longer parse, so the test finds the bound
      // for each shape by itself and needs no change when the limit does. It depends on the parser
      // refusing some depth, as nothing else ends it.
      int n = 1;
      while (parse_template(shape.make(n + 1))) ++n;
      // A shape that failed to parse for another reason would stop at a small n and prove nothing
      // about depth. The message prints the shape with one level to identify it.
      ASSERT_GT(n, 50) << shape.make(1);
      auto nodes = parse_template(shape.make(n));
      ASSERT_TRUE(nodes.has_value());
      auto out = render_template(*nodes, {});
      ASSERT_TRUE(out.has_value()) << shape.make(1) << ": " << out.error();
      EXPECT_EQ(*out, shape.want(n)) << shape.make(1);
    }
    // The deepest value a render may build is written, compared and
    // shown (from its start) in an error message.
    auto deep = parse_template(
        "{% set ns = namespace(x=1, y=1) %}{% for i in range(255) %}{% set ns.x = [ns.x] %}"
        "{% set ns.y = [ns.y] %}{% endfor %}{{ ns.x|tojson }}{{ ns.x == ns.y }}{{ ns.x - 1 }}");
    // The two values are built separately, so their arrays have different addresses and the
    // comparison has to go down all 255 levels.
    ASSERT_TRUE(deep.has_value());
    auto out = render_template(*deep, {});
    // The subtraction at the end is meant to fail. Its message also shows that writing the value
    // as JSON and comparing it went through, since an error in either would have ended the render
    // earlier with another text.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "'-' unsupported for " + repeat_text("Array([", 255).substr(0, 200) + "... and Int(1)");
  });
}

TEST(Render, StrftimeNowUsesTheClock) {
  auto nodes = parse_template("{{ strftime_now('%Y-%m-%d') }}");
  ASSERT_TRUE(nodes.has_value());
  RenderOptions opts;
  // The year 1970 has 365 days, so this many seconds after the epoch is midnight UTC at the start
  // of 1971. The replaced clock makes the expected date independent of the day on which the test
  // runs.
  opts.now = [] { return std::time_t{86400 * 365}; };  // 1971-01-01
  // Local time in a zone west of UTC would still be on the last day of 1970, so the zone is fixed
  // first, and tzset makes the C library take up the change. The setting holds for the whole
  // process and stays in place after this test.
  setenv("TZ", "UTC", 1);
  tzset();
  auto out = render_template(*nodes, {}, opts);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "1971-01-01");
}

TEST(Render, OneTreeRendersManyContexts) {
  auto nodes = parse_template("{{ who }}!");
  ASSERT_TRUE(nodes.has_value());
  // The same node list is rendered twice. The second output shows that the first render left
  // neither a value nor a change behind in the tree.
  EXPECT_EQ(*render_template(*nodes, TemplateMap{{"who", "a"}}), "a!");
  EXPECT_EQ(*render_template(*nodes, TemplateMap{{"who", "b"}}), "b!");
}

}  // namespace
}  // namespace tarvikjinja
