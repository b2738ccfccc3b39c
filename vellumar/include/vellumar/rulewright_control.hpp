// The grammar constraint of a generation: a logit mask and a token control
// over one shared grammar matching state.
//
// `GrammarLogitMask` sets the logit of every token whose text the grammar
// cannot accept next to negative infinity, and when the grammar may end here
// sets the end tokens' logits to exactly 0.0. `GrammarControl` judges the
// token the sampler proposes and advances the shared state past it.
//
// The generation job builds both per run (grammar mode "developer") and
// consults the control first in its control hook, so the state follows every
// accepted token: the mask then restricts each step to what may follow the
// text so far and opens the end tokens once the grammar is complete.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "rulewright/grammar.hpp"
#include "rulewright/state.hpp"
#include "tarvik/expected.hpp"
#include "tarviktok/tarviktok.hpp"
#include "vellumar/control.hpp"

namespace vellumar {

// The built-in developer grammar (143 bytes): one of five keywords and a
// blank, any run of printable ASCII, tabs and line breaks, then the end
// marker "// END_RUST_FILE".
inline constexpr std::string_view kDeveloperGrammar =
    "\n"
    "root ::= start body end\n"
    "start ::= \"fn \" | \"use \" | \"struct \" | \"enum \" | \"impl \"\n"
    "body ::= [\\x09\\x0A\\x0D\\x20-\\x7E]*\n"
    "end ::= \"// END_RUST_FILE\"\n";

// The grammar matching state shared by the mask and the control of one run.
class SharedGrammarState {
 public:
  explicit SharedGrammarState(rulewright::GrammarState state) : state_(std::move(state)) {}

  // A copy of the current stacks (taken under the lock).
  rulewright::StackSet stacks();

 private:
  friend class GrammarLogitMask;
  friend class GrammarControl;
  std::mutex mutex_;
  bool poisoned_ = false;  // a holder left by an exception
  rulewright::GrammarState state_;
};

class GrammarLogitMask {
 public:
  // Indexes the piece table once (sorted by text, so pieces sharing a
  // prefix share the matching work of every step).
  GrammarLogitMask(std::shared_ptr<SharedGrammarState> state, std::shared_ptr<const PieceTable> pieces,
                   std::uint32_t eos_token, std::optional<std::uint32_t> second_end_token);

  // Edits the logits in place: negative infinity for every entry at or past
  // the piece table's end and for every token the grammar cannot accept
  // next; 0.0 for the end tokens when the grammar may end. The matching
  // state is not changed.
  void apply(std::span<float> logits) const;
  void operator()(std::span<float> logits) const { apply(logits); }

  struct Index;  // piece index and per-state caches

 private:
  std::shared_ptr<SharedGrammarState> state_;
  std::shared_ptr<Index> index_;
  std::uint32_t eos_;
  std::optional<std::uint32_t> second_end_;
};

class GrammarControl final : public TokenControl {
 public:
  GrammarControl(std::shared_ptr<SharedGrammarState> state, std::shared_ptr<const PieceTable> pieces);

  // Feeds the candidate's text to the state. Answers:
  // - `Block` "Grammar rejected token: invalid state: no valid stacks after
  //   accepting character U+XXXX in '<piece>'" when a character is refused
  //   (the state stays as it was);
  // - for a candidate with empty text (a special token): `Cancel` when the
  //   grammar may end, else `Continue`;
  // - `Continue` otherwise, having advanced the state. A token after which
  //   the grammar is complete is let through, so it is emitted, and the
  //   next check answers `Cancel`: generation ends right after it.
  // Never answers no opinion. Throws when a previous holder of the state
  // left it by an exception (a fatal failure of the request).
  std::optional<ControlAction> check(const ControlContext& context) override;

 private:
  std::shared_ptr<SharedGrammarState> state_;
  std::shared_ptr<const PieceTable> pieces_;
  bool complete_ = false;
};

// The mask and the control of one run over a freshly compiled grammar.
struct GrammarControls {
  std::shared_ptr<SharedGrammarState> state;
  GrammarLogitMask mask;
  std::shared_ptr<GrammarControl> control;
};

// Compiles `grammar_text` and builds the shared state, the mask and the
// control over `pieces`.
tarvik::Expected<GrammarControls, rulewright::GrammarError> build_grammar_controls(
    std::string_view grammar_text, std::shared_ptr<const PieceTable> pieces, std::uint32_t eos_token,
    std::optional<std::uint32_t> second_end_token);

// The piece table of a vocabulary: for every id below `vocab_size` its text
// as the tokenizer shows one generated token (empty for special and control
// ids), or the empty text when the id cannot be decoded. Built once per run,
// so no control calls the tokenizer during generation.
PieceTable build_piece_table(const tarviktok::Tokenizer& tokenizer, std::uint64_t vocab_size);

// The same over the raw bytes of each id (`Tokenizer::token_bytes`): what
// the engine appends to the generated text, a byte piece as its one byte.
// For controls that scan the generated bytes (the policy scanner), so a
// candidate is judged on the bytes it will add.
PieceTable build_byte_piece_table(const tarviktok::Tokenizer& tokenizer, std::uint64_t vocab_size);

// Grammar mode "developer" (exact, case-sensitive) selects the developer
// grammar; every other mode runs without a grammar.
inline bool is_developer_grammar_mode(std::string_view mode) noexcept { return mode == "developer"; }

}  // namespace vellumar
