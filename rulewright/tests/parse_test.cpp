/*
 * Checks the grammar compiler from outside: a grammar text goes into Grammar::parse, and the
 * rules, names, start rule or error that come back are compared with values written by hand. Small
 * helpers build elements briefly and print rules, so a mismatch shows both element lists. Refusals
 * are compared by their full message, which fixes wording, byte positions and which check speaks
 * first. The UTF-8 decoder is tested on its own, without a grammar. The tests share only constants
 * and can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rulewright/grammar.hpp"

namespace rulewright {
namespace {

using K = ElementKind;

// Kind first and value optional, so that expected rules read like the element lists they describe.
GrammarElement E(K kind, std::uint32_t value = 0) { return GrammarElement{value, kind}; }
GrammarElement C(std::uint32_t cp) { return E(K::CodePoint, cp); }
// The number is an index into the expected rules, so it depends on the order in which the compiler
// hands out indices.
GrammarElement Ref(std::uint32_t rule) { return E(K::RuleReference, rule); }
const GrammarElement Alt = E(K::Alternative);
const GrammarElement End = E(K::SequenceEnd);

// Turns a rule into one comparable string of (kind,value) pairs. Both parts count, so a character
// stored with the wrong kind shows up as a difference.
std::string show(const GrammarRule& rule) {
  std::string s;
  for (const auto& e : rule) s += fmt::format("({},{})", static_cast<int>(e.kind), e.value);
  return s;
}

// A refusal is recorded as a test failure with its message, and an empty grammar is returned so
// that the caller can go on to its own checks.
Grammar parse_ok(const std::string& text) {
  auto g = Grammar::parse(text);
  EXPECT_TRUE(g.has_value()) << text << " -> " << (g ? "" : g.error().message());
  return g ? *g : Grammar{};
}

struct ErrorCase {
  std::string text;
  std::string message;
};

// Positions are byte offsets of the place where the parser stood after skipping blanks. In root
// ::= "a" ) the name takes 0 to 3, "::=" 5 to 7 and the literal 9 to 11, so the stray parenthesis
// is reported at 13.
TEST(GrammarParse, ErrorTexts) {
  const std::vector<ErrorCase> cases = {
      {"", "grammar is empty"},
      {"# only a comment\n\n   \n# another\n", "grammar is empty"},
      {"root ::= foo", "undefined rule: 'foo'"},
      {"root ::= \"a\" bar\nfoo ::= \"b\"", "undefined rule: 'bar'"},
      {"start ::= \"a\"", "grammar does not contain a 'root' rule"},
      {"root ::= root \"a\"", "left recursion detected at rule index 0"},
      {"root ::= e root\ne ::= \"\" | \"x\"", "left recursion detected at rule index 0"},
      // Reached from rule 0 although the cycle is a <-> b.
      {"root ::= a\na ::= b \"x\"\nb ::= a | \"y\"", "left recursion detected at rule index 0"},
      // Through a rule that is only indirectly nullable: matching would
      // otherwise loop on it.
      {"root ::= b root \"x\" | \"z\"\nb ::= c\nc ::= \"\" | \"y\"", "left recursion detected at rule index 0"},
      {"root ::= []*", "parse error: expecting preceding item for repetition operator"},
      {"root ::= *", "parse error: expecting preceding item for repetition operator"},
      {"root ::= \"a\"{2001}", "parse error: repetition count exceeds maximum threshold"},
      {"root ::= \"a\"{0,2001}", "parse error: repetition count exceeds maximum threshold"},
      {"root ::= \"a\"{2001,}", "parse error: repetition count exceeds maximum threshold"},
      {"root ::= \"a\"{3,1}", "parse error: repetition maximum 1 is below minimum 3"},
      {"root ::= \"a\"{99999999999999999999}", "parse error: invalid integer: 99999999999999999999"},
      // A rule continued on a second line at its own level ends at the break.
      {"root ::= \"a\"\n  \"b\"", "parse error: expecting name at position 15"},
      {"root ::= \"a\"\nfoo \"b\"", "parse error: expecting '::=' at position 17"},
      {"root \"a\"", "parse error: expecting '::=' at position 5"},
      {"root ::", "parse error: expecting '::=' at position 5"},
      {"root ::= \"a\" )", "parse error: expecting newline or end at position 13"},
      {"root ::= \"abc", "parse error: unexpected end of input in string literal"},
      {"root ::= [abc", "parse error: unexpected end of input in character range"},
      {"root ::= (\"a\"", "parse error: expecting ')' at position 13"},
      {"root ::= \"a\"{", "parse error: expecting integer at position 13"},
      {"root ::= \"a\"{x}", "parse error: expecting integer at position 13"},
      {"root ::= \"a\"{2", "parse error: expecting ',' or '}' at position 14"},
      {"root ::= \"a\"{2;", "parse error: expecting ',' or '}' at position 14"},
      {"root ::= \"a\"{2,3", "parse error: expecting '}' at position 16"},
      {"root ::= \"\\q\"", "parse error: unknown escape '\\q' at position 10"},
      {"root ::= \"\\", "parse error: unexpected end of input after backslash"},
      {"root ::= \"\xC3", "parse error: truncated UTF-8 sequence"},
      {"root ::= \"\\x4\"", "parse error: expecting 2 hex chars at position 12"},
      {"root ::= \"\\u12", "parse error: expecting 4 hex chars at position 12"},
      {"root ::= [\\U0001F60]", "parse error: expecting 8 hex chars at position 12"},
  };
  for (const auto& c : cases) {
    auto g = Grammar::parse(c.text);
    // Stops the test here, because reading the error needs a result that holds one.
    ASSERT_FALSE(g.has_value()) << c.text;
    EXPECT_EQ(g.error().message(), c.message) << c.text;
  }
}

// Looks at kind, index and text separately, for callers that do not go by the message. The index
// is 0 although rule 0 only leads to the cycle, since the walk starts there.
TEST(GrammarParse, ErrorKindsCarryTheirPayload) {
  auto g = Grammar::parse("root ::= a\na ::= b \"x\"\nb ::= a | \"y\"");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), GrammarError::Kind::LeftRecursion);
  EXPECT_EQ(g.error().index(), 0u);
  auto u = Grammar::parse("root ::= foo");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), GrammarError::Kind::UndefinedRule);
  EXPECT_EQ(u.error().text(), "foo");
  // These two errors are made directly through their factories, as no grammar text in this test
  // leads to them.
  EXPECT_EQ(GrammarError::start_rule_out_of_bounds(7).message(), "start rule index 7 out of bounds");
  EXPECT_EQ(GrammarError::invalid_state("x").message(), "invalid state: x");
}

// The position in `rules` is the rule index, which the references in the expected elements point
// to.
struct ExpansionCase {
  std::string text;
  std::vector<GrammarRule> rules;
};

// Fixes the exact element lists, including the numbering of generated rules. In ("a" | "b") "c"
// the root is rule 0 and the group becomes rule 1, so the root holds a reference to 1, then c,
// then the end.
TEST(GrammarParse, Expansions) {
  const std::vector<ExpansionCase> cases = {
      // A literal repeated as a whole, not its last character.
      {"root ::= \"ab\"*", {{Ref(1), End}, {C('a'), C('b'), Ref(1), Alt, End}}},
      {"root ::= \"x\"+", {{C('x'), Ref(1), End}, {C('x'), Ref(1), Alt, End}}},
      {"root ::= \"x\"?", {{Ref(1), End}, {C('x'), Alt, End}}},
      {"root ::= \"x\"{2,4}", {{C('x'), C('x'), Ref(2), End}, {C('x'), Alt, End}, {C('x'), Ref(1), Alt, End}}},
      {"root ::= \"x\"{2}", {{C('x'), C('x'), End}}},
      {"root ::= \"x\"{0}", {{End}}},
      {"root ::= \"x\"{ 1 , }", {{C('x'), Ref(1), End}, {C('x'), Ref(1), Alt, End}}},
      {"root ::= [a-z]+",
       {{C('a'), E(K::RangeUpper, 'z'), Ref(1), End}, {C('a'), E(K::RangeUpper, 'z'), Ref(1), Alt, End}}},
      // A hyphen just before the closing bracket is a class character.
      {"root ::= [a-]", {{C('a'), E(K::ClassAlternative, '-'), End}}},
      {"root ::= [^a-z0]", {{E(K::NegatedCodePoint, 'a'), E(K::RangeUpper, 'z'), E(K::ClassAlternative, '0'), End}}},
      {"root ::= [] \"a\"", {{C('a'), End}}},
      {"root ::= . | \"\"", {{E(K::AnyCodePoint), Alt, End}}},
      {"root ::= (\"a\" | \"b\") \"c\"", {{Ref(1), C('c'), End}, {C('a'), Alt, C('b'), End}}},
      // Line breaks are free inside parentheses and after a bar.
      {"root ::= (\n  \"a\"\n  | \"b\"\n) |\n \"c\"", {{Ref(1), Alt, C('c'), End}, {C('a'), Alt, C('b'), End}}},
      {"root ::= \"a\" # trailing comment\n# full line\n\nroot ::= \"b\"  # redefined\n", {{C('b'), End}}},
      {"root ::= x\r\nx ::= \"a\"\r\n", {{Ref(1), End}, {C('a'), End}}},
      {"root ::= x\rx ::= \"a\"", {{Ref(1), End}, {C('a'), End}}},
      {"root ::= \"\\x41\\n\\r\\t\\\\\\\"\\[\\]\\U0001F600\"",
       {{C('A'), C('\n'), C('\r'), C('\t'), C('\\'), C('"'), C('['), C(']'), C(0x1F600), End}}},
      // The escape and the raw two-byte character give the same code point.
      {"root ::= \"\\u00e9\" \"\xC3\xA9\" [\\u00E9]", {{C(0xE9), C(0xE9), C(0xE9), End}}},
  };
  for (const auto& c : cases) {
    Grammar g = parse_ok(c.text);
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(g.rules.size(), c.rules.size()) << c.text;
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(show(g.rules[i]), show(c.rules[i])) << c.text << " rule " << i;
    }
  }
}

// The root is defined second, so a start rule of 1 shows that it is found by name. Indices 0 and 1
// go to the written names; then the group takes 2, its repetition 3 and the optional "y" 4, and
// the generated names carry these numbers.
TEST(GrammarParse, NamesAndStartRule) {
  Grammar g = parse_ok("item ::= \"x\"\nroot ::= item (item)* | \"y\"?\n");
  EXPECT_EQ(g.start_rule, 1u);
  const std::vector<std::string> names = {"item", "root", "root_2", "root_3", "root_4"};
  EXPECT_EQ(g.rule_names, names);
}

// Uses the largest count still accepted; the error cases cover 2001. An exact count yields 2000
// copies and the end element, hence 2001 elements in one rule.
TEST(GrammarParse, RepetitionBoundsAtTheLimit) {
  Grammar exact = parse_ok("root ::= \"a\"{2000}");
  EXPECT_EQ(exact.rules[0].size(), 2001u);
  Grammar optional = parse_ok("root ::= \"a\"{0,2000}");
  // No copies remain in the root. Each of the 2000 optional repetitions gets a rule of its own,
  // and the root makes 2001.
  EXPECT_EQ(optional.rules.size(), 2001u);
  // An open upper bound is unbounded whatever the minimum.
  Grammar open = parse_ok("root ::= \"a\"{2000,}");
  // The root and one self-recursive rule, as an open maximum needs no chain.
  EXPECT_EQ(open.rules.size(), 2u);
  EXPECT_EQ(open.rules[0].size(), 2002u);  // 2000 copies, the reference, the end
}

// Parsing descends once more for each open parenthesis, so the nesting limit has to stop the long
// input before the call stack runs out. The second text shows that 200 levels are still within the
// limit.
TEST(GrammarParse, DeepGroupNestingIsRefusedNotACrash) {
  const std::string deep = "root ::= " + std::string(100000, '(') + "\"a\"" + std::string(100000, ')');
  auto g = Grammar::parse(deep);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), GrammarError::Kind::Parse);
  const std::string fine = "root ::= " + std::string(200, '(') + "\"a\"" + std::string(200, ')');
  EXPECT_TRUE(Grammar::parse(fine).has_value());
}

// The length matters as much as the code point, as callers advance by it. A sequence broken by
// another character consumes 1 byte, so that character is read on its own, while a cut-off one
// consumes all that is left: 2 bytes for E2 82.
TEST(Utf8, DecodeUnits) {
  struct Case {
    std::string text;
    std::uint32_t cp;
    std::size_t len;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1, false},
      {"\xC3\xA9", 0xE9, 2, false},
      {"\xE2\x82\xAC", 0x20AC, 3, false},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, false},
      {"\x80", 0xFFFD, 1, false},          // lone continuation byte
      {"\xC9", 0xFFFD, 1, true},           // cut off: must not pass for a tab
      {"\xE2\x82", 0xFFFD, 2, true},
      {"\xC1\x81", 0xFFFD, 1, false},      // overlong 'A'
      {"\xED\xA0\x80", 0xFFFD, 1, false},  // surrogate
      {"\xC3(", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Unit u = decode_utf8_unit(c.text, 0);
    EXPECT_EQ(u.code_point, c.cp) << c.text;
    EXPECT_EQ(u.length, c.len) << c.text;
    EXPECT_EQ(u.truncated, c.truncated) << c.text;
  }
}

}  // namespace
}  // namespace rulewright
