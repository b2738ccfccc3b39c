/*
 * Exercises the two grammar controls of a generation: a mask that sets forbidden logits to minus
 * infinity, and a control that rules on the proposed token. Both follow one grammar state, which
 * an accepted token moves on, so the order of calls within a test matters. Hand-written cases fix
 * the refusal texts and the treatment of end tokens. The others walk a grammar token by token and
 * compare the mask with a direct match of each piece against the open stacks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "rulewright/state.hpp"
#include "vellumar/rulewright_control.hpp"

namespace vellumar {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct Fixture {
  std::shared_ptr<const PieceTable> pieces;
  GrammarControls controls;
};

Fixture make(PieceTable table, std::uint32_t eos, std::optional<std::uint32_t> second = std::nullopt,
             std::string_view grammar = kDeveloperGrammar) {
  auto pieces = std::make_shared<const PieceTable>(std::move(table));
  auto c = build_grammar_controls(grammar, pieces, eos, second);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return Fixture{pieces, std::move(c).value()};
}

// Starts from a fresh vector each time, so an entry that still equals fill was left alone by the
// mask. Here n may exceed the piece table, to test ids without a piece.
std::vector<float> masked(const Fixture& f, std::size_t n, float fill = 1.5f) {
  std::vector<float> logits(n, fill);
  f.controls.mask.apply(logits);
  return logits;
}

// Not a mere query: a Continue for a piece with text also advances the grammar state that masked
// sees next. Only the candidate is set, so the control has to find the text in its piece table.
std::optional<ControlAction> propose(const Fixture& f, std::uint64_t token) {
  ControlContext ctx;
  ctx.candidate = token;
  return f.controls.control->check(ctx);
}

bool is_neg_inf(float v) { return std::isinf(v) && v < 0; }

TEST(DeveloperGrammar, TextAndInitialStacks) {
  EXPECT_EQ(kDeveloperGrammar.size(), 143u);
  EXPECT_EQ(kDeveloperGrammar.front(), '\n');
  EXPECT_EQ(kDeveloperGrammar.back(), '\n');
  Fixture f = make({"x"}, 0);
  // One stack per keyword of "start", each with the rest of root below it.
  const rulewright::StackSet expected = {
      {{0, 1}, {1, 0}}, {{0, 1}, {1, 4}}, {{0, 1}, {1, 9}}, {{0, 1}, {1, 17}}, {{0, 1}, {1, 23}},
  };
  EXPECT_EQ(f.controls.state->stacks(), expected);
}

// A piece need not finish a keyword to be allowed: "fn" is a prefix of a valid start, and "struct
// Foo" runs past one. " fn" fails on its leading blank.
TEST(GrammarLogitMask, InitialStateAllowsOnlySentenceStarts) {
  //                  0     1              2    3      4    5      6           7
  Fixture f = make({"fn", "struct Foo", "x", " fn", "", "use", "enum\tE", "impl "}, 4);
  const auto logits = masked(f, 10);
  EXPECT_EQ(logits[0], 1.5f);
  EXPECT_EQ(logits[1], 1.5f);
  EXPECT_TRUE(is_neg_inf(logits[2]));
  EXPECT_TRUE(is_neg_inf(logits[3]));
  EXPECT_TRUE(is_neg_inf(logits[4]));  // end of sequence: the grammar cannot end yet
  EXPECT_EQ(logits[5], 1.5f);
  EXPECT_TRUE(is_neg_inf(logits[6]));  // the keyword must be followed by a blank
  EXPECT_EQ(logits[7], 1.5f);
  // Entries past the piece table are forbidden, with the exact bit pattern.
  for (std::size_t i = 8; i < logits.size(); ++i) {
    // Compares bits because a NaN or +infinity here would make the scan in make_apply_logit_mask
    // report a failure, while 0xFF800000 passes it.
    std::uint32_t bits;
    std::memcpy(&bits, &logits[i], sizeof bits);
    EXPECT_EQ(bits, 0xFF800000u) << i;
  }
}

TEST(GrammarControl, CheckAnswersAndRefusalTexts) {
  //                  0      1    2    3             4
  Fixture f = make({"fn ", "x", "", "\xF0\x9F\x98\x80", "main"}, 2);
  const auto before = f.controls.state->stacks();
  // An empty text leaves the state alone; the grammar cannot end yet.
  EXPECT_EQ(propose(f, 2), ControlAction::Continue());
  EXPECT_EQ(f.controls.state->stacks(), before);
  // A refusal must leave the stacks as they were, so that another candidate can be tried from the
  // same point; "fn " below relies on it.
  auto refused = propose(f, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, ControlAction::Block("Grammar rejected token: invalid state: no valid stacks after accepting "
                                           "character U+0078 in 'x'"));
  EXPECT_EQ(f.controls.state->stacks(), before);
  EXPECT_EQ(propose(f, 0), ControlAction::Continue());
  EXPECT_NE(f.controls.state->stacks(), before);
  EXPECT_EQ(propose(f, 4), ControlAction::Continue());
  // Code points above FFFF are written with as many digits as they need.
  EXPECT_EQ(*propose(f, 3), ControlAction::Block("Grammar rejected token: invalid state: no valid stacks after "
                                                 "accepting character U+1F600 in '\xF0\x9F\x98\x80'"));
  // A candidate outside the table has no text.
  EXPECT_EQ(propose(f, 99), ControlAction::Continue());
}

// The second alternative is empty, so the grammar may end before any text. The same empty piece
// that gave Continue in the test above now gives Cancel.
TEST(GrammarControl, EmptyTextCancelsWhenTheGrammarMayEnd) {
  Fixture f = make({"a", ""}, 1, std::nullopt, "root ::= \"a\" | \"\"");
  const auto before = f.controls.state->stacks();
  EXPECT_EQ(propose(f, 1), ControlAction::Cancel());
  EXPECT_EQ(f.controls.state->stacks(), before);
}

TEST(GrammarControls, FollowTheTextAndOpenTheEndTokens) {
  //                  0      1         2          3        4       5   6        7       8
  Fixture f = make({"fn ", "main()", " {}\n", "// END", "_RUST", "", "_FILE", "x\x01", ""}, 5, 8);
  for (std::uint64_t t : {0, 1, 2}) EXPECT_EQ(propose(f, t), ControlAction::Continue()) << t;
  // The fill is finite but very low, so a kept value can be told from minus infinity and from the
  // 0.0 written to an opened end token.
  auto mid = masked(f, 9, -1e30f);
  EXPECT_TRUE(is_neg_inf(mid[5]));  // not complete: the end tokens stay closed
  EXPECT_TRUE(is_neg_inf(mid[8]));
  EXPECT_EQ(mid[3], -1e30f);
  EXPECT_TRUE(is_neg_inf(mid[7]));  // a control character is not in the body class
  // The three pieces together spell "// END_RUST_FILE", so the closing mark is recognised across
  // token borders and the grammar is complete only after the last.
  EXPECT_EQ(propose(f, 3), ControlAction::Continue());
  EXPECT_EQ(propose(f, 4), ControlAction::Continue());
  // The completing token is let through (so it is emitted) ...
  EXPECT_EQ(propose(f, 6), ControlAction::Continue());
  auto done = masked(f, 9, -1e30f);
  EXPECT_EQ(done[5], 0.0f);  // end of sequence opened, the model's value overwritten
  EXPECT_EQ(done[8], 0.0f);  // the second end token too
  EXPECT_EQ(done[1], -1e30f);  // the body may still go on
  // ... and generation ends at the next step, whatever is proposed.
  EXPECT_EQ(propose(f, 1), ControlAction::Cancel());
}

TEST(GrammarControls, AbsentSecondEndTokenChangesNothing) {
  Fixture f = make({"a", "", "b"}, 1, std::nullopt, "root ::= \"a\"");
  ASSERT_EQ(propose(f, 0), ControlAction::Continue());
  // After "a" this grammar has no continuation, so the end token is the only entry left finite.
  auto logits = masked(f, 3, -7.0f);
  EXPECT_EQ(logits[1], 0.0f);
  EXPECT_TRUE(is_neg_inf(logits[0]));
  EXPECT_TRUE(is_neg_inf(logits[2]));
}

// The mask's cached automaton must agree with testing every piece against
// every stack directly, in every state a text passes through.
void expect_mask_matches_reference(const std::string& grammar, const PieceTable& table,
                                   const std::vector<std::uint32_t>& walk) {
  // Token 0 is the end token here, which is why all_strings puts the empty piece first. Each token
  // in walk must be accepted, and only the last may complete the grammar, since the step after
  // completion is a Cancel.
  Fixture f = make(table, 0, std::nullopt, grammar);
  auto reference_state = rulewright::GrammarState::create(*rulewright::Grammar::parse(grammar));
  ASSERT_TRUE(reference_state);
  const rulewright::Grammar& g = reference_state->grammar();
  auto check_state = [&](const std::string& where) {
    // Takes the stacks from the control under test and uses reference_state only for its parsed
    // grammar, so both sides judge the same state.
    const auto stacks = f.controls.state->stacks();
    const auto logits = masked(f, table.size());
    for (std::size_t id = 0; id < table.size(); ++id) {
      bool allowed = false;
      if (table[id].empty()) {
        // An empty piece counts as allowed exactly when some stack is empty, that is, when the
        // grammar may end.
        allowed = rulewright::has_empty_stack(stacks);
      } else {
        auto cps = rulewright::decode_code_points(table[id]);
        cps.pop_back();
        // One accepting stack is enough, as each stack is another way to read the text so far.
        for (const auto& s : stacks) allowed = allowed || rulewright::stack_accepts(g, s, cps);
      }
      EXPECT_EQ(!is_neg_inf(logits[id]), allowed) << where << ": piece '" << table[id] << "'";
    }
  };
  check_state("initial");
  std::string text;
  for (auto t : walk) {
    ASSERT_EQ(propose(f, t), ControlAction::Continue()) << text << " + " << table[t];
    text += table[t];
    check_state(text);
    // The state has not moved since the line above, so this pass compares the mask's answer for a
    // state it has already seen.
    check_state(text + " (cached)");
  }
}

// Lists the strings of up to max_len symbols, shortest first, each level extending the one before.
// Eight symbols and length 3 give 1 + 8 + 64 + 512 = 585 pieces. A symbol may be several bytes
// long.
PieceTable all_strings(const std::vector<std::string>& alphabet, std::size_t max_len) {
  PieceTable out{""};
  std::vector<std::string> level{""};
  for (std::size_t len = 1; len <= max_len; ++len) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      for (const auto& a : alphabet) next.push_back(prefix + a);
    }
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

TEST(GrammarLogitMask, AgreesWithDirectMatchingOnTheDeveloperGrammar) {
  // The lone "\xC3" is the first byte of a two-byte character, so some pieces end in the middle of
  // one.
  PieceTable table = all_strings({"f", "n", " ", "/", "E", "\n", "\xC3\xA9", "\xC3"}, 3);
  const std::vector<std::string> extra = {"fn ", "// END_RUST_FILE", "_RUST_FILE", "// END", "main", "_FILE"};
  // Taken before the insert, so base + i is the id of extra[i]. The walk spells "fn main//
  // END_RUST_FILE" and ends with the grammar complete.
  const std::uint32_t base = static_cast<std::uint32_t>(table.size());
  table.insert(table.end(), extra.begin(), extra.end());
  expect_mask_matches_reference(std::string(kDeveloperGrammar), table,
                                {base + 0, base + 4, base + 3, base + 2});
}

TEST(GrammarLogitMask, AgreesWithDirectMatchingOnNestedGrammar) {
  const std::string grammar = "root ::= item+\nitem ::= \"(\" item* \")\" | [a-c] | \"\\u00e9\"";
  PieceTable table = all_strings({"(", ")", "a", "c", "d", "\xC3\xA9"}, 4);
  // Walk "((" "a" "((" ")" ...: stacks grow with the nesting.
  auto id = [&](const std::string& s) {
    // A string missing from the table would give table.size(), an id without a piece, so walk
    // strings must be made of the alphabet and at most four symbols long.
    return static_cast<std::uint32_t>(std::find(table.begin(), table.end(), s) - table.begin());
  };
  // The nesting depth goes 2, 2, 4, 3, 2, 0, so the stacks are checked while growing and
  // shrinking, and at the end, where root may stop or start another item.
  expect_mask_matches_reference(grammar, table, {id("(("), id("a"), id("(("), id(")"), id("\xC3\xA9)"), id("))")});
}

}  // namespace
}  // namespace vellumar

namespace vellumar {
namespace {

TEST(GrammarLogitMask, RealVocabularyAgreesWithDirectMatching) {
  auto reader = tarviktok::GgufReader::open_file(TARVIK_SHARED_MODELS_DIR "/stories260K.gguf");
  ASSERT_TRUE(reader) << reader.error().message();
  auto meta = tarviktok::read_gguf_metadata(*reader);
  ASSERT_TRUE(meta);
  auto vocab = tarviktok::Vocab::from_metadata(*meta);
  ASSERT_TRUE(vocab);
  // Read before the next statement moves the vocabulary into the tokenizer.
  const std::uint32_t eos = vocab->eos_token_id;
  auto tok = tarviktok::Tokenizer::from_vocab(std::move(vocab).value());
  ASSERT_TRUE(tok);
  PieceTable table = build_piece_table(*tok, 512);
  ASSERT_EQ(table.size(), 512u);
  EXPECT_TRUE(table[eos].empty());
  EXPECT_EQ(build_piece_table(*tok, 514)[513], "");  // ids past the vocabulary
  const auto fn = static_cast<std::uint32_t>(table.size());
  // Appended as id 512, past the model's own pieces, so that the walk has a token known to open
  // the grammar.
  table.push_back("fn ");
  expect_mask_matches_reference(std::string(kDeveloperGrammar), table, {fn});
}

}  // namespace
}  // namespace vellumar
