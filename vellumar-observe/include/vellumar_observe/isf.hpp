// The rules of the generation program and the shared generation state they
// work on. `GpuRuntime::generate` builds an `IsfState`, installs the logit
// mask and forced-token operations in it, registers the ten rules with
// `register_generation_rules`, asserts one `PromptToken` fact per prompt
// position and runs the program (tessik/isf.hpp).
//
// Rules never fail: a failure is recorded in the state (block reason,
// terminal reason) or by a step operation in the generation's failure slot,
// and `generate` turns these into its result after the loop. The rules write
// their diagnostic lines ("[ISF-RULE]", "[ISF-R4]", "[ISF-DECODE]",
// "[ISF-R1b]", "[ISF-TDR]") straight to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessik/isf.hpp"
#include "tessik/sync.hpp"

namespace vellumar::observe {

// Receives the text piece of every emitted token (same type as
// vellumar::TokenCallback).
using TokenCallback = std::function<void(std::string_view piece)>;

// The answer of the forced-token operation to a rule.
struct StepControl {
  enum class Kind : std::uint8_t { Continue, Force, Stop };
  Kind kind = Kind::Continue;
  std::uint32_t token = 0;             // Force
  std::optional<std::string> message;  // Stop with a message (the block reason)

  static StepControl Continue() { return {}; }
  static StepControl Force(std::uint32_t id) { return {Kind::Force, id, std::nullopt}; }
  static StepControl Stop() { return {Kind::Stop, 0, std::nullopt}; }
  static StepControl StopWith(std::string message) { return {Kind::Stop, 0, std::move(message)}; }
  bool operator==(const StepControl&) const = default;
};

// Result of a forward step: the last row's hidden values and the logits.
// Both are empty when the step failed (the failure is in the failure slot).
struct StepForward {
  std::vector<float> hidden;
  std::vector<float> logits;
};

// The step operations, as the rules call them.
using EmbeddingRowOp = std::function<std::vector<float>(std::uint32_t token, std::uint32_t formula_slot)>;
// The prompt's embedding rows concatenated in prompt order, and n.
using PrefillForwardOp = std::function<StepForward(std::vector<float> embeddings, std::uint32_t tokens)>;
// A one-value list holding the token id as a float, and the position.
using DecodeStepOp = std::function<StepForward(std::vector<float> input, std::uint32_t position)>;
using ApplyLogitMaskOp = std::function<void(std::vector<float>& logits)>;
using SampleTokenOp = std::function<std::uint32_t(std::vector<float>& logits, std::span<const std::uint32_t> recent)>;
// candidate, generated text, generated count, token sequence, position, sequence length.
using ForceTokenOp =
    std::function<StepControl(std::uint32_t candidate, std::string_view text, std::uint64_t generated,
                              std::span<const std::uint32_t> tokens, std::uint64_t position,
                              std::uint64_t sequence_len)>;
using TokenPieceOp = std::function<std::string(std::uint32_t token)>;

inline constexpr std::size_t kRecentWindow = 64;

// The shared generation state (always accessed under its lock).
struct IsfState {
  std::optional<TokenCallback> on_token;
  std::optional<ApplyLogitMaskOp> apply_logit_mask;
  std::optional<ForceTokenOp> force_token;
  unsigned __int128 gpu_ms_accumulated = 0;
  unsigned __int128 gpu_ms_budget = 1400;
  std::map<std::uint32_t, std::vector<float>> embedding_rows;
  std::optional<std::string> block_reason;
  std::string text;  // the emitted tokens' bytes, joined
  std::vector<float> logits;
  std::vector<std::uint32_t> stop_token_ids;
  std::vector<std::uint32_t> recent_tokens;  // at most kRecentWindow, oldest first
  std::vector<std::uint32_t> tokens;         // prompt, then every appended token
  std::vector<std::uint32_t> prompt;
  std::uint32_t prompt_len = 0;
  std::uint32_t max_tokens = 0;
  std::uint32_t eos_token_id = 0;
  tessik::TerminalReason terminal = tessik::TerminalReason::None;

