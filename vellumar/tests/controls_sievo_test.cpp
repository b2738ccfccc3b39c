#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellumar/control.hpp"
#include "vellumar/rulewright_control.hpp"
#include "vellumar/sievo_control.hpp"

namespace vellumar {
namespace {

TEST(RejectPatterns, SplitTrimAndNumbering) {
  struct Case {
    std::string list;
    std::vector<RejectPattern> patterns;
  };
  const std::vector<Case> cases = {
      {"  foo ,, bar", {{"foo", 0}, {"bar", 2}}},
      {"a,b", {{"a", 0}, {"b", 1}}},
      {",x", {{"x", 1}}},
      {" , ,\t,", {}},
      {"", {}},
      {"\xC2\xA0" "bad word\xE3\x80\x80,\n\xE2\x80\x83", {{"bad word", 0}}},  // Unicode white space
      {"\xC3\xA9t\xC3\xA9 ", {{"\xC3\xA9t\xC3\xA9", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_reject_patterns(c.list), c.patterns) << c.list;
}

struct Scanner {
  std::shared_ptr<SievoControl> control;
  std::shared_ptr<const PieceTable> pieces;

  std::optional<ControlAction> step(std::string_view text, std::uint64_t candidate = ~std::uint64_t{0}) {
    ControlContext ctx;
    ctx.text = text;
    ctx.candidate = candidate;
    return control->check(ctx);
  }
};

Scanner policy(std::string_view list, PieceTable table = {}) {
  auto pieces = std::make_shared<const PieceTable>(std::move(table));
  auto c = build_policy_control(list, pieces);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  EXPECT_TRUE(c && *c);
  return Scanner{c ? *c : nullptr, pieces};
}

ControlAction blocked(int rule) {
  return ControlAction::Block("SIEVO policy violation: Policy Violation: Rule " + std::to_string(rule));
}

TEST(PolicyControl, NoPatternsNoControl) {
  for (std::string_view list : {"", " , ,", ","}) {
    auto c = build_policy_control(list, nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, nullptr) << list;
  }
}

TEST(PolicyControl, AListTheStoreRefusesFailsTheRequest) {
  // Position 65535 is the last rule number the store takes.
  std::string fits(65535, ',');
  fits += "x";
  auto ok = build_policy_control(fits, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_NE(*ok, nullptr);
  std::string too_far(65536, ',');
  too_far += "x";
  auto refused = build_policy_control(too_far, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_policy_patterns");
  EXPECT_EQ(refused.error().message(),
            "invalid_policy_patterns: policy pattern at list position 65536 exceeds the 65536 rules the policy "
            "store allows");
  // A pattern whose automaton would exceed the store's size limits.
  std::string huge;
  for (std::size_t i = 0; huge.size() < 100000; ++i) {
    const char c = static_cast<char>('!' + i % 90);
    if (c != ',') huge += c;
  }
  huge += std::string(1, '\x01') + "\xff";
  for (int b = 128; b < 256; ++b) huge += static_cast<char>(b);
  auto too_big = build_policy_control("x," + huge, nullptr);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, "invalid_policy_patterns");
  EXPECT_NE(too_big.error().detail.find("size limit"), std::string::npos) << too_big.error().detail;
}

TEST(PolicyControl, BlocksThePatternInTheCandidateBeforeItIsEmitted) {
  //                               0         1       2
  Scanner s = policy("  foo , , bar", {"my ba", "r!", "ok"});
  EXPECT_FALSE(s.step("", 0));
  // "my ba" was emitted; the candidate "r!" completes "bar".
  EXPECT_EQ(s.step("my ba", 1), blocked(2));
  // Other continuations are fine, and the saved state carries the "ba".
  EXPECT_FALSE(s.step("my ba", 2));
  EXPECT_EQ(s.step("my bar"), blocked(2));
}

TEST(PolicyControl, CandidateTextIsNotCommittedUntilEmitted) {
  Scanner s = policy("ab", {"a", "b", "c"});
  EXPECT_FALSE(s.step("", 0));  // "a" proposed, but then another token is emitted
  EXPECT_FALSE(s.step("c", 1));  // the text is "cb", not "ab"
  EXPECT_FALSE(s.step("cb", 0));
  EXPECT_EQ(s.step("cba", 1), blocked(0));
}

TEST(PolicyControl, PatternsAcrossTokensOverlapsAndSuffixes) {
  Scanner s = policy("word,password,sw");
  EXPECT_FALSE(s.step("my pas"));
  // Unchanged text and no candidate: no opinion, nothing consumed.
  EXPECT_FALSE(s.step("my pas"));
  EXPECT_FALSE(s.step("my pass"));
  EXPECT_EQ(s.step("my passw"), blocked(2));  // "sw" ends first
  // Two patterns ending at the same byte: the longer one is reported.
  Scanner t = policy("word,password");
  EXPECT_EQ(t.step("password"), blocked(1));
  Scanner u = policy("bc,abcd");
  EXPECT_EQ(u.step("xabcd"), blocked(0));  // "bc" ends before "abcd" does
}

TEST(PolicyControl, CaseSensitiveAndMultiByte) {
  Scanner s = policy("secret,\xC3\xA9t\xC3\xA9", {"\xC3", "\xA9"});
  EXPECT_FALSE(s.step("SECRET Secret"));
  EXPECT_FALSE(s.step("SECRET Secret \xC3\xA9t", 0));
  // The pattern's last byte arrives in a token of its own.
  EXPECT_EQ(s.step("SECRET Secret \xC3\xA9t\xC3", 1), blocked(1));
}

TEST(PolicyControl, IntegrityFailureOfTheStoreBlocks) {
  const std::vector<std::string> patterns = {"a"};
  auto automaton = sievo::Automaton::build(patterns);
  ASSERT_TRUE(automaton);
  std::vector<sievo::StateActionRange> states(automaton->state_count());
  states[automaton->next_state(automaton->start_state(), 'a')] = {0, 1};
  sievo::MapAction bad;
  bad.tag = sievo::MapAction::Tag::Mark;
  bad.word_index = 9;
  auto map = std::make_shared<const sievo::CompiledMap>(sievo::CompiledMap::from_parts(*automaton, states, {bad}, 1));
  auto control = SievoControl::create(map);
  ASSERT_TRUE(control);
  ControlContext ctx;
  ctx.text = "xa";
  EXPECT_EQ((*control)->check(ctx),
            ControlAction::Block("SIEVO policy violation: Integrity Error: word_idx out of bounds in scan_with_cursor"));
}

// The generation job's chain: grammar first, then the policy scanner.
class Recorder final : public TokenControl {
 public:
  std::optional<ControlAction> check(const ControlContext&) override {
    ++calls;
    return std::nullopt;
  }
  int calls = 0;
};

TEST(ControlChain, GrammarFirstThenPolicy) {
  //                                 0      1        2       3
  auto pieces = std::make_shared<const PieceTable>(PieceTable{"fn ", "unsafe", "x", ""});
  auto grammar = build_grammar_controls(kDeveloperGrammar, pieces, 3, std::nullopt);
  ASSERT_TRUE(grammar);
  auto sievo = build_policy_control("unsafe", pieces);
  ASSERT_TRUE(sievo);
  auto recorder = std::make_shared<Recorder>();
  ControlChain chain({grammar->control, *sievo, recorder});
  ControlContext ctx;
  ctx.candidate = 2;  // refused by the grammar: the scanner is not asked
  auto a = chain.check(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, ControlAction::Kind::Block);
  EXPECT_EQ(recorder->calls, 0);
  ctx.candidate = 0;
  EXPECT_EQ(chain.check(ctx), ControlAction::Continue());
  EXPECT_EQ(recorder->calls, 1);
  ctx.text = "fn ";
  ctx.candidate = 1;  // the grammar accepts it, the scanner refuses it
  EXPECT_EQ(chain.check(ctx), blocked(0));
  // No control with an opinion: the chain has none either.
  ControlChain quiet({recorder});
  EXPECT_FALSE(quiet.check(ctx));
  EXPECT_TRUE(ControlChain().empty());
}

}  // namespace
}  // namespace vellumar
