#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rulewright/grammar.hpp"
#include "rulewright/state.hpp"

namespace rulewright {
namespace {

Grammar compile(const std::string& text) {
  auto g = Grammar::parse(text);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return g ? *g : Grammar{};
}

GrammarState start(const std::string& text) {
  auto s = GrammarState::create(compile(text));
  EXPECT_TRUE(s.has_value());
  return std::move(s).value();
}

std::vector<std::uint32_t> cps(const std::string& text) {
  auto v = decode_code_points(text);
  v.pop_back();
  return v;
}

bool accepts_text(const GrammarState& s, const std::string& text) {
  const auto c = cps(text);
  for (const auto& stack : s.stacks()) {
    if (stack_accepts(s.grammar(), stack, c)) return true;
  }
  return false;
}

TEST(GrammarState, StartRuleOutOfBoundsIsRefused) {
  Grammar g = compile("root ::= \"a\"");
  g.start_rule = 5;
  auto s = GrammarState::create(g);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "start rule index 5 out of bounds");
}

TEST(GrammarState, InitialStacks) {
  // An empty alternative of the start rule gives an empty stack at once.
  GrammarState nullable = start("root ::= \"a\" | \"\"");
  EXPECT_TRUE(nullable.can_end());
  EXPECT_EQ(nullable.stacks().size(), 2u);
  GrammarState plain = start("root ::= \"a\" \"b\"");
  EXPECT_FALSE(plain.can_end());
  ASSERT_EQ(plain.stacks().size(), 1u);
  EXPECT_EQ(plain.stacks()[0], (GrammarStack{{0, 0}}));
  // A reference pushes the continuation of the referencing rule below it.
  GrammarState nested = start("root ::= x \"b\"\nx ::= \"a\"");
  ASSERT_EQ(nested.stacks().size(), 1u);
  EXPECT_EQ(nested.stacks()[0], (GrammarStack{{0, 1}, {1, 0}}));
  // Two references that expand to the same stack leave one copy.
  GrammarState dup = start("root ::= a | b\nb ::= a\na ::= \"x\"");
  EXPECT_EQ(dup.stacks().size(), 1u);
}

TEST(GrammarState, MatchCharOnClasses) {
  Grammar g = compile("root ::= [^a-z] | [a-c] | [xyz] | . | \"q\" | [a-cx-z]");
  struct Case {
    std::uint64_t element;
    std::uint32_t c;
    bool matched;
    std::uint64_t next;
  };
  const std::vector<Case> cases = {
      {0, '5', true, 2},   {0, 'm', false, 2},   {0, 'a', false, 2},  {0, 'z', false, 2},
      {3, 'a', true, 5},   {3, 'c', true, 5},    {3, 'd', false, 5},  {6, 'y', true, 9},
      {6, 'w', false, 9},  {10, 0x1F600, true, 11}, {12, 'q', true, 13}, {12, 'Q', false, 13},
      {14, 'b', true, 18}, {14, 'y', true, 18},  {14, 'm', false, 18},
  };
  for (const auto& c : cases) {
    const CharMatch m = match_char(g, 0, c.element, c.c);
    EXPECT_EQ(m.matched, c.matched) << "element " << c.element << " char " << c.c;
    EXPECT_EQ(m.next, c.next) << "element " << c.element;
  }
}

TEST(GrammarState, StackAcceptsSequences) {
  GrammarState s = start("root ::= \"ab\" [0-9]* \"c\"");
  const struct {
    std::string text;
    bool ok;
  } cases[] = {{"", true},    {"a", true},    {"ab", true},    {"ab12", true}, {"ab1c", true},
               {"abc", true}, {"abcd", false}, {"ac", false},  {"b", false},   {"ab1x", false}};
  for (const auto& c : cases) EXPECT_EQ(accepts_text(s, c.text), c.ok) << c.text;
}

TEST(GrammarState, AcceptCharAdvancesEveryReading) {
  GrammarState s = start("root ::= \"ab\" | \"ac\" | \"a\"");
  ASSERT_EQ(s.stacks().size(), 3u);
  StackSet after_a = accept_char(s.grammar(), s.stacks(), 'a');
  EXPECT_EQ(after_a.size(), 3u);  // two waiting for b / c, one complete
  EXPECT_TRUE(has_empty_stack(after_a));
  StackSet after_ab = accept_char(s.grammar(), after_a, 'b');
  EXPECT_EQ(after_ab, (StackSet{GrammarStack{}}));
  EXPECT_TRUE(accept_char(s.grammar(), after_ab, 'b').empty());
  EXPECT_TRUE(accept_char(s.grammar(), s.stacks(), 'x').empty());
}

TEST(GrammarState, ExpansionDepthBound) {
  Grammar g = compile("root ::= \"a\"");
  const GrammarStack char_top{{0, 0}};
  StackSet at_limit;
  advance_stack(g, char_top, at_limit, kMaxExpansionDepth);
  EXPECT_EQ(at_limit.size(), 1u);
  StackSet beyond;
  advance_stack(g, char_top, beyond, kMaxExpansionDepth + 1);
  EXPECT_TRUE(beyond.empty());

  // A chain of references deeper than the bound loses that reading.
  auto chain = [](int n) {
    std::string text = "root ::= r1\n";
    for (int i = 1; i < n; ++i) text += fmt::format("r{} ::= r{}\n", i, i + 1);
    text += fmt::format("r{} ::= \"x\"\n", n);
    return text;
  };
  EXPECT_EQ(start(chain(500)).stacks().size(), 1u);
  EXPECT_TRUE(start(chain(600)).stacks().empty());
}

TEST(GrammarState, EmptyMatchesAlongManyPathsStayPolynomial) {
  // Each group can be passed by either of two empty alternatives, so the
  // position of "z" is reached along 2^30 paths of empty matches; the
  // expansion must not walk each of them.
  std::string text = "root ::=";
  for (int i = 0; i < 30; ++i) text += " (e | e)";
  text += " \"z\"\ne ::= \"\" | \"y\"\n";
  GrammarState s = start(text);
  EXPECT_TRUE(accepts_text(s, "z"));
  EXPECT_TRUE(accepts_text(s, "yyz"));
  EXPECT_TRUE(accepts_text(s, std::string(30, 'y') + "z"));
  EXPECT_FALSE(accepts_text(s, std::string(31, 'y') + "z"));
  EXPECT_FALSE(accepts_text(s, "x"));
}

TEST(GrammarState, DecodeCodePoints) {
  EXPECT_EQ(decode_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<std::uint32_t>{'a', 0xE9, 0x20AC, 0x1F600, 0}));
  EXPECT_EQ(decode_code_points(""), (std::vector<std::uint32_t>{0}));
  // A piece holding only the first byte of a character never reads as ASCII.
  EXPECT_EQ(decode_code_points("\xC9"), (std::vector<std::uint32_t>{0xFFFD, 0}));
}

}  // namespace
}  // namespace rulewright
