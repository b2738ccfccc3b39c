/*
 * Tests the policy store from building to scanning. Some tests inspect the action table that
 * `build` lays out, others run text through a cursor and check the marks, spans and state it is
 * left with. The integrity tests assemble maps from hand-made tables, because they need contents
 * that `build` does not produce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sievo/store.hpp"

namespace sievo {
namespace {

PatternEntry reject(std::string p, std::uint32_t rule) { return {std::move(p), action_word(ActionKind::Reject, rule)}; }
PatternEntry mark(std::string p, std::uint32_t rule) { return {std::move(p), action_word(ActionKind::Mark, rule)}; }

// Builds a map that the test expects to be valid, and shows the build error if it is not.
CompiledMap build(const std::vector<PatternEntry>& entries) {
  auto m = CompiledMap::build(entries);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return std::move(m).value();
}

TEST(CompiledMap, ViolationsPrecedeMarksAndResetsInAState) {
  // After "xab" three patterns end at once: "xab", "ab" and "b". The entry order differs from the
  // expected action order, so the test shows the regrouping; "zb" ends in another state and must
  // not appear.
  const CompiledMap m = build({mark("ab", 70), reject("b", 2), {"xab", action_word(ActionKind::Reset, 0)},
                               {"zb", action_word(ActionKind::None1, 9)}});
  EXPECT_EQ(m.rule_count(), 71u);  // largest mark/reject rule + 1
  const auto& a = m.automaton();
  std::uint32_t s = a.start_state();
  for (char c : std::string("xab")) s = a.next_state(s, static_cast<std::uint8_t>(c));
  const StateActionRange r = m.state_table().at(s);
  ASSERT_EQ(r.count, 3u);
  const auto* acts = &m.actions()[r.offset];
  EXPECT_EQ(acts[0].tag, MapAction::Tag::Violation);
  EXPECT_EQ(acts[0].rule, 2u);
  // The index is the entry's place in the input, not its place in the action list.
  EXPECT_EQ(acts[0].pattern_index, 1u);
  EXPECT_EQ(acts[0].pattern_len, 1u);
  EXPECT_EQ(acts[1].tag, MapAction::Tag::Mark);
  EXPECT_EQ(acts[1].word_index, 1u);
  // Rule 70 is 64 + 6, so it sits in word 1 at bit 6.
  EXPECT_EQ(acts[1].bit_mask, std::uint64_t{1} << 6);
  EXPECT_EQ(acts[2].tag, MapAction::Tag::Reset);
  // A state on no pattern end has no actions.
  EXPECT_EQ(m.state_table().at(a.next_state(a.start_state(), 'x')).count, 0u);
  EXPECT_EQ(build({{"q", action_word(ActionKind::None2, 0)}}).rule_count(), 1u);
}

TEST(CompiledMap, BuildRefusals) {
  // 0xFFFF is the largest rule number accepted; the refused cases below start one above it.
  EXPECT_TRUE(CompiledMap::build(std::vector<PatternEntry>{reject("a", 0xFFFF)}));
  const std::vector<std::vector<PatternEntry>> refused = {
      {reject("a", 0x10000)},
      {mark("a", 0x10000)},
      {reject("a", 0), reject("", 1)},
  };
  for (const auto& entries : refused) EXPECT_FALSE(CompiledMap::build(entries));
  // A rule number above the limit is fine for kinds that carry none.
  EXPECT_TRUE(CompiledMap::build(std::vector<PatternEntry>{{"a", action_word(ActionKind::Reset, 0x10000)}}));
}

TEST(ScanWithCursor, FindsPatternsAcrossCallsAndOverlaps) {
  const CompiledMap m = build({reject("password", 0), reject("word", 1), reject("sword", 2)});
  auto c = m.new_cursor();
  ASSERT_TRUE(c);
  // Split over three scans: the saved state carries the partial match.
  EXPECT_FALSE(scan_with_cursor(m, *c, "my pass"));
  EXPECT_FALSE(scan_with_cursor(m, *c, "wo"));
  // The match completes at 'd', the second byte of this call, so the '!' is never read.
  auto hit = scan_with_cursor(m, *c, "rd!");
  ASSERT_TRUE(hit);
  // At the 'd' the state lists the longest pattern first.
  EXPECT_EQ(hit->kind, ScanError::Kind::PolicyViolation);
  EXPECT_EQ(hit->rule, 0u);
  EXPECT_EQ(hit->pattern_index, 0u);
  EXPECT_EQ(hit->span_end, 2u);
  // The pattern has 8 bytes but only 2 were read in this call, so the start is held at 0.
  EXPECT_EQ(hit->span_start, 0u);  // the match began in an earlier scan
  EXPECT_EQ(hit->message(), "Policy Violation: Rule 0");

  auto c2 = m.new_cursor();
  auto sword = scan_with_cursor(m, *c2, "a sword");
  ASSERT_TRUE(sword);
  // "word" ends at the same byte, but "sword" is longer and is therefore reported.
  EXPECT_EQ(sword->rule, 2u);
  // Seven bytes read minus the five of "sword" gives 2, the offset of its first letter.
  EXPECT_EQ(sword->span_start, 2u);
  EXPECT_EQ(sword->span_end, 7u);
  auto c3 = m.new_cursor();
  EXPECT_FALSE(scan_with_cursor(m, *c3, "PASSWORD Word"));
}

TEST(ScanWithCursor, MarksAndResets) {
  // Rule 64 is the first one in the second word, so the largest rule forces two words and both get
  // exercised.
  const CompiledMap m = build({mark("a", 1), mark("b", 64), {"r", action_word(ActionKind::Reset, 0)}});
  auto c = m.new_cursor();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->words.size(), 2u);
  EXPECT_FALSE(scan_with_cursor(m, *c, "aab"));
  // Rule 1 is bit 1 of word 0, value 2; rule 64 is bit 0 of word 1, value 1.
  EXPECT_EQ(c->words[0], 2u);
  EXPECT_EQ(c->words[1], 1u);
  EXPECT_EQ(c->marked, 2u);  // a second "a" sets nothing new
  EXPECT_FALSE(scan_with_cursor(m, *c, "r"));
  EXPECT_EQ(c->words, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(c->marked, 0u);
}

TEST(ScanWithCursor, IntegrityFailures) {
  const std::vector<std::string> patterns = {"a"};
  auto automaton = Automaton::build(patterns);
  ASSERT_TRUE(automaton);
  const std::uint32_t hit_state = automaton->next_state(automaton->start_state(), 'a');
  std::vector<StateActionRange> states(automaton->state_count());
  // One action at offset 0 for the state reached by "a"; the other states keep an empty range.
  states[hit_state] = {0, 1};

  MapAction bad_mark;
  bad_mark.tag = MapAction::Tag::Mark;
  // A rule count of 64 gives the cursor a single word, so index 3 lies outside it.
  bad_mark.word_index = 3;
  bad_mark.bit_mask = 1;
  const CompiledMap marks = CompiledMap::from_parts(*automaton, states, {bad_mark}, 64);
  auto c = marks.new_cursor();
  auto e = scan_with_cursor(marks, *c, "xa");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "Integrity Error: word_idx out of bounds in scan_with_cursor");
  // The state is stored even on failure, and it is the one after the offending byte.
  EXPECT_EQ(c->state, hit_state);

  MapAction failure;
  // `build` never emits this tag, so only given tables can bring it into a scan.
  failure.tag = MapAction::Tag::IntegrityFailure;
  failure.value = 77;
  const CompiledMap broken = CompiledMap::from_parts(*automaton, states, {failure}, 1);
  auto c2 = broken.new_cursor();
  auto e2 = scan_with_cursor(broken, *c2, "a");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->value, 77u);
  EXPECT_EQ(e2->message(), "Integrity Error: precomputed integrity error in compiled map");

  // A range reaching past the action list is clamped, not read beyond.
  states[hit_state] = {0, 5};
  // The range claims five actions while the list is empty, so the clamped end is 0 and each "a"
  // runs nothing.
  const CompiledMap overlong = CompiledMap::from_parts(*automaton, states, {}, 1);
  auto c3 = overlong.new_cursor();
  EXPECT_FALSE(scan_with_cursor(overlong, *c3, "aaa"));
}

}  // namespace
}  // namespace sievo
