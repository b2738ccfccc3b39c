// Matching a text against a compiled grammar, character by character.
//
// A `GrammarState` holds a set of stacks of rule positions, one stack per way
// the text seen so far can be read; each stack's top points at the character
// element the next character must match, the entries below are where to
// continue once the rule at the top is finished. An empty stack means the
// start rule has been matched completely along that reading.
//
// The state has no lock; its holders guard it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rulewright/grammar.hpp"
#include "tarvik/expected.hpp"

namespace rulewright {

struct GrammarPosition {
  std::uint64_t rule = 0;
  std::uint64_t element = 0;

  friend bool operator==(const GrammarPosition&, const GrammarPosition&) = default;
};

using GrammarStack = std::vector<GrammarPosition>;
// Ordered, without duplicates.
using StackSet = std::vector<GrammarStack>;

// Expansions nested deeper than this many references at one character are
// dropped (that reading is lost, nothing fails).
inline constexpr std::uint32_t kMaxExpansionDepth = 512;

class GrammarState {
 public:
  // The initial stacks of the start rule. Refuses a start rule index that is
  // not below the number of rules (`StartRuleOutOfBounds`).
  static tarvik::Expected<GrammarState, GrammarError> create(Grammar grammar);

  const Grammar& grammar() const noexcept { return grammar_; }
  const StackSet& stacks() const noexcept { return stacks_; }
  void set_stacks(StackSet stacks) { stacks_ = std::move(stacks); }

  // Whether the grammar may end here (some stack is empty).
  bool can_end() const noexcept;

 private:
  GrammarState(Grammar g, StackSet s) : grammar_(std::move(g)), stacks_(std::move(s)) {}
  Grammar grammar_;
  StackSet stacks_;
};

// Expands `stack` until its top is a character element and adds the results
// (and an empty stack, if reached) to `set`, skipping duplicates.
void advance_stack(const Grammar& grammar, const GrammarStack& stack, StackSet& set, std::uint32_t depth = 0);

struct CharMatch {
  bool matched;
  std::uint64_t next;  // element index after the character run
};
// Matches code point `c` against the character run starting at
// (`rule`, `element`).
CharMatch match_char(const Grammar& grammar, std::uint64_t rule, std::uint64_t element, std::uint32_t c);

// Whether `stack` accepts the code points in order (true for none). The last
// code point only has to match; nothing needs to be able to follow it.
bool stack_accepts(const Grammar& grammar, const GrammarStack& stack, std::span<const std::uint32_t> code_points);

// The stacks after accepting code point `c` from every stack of `stacks`
// (empty when no stack accepts it).
StackSet accept_char(const Grammar& grammar, const StackSet& stacks, std::uint32_t c);

bool has_empty_stack(const StackSet& set) noexcept;

// The code points of a UTF-8 text, followed by one terminating 0.
std::vector<std::uint32_t> decode_code_points(std::string_view text);

}  // namespace rulewright