  // The state as `generate` builds it (before it stores the prompt copies and
  // installs the mask and forced-token operations).
  static IsfState create(std::optional<TokenCallback> on_token, std::uint64_t gpu_ms_budget,
                         std::vector<std::uint32_t> stop_token_ids, std::uint32_t eos_token_id,
                         std::uint32_t prompt_len, std::uint32_t max_tokens);
};

using SharedIsfState = std::shared_ptr<tessik::PoisonMutex<IsfState>>;

SharedIsfState make_shared_state(IsfState state);

// The operations the rules call (besides the mask and forced-token operations
// held by the state).
struct IsfStepOps {
  EmbeddingRowOp embedding_row;
  PrefillForwardOp prefill_forward;
  DecodeStepOp decode_step;
  SampleTokenOp sample_token;
  TokenPieceOp token_piece;
  std::function<void()> position_marker;  // does nothing in this system
};

// Rule keys.
namespace rule_key {
inline constexpr std::uint32_t PromptToken = 12;
inline constexpr std::uint32_t CheckEmbedding = 19;
inline constexpr std::uint32_t PromptReady = 13;
inline constexpr std::uint32_t Prefill = 14;
inline constexpr std::uint32_t FirstToken = 15;
inline constexpr std::uint32_t PositionMarker = 25;
inline constexpr std::uint32_t DecodeStep = 16;
inline constexpr std::uint32_t TdrCheck = 18;
inline constexpr std::uint32_t TdrRelief = 11;
inline constexpr std::uint32_t SelectFormula = 20;
}  // namespace rule_key

// The ten rules, one factory each.
tessik::IsfRuleFn rule_prompt_token(SharedIsfState state);
tessik::IsfRuleFn rule_check_embedding(SharedIsfState state, EmbeddingRowOp embedding_row,
                                       std::uint32_t formula_slot);
tessik::IsfRuleFn rule_prompt_ready(SharedIsfState state);
tessik::IsfRuleFn rule_prefill(SharedIsfState state, PrefillForwardOp prefill_forward);
tessik::IsfRuleFn rule_first_token(SharedIsfState state, SampleTokenOp sample_token, TokenPieceOp token_piece);
tessik::IsfRuleFn rule_position_marker(std::function<void()> op);
tessik::IsfRuleFn rule_decode_step(SharedIsfState state, DecodeStepOp decode_step, SampleTokenOp sample_token,
                                   TokenPieceOp token_piece);
tessik::IsfRuleFn rule_tdr_check(SharedIsfState state);
tessik::IsfRuleFn rule_tdr_relief(SharedIsfState state);
tessik::IsfRuleFn rule_select_formula();

// Registers the ten rules in the key order 12, 19, 13, 14, 15, 25, 16, 18, 11,
// 20. `formula_slot` is the token-embedding tensor's dequantisation slot.
void register_generation_rules(tessik::IsfProgram& program, const SharedIsfState& state, const IsfStepOps& ops,
                               std::uint32_t formula_slot);

// Asserts one PromptToken {i, token} per prompt position.
void assert_prompt_tokens(tessik::IsfProgram& program, std::span<const std::uint32_t> prompt);

// Statistics over a list of floats, as the rules and their diagnostics use
// them.
namespace stats {
// Largest value ignoring NaN; negative infinity for an empty list.
float max(std::span<const float> v);
// NaN and infinite values.
std::uint64_t nonfinite(std::span<const float> v);
// sqrt(sum of squares / length), accumulated in f32 in order from -0.0; 0
// for an empty list.
float rms(std::span<const float> v);
// Sum of the values' 32-bit patterns, as u64.
std::uint64_t bit_sum(std::span<const float> v);
}  // namespace stats

// The shortest text that reads back as the same f32, always with a decimal
// point or exponent ("0.0", "1.5", "1e-7"); "NaN", "inf", "-inf".
std::string float_text(float v);
// A quoted, escaped form of a text piece ("\"a\\n\"").
std::string debug_text(std::string_view s);

}  // namespace vellumar::observe
