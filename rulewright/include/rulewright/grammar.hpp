// Compiled grammars in a GBNF-style notation.
//
// `Grammar::parse` compiles a grammar text into numbered rules of small
// fixed-size elements. A rule is its alternatives one after another, each but
// the last closed by `Alternative`, the last closed by `SequenceEnd`; a
// character run is one `CodePoint`, `NegatedCodePoint` or `AnyCodePoint`
// element followed by any number of `RangeUpper` / `ClassAlternative`
// elements. Groups and repetitions become synthesised rules.
//
// Notation: `name ::= alternatives` per line; literals in double quotes,
// classes `[...]` / `[^...]` with ranges `a-z`, `.` for any character,
// groups `( ... )`, repetitions `*`, `+`, `?`, `{m}`, `{m,}`, `{m,n}`
// (counts up to 2000), `#` comments. Escapes: `\xHH`, `\uHHHH`,
// `\UHHHHHHHH`, `\n`, `\r`, `\t`, `\\`, `\"`, `\[`, `\]`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/expected.hpp"

namespace rulewright {

// The kind codes are fixed: a code below 2 ends an alternative.
enum class ElementKind : std::uint8_t {
  SequenceEnd = 0,       // ends the last alternative of a rule
  Alternative = 1,       // ends an alternative that another follows
  RuleReference = 2,     // value: index of the referenced rule
  CodePoint = 3,         // a literal character / first character of a class
  NegatedCodePoint = 4,  // first character of a negated class
  RangeUpper = 5,        // inclusive upper bound of a range started just before
  ClassAlternative = 6,  // a further character of the same class
  AnyCodePoint = 7,      // matches any code point
};

struct GrammarElement {
  std::uint32_t value = 0;
  ElementKind kind = ElementKind::SequenceEnd;

  friend bool operator==(const GrammarElement&, const GrammarElement&) = default;
};

using GrammarRule = std::vector<GrammarElement>;

// True for `SequenceEnd` and `Alternative`.
inline bool is_closing(ElementKind k) noexcept { return static_cast<std::uint8_t>(k) < 2; }
// True for the elements that start a character run.
inline bool is_char_element(ElementKind k) noexcept {
  return k == ElementKind::CodePoint || k == ElementKind::NegatedCodePoint || k == ElementKind::AnyCodePoint;
}

class GrammarError {
 public:
  enum class Kind : std::uint8_t { Parse, UndefinedRule, LeftRecursion, NoRoot, Empty, InvalidState, StartRuleOutOfBounds };

  static GrammarError parse(std::string message) { return {Kind::Parse, std::move(message), 0}; }
  static GrammarError undefined_rule(std::string name) { return {Kind::UndefinedRule, std::move(name), 0}; }
  static GrammarError left_recursion(std::uint64_t rule) { return {Kind::LeftRecursion, {}, rule}; }
  static GrammarError no_root() { return {Kind::NoRoot, {}, 0}; }
  static GrammarError empty() { return {Kind::Empty, {}, 0}; }
  static GrammarError invalid_state(std::string message) { return {Kind::InvalidState, std::move(message), 0}; }
  static GrammarError start_rule_out_of_bounds(std::uint64_t rule) { return {Kind::StartRuleOutOfBounds, {}, rule}; }

  Kind kind() const noexcept { return kind_; }
  // The message (Parse, InvalidState) or the rule name (UndefinedRule).
  const std::string& text() const noexcept { return text_; }
  // The rule index (LeftRecursion, StartRuleOutOfBounds).
  std::uint64_t index() const noexcept { return index_; }

  // Display text, e.g. "parse error: expecting name at position 3".
  std::string message() const;

  friend bool operator==(const GrammarError&, const GrammarError&) = default;

 private:
  GrammarError(Kind k, std::string t, std::uint64_t i) : kind_(k), text_(std::move(t)), index_(i) {}
  Kind kind_;
  std::string text_;
  std::uint64_t index_;
};

// Largest count allowed in a repetition `{m,n}`.
inline constexpr std::uint64_t kMaxRepetition = 2000;
// Deepest nesting of parenthesised groups the parser follows.
inline constexpr std::size_t kMaxGroupNesting = 1000;

struct Grammar {
  std::vector<GrammarRule> rules;      // by rule index
  std::vector<std::string> rule_names; // by rule index ("" without a name)
  std::uint64_t start_rule = 0;        // index of the rule named "root"

  // Compiles a grammar text (UTF-8). Positions in messages are byte offsets.
  static tarvik::Expected<Grammar, GrammarError> parse(std::string_view text);

  // The checks run by `parse` after compiling, in this order: there is a
  // rule; every rule and every referenced rule is defined; a rule named
  // "root" exists (its index becomes `start_rule`); no rule can reach itself
  // without consuming a character (left recursion, also through rules that
  // can match the empty text).
  static tarvik::Expected<void, GrammarError> validate(Grammar& g);
};

// Decodes one UTF-8 sequence at `pos` of `text` (1 to 4 bytes by its lead
// byte). Returns the code point and the length consumed. A lone continuation
// byte, an invalid lead byte, a malformed, overlong or surrogate sequence
// decodes to U+FFFD (consuming its lead byte only; a truncated sequence
// consumes the rest of the text), so broken bytes never pass for a plain
// character. `truncated` is set when the sequence is cut off by the end.
struct Utf8Unit {
  std::uint32_t code_point;
  std::size_t length;
  bool truncated;
};
Utf8Unit decode_utf8_unit(std::string_view text, std::size_t pos) noexcept;

}  // namespace rulewright
